// Frame parsing on small recordings made for one rule each, on the base1 map.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/menu.h"
#include "server/play/playback.h"
#include "server/view/menus.h"
#include "server/view/view.h"
#include "tests/server/playback_env.h"
#include "tests/server/reference.h"

namespace {

using env::Count;
using env::Messages;

// Builds small recordings message by message, plays them through Frame_Parse and checks what lands
// in the spectators' blocks, in demostate and in the server. A test writes a header and frames,
// saves and opens the result with Play, places the spectators, and calls Run for one block at a
// time. Run returns the console text and leaves the parser's result in last. Delivery by place is
// told apart with two spots of the map that cannot hear one another, plus a point outside it.
// Changes to the serverdata or the configstring table count only when made before the header is
// written.
struct Spots {
    float near[3];   // a point inside the map
    float far[3];    // a point that can neither see nor hear near
    float outside[3] = {8000, 8000, 8000};
};

// Two places of base1 taken from the recording's own baselines.
Spots FindSpots(const DemoFrame& baseline)
{
    // Empty braces zero near and far, while outside keeps its own initial 8000s.
    Spots s{};
    int a = -1;
    // The first numbered entity with a model and an origin in a cluster gives near. A negative
    // cluster means the point lies in no open part of the map.
    for (int n = 1; n < MAX_EDICTS && a < 0; n++)
        if (baseline.entities[n].modelindex && BSP_PointCluster(&bspmap, baseline.entities[n].origin) >= 0)
            a = n;
    EXPECT_GE(a, 0);
    memcpy(s.near, baseline.entities[a].origin, sizeof s.near);
    // For far only a place in a cluster is asked, not a model. Reach is checked in both directions
    // because the tests put events at either spot and expect silence at the other.
    for (int n = 1; n < MAX_EDICTS; n++) {
        const float* o = baseline.entities[n].origin;
        if (BSP_PointCluster(&bspmap, o) >= 0 && !ref::EventReaches(o, s.near, 1) && !ref::EventReaches(s.near, o, 1)) {
            memcpy(s.far, o, sizeof s.far);
            return s;
        }
    }
    // ADD_FAILURE marks the test as failed but lets it run on, with far still at 0 0 0.
    ADD_FAILURE() << "no unreachable spot";
    return s;
}

// Googletest makes a new Cases object for each test, so demo starts out fresh and edits to sd stay
// within the test. The server and demostate are globals and are put back in TearDown.
class Cases : public ::testing::Test {
protected:
    env::RecordedHeader hdr{env::kRanger};
    env::DemoBuilder demo;
    Spots spots{};
    // A working copy of the recording's serverdata; tests change its fields before Header() writes
    // it out.
    Serverdata sd{};

    void SetUp() override
    {
        CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
        // The map has to be loaded before FindSpots, which looks up clusters in bspmap.
        env::LoadBase1();
        sd = hdr.sd;
        spots = FindSpots(*hdr.baseline);
    }
    // Turns the recording into a relay with the given number of players. Call it before Header(),
    // which writes sd and the table as they then stand. Relay(2) stores "2" under CS_MAXCLIENTS
    // and names the skins player0 and player1.
    void Relay(int players)
    {
        sd.attract = DEMO_RELAY;
        sd.relay_version = 1;
        snprintf(hdr.Table()[CS_MAXCLIENTS], CS_SIZE, "%d", players);
        for (int i = 0; i < players; i++)
            snprintf(hdr.Table()[CS_PLAYERSKINS + i], CS_SIZE, "player%d\\male/grunt", i);
    }
    void Header() { demo.Header(sd, hdr.Table(), *hdr.baseline); }
    // A frame, not delta-coded, listing entities (models) at places.
    struct Placed {
        int number;
        // Borrowed, not owned: FrameWith copies the three floats during the call.
        const float* at;
    };
    // The block is left open, so the caller can add sounds, flashes or prints to the same frame
    // before calling Flush.
    void FrameWith(int64_t frame, std::initializer_list<Placed> entities, const uint8_t* connected = nullptr)
    {
        demo.Frame(sd, frame, -1, connected);
        // Static storage keeps its contents between calls, so both frames are assigned from the
        // baseline again before use.
        static DemoFrame to, from;
        to = *hdr.baseline;
        from = *hdr.baseline;
        // With both presence sets emptied, the list holds just the entities set below, and from
        // offers nothing to remove or to delta against.
        memset(to.present, 0, sizeof to.present);
        memset(from.present, 0, sizeof from.present);
        for (const Placed& e : entities) {
            BitSet(to.present, e.number);
            to.entities[e.number].modelindex = 1;
            memcpy(to.entities[e.number].origin, e.at, 3 * sizeof(float));
        }
        demo.Id(SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&demo.b, &to, &from, hdr.baseline);
    }
    void FrameWithEntity(int64_t frame, int n, const float at[3]) { FrameWith(frame, {{n, at}}); }
    // Starts playing what was built, with n spectators.
    Client* Play(const std::string& name, int n, const env::DemoBuilder* other = nullptr)
    {
        // A test with a table of recordings passes its own builder as other; without one the
        // fixture's demo is saved.
        EXPECT_TRUE(env::OpenDemo((other ? *other : demo).Save(name)));
        Client* cl = env::MakeClients(n);
        // In a relay the spectators start out following nobody (-1), otherwise they follow player
        // 0, the single recorded view. Tests that need another arrangement overwrite this before
        // Run.
        for (int i = 0; i < n; i++)
            cl[i].player = sd.attract == DEMO_RELAY ? -1 : 0;
        return cl;
    }
    // Runs even when an ASSERT has cut the test short, so the next test does not inherit the open
    // recording or its clients.
    void TearDown() override { env::Reset(); }
    // Parses one block and returns what was printed meanwhile, so comparing with an empty string
    // proves that the parser said nothing.
    std::string Run()
    {
        testing::internal::CaptureStdout();
        last = Frame_Parse();
        // Text still in the stdio buffer would otherwise be missing from the capture.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    // Result of the latest Frame_Parse: above 0 when a block was played, -1 when playback ended in
    // an error, 0 when no recording was open any more.
    int last = 0;
};

// 1023 is the highest entity number a frame can hold and 1024 the first one beyond it. The two
// flashes lie in separate blocks, so the first Run delivers one and the second meets the bad
// number.
TEST_F(Cases, MuzzleflashOfEntity1023IsHandedOutAndOf1024EndsPlayback)
{
    Header();
    FrameWithEntity(1, 1023, spots.near);
    demo.Id(SVC_MUZZLEFLASH);
    DM2_WriteMuzzleflash(&demo.b, 1023, 5);
    demo.Flush();
    demo.Id(SVC_MUZZLEFLASH2);
    DM2_WriteMuzzleflash(&demo.b, 1024, 5);
    demo.Flush();
    Client* cl = Play("flash.dm2", 1);
    // Who hears an event is decided while the block is parsed, so spectators have to be in place
    // before Run.
    memcpy(cl[0].origin, spots.near, sizeof spots.near);
    Run();
    EXPECT_GT(last, 0);
    EXPECT_EQ(Count(Messages(cl[0].datagram), SVC_MUZZLEFLASH), 1);
    EXPECT_EQ(Run(), "Frame_Parse: SVC_MUZZLEFLASH ent >= MAX_EDICTS\n");
    EXPECT_EQ(last, -1);
    // Playback ends; the server and its spectators stay.
    EXPECT_EQ(server.state, 1);
    // A null demo together with state 1 is how an ended recording looks on a server that is still
    // up.
    EXPECT_EQ(server.demo, nullptr);
    EXPECT_EQ(cl[0].state, CS_ACTIVE);
}

// These ids consist of the id byte alone. If the parser took even one byte more for any of them,
// the print that follows would be misread.
TEST_F(Cases, MessagesWithoutBodyAreSkipped)
{
    Header();
    demo.Frame(sd, 1, -1);
    demo.Raw({SVC_NOP, SVC_DISCONNECT, SVC_RECONNECT});
    demo.Print(2, "after\n");
    demo.Flush();
    demo.EndMarker();
    Client* cl = Play("nobody.dm2", 1);
    Run();
    EXPECT_GT(last, 0);
    EXPECT_EQ(env::Prints(cl[0].reliable), std::vector<std::string>{"after\n"});
}

// Client states 1 to 5 meet one message of each kind. State 1 is sent nothing, states 2 to 4 just
// the configstring, and state 5 everything. A configstring that changes during loading must get
// through, because the client may already have been sent the old text.
TEST_F(Cases, LoadingClientsGetConfigstringsOnly)
{
    Header();
    demo.Frame(sd, 1, -1);
    demo.Print(1, "hello\n");
    demo.Configstring(1000, "sound/x.wav");
    demo.String(SVC_CENTERPRINT, "centre");
    demo.String(SVC_LAYOUT, "xv 0 string hi");
    demo.Id(SVC_INVENTORY);
    int16_t inv[MAX_ITEMS] = {};
    DM2_WriteInventory(&demo.b, inv);
    demo.Flush();
    Client* cl = Play("loading.dm2", 5);
    for (int i = 0; i < 5; i++)
        cl[i].state = i + 1; // connected, then the three loading states, then active
    Run();
    for (int i = 0; i < 5; i++) {
        std::vector<env::Msg> rel = Messages(cl[i].reliable), dg = Messages(cl[i].datagram);
        SCOPED_TRACE(i);
        EXPECT_EQ(Count(rel, SVC_PRINT), i == 4 ? 1 : 0);
        EXPECT_EQ(Count(rel, SVC_CONFIGSTRING), i >= 1 ? 1 : 0);
        // The centre print is looked for in the datagram; the other four kinds have to be in the
        // reliable block.
        EXPECT_EQ(Count(dg, SVC_CENTERPRINT), i == 4 ? 1 : 0);
        EXPECT_EQ(Count(rel, SVC_LAYOUT), i == 4 ? 1 : 0);
        EXPECT_EQ(Count(rel, SVC_INVENTORY), i == 4 ? 1 : 0);
    }
    // The demo state is updated whoever was sent the message, so later arrivals can be given the
    // current text.
    EXPECT_STREQ(demostate.configstrings[1000], "sound/x.wav");
    EXPECT_STREQ(demostate.players[0].layout, "xv 0 string hi");
}

// Four sounds, told apart by index: 3 belongs to the player standing near, 5 lies at far, 6 names
// entity 1500 without a position, and 7 names the same entity but carries near as its position.
// The near spectator hears 3 and 7, the far one hears 5 but not 3 or 6, and the one outside hears
// nothing.
TEST_F(Cases, SoundsArePlacedByPositionEntityOrTheRecordingPlayer)
{
    Header();
    // Entity 1 is the recording player's own (playernum 0); it stands near.
    FrameWithEntity(1, hdr.sd.playernum + 1, spots.near);
    demo.Id(SVC_SOUND);
    DM2_WriteSound(&demo.b, 3, 0, 0, nullptr, 0, 1, 1, 0);  // entity 0: the player
    demo.Id(SVC_SOUND);
    DM2_WriteSound(&demo.b, 5, 0, 0, spots.far, 1, 1, 1, 0);  // far away by position
    // Entity 1500 fits the 13 bits but no frame: heard from nowhere.
    demo.Id(SVC_SOUND);
    DM2_WriteSound(&demo.b, 6, 1500, 1, nullptr, 0, 1, 1, 0);
    demo.Id(SVC_SOUND);
    // The entity is as unknown as for sound 6, but a position in the message is enough to place
    // it.
    DM2_WriteSound(&demo.b, 7, 1500, 1, spots.near, 1, 1, 1, 0);
    demo.Flush();
    Client* cl = Play("sounds.dm2", 3);
    memcpy(cl[0].origin, spots.near, sizeof spots.near);
    memcpy(cl[1].origin, spots.far, sizeof spots.far);
    memcpy(cl[2].origin, spots.outside, sizeof spots.outside);
    Run();
    ASSERT_GT(last, 0);
    // Collects the sound indexes in the order sent. A sound's body begins with its flags byte, so
    // the index is body[1].
    auto indexes = [](const Block& b) {
        std::vector<int> out;
        for (const env::Msg& m : Messages(b))
            if (m.id == SVC_SOUND)
                out.push_back(m.body[1]);
        return out;
    };
    EXPECT_EQ(indexes(cl[0].datagram), (std::vector<int>{3, 7}));
    // The player's own sound goes out placed where the player stands.
    for (const env::Msg& m : Messages(cl[0].datagram)) {
        if (m.id != SVC_SOUND || m.body[1] != 3)
            continue;
        Block b;
        BlockInit(&b, const_cast<uint8_t*>(m.body.data()), m.body.size());
        // The bytes were not put in through the Block writers, so the length is set by hand to the
        // whole body.
        b.length = m.body.size();
        int index = 0, has_pos = 0;
        float pos[3] = {};
        // The sound was recorded without a position, yet has to be sent with one: a spectator is
        // not the recorded player and could not place entity 0 on its own.
        ASSERT_GE(DM2_ReadSound(&b, &index, nullptr, nullptr, nullptr, nullptr, nullptr, pos, &has_pos), 0);
        EXPECT_TRUE(has_pos);
        // Exact comparison works because near comes from a recorded baseline, whose coordinates
        // are already in the protocol's steps of an eighth of a unit.
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(pos[k], spots.near[k]);
    }
    std::vector<int> far = indexes(cl[1].datagram);
    EXPECT_EQ(std::count(far.begin(), far.end(), 3), 0);
    EXPECT_EQ(std::count(far.begin(), far.end(), 5), 1);
    EXPECT_EQ(std::count(far.begin(), far.end(), 6), 0);
    EXPECT_TRUE(indexes(cl[2].datagram).empty());
}

// The spectator stands on the very spot where the sound, the temporary entity and the flash
// happen, and still gets none of them, because that spot is in no cluster. Prints and
// configstrings have no place and go out as usual.
TEST_F(Cases, OutsideTheMapNoEventsButPrintsAndConfigstrings)
{
    Header();
    FrameWithEntity(1, 1, spots.outside);
    demo.Id(SVC_SOUND);
    DM2_WriteSound(&demo.b, 3, 0, 0, spots.outside, 1, 1, 1, 0);
    demo.Id(SVC_TEMP_ENTITY);
    TempEntity te{};
    te.type = 5;
    memcpy(te.pos1, spots.outside, sizeof te.pos1);
    DM2_WriteTempEntity(&demo.b, &sd, &te);
    demo.Id(SVC_MUZZLEFLASH);
    DM2_WriteMuzzleflash(&demo.b, 1, 1);
    demo.Print(2, "frag\n");
    demo.Configstring(1100, "x");
    demo.Flush();
    Client* cl = Play("outside.dm2", 1);
    memcpy(cl[0].origin, spots.outside, sizeof spots.outside);
    Run();
    // The whole length is checked, so an event of any other kind would fail the test too.
    EXPECT_EQ(cl[0].datagram.length, 0u);
    std::vector<env::Msg> rel = Messages(cl[0].reliable);
    EXPECT_EQ(Count(rel, SVC_PRINT), 1);
    EXPECT_EQ(Count(rel, SVC_CONFIGSTRING), 1);
}

// Stuffed text reaches no spectator, whoever a relay addresses it to: to its
// viewers (128), to a recorded player, or to nobody in particular. The
// console is told of what is not a level change's own, once per ten seconds.
TEST_F(Cases, StuffedTextReachesNoSpectatorWhoeverItIsFor)
{
    // With 130 players, 128 is also the number of a real recorded player, so text addressed to the
    // viewers could be mistaken for text to that player.
    Relay(130);
    Header();
    uint8_t connected[32];
    // 32 bytes of 0xFF are 256 set bits: every player counts as connected, so no text can be
    // dropped merely because its player is absent.
    memset(connected, 0xFF, sizeof connected);
    demo.Frame(sd, 1, -1, connected);
    demo.String(SVC_STUFFTEXT, "bind mouse1 quit\n", 128);
    demo.String(SVC_STUFFTEXT, "connect 10.0.0.1\n", 0);
    demo.String(SVC_STUFFTEXT, "quit\n");
    demo.String(SVC_STUFFTEXT, "changing\nreconnect\n", 128); // a level change's own: no line
    demo.Flush();
    demo.Frame(sd, 2, -1, connected);
    demo.String(SVC_STUFFTEXT, "screenshot\n", 128);
    demo.Flush();
    Client* cl = Play("stuff.rla", 3);
    ASSERT_EQ(demostate.num_players, 130);
    cl[0].player = 128; // "player 129", whom the viewers' text used to reach
    cl[1].player = 0;
    cl[2].player = -1;
    // The counter may hold drops from earlier play, so the difference is compared.
    const uint64_t before = Playback_StuffDropped();
    const std::string said = Run() + Run();
    EXPECT_GT(last, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Count(Messages(cl[i].reliable), SVC_STUFFTEXT), 0) << i;
    // Three texts in frame 1 and the screenshot in frame 2 make four; the level change's own text
    // is not counted.
    EXPECT_EQ(Playback_StuffDropped() - before, 4u);
    EXPECT_EQ(said.find("Recording stuffed \""), 0u) << said;
    EXPECT_NE(said.find("\": not sent to spectators ("), std::string::npos) << said;
    // The four drops fall within ten seconds, so the first of them alone produces a line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "one line per ten seconds:\n" << said;
    EXPECT_EQ(server.demo_text, nullptr);
    EXPECT_EQ(server.state, 1);
}

// One row: the raw bytes that follow a valid frame message, and the complete console output
// expected for them.
struct BadId {
    std::vector<int> bytes;
    const char* text;
};

// What ends is the playback: the state stays 1 and only the recording is closed. The output is
// compared whole, so the bytes after a refused id must not be read as further commands.
TEST_F(Cases, RefusedIdsStopTheServerWithTheirText)
{
    // The id is the byte without its top bit, so 0xFF is reported as 255 - 128 = 127. Id 14 is
    // known to the parser but belongs before the first frame, hence its different text.
    const BadId table[] = {
        {{0}, "Frame_Parse: Unknown server command id 0\n"},
        {{16, 1, 2}, "Frame_Parse: Unknown server command id 16\n"},
        {{19}, "Frame_Parse: Unknown server command id 19\n"},
        {{21}, "Frame_Parse: Unknown server command id 21\n"},
        {{0xFF, 3}, "Frame_Parse: Unknown server command id 127\n"},
        {{14, 0, 5}, "Frame_Parse: Pre-frame server command 14\n"},
    };
    int k = 0;
    for (const BadId& c : table) {
        SCOPED_TRACE(c.text);
        env::DemoBuilder d;
        d.Header(sd, hdr.Table(), *hdr.baseline);
        d.Frame(sd, 1, -1);
        // Written as plain bytes, so that values which are no valid message id can be put in the
        // block.
        for (int x : c.bytes)
            WriteByte(&d.b, x);
        d.Flush();
        // The counter gives each row a file of its own, badid0.dm2 to badid5.dm2.
        Play("badid" + std::to_string(k++) + ".dm2", 1, &d);
        EXPECT_EQ(Run(), c.text);
        EXPECT_EQ(last, -1);
        EXPECT_EQ(server.state, 1);
        EXPECT_EQ(server.demo, nullptr);
    }
}

// One index just past the table and one below zero are neither stored nor sent on, and the
// messages after them still play.
TEST_F(Cases, ConfigstringIndexesOutsideTheTableAreIgnored)
{
    Header();
    demo.Frame(sd, 1, -1);
    demo.Configstring(MAX_CONFIGSTRINGS, "beyond");
    demo.Configstring(-1, "negative");
    // Longer than one slot, and aimed at the last one, after which the table has no room for text
    // to run on into.
    std::string longtext(200, 'x');
    demo.Configstring(MAX_CONFIGSTRINGS - 1, longtext.c_str());
    demo.Print(2, "still playing\n");
    demo.Flush();
    Client* cl = Play("csindex.dm2", 1);
    Run();
    EXPECT_GT(last, 0);
    std::vector<env::Msg> rel = Messages(cl[0].reliable);
    // Two messages in all: the last slot's configstring and the print. Forwarding either bad index
    // would raise the count.
    ASSERT_EQ(rel.size(), 2u);
    EXPECT_EQ(rel[0].index, MAX_CONFIGSTRINGS - 1);
    EXPECT_EQ(rel[1].text, "still playing\n");
    // The last slot keeps what fits, terminated inside the table.
    EXPECT_EQ(std::string(demostate.configstrings[MAX_CONFIGSTRINGS - 1]), longtext.substr(0, CS_SIZE - 1));
}

// The last argument of the builder's calls is the recorded player a message is addressed to. Only
// spectators following that player get it: cl[0] follows 0, cl[1] follows 1, and cl[2] keeps the
// -1 from Play.
TEST_F(Cases, RelayMessagesGoToTheirPlayersFollowers)
{
    Relay(2);
    Header();
    // Binary 11: players 0 and 1 are connected, and the remaining 31 bytes are zero.
    uint8_t connected[32] = {0x03};
    demo.Frame(sd, 1, -1, connected);
    demo.Configstring(1200, "for one", 1);
    demo.Print(2, "to zero\n", 0);
    demo.String(SVC_LAYOUT, "layout of one", 1);
    PlayerState ps{}, zero{};
    ps.fov = 75;
    demo.Id(SVC_PLAYERINFO, 1);
    DM2_WritePS(&demo.b, &ps, &zero);
    demo.Id(SVC_PLAYERINFO, 7);  // no such recorded player
    // The state for player 7 has to be read to its end although it is thrown away, or the text
    // after it would be parsed from the wrong byte.
    DM2_WritePS(&demo.b, &ps, &zero);
    demo.String(SVC_STUFFTEXT, "echo x\n", 128);
    demo.Flush();
    Client* cl = Play("relay.dm2", 3);
    ASSERT_EQ(demostate.num_players, 2);
    cl[0].player = 0;
    cl[1].player = 1;
    Run();
    ASSERT_GT(last, 0);
    EXPECT_EQ(memcmp(server.connected, connected, 32), 0);
    EXPECT_EQ(demostate.configstrings[1200][0], 0) << "relay-addressed configstrings are not kept";
    EXPECT_EQ(Count(Messages(cl[1].reliable), SVC_CONFIGSTRING), 1);
    EXPECT_EQ(Count(Messages(cl[0].reliable), SVC_CONFIGSTRING), 0);
    EXPECT_EQ(env::Prints(cl[0].reliable), std::vector<std::string>{"to zero\n"});
    EXPECT_TRUE(env::Prints(cl[1].reliable).empty());
    EXPECT_TRUE(env::Prints(cl[2].reliable).empty());
    EXPECT_EQ(Count(Messages(cl[1].reliable), SVC_LAYOUT), 1);
    EXPECT_STREQ(demostate.players[1].layout, "layout of one");
    // Slot 1 belongs to frame 1. The 75 must turn up for player 1 alone, not for player 0.
    EXPECT_EQ(demostate.players[1].ps[1].fov, 75.0f);
    EXPECT_EQ(demostate.players[0].ps[1].fov, 0.0f);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Count(Messages(cl[i].reliable), SVC_STUFFTEXT), 0);
}

TEST_F(Cases, LongAreaAndConnectedSetsKeepWhatTheFrameHolds)
{
    Relay(2);
    Header();
    // 200 bytes of area bits and 40 of connected players: more than a frame keeps.
    demo.Id(SVC_FRAME);
    // The frame is written by hand because its sets are oversized: number 1, -1 for no earlier
    // frame to delta from, a zero byte, then the length of the area bits.
    WriteLong(&demo.b, 1);
    WriteLong(&demo.b, -1);
    WriteByte(&demo.b, 0);
    WriteByte(&demo.b, 200);
    for (int i = 0; i < 200; i++)
        WriteByte(&demo.b, 0xAA);
    WriteByte(&demo.b, 40);
    for (int i = 0; i < 40; i++)
        WriteByte(&demo.b, 0x03);
    // Surplus bytes, such as the 8 of the 40 connected ones beyond the 32 kept, must be read and
    // dropped. Left in the block they would be taken for message ids and this print would be lost.
    demo.Print(2, "next\n");
    demo.Flush();
    Client* cl = Play("longsets.dm2", 1);
    Run();
    ASSERT_GT(last, 0);
    const DemoFrame& f = demostate.frames[1];
    // ASSERT stops at the first wrong byte, so one fault does not print a line for each byte.
    for (int i = 0; i < MAX_AREABITS; i++)
        ASSERT_EQ(f.areabits[i], 0xAA) << i;
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(server.connected[i], 0x03) << i;
    EXPECT_EQ(env::Prints(cl[0].reliable), std::vector<std::string>{"next\n"});
}

// A menu is shown to the spectator as a layout too, so sending the recorded one would wipe the
// menu off the screen. It is kept in the demo state all the same.
TEST_F(Cases, LayoutIsKeptButNotSentOverAnOpenMenu)
{
    Header();
    demo.Frame(sd, 1, -1);
    demo.String(SVC_LAYOUT, "scoreboard");
    demo.Flush();
    Client* cl = Play("menu.dm2", 2);
    // An empty menu will do: what matters here is that the pointer is not null.
    Menu m{};
    cl[1].menu = &m;
    Run();
    EXPECT_EQ(Count(Messages(cl[0].reliable), SVC_LAYOUT), 1);
    EXPECT_EQ(cl[1].reliable.length, 0u);
    EXPECT_STREQ(demostate.players[0].layout, "scoreboard");
    // The menu is a local, so the pointer is cleared before it goes out of scope; TearDown still
    // runs after that.
    cl[1].menu = nullptr;
}

TEST_F(Cases, ABlockThatCannotBeReadStopsPlaybackOnce)
{
    Header();
    demo.Frame(sd, 1, -1);
    demo.Flush();
    // Stands where the next block's four-byte length is expected. Frame 2 behind it is well formed
    // and must still not be reached.
    const uint8_t zero_length[4] = {0, 0, 0, 0};
    demo.bytes.insert(demo.bytes.end(), zero_length, zero_length + 4);
    demo.Frame(sd, 2, 1);
    demo.Flush();
    Client* cl = Play("zerolen.dm2", 2);
    // A client that has only connected is also told why playback stopped, though ordinary prints
    // are kept from it.
    cl[1].state = CS_CONNECTED;
    EXPECT_EQ(Run(), "");
    EXPECT_GT(last, 0);
    EXPECT_EQ(Run(), "ReadFrame: Error reading from demo file\n");
    EXPECT_EQ(last, -1);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(env::Prints(cl[i].reliable), std::vector<std::string>{"ReadFrame: Error reading from demo file\n"});
    // Not retried: the spectators stay, nothing more is read or printed.
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(server.demo, nullptr);
    // The third call finds no open recording, so it prints nothing and returns 0 where the second
    // returned -1.
    EXPECT_EQ(Run(), "");
    EXPECT_EQ(last, 0);
}

// A client demo recorded by slot 3: its own body is entity 4, and entity 1 is
// an opponent like any other.
TEST_F(Cases, TheRecordingClientIsEntityPlayernumPlusOne)
{
    // Slot 3 plus one gives entity 4. A parser that took entity 1 for the recording client in
    // every case would still pass with playernum 0.
    sd.playernum = 3;
    snprintf(hdr.Table()[CS_PLAYERSKINS], CS_SIZE, "Opponent\\male/grunt");
    snprintf(hdr.Table()[CS_PLAYERSKINS + 3], CS_SIZE, "Recorder\\female/athena");
    Header();
    // Both stand on the same spot, so only the entity number can decide which one is hidden.
    FrameWith(1, {{1, spots.near}, {4, spots.near}});
    demo.Id(SVC_SOUND);
    DM2_WriteSound(&demo.b, 3, 0, 0, nullptr, 0, 1, 1, 0); // entity 0: the recording client's own
    demo.Flush();
    Client* cl = Play("slot3.dm2", 3);
    cl[1].flags = SF_LOCKVIEW | SF_STATUSBAR;  // chase camera, outside the body
    cl[1].chase_distance = 64;
    for (int i = 0; i < 3; i++)
        memcpy(cl[i].origin, i == 2 ? spots.far : spots.near, sizeof spots.near);
    Run();
    ASSERT_GT(last, 0);
    EXPECT_EQ(Count(Messages(cl[0].datagram), SVC_SOUND), 1) << "heard at entity 4, near";
    EXPECT_EQ(Count(Messages(cl[2].datagram), SVC_SOUND), 0) << "not from entity 4's place for the far one";

    static uint8_t scratch[MAX_MSGLEN * 4];
    Block msg;
    BlockInit(&msg, scratch, sizeof scratch);
    // Picks the entities to send to this client and notes them in visible; the -1 asks for a list
    // with no earlier frame to delta from.
    WritePacketEntities(&msg, &cl[0], -1);
    EXPECT_TRUE(BitTest(cl[0].visible, 1)) << "the opponent numbered 1 is shown";
    EXPECT_FALSE(BitTest(cl[0].visible, 4)) << "the locked camera is inside entity 4";
    // The scratch memory is started afresh, as the second list does not continue the first.
    BlockInit(&msg, scratch, sizeof scratch);
    WritePacketEntities(&msg, &cl[1], -1);
    EXPECT_TRUE(BitTest(cl[1].visible, 4)) << "a chase camera shows the body";

    // A client recording offers one view, so the players page names only the skin at slot
    // playernum.
    OpenMenu(&cl[0], PlayersMenu_Show);
    EXPECT_NE(std::string(cl[0].layout).find("Recorder"), std::string::npos) << cl[0].layout;
    EXPECT_EQ(std::string(cl[0].layout).find("Opponent"), std::string::npos) << cl[0].layout;
    Menu_CloseAll(&cl[0].menu);
}

// A sound or flash may name an entity the recorded client no longer had in its
// frame: it comes from where the entity was last seen.
TEST_F(Cases, EventsOfAnEntityNoLongerInTheFrameComeFromWhereItWasLastSeen)
{
    Header();
    FrameWithEntity(1, 7, spots.far);
    demo.Flush();
    // Frame 2 is a delta from frame 1 whose one list entry removes entity 7; the two zero bytes
    // written as a short end the list.
    demo.Frame(sd, 2, 1);
    demo.Id(SVC_PACKETENTITIES);
    WriteByte(&demo.b, ENT_REMOVE);
    WriteByte(&demo.b, 7);
    WriteShort(&demo.b, 0);
    demo.Flush();
    // Frame 3's slot never held entity 7.
    demo.Frame(sd, 3, 2);
    demo.Id(SVC_SOUND);
    DM2_WriteSound(&demo.b, 9, 7, 1, nullptr, 0, 1, 1, 0);
    demo.Id(SVC_MUZZLEFLASH);
    DM2_WriteMuzzleflash(&demo.b, 7, 2);
    demo.Flush();
    Client* cl = Play("lastseen.dm2", 2);
    memcpy(cl[0].origin, spots.near, sizeof spots.near);
    memcpy(cl[1].origin, spots.far, sizeof spots.far);
    // One Run per frame. Clearing the blocks before each leaves only frame 3's messages to check
    // after the loop.
    for (int i = 0; i < 3; i++) {
        env::ClearBlocks(&cl[0]);
        env::ClearBlocks(&cl[1]);
        Run();
        ASSERT_GT(last, 0);
    }
    // If the entity were still in the frame, its place would be known from there and the test
    // would prove nothing.
    ASSERT_FALSE(BitTest(demostate.frames[3].present, 7));
    EXPECT_TRUE(cl[0].datagram.length == 0) << "nothing reaches the spectator who cannot hear the place";
    std::vector<env::Msg> far = Messages(cl[1].datagram);
    EXPECT_EQ(Count(far, SVC_SOUND), 1);
    EXPECT_EQ(Count(far, SVC_MUZZLEFLASH), 1);
}

TEST_F(Cases, AnEntityListEndsAtNumberZeroWhateverItsBits)
{
    Header();
    FrameWithEntity(1, 5, spots.near);
    // The list above ended with a plain 0 0; append an entry that a stock
    // client reads as the end of a second list: bits set, number 0.
    demo.Id(SVC_PACKETENTITIES);
    // The bits promise an origin and an event, but no such bytes follow. A reader that obeyed them
    // would swallow the start of the print.
    WriteByte(&demo.b, ENT_ORIGIN_X | ENT_EVENT);
    WriteByte(&demo.b, 0);
    demo.Print(2, "after\n");
    demo.Flush();
    Client* cl = Play("zeroend.dm2", 1);
    Run();
    ASSERT_GT(last, 0);
    EXPECT_EQ(env::Prints(cl[0].reliable), std::vector<std::string>{"after\n"});
    // Entity 5 from the first list is kept, and the end entry must not turn into an entity
    // numbered 0.
    EXPECT_TRUE(BitTest(demostate.frames[1].present, 5));
    EXPECT_FALSE(BitTest(demostate.frames[1].present, 0));
    EXPECT_EQ(server.state, 1);
}

// The header of a level the recording goes on to is read by the rules of the
// first one: anything a header cannot hold ends playback.
TEST_F(Cases, ANewLevelsHeaderHoldingAFrameMessageEndsPlayback)
{
    Header();
    demo.Frame(sd, 1, -1);
    demo.Flush();
    // Serverdata in a later block opens a new level's header. Configstrings may follow it, but the
    // print may not, although "precache" would complete the header.
    demo.Id(SVC_SERVERDATA);
    DM2_WriteServerdata(&demo.b, &sd);
    demo.Configstring(CS_MODELS + 1, hdr.Table()[CS_MODELS + 1]);
    demo.Print(2, "not a header message\n");
    demo.String(SVC_STUFFTEXT, "precache\n");
    demo.Flush();
    Client* cl = Play("badlevel.dm2", 1);
    Run();
    ASSERT_GT(last, 0);
    env::ClearBlocks(&cl[0]);
    // rfind with start 0 can match only at the beginning, so this is a test for the prefix; the
    // file name and the rest are left open.
    EXPECT_EQ(Run().rfind("Unable to read pre-frame information from demos/", 0), 0u);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(server.demo, nullptr);
}

} // namespace
