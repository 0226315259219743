// Loading recordings and maps, the loads that fail and leave what plays, and
// the main loop's handling of console input.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/bsp.h"
#include "common/dm2_header.h"
#include "common/pack.h"
#include "server/view/cull.h"
#include "server/view/worldmap.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::GameTree;
using fixture::Peer;

namespace {

DemoState written; // scratch state for the recordings the tests write

class DemoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new GameTree; }
    static void TearDownTestSuite()
    {
        fixture::ResetServer();
        delete tree;
    }
    void SetUp() override
    {
        fixture::ResetServer();
        Cvar_Force("basedir", tree->Root().c_str());
    }
    // Writes a header-only recording into the tree's demos directory.
    void WriteDemo(const char* name, uint8_t attract, const char* maxclients, const char* model = "maps/sample.bsp")
    {
        DM2_Init(&written);
        written.serverdata.protocol = 34;
        written.serverdata.attract = attract;
        written.serverdata.relay_version = attract == DEMO_RELAY ? 1 : 0;
        strcpy(written.serverdata.levelname, "Written");
        strcpy(written.configstrings[CS_MODELS + 1], model);
        strcpy(written.configstrings[CS_MAXCLIENTS], maxclients);
        std::string path = tree->Demos() + "/" + name;
        PackHandle* f = pfopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_GT(DM2_WritePreFrame(&written.serverdata, written.configstrings, &written.baseline, f), 0);
        pfclose(f);
    }
    // What a load printed, without the lines every successful start prints.
    std::string Load(const char* name)
    {
        Capture c;
        LoadDemo(name);
        return WithoutStartLines(c.Stop());
    }
    static std::string WithoutStartLines(const std::string& out)
    {
        std::string kept;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            end = end == std::string::npos ? out.size() : end + 1;
            const std::string line = out.substr(at, end - at);
            if (line.rfind("Listening on ", 0) != 0 && line.rfind("Playing ", 0) != 0)
                kept += line;
            at = end;
        }
        return kept;
    }
    static GameTree* tree;
};
GameTree* DemoTest::tree;

TEST_F(DemoTest, LoadsARecordingAndItsMap)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    Capture c;
    EXPECT_EQ(LoadDemo("base1-dm-2p-short.dm2"), LOAD_PLAYING);
    const std::string said = c.Stop();
    EXPECT_NE(said.find("Listening on every address port "), std::string::npos) << said;
    EXPECT_NE(said.find("Playing base1-dm-2p-short.dm2: client recording of Outer Base on base1, 0:20\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(server.state, 1);
    EXPECT_GE(server.socket, 0);
    EXPECT_STREQ(server.demoname->string, "base1-dm-2p-short.dm2");
    EXPECT_STREQ(server.mapname->string, "base1");
    EXPECT_EQ(server.out_serverdata.protocol, 34);
    EXPECT_EQ(server.out_serverdata.attract, 0);
    EXPECT_EQ(server.out_serverdata.playernum, -1);
    EXPECT_EQ(demostate.serverdata.playernum, 1);
    EXPECT_EQ(demostate.num_players, 1);
    EXPECT_NE(demostate.players, nullptr);
    EXPECT_EQ(server.maxclients, 16);
    // Inline models get their names filled in.
    EXPECT_EQ(demostate.configstrings[CS_MODELS + 2][0], '*');
}

TEST_F(DemoTest, ServerRecordingLoadsWithoutPrecache)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    EXPECT_EQ(Load("base1-dm-4p-server.dm2"), "");
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(demostate.serverdata.attract, DEMO_SERVER);
    EXPECT_EQ(demostate.num_players, 1);
}

// A recording that cannot play changes nothing: before anything played the
// server is left running and answering, with no recording; after, what
// played plays on. The console says why and what plays.
TEST_F(DemoTest, FailuresLeaveWhatPlays)
{
    std::ofstream(tree->Root() + "/baseq2/maps/bad.bsp") << "not a map at all, just some text";
    std::ofstream(tree->Demos() + "/cut.dm2") << "\x10";
    std::filesystem::create_directories(tree->Demos() + "/adir.dm2");
    WriteDemo("nomap.dm2", DEMO_CLIENT, "1", "maps/missing.bsp");
    WriteDemo("badmap.dm2", DEMO_CLIENT, "1", "maps/bad.bsp");
    // `map` takes a directory as the recordings in it: only LoadDemo meets one as a name.
    struct { const char* demo; const char* why; bool as_map = true; } cases[] = {
        {"absent.dm2", "demos/absent.dm2: no such file"},
        // No extension is added, but the operator is told the name that exists.
        {"sample", "demos/sample: no such file (there is sample.dm2)"},
        {"adir.dm2", "demos/adir.dm2: is a directory", false},
        {"cut.dm2", "demos/cut.dm2: not a recording (its header cannot be read)"},
        {"badmap.dm2", "demos/badmap.dm2: its map maps/bad.bsp is not a readable BSP file"},
    };
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "while playing" : "before anything played");
        fixture::ResetServer();
        Cvar_Force("basedir", tree->Root().c_str());
        if (playing) {
            ASSERT_EQ(Load("sample.dm2"), "");
        }
        for (auto& c : cases) {
            char why[512] = "";
            {
                Capture quiet;
                EXPECT_EQ(LoadDemo(c.demo, why, sizeof why), LOAD_FAILED) << c.demo;
            }
            EXPECT_STREQ(why, c.why);
            EXPECT_EQ(server.state, 1) << c.demo;
            EXPECT_GE(server.socket, 0) << c.demo;
            EXPECT_EQ(server.demo != nullptr, playing) << c.demo;
            EXPECT_STREQ(server.demoname->string, playing ? "sample.dm2" : "") << c.demo;
            EXPECT_STREQ(server.mapname->string, playing ? "sample" : "") << c.demo;
            if (!c.as_map)
                continue;
            Capture line;
            fixture::Console((std::string("map ") + c.demo + "\n").c_str());
            EXPECT_EQ(line.Stop(), std::string("map: ") + c.why +
                                       (playing ? "; still playing sample.dm2\n" : "; nothing is playing\n"));
        }
        if (playing) {
            EXPECT_GT(bspmap.counts[LUMP_LEAFS], 0) << "the map in use was left alone";
        }
    }
}

TEST_F(DemoTest, MissingMapPlaysWithoutOne)
{
    // A map the server lacks: a warning once, the recording runs, every place
    // sees every other. A broken map file is still an error (above).
    WriteDemo("nomap.dm2", DEMO_CLIENT, "1", "maps/missing.bsp");
    ASSERT_EQ(Load("sample.dm2"), "");
    EXPECT_FALSE(Cull_Mapless());
    EXPECT_GT(bspmap.counts[LUMP_LEAFS], 0);
    std::string out = Load("nomap.dm2");
    EXPECT_EQ(out, "WARNING: map maps/missing.bsp not found: playing without it, every spectator sees and hears "
                   "everything\n");
    EXPECT_EQ(server.state, 1);
    EXPECT_NE(server.demo, nullptr);
    EXPECT_STREQ(server.mapname->string, "missing");
    EXPECT_TRUE(Cull_Mapless());
    EXPECT_EQ(bspmap.counts[LUMP_LEAFS], 0) << "nothing of the previous map answers for this one";
    Capture c;
    fixture::Console("status\n");
    EXPECT_NE(c.Stop().find("no map file maps/missing.bsp: every spectator sees and hears everything\n"),
              std::string::npos);
    // The next recording with its map has visibility again.
    EXPECT_EQ(Load("sample.dm2"), "");
    EXPECT_FALSE(Cull_Mapless());
    Capture c2;
    fixture::Console("status\n");
    EXPECT_EQ(c2.Stop().find("no map file"), std::string::npos);
}

TEST_F(DemoTest, AFailedMapLeavesTheSpectatorsWatching)
{
    Load("sample.dm2");
    Peer p;
    {
        Capture quiet;
        ASSERT_NE(p.Connect(), nullptr);
    }
    p.ReceiveAll();
    {
        Capture quiet;
        fixture::Console("map absent.dm2\n");
    }
    EXPECT_EQ(server.state, 1);
    EXPECT_NE(server.demo, nullptr);
    EXPECT_EQ(server.numclients, 1);
    EXPECT_TRUE(p.ReceiveAll().empty()) << "nothing is sent: no restart, no disconnect";
}

TEST_F(DemoTest, RelayRecordingsGetOnePlayerRecordPerRecordedClient)
{
    struct { uint8_t attract; const char* cs30; int players; } cases[] = {
        {DEMO_RELAY, "4", 4},     {DEMO_RELAY, "0", 0},   {DEMO_RELAY, "-3", 0},
        {DEMO_RELAY, "abc", 0},   {DEMO_RELAY, "100000", 256},
        {DEMO_CLIENT, "8", 1},    {DEMO_NETWORK, "0", 1},
    };
    for (auto& c : cases) {
        WriteDemo("written.rla", c.attract, c.cs30);
        EXPECT_EQ(Load("written.rla"), "") << c.cs30;
        EXPECT_EQ(demostate.num_players, c.players) << c.cs30;
        EXPECT_EQ(demostate.players == nullptr, c.players == 0) << c.cs30;
        for (int i = 0; i < c.players; i++)
            EXPECT_EQ(demostate.players[i].layout[0], 0);
    }
}

// A new recording is a new map and a new set of recorded players: nothing the
// server worked out for the old one (culling answers, relay players present)
// may be used before its first frame is read.
TEST_F(DemoTest, LoadingARecordingDropsWhatWasKeptForTheLastOne)
{
    WriteDemo("relay4.rla", DEMO_RELAY, "4");
    WriteDemo("relay2.rla", DEMO_RELAY, "2");
    ASSERT_EQ(Load("relay4.rla"), "");
    for (int p = 0; p < 4; p++)
        BitSet(server.connected, p);
    const uint64_t generation = Cull_Generation();
    ASSERT_EQ(Load("relay2.rla"), "");
    ASSERT_EQ(demostate.num_players, 2);
    EXPECT_NE(Cull_Generation(), generation) << "answers kept for the old map are stale";
    for (int p = 0; p < 4; p++)
        EXPECT_FALSE(BitTest(server.connected, p)) << p;
}

TEST_F(DemoTest, GameDirectoryIsSearchedBeforeBaseq2)
{
    namespace fs = std::filesystem;
    fs::create_directories(tree->Root() + "/mod/demos");
    WriteDemo("only-in-mod.dm2", DEMO_CLIENT, "1");
    fs::rename(tree->Demos() + "/only-in-mod.dm2", tree->Root() + "/mod/demos/only-in-mod.dm2");
    Cvar_Force("game", "mod");
    EXPECT_EQ(Load("only-in-mod.dm2"), "");
    EXPECT_EQ(server.state, 1);
    fixture::ResetServer();
    Cvar_Force("basedir", tree->Root().c_str());
    Cvar_Force("game", "");
    char why[256];
    Capture quiet;
    EXPECT_EQ(LoadDemo("only-in-mod.dm2", why, sizeof why), LOAD_FAILED);
    EXPECT_STREQ(why, "demos/only-in-mod.dm2: no such file");
}

TEST_F(DemoTest, LatchedChangesApplyAfterKillserver)
{
    Load("sample.dm2");
    Capture c;
    fixture::Console("set maxclients 3\nkillserver\n");
    EXPECT_EQ(c.Stop(), "cvar will be changed for next game\n");
    EXPECT_STREQ(server.maxclients_var->string, "3");
    Load("sample.dm2");
    EXPECT_EQ(server.maxclients, 3);
}

// Standard input replaced by a pipe for the main loop's console.
class StdinPipe {
public:
    StdinPipe()
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        saved_ = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        write_ = fds[1];
        // End of file is sticky on a stdio stream: a turn run earlier by another
        // test on the real standard input (empty under ctest) must not leave
        // this pipe unread.
        clearerr(stdin);
    }
    ~StdinPipe()
    {
        close(write_);
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }
    void Write(const std::string& s) { EXPECT_EQ(write(write_, s.data(), s.size()), ssize_t(s.size())); }

private:
    int saved_ = -1;
    int write_ = -1;
};

TEST_F(DemoTest, OverLongConsoleLineIsDiscardedWhole)
{
    StdinPipe in;
    // 1500 characters: read in two pieces, neither of which may run.
    in.Write("echo " + std::string(1495, 'x') + "\necho fine\n");
    Capture c;
    for (int i = 0; i < 4; i++)
        Server_Turn();
    std::string out = c.Stop();
    EXPECT_NE(out.find("discarded"), std::string::npos) << out;
    EXPECT_EQ(out.find("xxx"), std::string::npos) << out;
    EXPECT_EQ(out.find("Unknown command"), std::string::npos) << out;
    EXPECT_NE(out.find("fine \n"), std::string::npos) << out;
}

TEST_F(DemoTest, LoopServesTheConsoleAndTheNetwork)
{
    StdinPipe in;
    ASSERT_EQ(Load("sample.dm2"), "");
    ASSERT_EQ(server.state, 1);
    in.Write("status\n");
    Capture c;
    Server_Turn();
    std::string out = c.Stop();
    EXPECT_NE(out.find("map:  sample\n"), std::string::npos) << out;
    // timescale 0: no frame ticks, the loop idles instead of spinning.
    Cvar_Force("timescale", "0");
    uint64_t t0 = mstime();
    Server_Turn();
    EXPECT_GE(mstime() - t0, 90u);
    Cvar_Force("timescale", "1");
    in.Write("killserver\nstatus\n");
    Capture c2;
    Server_Turn(); // one console line per turn
    Server_Turn();
    EXPECT_EQ(c2.Stop(), "No server running.\n");
}

// Between frames the loop waits for input, not for the clock: a datagram is
// answered as it arrives, not when the wait for the next frame (two seconds
// here, a second at most per wait) runs out.
TEST_F(DemoTest, LoopHandlesDatagramsAsTheyArrive)
{
    StdinPipe in; // a console that stays quiet
    ASSERT_EQ(Load("sample.dm2"), "");
    Cvar_Force("timescale", "0.05");
    Capture quiet;
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            Server_Turn();
    });
    Peer peer;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text = "\xFF\xFF\xFF\xFFgetchallenge\n";
    const uint64_t sent = mstime();
    peer.SendToServer(std::vector<uint8_t>(text.begin(), text.end()));
    std::string reply = peer.ConnectionlessReply(2000);
    const uint64_t latency = mstime() - sent;
    stop = true;
    loop.join();
    Cvar_Force("timescale", "1");
    EXPECT_EQ(reply.rfind("challenge ", 0), 0u) << reply;
    EXPECT_LT(latency, 150u) << "the datagram waited for the end of the wait";
}

} // namespace

namespace {

// Read before any test runs: the server record is constant-initialised.
const int g_socket_at_start = server.socket;

// A recording that fails to load before any server ran leaves the server
// running without one, its socket open; stopping it later must not close a
// descriptor it never opened (0, standard input, when nothing was opened).
TEST(DemoFirstLoad, NoSocketBeforeTheFirstStart)
{
    EXPECT_EQ(g_socket_at_start, -1) << "a first killserver would close descriptor 0";
    ASSERT_EQ(server.state, 0);
    struct stat before{};
    ASSERT_EQ(fstat(0, &before), 0);
    {
        Capture quiet;
        fixture::ResetServer(); // registers the variables: any free port
        fixture::Console("killserver\n");
        EXPECT_EQ(LoadDemo("no-such-recording.dm2"), LOAD_FAILED);
    }
    EXPECT_EQ(server.state, 1);
    EXPECT_GE(server.socket, 0);
    EXPECT_FALSE(server.loaded);
    struct stat after{};
    EXPECT_EQ(fstat(0, &after), 0) << "descriptor 0 was closed";
    fixture::ResetServer();
}

} // namespace
