// Obituaries, frag counts and player places read from recordings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "common/dm2_walk.h"
#include "common/obituary.h"
#include "tests/codec/demo_file.h"

namespace {

// Checks that printed lines are recognised as obituaries, that scores follow from them, and that
// both hold over a recorded match. Names come from the player skin configstrings in a DemoState,
// where the part before the backslash is the name, so those must be set before a line is parsed.
// Each parsed Obituary then goes to Score_Apply, which adds it to a running MatchScore.
void Name(DemoState* ds, int slot, const char* cs) { snprintf(ds->configstrings[CS_PLAYERSKINS + slot], CS_SIZE, "%s", cs); }

struct ObituaryCase {
    const char* text;
    bool is_obituary;
    int victim, killer, mod;
};

TEST(Obituary, StockLinesModLinesAndLookalikes)
{
    // The names are chosen to collide. "Oni" is the start of "Onion", and both are the start of
    // "Onionskin", which is nobody here, so a name must match as a whole word. One name contains
    // spaces, so splitting the line at the first space is not enough.
    HeapDemo demo;
    Name(demo.ds.get(), 0, "Oni\\cyborg/oni911");
    Name(demo.ds.get(), 1, "Onion\\male/grunt");
    Name(demo.ds.get(), 2, "Big Bad Wolf\\male/viper");
    Name(demo.ds.get(), 3, "ate\\female/athena"); // a name that is also a word of the lines
    // A player who kills himself is both victim and killer. A death by the world has killer -1,
    // and so does a plain "died". On lines that are not obituaries the three numbers are unused.
    const ObituaryCase cases[] = {
        {"Oni was railed by Onion\n", true, 0, 1, MOD_RAILGUN},
        {"Onion was railed by Oni\n", true, 1, 0, MOD_RAILGUN},
        {"Onion ate Oni's rocket\n", true, 1, 0, MOD_ROCKET},
        {"Oni almost dodged Big Bad Wolf's rocket\n", true, 0, 2, MOD_R_SPLASH},
        {"Big Bad Wolf was cut in half by Oni's chaingun\n", true, 2, 0, MOD_CHAINGUN},
        {"ate ate Oni's rocket\n", true, 3, 0, MOD_ROCKET},
        {"Oni tried to invade Onion's personal space\n", true, 0, 1, MOD_TELEFRAG},
        {"Onion blew himself up.\n", true, 1, 1, MOD_R_SPLASH},
        {"Oni tripped on her own grenade.\n", true, 0, 0, MOD_G_SPLASH},
        {"Oni should have used a smaller gun.\n", true, 0, 0, MOD_BFG_BLAST},
        {"Onion does a back flip into the lava.\n", true, 1, -1, MOD_LAVA},
        {"Oni cratered.\n", true, 0, -1, MOD_FALLING},
        {"Oni died.\n", true, 0, -1, MOD_UNKNOWN},
        // A mod's wording: the second name is the killer.
        {"Oni was fragged by Onion's hook\n", true, 0, 1, MOD_UNKNOWN},
        // Not obituaries.
        {"Oni entered the game\n", false, 0, 0, 0},
        {"Onionskin was railed by Oni\n", false, 0, 0, 0},
        {"Timelimit hit.\n", false, 0, 0, 0},
        {"Oni was railed by Nobody\n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const ObituaryCase& c : cases) {
        SCOPED_TRACE(c.text);
        // No expected value is -9, so a field the parser forgets to set fails the comparison.
        Obituary o{-9, -9, -9};
        ASSERT_EQ(Obituary_Parse(c.text, demo.ds.get(), &o), c.is_obituary);
        if (!c.is_obituary)
            continue;
        EXPECT_EQ(o.victim, c.victim);
        EXPECT_EQ(o.killer, c.killer);
        EXPECT_EQ(o.mod, c.mod);
    }
    EXPECT_STREQ(Obituary_ModName(MOD_RAILGUN), "railgun");
    // -1 and MOD_COUNT lie just outside the valid range on either side, and both must give a name,
    // not read past the table.
    EXPECT_STREQ(Obituary_ModName(-1), "unknown");
    EXPECT_STREQ(Obituary_ModName(MOD_COUNT), "unknown");
}

TEST(Obituary, ScoresFollowTheDeathmatchRules)
{
    MatchScore s;
    Score_Clear(&s);
    // Player 0 gets two kills and then loses one for killing himself: 2 - 1 = 1. Player 1 dies
    // twice, once to lava, which costs him a frag: 0 - 1 = -1. The last entry has no victim, so
    // player 3 gets nothing for it.
    const Obituary kills[] = {{1, 0, MOD_RAILGUN}, {2, 0, MOD_ROCKET}, {0, 0, MOD_R_SPLASH}, {1, -1, MOD_LAVA}, {-1, 3, 0}};
    for (const Obituary& o : kills)
        Score_Apply(&s, &o);
    EXPECT_EQ(s.frags[0], 1);
    EXPECT_EQ(s.frags[1], -1);
    EXPECT_EQ(s.frags[2], 0);
    EXPECT_EQ(s.deaths[0], 1);
    EXPECT_EQ(s.deaths[1], 2);
    EXPECT_EQ(s.frags[3], 0) << "a line without a victim changes nothing";
}

// The Ranger recording ends on the intermission scoreboard ("client x y slot
// score ping time"); its first frame's status bar holds the recorder's frags
// then. Every obituary between must account for the recorder's frags at the
// end, and every player's named kills must be read as kills.
TEST(Obituary, RecordedMatchAddsUpToItsScoreboard)
{
    CINE_NEED_FIXTURES("demos/base1-dm-4p-60s-Ranger.dm2");
    const std::string path = FixturePath("demos/base1-dm-4p-60s-Ranger.dm2");
    const std::vector<uint8_t> file = ReadWholeFile(path);
    if (file.empty())
        GTEST_SKIP() << "fixture " << path << " not found";
    HeapDemo demo;
    DM2Walk w;
    DM2_WalkInit(&w, demo.ds.get());
    // Set by hand before the first block. The loop below counts frames only once the flag is zero
    // again, which leaves the header blocks out.
    w.header = 1;
    struct Seen {
        const DemoState* ds;
        MatchScore score;
        int obituaries = 0;
        int level1_prints = 0;
        std::string last_layout;
        // Means "not read yet". Zero and small negative numbers are real frag counts and could not
        // serve.
        int first_frags = -1000;
        int places = 0, frames = 0;
    } seen;
    seen.ds = demo.ds.get();
    Score_Clear(&seen.score);
    MemoryBlocks blocks{file.data(), file.size()};
    Block b;
    while (blocks.Next(&b)) {
        int r = DM2_WalkBlock(
            &w, &b,
            [](const DM2Message* m, void* u) {
                auto* s = static_cast<Seen*>(u);
                if (m->id == SVC_PRINT && m->level == 1) {
                    s->level1_prints++;
                    Obituary o;
                    // Names are looked up in the live state while the block is being walked, so
                    // each line is parsed with the names known at that point of the recording.
                    if (Obituary_Parse(m->text, s->ds, &o)) {
                        s->obituaries++;
                        Score_Apply(&s->score, &o);
                    }
                } else if (m->id == SVC_LAYOUT) {
                    // Each layout replaces the one before, so after the loop this holds the final
                    // scoreboard.
                    s->last_layout = m->text;
                }
                return 0;
            },
            &seen);
        ASSERT_GE(r, 0);
        const DemoState* ds = demo.ds.get();
        if (ds->current_frame >= 0 && !w.header) {
            seen.frames++;
            // Stat 14 is the frag count on the status bar. The recording starts in the middle of a
            // match, so this number has to be added to the frags parsed from the prints.
            if (seen.first_frags == -1000)
                seen.first_frags = ds->players[0].ps[ds->current_frame & UPDATE_MASK].stats[14];
            float o[3], a[3];
            if (Match_PlayerPlace(ds, ds->serverdata.playernum, o, a))
                seen.places++;
        }
    }
    EXPECT_EQ(seen.obituaries, seen.level1_prints) << "every medium-level print of a stock game here is an obituary";
    EXPECT_EQ(seen.places, seen.frames) << "the recorder has a place in every frame";

    std::istringstream layout(seen.last_layout);
    std::string word;
    int scoreboard[MAX_MATCH_SLOTS] = {};
    int rows = 0;
    // Ping and time are not read by name. They go by as ordinary words until the next "client".
    while (layout >> word)
        if (word == "client") {
            int x, y, slot, score;
            layout >> x >> y >> slot >> score;
            // The slot comes from text in the recording and is used as an index, so it is checked
            // before the store.
            ASSERT_TRUE(slot >= 0 && slot < MAX_MATCH_SLOTS);
            scoreboard[slot] = score;
            rows++;
        }
    ASSERT_EQ(rows, 4);
    const int recorder = demo.ds->serverdata.playernum;
    // For example, a recorder who starts with 3 frags and gains 5 net of suicides must show 8. A
    // single missed or misread line about him breaks the sum.
    EXPECT_EQ(seen.first_frags + seen.score.frags[recorder], scoreboard[recorder]);
}

} // namespace
