// The map start: opening the demo, the map change hand-off, the configstrings
// and baselines handed to the host, the entity numbers, the map's entity text.
#include "common/dm2_entity.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"
#include "tests/game/relay.h"

namespace gametest {
namespace {

// Starts the host on good, edited and broken recordings and checks what the map start leaves
// behind: the error text, configstrings, entities, portals and spawn point. The fixture adds
// nothing to its base, so each test prepares its own recording. An edited one is loaded or
// generated, written under demos/ and only then started by name. Tests that start more than once
// take a new host each time, and entity text is overridden before the start that reads it. Failed
// starts are matched by their exact error text, and several also by having no live blocks left.
class Spawn : public GameTest {};

TEST_F(Spawn, DemoNamesAndTheirFailures)
{
    ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo()));
    // There, but outside demos/: never opened.
    ASSERT_TRUE(tree.Write("../outside.dm2", RelayDemo()));
    // A name without an extension gets .rla: "relay" is found that way, while "base1-dm-2p-short"
    // fails because that recording is there only as .dm2.
    struct Case {
        const char* demofile;
        const char* read;   // path printed, or null
        const char* error;  // fatal text, or null when the game runs
    } cases[] = {
        {"relay", "demos/relay.rla", nullptr},
        {"base1-dm-2p-short.dm2", "demos/base1-dm-2p-short.dm2", nullptr},
        {"base1-dm-2p-short", "demos/base1-dm-2p-short.rla", "Unable to open demo\n"},
        {"missing.dm2", "demos/missing.dm2", "Unable to open demo\n"},
        {"\"\"", nullptr, "Need to set demofile to run!\ne.g. \"set demofile demo1.dm2\"\n"},
        {"../../outside.dm2", nullptr, "demofile ../../outside.dm2 is outside demos/, refused\n"},
        {"..\\..\\outside.dm2", nullptr, "demofile ..\\..\\outside.dm2 is outside demos/, refused\n"},
        {"/etc/passwd", nullptr, "demofile /etc/passwd is outside demos/, refused\n"},
    };
    for (const Case& c : cases) {
        // The console text is searched as a whole, so lines from the case before must not be in
        // it.
        NewHost();
        // The value passes through the console's own parser, which is why the empty name is
        // written as a pair of quotes.
        host->Console(std::string("set demofile ") + c.demofile);
        host->Console("map base1");
        EXPECT_EQ(host->Running(), c.error == nullptr) << c.demofile;
        EXPECT_EQ(host->LastError(), c.error ? c.error : "") << c.demofile;
        // The line is expected even for names that then fail to open, so it is printed before the
        // result is known. A refused name must not get that far.
        if (c.read) {
            EXPECT_NE(host->ConsoleText().find(std::string("Reading demo file: ") + c.read + "\n"), std::string::npos)
                << host->ConsoleText();
        } else {
            EXPECT_EQ(host->ConsoleText().find("Reading demo file"), std::string::npos) << host->ConsoleText();
        }
        // A running game holds blocks, so only the failed cases are tied to 0; for the others the
        // count is compared with itself.
        EXPECT_EQ(host->LiveBlocks(), c.error ? 0u : host->LiveBlocks()) << "a failed spawn leaves nothing behind";
    }
}

TEST_F(Spawn, AnotherMapQueuesTheDemosMapAndAborts)
{
    host->Console(std::string("set demofile ") + kRanger);
    host->Console("map backup");
    EXPECT_FALSE(host->Running());
    EXPECT_EQ(host->LastError(), "Changing map from backup to base1...\n");
    EXPECT_EQ(host->LiveBlocks(), 0u);
    // The map change waits in the command queue until here. Nothing sets demofile again, so the
    // second load depends on the cvar outliving the unloaded module.
    host->RunQueued();
    EXPECT_EQ(host->Executed().back(), "gamemap base1");
    EXPECT_TRUE(host->Running()) << host->LastError();
    EXPECT_EQ(host->Loads(), 2) << "the fatal error unloaded the module; gamemap loaded it again";
    EXPECT_STREQ(host->Configstring(CS_MODELS + 1), "maps/base1.bsp");
    EXPECT_GE(Join(), 0);
}

TEST_F(Spawn, AMapNameThatIsNotAPlainNameIsNeverQueued)
{
    DemoFile d = DemoFile::Load(kRanger);
    // A semicolon separates console commands, so queueing this name in a gamemap line would also
    // run quit. The new text is one byte longer, 15 against 14, which fits because strings in the
    // stream end at a null byte.
    const std::string from = "maps/base1.bsp", to = "maps/x;quit.bsp";
    bool replaced = false;
    for (Bytes& b : d.header) {
        auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
        if (it != b.end()) {
            // erase gives back the position that is valid afterwards, and the insert has to use
            // that one.
            b.erase(it, it + long(from.size()));
            b.insert(it, to.begin(), to.end());
            replaced = true;
        }
    }
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(tree.Write("demos/evil.dm2", d.File()));
    EXPECT_FALSE(Start("evil.dm2"));
    EXPECT_EQ(host->LastError(), "SpawnEntities: Invalid map name in demo file\n");
    // Looks at every executed line, since the command could have run before the last one.
    for (const std::string& line : host->Executed())
        EXPECT_EQ(line.find("quit"), std::string::npos) << line;
}

TEST_F(Spawn, ConfigstringsAreTheDemosInTheHostsTerms)
{
    auto header = cinetest::ReadDemoHeader(cinetest::FixturePath(std::string("demos/") + kRanger));
    const auto& cs = header.state->configstrings;
    ASSERT_TRUE(Start(kRanger, {{"maxclients", "6"}}));
    ASSERT_EQ(MaxClients(), 6);
    // Both counts add up: a recording made with 4 clients would give 10 here.
    EXPECT_EQ(std::string(host->Configstring(CS_MAXCLIENTS)), std::to_string(atoi(cs[CS_MAXCLIENTS]) + 6));
    const std::string checksum = host->Configstring(CS_MAPCHECKSUM);
    EXPECT_NE(checksum, cs[CS_MAPCHECKSUM]) << "the host's own checksum stays";
    EXPECT_EQ(std::string(host->Configstring(CS_STATUSBAR)), std::string(cs[CS_STATUSBAR]));
    // Slots are 64 bytes, so 408 characters and the null byte fill seven of them, 5 to 11. Slots 6
    // to 11 therefore hold text without being strings of their own.
    EXPECT_EQ(strlen(cs[CS_STATUSBAR]), 408u);
    const auto& calls = host->ConfigstringCalls();
    // Asks which indexes were set rather than what they contain, because the tail slots are not
    // empty either way.
    auto called = [&](int i) { return std::find(calls.begin(), calls.end(), i) != calls.end(); };
    EXPECT_TRUE(called(CS_STATUSBAR));
    for (int i = 6; i <= 11; i++)
        EXPECT_FALSE(called(i)) << "slot " << i << " holds the status bar's tail";
    EXPECT_FALSE(called(CS_MAPCHECKSUM));
    for (int i = CS_MODELS; i < MAX_CONFIGSTRINGS; i++) {
        // A previous string of 64 or more characters runs on into this slot, so the slot is a
        // continuation and is not compared by itself.
        if (cs[i][0] && strlen(cs[i - 1]) < 64) {
            EXPECT_STREQ(host->Configstring(i), cs[i]) << i;
        }
    }
}

TEST_F(Spawn, DemoEntitiesAreHostEntitiesMaxclientsHigher)
{
    // A frame that shows demo entities 1019 and 1020.
    DemoFile d = DemoFile::Load(kShort);
    // Static storage starts zeroed and keeps two frames of MAX_EDICTS entities each off the stack.
    static DemoFrame none, to;
    // Both frames number their entities alike, so they differ only in the two entities set below.
    for (int n = 0; n < MAX_EDICTS; n++)
        none.entities[n].number = to.entities[n].number = n;
    // With 4 clients, 1019 becomes 1023, the last of the 1024 host entities, and 1020 becomes
    // 1024, one too many.
    for (int n : {1019, 1020}) {
        to.entities[n].modelindex = 1;
        to.entities[n].origin[0] = 64;
        BitSet(to.present, n);
    }
    Append(&d.frames[0], Msg([&](Block* b) {
        WriteByte(b, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(b, &to, &none, &none);
    }));
    ASSERT_TRUE(tree.Write("demos/far.dm2", d.File()));
    ASSERT_TRUE(Start("far.dm2"));
    Join();
    // Leaves only the output of the next frame to be searched.
    host->ClearConsole();
    host->Frame();
    EXPECT_EQ(Ent(1023)->s.modelindex, 1) << "demo entity 1019";
    EXPECT_EQ(Ent(1023)->s.number, 1023);
    EXPECT_NE(host->ConsoleText().find("UpdateEntity: no entity space available, try reducing maxclients\n"),
              std::string::npos)
        << "demo entity 1020 has no host entity";
    EXPECT_EQ(Ent(5)->s.number, 5) << "demo entity 1 is host entity 5";
}

TEST_F(Spawn, PortalsOpenForPlainRecordingsAndFollowRelayFrames)
{
    ASSERT_TRUE(Start(kRanger));
    EXPECT_TRUE(host->PortalOpen(1)) << "base1 has one func_areaportal";
    // One call for one portal, made by the map start itself, as no frame has run yet.
    EXPECT_EQ(host->PortalCalls(), 1);
    NewHost();
    ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo()));
    ASSERT_TRUE(Start("relay.rla"));
    EXPECT_FALSE(host->PortalOpen(1)) << "relay recordings set their portals frame by frame";
    Join();
    host->Frame();
    EXPECT_TRUE(host->PortalOpen(1)) << "the relay frame's bit 1 is set";
}

TEST_F(Spawn, EntityTextGivesPortalsAndTheSpawnPoint)
{
    // Portals are numbered from 1 in the order they appear, and the upper-case class name has to
    // count as the second for all three to be open.
    host->OverrideEntities(
        "{ \"classname\" \"worldspawn\" \"_skip\" \"x\" \"message\" \"ignored\" }\n"
        "{ \"classname\" \"func_areaportal\" } { \"classname\" \"FUNC_AREAPORTAL\" } { \"classname\" \"func_areaportal\" }\n"
        "{ \"classname\" \"info_player_start\" \"origin\" \"1 2 3\" \"angle\" \"90\" }\n"
        "{ \"classname\" \"info_player_deathmatch\" \"origin\" \"100 -200\" }\n");
    ASSERT_TRUE(Start(kRanger)) << host->LastError();
    for (int p = 1; p <= 3; p++)
        EXPECT_TRUE(host->PortalOpen(p)) << p;
    // A spectator of a relay recording with nobody in it yet stands at the spawn point.
    NewHost();
    ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo()));
    host->OverrideEntities("{ \"classname\" \"info_player_start\" \"origin\" \"1 2 3\" }\n"
                           "{ \"classname\" \"info_player_deathmatch\" \"origin\" \"100 -200\" }\n");
    ASSERT_TRUE(Start("relay.rla"));
    const int slot = Join();
    // Entity 0 is the world, so the client in slot n is entity n + 1. The first origin has z 3 and
    // the second has no z, so the 0 below also shows that nothing is kept from the earlier spawn
    // point.
    const float* o = Ent(slot + 1)->s.origin;
    EXPECT_EQ(o[0], 100);
    EXPECT_EQ(o[1], -200);
    EXPECT_EQ(o[2], 0) << "a missing number reads as 0; the last info_player_ wins";
}

TEST_F(Spawn, MalformedEntityTextIsFatal)
{
    // Text may end after a complete pair or after a lone key with the same error, but a closing
    // brace where a value belongs has its own.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"x { }", "ED_LoadFromFile: found x when expecting {"},
        {"{ \"classname\" \"a\"", "ED_ParseEntity: EOF without closing brace"},
        {"{ \"classname\"", "ED_ParseEntity: EOF without closing brace"},
        {"{ \"classname\" }", "ED_ParseEntity: closing brace without data"},
    };
    for (const Case& c : cases) {
        NewHost();
        host->OverrideEntities(c.text);
        EXPECT_FALSE(Start(kRanger)) << c.text;
        EXPECT_EQ(host->LastError(), c.error) << c.text;
        EXPECT_EQ(host->LiveBlocks(), 0u);
    }
}

TEST_F(Spawn, FixedPlayerIndexMustNameARecordedPlayer)
{
    // The recording has one player, so 0 is the highest index and the number after ">" in each
    // message. -1 is accepted, -2 is not, and a number too large for an int is held at 2147483647
    // instead of wrapping into range.
    struct Case {
        const char* player;
        const char* error;
    } cases[] = {
        {"1", "Player out of range (1 > 0)\n"},
        {"-2", "Player out of range (-2 > 0)\n"},
        {"99999999999999", "Player out of range (2147483647 > 0)\n"},
        {"-1", nullptr},
        {"0", nullptr},
    };
    for (const Case& c : cases) {
        NewHost();
        EXPECT_EQ(Start(kRanger, {{"player", c.player}}), c.error == nullptr) << c.player;
        EXPECT_EQ(host->LastError(), c.error ? c.error : "") << c.player;
    }
}

TEST_F(Spawn, RelayRecordingNamingNoPlayersStillPlays)
{
    e2e::RelayPlan plan;
    // The recording still starts with no players, and the info page then counts one client, not
    // zero.
    plan.players = 0;
    ASSERT_TRUE(tree.Write("demos/empty.rla", RelayDemo(plan)));
    ASSERT_TRUE(Start("empty.rla"));
    const int slot = Join();
    host->Frames(20);
    EXPECT_TRUE(host->Running()) << host->LastError();
    host->Command(slot, "inven");
    host->Command(slot, "invuse");
    host->Frame();
    EXPECT_NE(Layout(slot).find("Maxclients:     1"), std::string::npos) << "one record for messages without a player";
}

} // namespace
} // namespace gametest
