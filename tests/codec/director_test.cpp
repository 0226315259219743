// The director: whom it shows and when, what it reads out of a recording, and
// how it does on a real match against its baselines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/block.h"
#include "common/bsp.h"
#include "common/director.h"
#include "common/dm2_walk.h"
#include "tests/codec/demo_file.h"
#include "tests/support/director_run.h"

namespace {

constexpr int kDeathSound = 1, kPainSound = 2;
constexpr int kRailgunFlash = 6, kRocketFlash = 7;
constexpr int kStandingBox = 2062; // a standing player's box as a stock server packs it (a corpse's is 0)

// Players standing in a server's recording (bodies, no player states), the
// director reading it ahead and playing it at once.
struct Scene {
    HeapDemo demo;
    std::unique_ptr<Director> d = std::make_unique<Director>();
    int64_t played = 0;

    explicit Scene(const char* const* names, int count)
    {
        DemoState* ds = demo.ds.get();
        ds->serverdata.attract = DEMO_SERVER;
        for (int i = 0; i < count; i++)
            snprintf(ds->configstrings[CS_PLAYERSKINS + i], CS_SIZE, "%s\\male/grunt", names[i]);
        snprintf(ds->configstrings[CS_SOUNDS + kDeathSound], CS_SIZE, "*death1.wav");
        snprintf(ds->configstrings[CS_SOUNDS + kPainSound], CS_SIZE, "*pain50_1.wav");
        ds->current_frame = 0;
        ds->frames[0].serverframe = 0;
        const DirectorSettings s = Director_DefaultSettings();
        Director_Init(d.get(), &s, nullptr, 0);
    }
    DemoFrame& Frame() { return demo.ds->frames[demo.ds->current_frame & UPDATE_MASK]; }
    void Place(int slot, float x, float y, float yaw = 0, int effects = 0)
    {
        EntityState& e = Frame().entities[slot + 1];
        e = EntityState{};
        e.number = slot + 1;
        e.origin[0] = x;
        e.origin[1] = y;
        e.origin[2] = 24;
        e.angles[1] = yaw;
        e.modelindex = 255;
        e.solid = kStandingBox;
        e.effects = effects;
        BitSet(Frame().present, slot + 1);
    }
    void Remove(int slot) { BitClear(Frame().present, slot + 1); }
    void Message(DM2Message m) { Director_AheadMessage(d.get(), demo.ds.get(), &m); }
    void Print(const char* text)
    {
        DM2Message m{};
        m.id = SVC_PRINT;
        m.player = -1;
        m.level = 1;
        m.text = text;
        Message(m);
    }
    void Sound(int slot, int sound)
    {
        DM2Message m{};
        m.id = SVC_SOUND;
        m.player = -1;
        m.sound = sound;
        m.entity = slot + 1;
        Message(m);
    }
    void Flash(int slot, int code)
    {
        DM2Message m{};
        m.id = SVC_MUZZLEFLASH;
        m.player = -1;
        m.entity = slot + 1;
        m.flash = code;
        Message(m);
    }
    // The read-ahead reads one more block (the frame as it stands).
    void AheadBlock() { Director_AheadBlock(d.get(), demo.ds.get()); }
    // Playback plays one more block.
    int Play()
    {
        played++;
        return Director_Frame(d.get(), demo.ds.get(), played);
    }
    // The read-ahead goes on to `block` with nothing happening.
    void AheadTo(int64_t block)
    {
        while (Director_AheadBlocks(d.get()) < block)
            AheadBlock();
    }
    // Frags heard so far, as "killer>victim".
    std::vector<std::string> Frags() const
    {
        std::vector<std::string> out;
        for (int64_t i = d->first_event; i < d->next_event; i++) {
            const DirectorEvent& e = d->events[i % DIRECTOR_EVENTS];
            if (e.kind == DIRECTOR_FRAG)
                out.push_back(std::to_string(e.actor) + ">" + std::to_string(e.subject));
        }
        return out;
    }
};

constexpr const char* kFour[] = {"Alice", "Bob", "Carol", "Dave"};

// Holds of a run of picks that ended in a cut, in blocks.
std::vector<int> Holds(const std::vector<int>& picks)
{
    std::vector<int> out;
    size_t start = 0;
    for (size_t i = 1; i < picks.size(); i++)
        if (picks[i] != picks[i - 1]) {
            if (picks[start] >= 0)
                out.push_back(int(i - start));
            start = i;
        }
    return out;
}

TEST(Director, IsOnTheKillerBeforeEachFragAndHoldsEveryPick)
{
    Scene s(kFour, 4);
    for (int i = 0; i < 4; i++)
        s.Place(i, float(i) * 2000, 0);
    // Frags four and a half seconds apart, each by another player, read six seconds ahead.
    struct Coming {
        int64_t block;
        const char* line;
        int killer;
    } coming[] = {{50, "Bob was railed by Alice\n", 0},
                  {95, "Dave ate Carol's rocket\n", 2},
                  {140, "Alice was railed by Bob\n", 1},
                  {185, "Carol was railed by Dave\n", 3}};
    std::vector<int> picks(1, -1); // by blocks played
    std::vector<std::string> lines;
    for (int64_t b = 1; b <= 200; b++) {
        while (Director_AheadBlocks(s.d.get()) < b + 60) {
            // Each victim respawns a second after its death, where it was.
            for (int i = 0; i < 4; i++)
                s.Frame().entities[i + 1].event = 0;
            for (const Coming& c : coming) {
                if (Director_AheadBlocks(s.d.get()) + 1 == c.block)
                    s.Print(c.line);
                if (Director_AheadBlocks(s.d.get()) + 1 == c.block + 10)
                    for (int i = 0; i < 4; i++)
                        if (strncmp(c.line, kFour[i], strlen(kFour[i])) == 0)
                            s.Frame().entities[i + 1].event = 6;
            }
            s.AheadBlock();
        }
        const int cuts = s.d->cuts;
        picks.push_back(s.Play());
        if (s.d->cuts != cuts)
            lines.push_back(s.d->line);
    }
    for (const Coming& c : coming) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(picks[size_t(c.block)], c.killer) << "on the killer when the frag lands";
        EXPECT_EQ(picks[size_t(c.block - 10)], c.killer) << "and a second before";
    }
    for (int h : Holds(picks))
        EXPECT_GE(h, 30) << "no pick is held less than three seconds";
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("Director: Alice - ", 0), 0u) << lines[0];
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("rail"), std::string::npos) << "the line tells what is seen, never what is to come: " << l;
}

TEST(Director, DeathsOfAServerRecordingAreHeardAndTheirKillersFound)
{
    // A server's recording has no obituaries: deaths are heard, and the
    // killer is whoever was shooting at the victim, or respawned on it.
    constexpr const char* kNames[] = {"Alice", "Bob", "Carol", "Dave", "Erin"};
    Scene s(kNames, 5);
    s.Place(0, 0, 0, 0);        // Alice faces Bob, 600 units off
    s.Place(1, 600, 0, 180);
    s.Place(2, 0, 3000, 180);   // Carol faces away from everyone
    s.Place(3, 3000, 3000, 0);
    s.Place(4, 3000, 3400, 0);
    s.AheadBlock();

    s.Flash(0, kRailgunFlash); // Alice fires at Bob ...
    s.AheadBlock();
    s.Sound(1, kPainSound);    // ... Bob is hurt ...
    s.AheadTo(10);
    s.Sound(1, kDeathSound);   // ... and dies a second later
    s.Sound(1, kDeathSound);   // (heard once)
    s.AheadBlock();
    s.Flash(2, kRocketFlash);  // Carol fires at nothing; Dave dies alone
    s.Sound(3, kDeathSound);
    s.AheadBlock();
    // Dave is back (the teleport of his respawn); later Erin respawns where
    // he stands: that death is hers.
    s.AheadTo(19);
    s.Frame().entities[4].event = 6;
    s.AheadBlock();
    s.Frame().entities[4].event = 0;
    s.AheadTo(25);
    EntityState& erin = s.Frame().entities[5];
    erin.origin[0] = 3010;
    erin.origin[1] = 3000;
    erin.event = 6;
    s.AheadBlock();
    s.Sound(3, kDeathSound);
    // A rail through Erin from Bob's gun.
    s.AheadTo(50);
    erin.event = 0;
    DM2Message rail{};
    rail.id = SVC_TEMP_ENTITY;
    rail.player = -1;
    rail.te.type = 3;
    const float from[3] = {600, 10, 40}, to[3] = {3100, 3050, 30};
    memcpy(rail.te.pos1, from, sizeof from);
    memcpy(rail.te.pos2, to, sizeof to);
    s.Message(rail);
    s.Sound(4, kDeathSound);
    // An obituary of the same death only names its killer.
    s.AheadBlock();
    s.Print("Erin was railed by Bob\n");
    EXPECT_EQ(s.Frags(), (std::vector<std::string>{"0>1", "-1>3", "4>3", "1>4"}));
    s.Print("Erin was railed by Bob\n"); // a relay's copy for another player
    EXPECT_EQ(s.Frags().size(), 4u);

    // Playback passes them: the frag count follows.
    for (int i = 0; i < 55; i++)
        s.Play();
    EXPECT_EQ(s.d->score.frags[0], 1);
    EXPECT_EQ(s.d->score.frags[1], 1);
    EXPECT_EQ(s.d->score.frags[3], -1) << "a death by nobody's hand";
    EXPECT_EQ(s.d->score.frags[4], 1);
}

TEST(Director, TheLineSaysWhyAndAPlayerWhoLeavesIsLeftAtOnce)
{
    Scene s(kFour, 4);
    s.Place(0, 0, 0);
    s.Place(1, 4000, 0, 0, EF_QUAD);
    s.Place(2, 8000, 0);
    s.AheadBlock();
    EXPECT_EQ(s.Play(), 1) << "nothing coming: the one with the powerup";
    EXPECT_STREQ(s.d->line, "Director: Bob - has the Quad Damage");
    // Bob leaves a second into the hold: the director does not wait.
    s.AheadTo(10);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(s.Play(), 1);
    s.Remove(1);
    s.AheadBlock();
    const int next = s.Play();
    EXPECT_NE(next, 1);
    EXPECT_GE(next, 0);
    // Two players close in on each other in sight.
    Scene t(kFour, 2);
    t.Place(0, 0, 0);
    t.Place(1, 1400, 0);
    for (int i = 0; i < 12; i++) {
        t.Place(0, float(i) * 30, 0);
        t.Place(1, 1400 - float(i) * 30, 0);
        t.AheadBlock();
        t.Play();
    }
    EXPECT_EQ(t.d->players[0].seen, 1);
    EXPECT_TRUE(t.d->players[0].closing);
    EXPECT_TRUE(t.d->players[1].closing);
    // Then one of them leaves: the cut to the other says what it was doing.
    const int gone = t.d->pick;
    ASSERT_GE(gone, 0);
    t.Remove(gone);
    t.AheadBlock();
    EXPECT_EQ(t.Play(), 1 - gone);
    EXPECT_EQ(std::string(t.d->line), std::string("Director: ") + kFour[1 - gone] + " - on the move") << "no one left in sight";
}

// A spectator is never left on a corpse: a death is shown for a moment, then
// the pick gives way even inside its hold, to the killer; a corpse is never
// cut to, and its line tells what is shown.
TEST(Director, LeavesADeadPickOnceItsDeathHasBeenShownForItsKiller)
{
    Scene s(kFour, 4);
    for (int i = 0; i < 4; i++)
        s.Place(i, float(i) * 2000, 0, 0, i == 1 ? EF_QUAD : 0);
    // Followed live with nothing read ahead, so the frag comes unforeseen:
    // Bob dies at block 10 and lies dead until block 150; nothing else happens.
    constexpr int64_t kDeath = 10, kBack = 150;
    std::vector<int> picks(1, -1);
    std::vector<std::string> lines;
    for (int64_t b = 1; b <= 200; b++) {
        while (Director_AheadBlocks(s.d.get()) < b) {
            const int64_t at = Director_AheadBlocks(s.d.get()) + 1;
            if (at == kDeath) {
                s.Print("Bob was railed by Alice\n");
                s.Sound(1, kDeathSound);
                s.Place(1, 2000, 0); // the Quad goes with him
            }
            EntityState& bob = s.Frame().entities[2];
            bob.event = at == kBack ? 6 : 0;
            if (at == kBack) {
                bob.origin[0] = 6000;
                bob.origin[1] = 3000;
            }
            s.AheadBlock();
        }
        const int cuts = s.d->cuts;
        picks.push_back(s.Play());
        if (s.d->cuts != cuts)
            lines.push_back(s.d->line);
    }
    ASSERT_EQ(picks[1], 1) << "the one with the Quad";
    EXPECT_EQ(picks[kDeath], 1) << "on him when he dies";
    // Shown dead for the moment the death is worth, then left, though the
    // hold had a second to go: for Alice, who killed him.
    const int64_t left = kDeath + DIRECTOR_DEATH_SHOWN;
    EXPECT_EQ(picks[left - 1], 1);
    EXPECT_EQ(picks[left], 0) << "the killer";
    EXPECT_LT(left - 1, s.d->settings.hold) << "inside the hold";
    for (int64_t b = left; b < kBack; b++)
        ASSERT_NE(picks[size_t(b)], 1) << "never back on the corpse, block " << b;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Director: Bob - has the Quad Damage");
    EXPECT_EQ(lines[1], "Director: Alice - fragged Bob");
    EXPECT_FALSE(s.d->players[1].dead) << "back after block " << kBack;
}

// What tells the director a player is dead, and alive again: a death heard or
// told, the recorded state of a relay's player; a respawn's teleport on the
// body, a move as long as a respawn, coming back after being away, a shot or
// pain of its own, the recorded state. A second death heard while dead is
// its body torn apart, and a respawn killed in the same frame never lived.
TEST(Director, KnowsWhoIsDeadFromTheRecording)
{
    enum Back { kNone, kTeleport, kMove, kAway, kShot, kPain, kState };
    struct Case {
        const char* name;
        bool relay;
        Back back;
    } cases[] = {
        {"nothing: still dead", false, kNone},
        {"the teleport of a respawn", false, kTeleport},
        {"a move as long as a respawn", false, kMove},
        {"away, then back", false, kAway},
        {"a shot of its own", false, kShot},
        {"pain", false, kPain},
        {"a relay's recorded state", true, kState},
    };
    constexpr int64_t kDies = 5, kBack = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s(kFour, 2);
        HeapDemo relay(2);
        DemoState* ds = s.demo.ds.get();
        if (c.relay) {
            ds->serverdata.attract = DEMO_RELAY;
            ds->players = relay.players.get();
            ds->num_players = 2;
            BitSet(s.Frame().connected, 0);
            BitSet(s.Frame().connected, 1);
        }
        auto place = [&](int slot, float x) {
            s.Place(slot, x, 0);
            PlayerState& ps = relay.players[size_t(slot)].ps[0];
            ps.origin[0] = int16_t(x * 8);
            ps.origin[2] = 24 * 8;
        };
        place(0, 0);
        place(1, 5000);
        for (int64_t at = 1; at <= 40; at++) {
            s.Frame().entities[2].event = 0;
            if (at == kDies) {
                if (c.relay) {
                    relay.players[1].ps[0].pm_type = 2;
                } else {
                    s.Sound(1, kDeathSound);
                    s.Sound(1, kDeathSound);
                }
            }
            if (at == kDies + 8 && !c.relay)
                s.Sound(1, kDeathSound); // gibbed where it lies
            if (at == kBack - 1 && c.back == kAway)
                s.Remove(1);
            if (at == kBack) {
                switch (c.back) {
                case kTeleport: s.Frame().entities[2].event = 6; break;
                case kMove: place(1, 5400); break;
                case kAway: place(1, 5000); break;
                case kShot: s.Flash(1, kRailgunFlash); break;
                case kPain: s.Sound(1, kPainSound); break;
                case kState: relay.players[1].ps[0].pm_type = 0; break;
                case kNone: break;
                }
            }
            s.AheadBlock();
            s.Play();
            const bool dead = at >= kDies && (c.back == kNone || at < kBack);
            ASSERT_EQ(bool(s.d->ahead[1].dead), dead) << "block " << at;
            ASSERT_EQ(bool(s.d->players[1].dead), dead) << "block " << at;
        }
        EXPECT_EQ(s.d->score.deaths[1], c.relay ? 0 : 1) << "one death (a relay's is told, not heard)";
        EXPECT_EQ(s.d->players[1].died_at, kDies);
    }

    // A respawn and a death heard in one frame. Respawned onto a spawn point
    // someone else took in the same frame, killed there at once (no longer
    // solid), it was never alive: its death goes on, though the frag counts.
    // Standing there, the death was its old body's, torn apart just before.
    for (const bool standing : {false, true}) {
        SCOPED_TRACE(standing ? "standing" : "killed on the spawn point");
        Scene s(kFour, 2);
        s.Place(0, 0, 0);
        s.Place(1, 5000, 0);
        s.AheadTo(kDies - 1);
        s.Sound(1, kDeathSound);
        s.Frame().entities[2].solid = 0;
        s.AheadTo(kBack - 1);
        s.Frame().entities[2].event = 6;
        s.Frame().entities[2].origin[0] = 200;
        s.Frame().entities[2].solid = standing ? kStandingBox : 0;
        s.Sound(1, kDeathSound);
        s.AheadBlock();
        s.Frame().entities[2].event = 0;
        s.AheadTo(40);
        for (int i = 0; i < 40; i++)
            s.Play();
        EXPECT_EQ(bool(s.d->players[1].dead), !standing);
        EXPECT_EQ(s.d->players[1].died_at, kDies);
        EXPECT_EQ(s.d->score.deaths[1], standing ? 1 : 2);
    }
}

// On a real match: the stock server's own recording of a four-player game
// (deaths heard, no prints) against the obituaries a player's recording of
// the same game holds.
TEST(DirectorOnARealMatch, ShowsFarMoreFragsThanTheBaselinesAndHoldsEveryPick)
{
    const std::vector<uint8_t> server = ReadWholeFile(FixturePath("demos/base1-dm-4p-server.dm2"));
    const std::vector<uint8_t> player = ReadWholeFile(FixturePath("demos/base1-dm-4p-60s-Ranger.dm2"));
    const std::vector<uint8_t> map = ReadWholeFile(FixturePath("maps/base1.bsp"));
    if (server.empty() || player.empty() || map.empty())
        GTEST_SKIP() << "the base1 match recordings or map are not in " << CINE_FIXTURES;
    static BspMap bsp;
    Block b;
    BlockInit(&b, const_cast<uint8_t*>(map.data()), map.size());
    b.length = map.size();
    ASSERT_EQ(LoadBSP(&bsp, &b), 0);
    cinetest::DirectorRunOptions opts;
    opts.map = &bsp;
    const cinetest::DirectorRun run = cinetest::RunDirector(server, opts);
    const std::vector<cinetest::Frag> truth = cinetest::FragsFromRecording(player, run);
    ASSERT_GE(truth.size(), 40u);
    const int hold = opts.settings.hold;
    const cinetest::DirectorFigures director = cinetest::Measure(run.picks, truth);
    const cinetest::DirectorFigures leader = cinetest::Measure(cinetest::LeaderPicks(run, truth, hold), truth);
    const cinetest::DirectorFigures random = cinetest::MeasureRandom(run, truth, hold);
    EXPECT_GE(director.Share(), random.Share() + 20) << director.Share() << " against " << random.Share();
    EXPECT_GT(director.Share(), leader.Share()) << director.Share() << " against " << leader.Share();
    EXPECT_GT(director.KillerShare(), leader.KillerShare());
    // Every hold lasts three seconds but those a death ends, which last as
    // long as the death is worth showing; and no pick stays on a dead
    // player longer than that (the bodies tell who is dead: a stock
    // server's corpse is not solid).
    const cinetest::DeadFigures dead = cinetest::MeasureDead(run.picks, run, hold);
    EXPECT_GE(director.shortest_hold, dead.early_cuts ? DIRECTOR_DEATH_SHOWN / 10.0 : 3.0);
    EXPECT_GE(dead.shortest_other, 3.0);
    EXPECT_LE(dead.longest, DIRECTOR_DEATH_SHOWN / 10.0 + 0.1) << "seconds on a dead player";
}

} // namespace
