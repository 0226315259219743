// Playlists through the real binary: recordings played one after another with
// a spectator connected, who goes through the reconnect sign-on at each
// change and keeps its settings and the player it follows (by name); `next`,
// `prev` and `loop` from the console; bad recordings skipped with messages and
// a list of only bad ones stopping; the Demo list page; `demos`; names that
// would leave demos/.
#include <chrono>
#include <filesystem>

#include "tests/e2e/relay_builder.h"
#include "tests/support/demo_blocks.h"

namespace e2e {
namespace {

// The sample tree mksample writes, which the build made.
std::string SampleDir() { return cinetest::SampleDir(); }

int16_t g_base[3];

// A relay recording of four players with these names, 60 frames long.
std::string Relay(const std::vector<std::string>& names)
{
    static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
    memcpy(g_base, real.At(real.first)->ps[0].origin, sizeof g_base);
    RelayPlan plan;
    plan.frames = 60;
    plan.leave_at = 1000;
    plan.names = names;
    const std::vector<uint8_t> bytes = BuildRelay(real, plan, g_base);
    return std::string(bytes.begin(), bytes.end());
}

std::string ReadFixture(const std::string& rel)
{
    std::string out;
    FILE* f = fopen(FixturePath(rel).c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    fclose(f);
    return out;
}

// A recording whose header is sound and whose first frame block is not.
std::string BadFrame()
{
    std::string file = ReadFixture(std::string("demos/") + kShortDemo);
    DemoHeader h = ReadDemoHeader(FixturePath(std::string("demos/") + kShortDemo));
    const std::vector<cinetest::BlockSpan> spans = cinetest::DemoBlocks(file);
    const cinetest::BlockSpan& last = spans[size_t(h.blocks - 1)];
    file.resize(last.offset + 4 + last.length);
    file += std::string("\x01\x00\x00\x00\x10", 5); // id 16: never in a frame block
    return file + std::string("\xFF\xFF\xFF\xFF", 4);
}

// A server with the sample tree's map and recordings beside the fixtures,
// the relay recordings, a bad-frame one and an unreadable one.
struct PlaylistServer : Served {
    bool Prepare()
    {
        if (SampleDir().empty())
            return false;
        return tree.Link("maps/sample.bsp", SampleDir() + "/baseq2/maps/sample.bsp") &&
               tree.Link("demos/sample.dm2", SampleDir() + "/baseq2/demos/sample.dm2") &&
               tree.Link("demos/sample.rla", SampleDir() + "/baseq2/demos/sample.rla") &&
               tree.Write("demos/first.rla", Relay({"runner0", "runner1", "runner2", "runner3"})) &&
               tree.Write("demos/second.rla", Relay({"runner3", "runner2", "runner1", "runner0"})) &&
               tree.Write("demos/badframe.dm2", BadFrame()) && tree.Write("demos/garbage.dm2", "no recording");
    }
};

const PlayerState& LastPs(const TestClient& c) { return c.Got().ps[c.Got().LastFrame() & UPDATE_MASK]; }

// Sends a command and waits until it has been through and a few frames came.
void Command(TestClient& c, const std::string& cmd)
{
    c.QueueStringCmd(cmd);
    ASSERT_TRUE(c.RunUntil([&] { return c.ReliableIdle(); }, 5000)) << cmd;
    const size_t frames = c.Got().frames.size();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= frames + 3; }, 5000)) << cmd;
}

bool PrintSince(const TestClient& c, size_t mark, const std::string& text)
{
    for (size_t i = mark; i < c.Got().prints.size(); ++i)
        if (c.Got().prints[i].text.find(text) != std::string::npos)
            return true;
    return false;
}

// Whether the console printed the text (what has arrived so far included).
bool Said(Served& s, const std::string& text)
{
    s.proc.Drain(20);
    return s.proc.Saw(text);
}

// Signs on again from the same socket, as a stock client does after a
// reconnect, and again when another change sends it away meanwhile; then
// waits for a few frames.
::testing::AssertionResult Rejoin(TestClient& c, Served& s)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        const int reconnects = c.Got().reconnects;
        const size_t frames = c.Got().frames.size();
        if (!c.Handshake())
            return ::testing::AssertionFailure() << "no handshake\n" << s.proc.Output();
        c.RunUntil([&] { return c.Got().reconnects > reconnects || (c.Begun() && c.Got().frames.size() >= frames + 3); },
                   10000);
        if (c.Got().reconnects == reconnects)
            return c.Begun() ? ::testing::AssertionSuccess()
                             : ::testing::AssertionFailure() << "no frames\n" << s.proc.Output();
    }
    return ::testing::AssertionFailure() << "sent away again and again\n" << s.proc.Output();
}

// Waits for the reconnect of the next change, then rejoins.
::testing::AssertionResult NextRecording(TestClient& c, Served& s, int timeout_ms = 30000)
{
    const int before = c.Got().reconnects;
    if (!c.RunUntil([&] { return c.Got().reconnects > before; }, timeout_ms))
        return ::testing::AssertionFailure() << "no reconnect\n" << s.proc.Output();
    return Rejoin(c, s);
}

TEST(PlaylistE2E, SpectatorsGoThroughEachRecordingKeepingSettingsAndThePlayerByName)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    PlaylistServer s;
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start("", {"+set", "timescale", "8", "+map", "first.rla", "second.rla", "sample.rla", "sample.dm2",
                             kShortDemo}))
        << s.proc.Output();
    TestClient c(s.port, Named("viewer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    Command(c, "player 2"); // runner1
    ASSERT_TRUE(c.RunUntil([&] { return LastPs(c).stats[1] == 101; }, 3000)) << "health 100 + index";
    size_t mark = c.Got().prints.size();
    Command(c, "lockview");
    Command(c, "chaseview");
    EXPECT_TRUE(PrintSince(c, mark, "Lockview off\n"));
    EXPECT_TRUE(PrintSince(c, mark, "Chaseview on\n"));

    // runner1 is the third recorded player of the second recording.
    ASSERT_TRUE(NextRecording(c, s));
    EXPECT_TRUE(Said(s, "Playlist: playing second.rla (2 of 5)")) << s.proc.Output();
    EXPECT_TRUE(GotPrint(c, "Server restart\n"));
    ASSERT_TRUE(c.RunUntil([&] { return LastPs(c).stats[1] == 102; }, 3000))
        << "followed by name, not by number: health " << LastPs(c).stats[1];
    mark = c.Got().prints.size();
    Command(c, "lockview");
    Command(c, "chaseview");
    EXPECT_TRUE(PrintSince(c, mark, "Lockview on\n")) << "it was kept off";
    EXPECT_TRUE(PrintSince(c, mark, "Chaseview off\n")) << "it was kept on";
    Command(c, "lockview"); // off again, for the rest of the list
    Command(c, "chaseview");

    // The sample relay has no runner1: the spectator follows nobody, still with its settings.
    ASSERT_TRUE(NextRecording(c, s));
    EXPECT_TRUE(Said(s, "Playlist: playing sample.rla (3 of 5)")) << s.proc.Output();
    EXPECT_EQ(c.Got().state->serverdata.attract, 0);
    EXPECT_EQ(c.Got().configstrings.at(CS_STATUSBAR), "") << "following nobody: no status bar";
    mark = c.Got().prints.size();
    Command(c, "lockview");
    EXPECT_TRUE(PrintSince(c, mark, "Lockview on\n"));
    Command(c, "lockview");

    // The two client recordings: their one recorded view, on another map and back.
    ASSERT_TRUE(NextRecording(c, s, 60000));
    EXPECT_TRUE(Said(s, "Playlist: playing sample.dm2 (4 of 5)")) << s.proc.Output();
    ASSERT_TRUE(NextRecording(c, s, 60000));
    EXPECT_TRUE(Said(s, std::string("Playlist: playing ") + kShortDemo + " (5 of 5)")) << s.proc.Output();
    mark = c.Got().prints.size();
    Command(c, "chaseview");
    EXPECT_TRUE(PrintSince(c, mark, "Chaseview off\n")) << "kept through every change";
    EXPECT_TRUE(s.proc.WaitFor("Playlist: end of the playlist", 30000)) << s.proc.Output();
    EXPECT_TRUE(c.RunUntil([&] { return GotPrint(c, "End of demo reached\n"); }, 5000));
    EXPECT_EQ(c.Got().disconnects, 0);
    EXPECT_EQ(c.Got().parse_errors, 0);
}

TEST(PlaylistE2E, TheSharedAndSampleRecordingsPlayThroughWithASpectatorWatching)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-4p-server.dm2", "demos/test.dm2", "demos/testduel.dm2");
    PlaylistServer s;
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.tree.Link("demos/all/sample.dm2", SampleDir() + "/baseq2/demos/sample.dm2"));
    ASSERT_TRUE(s.tree.Link("demos/all/sample.rla", SampleDir() + "/baseq2/demos/sample.rla"));
    const char* shared[] = {kShortDemo, kLongDemo, kServerDemo, "test.dm2", "testduel.dm2"};
    for (const char* f : shared)
        ASSERT_TRUE(s.tree.Link(std::string("demos/all/") + f, FixturePath(std::string("demos/") + f)));
    ASSERT_TRUE(s.Start("", {"+set", "timescale", "40", "+map", "all"})) << s.proc.Output();
    TestClient c(s.port, Named("marathon"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // In name order; the last is on a map the server does not have.
    const char* order[] = {"all/base1-dm-2p-short.dm2", "all/base1-dm-4p-60s-Ranger.dm2", "all/base1-dm-4p-server.dm2",
                           "all/sample.dm2", "all/sample.rla", "all/test.dm2", "all/testduel.dm2"};
    // The spectator rejoins after every reconnect, as a stock client does; a
    // recording shorter than a sign-on (test.dm2 is 2.3 s, 57 ms here) may
    // go by while it does, so the order is read from the console.
    const char* kEnd = "Playlist: end of the playlist";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int rejoins = 0;
    while (!Said(s, kEnd) && std::chrono::steady_clock::now() < deadline) {
        const int before = c.Got().reconnects;
        if (c.RunUntil([&] { return c.Got().reconnects > before; }, 1000)) {
            ASSERT_TRUE(Rejoin(c, s));
            rejoins++;
        }
    }
    ASSERT_TRUE(Said(s, kEnd)) << s.proc.Output();
    EXPECT_GE(rejoins, 4) << "the spectator went along";
    const std::string out = s.proc.Output();
    size_t at = 0;
    for (int i = 0; i < 7; i++) {
        const std::string line =
            std::string("Playlist: playing ") + order[i] + " (" + std::to_string(i + 1) + " of 7)";
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found + line.size();
    }
    EXPECT_EQ(out.find("Skipping"), std::string::npos) << out;
    EXPECT_EQ(c.Got().parse_errors, 0);
    EXPECT_EQ(c.Got().disconnects, 0);
    EXPECT_EQ(c.Got().oversize, 0);
}

TEST(PlaylistE2E, ALevelChangeInsideARecordingKeepsTheSettingsToo)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    // The short recording without its end marker, then the long one whole.
    std::string first = ReadFixture(std::string("demos/") + kShortDemo);
    const std::vector<cinetest::BlockSpan> a = cinetest::DemoBlocks(first);
    first.resize(a.back().offset + 4 + a.back().length);
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/twolevels.dm2", first + ReadFixture(std::string("demos/") + kLongDemo)));
    ASSERT_TRUE(s.Start("twolevels.dm2", {"+set", "timescale", "8"})) << s.proc.Output();
    TestClient c(s.port, Named("traveller"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    size_t mark = c.Got().prints.size();
    Command(c, "lockpos");
    Command(c, "statusbar");
    EXPECT_TRUE(PrintSince(c, mark, "Lockpos off\n"));
    ASSERT_TRUE(NextRecording(c, s));
    EXPECT_EQ(c.Got().configstrings.at(CS_STATUSBAR), "") << "the status bar stays off";
    mark = c.Got().prints.size();
    Command(c, "lockpos");
    EXPECT_TRUE(PrintSince(c, mark, "Lockpos on\n")) << "it was kept off";
}

TEST(PlaylistE2E, NextPrevLoopAndTheDemoListPage)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    PlaylistServer s;
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start("", {"+map", "first.rla", kShortDemo, kLongDemo})) << s.proc.Output();
    TestClient c(s.port, Named("skipper"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();

    const struct {
        const char* command;
        const char* said;
        const char* level;
    } steps[] = {
        {"next", "Playlist: playing base1-dm-2p-short.dm2 (2 of 3)", "Outer Base"},
        {"next", "Playlist: playing base1-dm-4p-60s-Ranger.dm2 (3 of 3)", "Outer Base"},
        {"prev", "Playlist: playing base1-dm-2p-short.dm2 (2 of 3)", "Outer Base"},
        {"prev", "Playlist: playing first.rla (1 of 3)", ""},
    };
    for (const auto& st : steps) {
        s.proc.Send(st.command);
        ASSERT_TRUE(s.proc.WaitFor(st.said, 5000)) << st.command << "\n" << s.proc.Output();
        ASSERT_TRUE(NextRecording(c, s, 5000)) << st.command;
    }
    auto out = s.ConsoleOutput("prev");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].rfind("Playing first.rla: relay recording of ", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "Playlist: playing first.rla (1 of 3)") << "without the loop the first stays first";
    ASSERT_TRUE(NextRecording(c, s, 5000));
    ASSERT_TRUE(s.Console("loop 1"));
    s.proc.Send("prev");
    ASSERT_TRUE(s.proc.WaitFor("Playlist: playing base1-dm-4p-60s-Ranger.dm2 (3 of 3)", 5000)) << s.proc.Output();
    ASSERT_TRUE(NextRecording(c, s, 5000));

    // Main Menu, fourth line: the list and what plays now.
    Command(c, "inven");
    EXPECT_NE(c.Got().layouts.back().find("\"4 Demo list\""), std::string::npos) << c.Got().layouts.back();
    Command(c, "use Machinegun");
    const std::string page = c.Got().layouts.back();
    EXPECT_NE(page.find("string2 \"Demo list\""), std::string::npos) << page;
    EXPECT_NE(page.find("\"Playing 3 of 3\""), std::string::npos) << page;
    EXPECT_NE(page.find("\"1 first.rla\""), std::string::npos) << page;
    EXPECT_NE(page.find("string2 \"3 base1-dm-4p-60s-Ranger.dm2 (now)\""), std::string::npos) << page;
    const int reconnects = c.Got().reconnects;
    Command(c, "invuse");
    c.Poll(300);
    EXPECT_EQ(c.Got().reconnects, reconnects) << "choosing a line plays nothing";
    // With the loop on, the end of the last starts the first again.
    s.proc.Send("next");
    ASSERT_TRUE(s.proc.WaitFor("Playlist: playing first.rla (1 of 3)", 5000)) << s.proc.Output();
    ASSERT_TRUE(NextRecording(c, s, 5000));
    ASSERT_TRUE(s.Console("timescale 8"));
    ASSERT_TRUE(s.proc.WaitFor("Playlist: playing base1-dm-2p-short.dm2 (2 of 3)", 20000)) << s.proc.Output();
    EXPECT_EQ(c.Got().parse_errors, 0);
}

TEST(PlaylistE2E, BadRecordingsAreSkippedWithMessagesAndAllBadLeavesWhatPlays)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    PlaylistServer s;
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start("", {"+set", "timescale", "8", "+map", "first.rla", "missing.dm2", "garbage.dm2", "badframe.dm2",
                             "sample.dm2"}))
        << s.proc.Output();
    TestClient c(s.port, Named("patient"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // The two that do not open are passed over at the end of the first; the
    // one whose frames do not decode is given up as it plays.
    ASSERT_TRUE(NextRecording(c, s));
    for (int i = 0; i < 3 && !Said(s, "Playlist: playing sample.dm2 (5 of 5)"); i++)
        ASSERT_TRUE(NextRecording(c, s));
    ASSERT_TRUE(Said(s, "Playlist: playing sample.dm2 (5 of 5)")) << s.proc.Output();
    const char* lines[] = {
        "Skipping missing.dm2: demos/missing.dm2: no such file",
        "Skipping garbage.dm2: demos/garbage.dm2: not a recording (its header cannot be read)",
        "Playlist: playing badframe.dm2 (4 of 5)",
        "Skipping badframe.dm2: Frame_Parse: Unknown server command id 16",
    };
    for (const char* l : lines)
        EXPECT_TRUE(Said(s, l)) << l << "\n" << s.proc.Output();
    // Told after the reconnect, whether or not the spectator saw the bad one begin.
    for (const char* notice : {"Skipped missing.dm2: demos/missing.dm2: no such file\n",
                               "Skipped garbage.dm2: demos/garbage.dm2: not a recording (its header cannot be read)\n",
                               "Skipped badframe.dm2: Frame_Parse: Unknown server command id 16\n"})
        EXPECT_TRUE(c.RunUntil([&] { return GotPrint(c, notice); }, 3000)) << notice;
    EXPECT_EQ(c.Got().disconnects, 0) << "the spectator stayed throughout";

    // Nothing playable, loop or not: what plays plays on, and the console says so.
    ASSERT_TRUE(s.Console("loop 1"));
    s.proc.Send("map missing.dm2 garbage.dm2");
    ASSERT_TRUE(s.proc.WaitFor("Playlist: no recording could be played; still playing sample.dm2", 5000))
        << s.proc.Output();
    const size_t frames = c.Got().frames.size();
    EXPECT_TRUE(c.RunUntil([&] { return c.Got().frames.size() > frames + 3; }, 3000));
    EXPECT_EQ(c.Got().disconnects, 0);
    const std::vector<std::string> status = s.ConsoleOutput("status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0], "demo: sample.dm2");
    EXPECT_TRUE(s.proc.Running());
}

TEST(PlaylistE2E, DemosTableAndNamesOutsideDemos)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    PlaylistServer s;
    ASSERT_TRUE(s.Prepare());
    ASSERT_TRUE(s.Start(kShortDemo)) << s.proc.Output();
    const std::vector<std::string> table = s.ConsoleOutput("demos");
    const std::vector<std::string> want = {
        "name                             map             time players",
        "-------------------------------- ------------ ------- -------",
        "badframe.dm2                     base1           0:00 2 Grunt, Ranger",
        "base1-dm-2p-short.dm2            base1           0:20 2 Grunt, Ranger",
        "base1-dm-4p-60s-Ranger.dm2       base1           1:03 5 Ranger, Athena, Watcher, Viper, Oni",
        "base1-dm-4p-server.dm2           base1           0:58 5 Ranger, Athena, Watcher, Viper, Oni",
        // The relay's header is a real one's with four names put in: the fifth player's stays.
        "first.rla                        base1           0:06 5 runner0, runner1, runner2, runner3, Oni",
        "garbage.dm2                      (unreadable)",
    };
    ASSERT_GE(table.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(table[i], want[i]);
    EXPECT_EQ(table.back(), "11 recordings") << "the fixtures, the sample's two and ours";

    for (const char* name : {"../../etc/passwd", "/etc/passwd", "sub/../../baseq2/maps/base1.bsp"}) {
        const std::vector<std::string> out = s.ConsoleOutput(std::string("map ") + name);
        EXPECT_EQ(out, (std::vector<std::string>{std::string("map: ") + name + " is outside demos/, refused",
                                                 std::string("map: nothing to play; still playing ") + kShortDemo}));
    }
    const std::vector<std::string> status = s.ConsoleOutput("status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0], std::string("demo: ") + kShortDemo) << "still playing";
}

} // namespace
} // namespace e2e
