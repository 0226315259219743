// Each spectator's own timeline, seen from two spectators' clients: one goes
// back, holds, plays on and goes live again while the other's frames run on
// untouched; on a recording, on one followed as it is written (never past its
// edge), and across a level change, both ways.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "tests/e2e/e2e.h"
#include "tests/support/demo_blocks.h"

namespace e2e {
namespace {

constexpr int kStatReplay = 31;
constexpr int kReplayLine = MAX_CONFIGSTRINGS - 1;

std::string ReadFixture(const std::string& rel)
{
    std::ifstream in(FixturePath(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls both clients in turns for about ms.
void PollBoth(TestClient& a, TestClient& b, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        a.Poll(5);
        b.Poll(5);
    }
}

bool RunBoth(TestClient& a, TestClient& b, const std::function<bool()>& pred, int timeout_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        a.Poll(5);
        b.Poll(5);
    }
    return true;
}

// Both clients' sockets emptied one right after the other until a round finds
// nothing new, so that their newest frames are from the same turn of the
// server rather than from polls some milliseconds apart on a busy machine.
void Drained(TestClient& a, TestClient& b)
{
    for (int round = 0; round < 50; round++) {
        const int before = a.datagrams_in + b.datagrams_in;
        a.Poll(0);
        b.Poll(0);
        if (a.datagrams_in + b.datagrams_in == before)
            return;
    }
}

// The newest frame of b less that of a, from the same turn.
int64_t Behind(TestClient& a, TestClient& b)
{
    Drained(a, b);
    return b.Got().LastFrame() - a.Got().LastFrame();
}

// Whether the two clients' newest frames are within `most` of each other:
// two spectators of one timeline meet at once. Looked at again while the
// frames come, as a look may fall between the server's packets to each.
bool Meet(TestClient& a, TestClient& b, int64_t most)
{
    return RunBoth(a, b, [&] { return std::abs(Behind(a, b)) <= most; }, 3000);
}

size_t PrintCount(const TestClient& c, const std::string& text)
{
    size_t n = 0;
    for (const auto& p : c.Got().prints)
        n += p.text.find(text) != std::string::npos;
    return n;
}

// Sends a replay command and waits for the line that tells it was done.
bool Ask(TestClient& a, TestClient& b, const std::string& cmd, const std::string& reply, int timeout_ms = 10000)
{
    const size_t before = PrintCount(a, reply);
    a.QueueStringCmd(cmd);
    return RunBoth(a, b, [&] { return PrintCount(a, reply) > before; }, timeout_ms);
}

std::string ReplayLine(const TestClient& c)
{
    auto it = c.Got().configstrings.find(kReplayLine);
    return it == c.Got().configstrings.end() ? "" : it->second;
}

int ReplayStat(const TestClient& c)
{
    const int64_t f = c.Got().LastFrame();
    return f < 0 ? -1 : c.Got().ps[f & UPDATE_MASK].stats[kStatReplay];
}

std::vector<int64_t> FramesFrom(const TestClient& c, size_t from)
{
    std::vector<int64_t> out;
    for (size_t i = from; i < c.Got().frames.size(); i++)
        out.push_back(c.Got().frames[i].frame);
    return out;
}

// Every frame one more than the one before. On a recording followed as it is
// written (`at_edge`), a frame may also come again: the shared timeline waits
// at the edge for a block the writer has not finished yet.
void ExpectNoGap(const std::vector<int64_t>& frames, const char* who, bool at_edge = false)
{
    for (size_t i = 1; i < frames.size(); i++) {
        if (frames[i] == frames[i - 1] + 1 || (at_edge && frames[i] == frames[i - 1]))
            continue;
        std::string around;
        for (size_t k = i < 6 ? 0 : i - 6; k < frames.size() && k < i + 6; k++)
            around += " " + std::to_string(frames[k]);
        ADD_FAILURE() << who << " at " << i << ": " << frames[i] << " after " << frames[i - 1] << " in" << around;
        return;
    }
}

// The script of the issue on whatever `a` and `b` watch: back 10, hold, hold,
// golive. `step` frames a tick (the recording's own frames per block).
void BackHoldHoldGoLive(TestClient& a, TestClient& b, int hold_ms, bool live = false)
{
    const size_t b_start = b.Got().frames.size();

    // Back 10: a's frames jump back about 100, the first coded from the baselines.
    const size_t a_before = a.Got().frames.size();
    ASSERT_TRUE(Ask(a, b, "back 10", "Watching -0:10")) << ReplyText(std::nullopt);
    ASSERT_TRUE(RunBoth(a, b, [&] { return a.Got().frames.size() > a_before + 3; }, 10000));
    const auto& af = a.Got().frames;
    size_t jump = a_before;
    while (jump < af.size() && (jump == 0 || af[jump].frame > af[jump - 1].frame - 50))
        jump++;
    ASSERT_LT(jump, af.size()) << "no jump back";
    EXPECT_GE(af[jump - 1].frame - af[jump].frame, 95);
    EXPECT_LE(af[jump - 1].frame - af[jump].frame, 101);
    EXPECT_EQ(af[jump].delta, -1) << "the first frame after the jump is whole";
    EXPECT_EQ(ReplayLine(a), "-0:10");
    EXPECT_EQ(ReplayStat(a), kReplayLine);
    EXPECT_NE(a.Got().configstrings.at(CS_STATUSBAR).find("stat_string 31 "), std::string::npos);
    const int64_t behind = Behind(a, b);
    EXPECT_GE(behind, 97);
    EXPECT_LE(behind, 103);

    // Hold: a's frames stand still while b's go on.
    ASSERT_TRUE(Ask(a, b, "hold", "Held at -0:1"));
    for (const auto& p : a.Got().prints) {
        if (p.text.rfind("Held at", 0) == 0) {
            EXPECT_EQ(p.text.find("held"), std::string::npos) << p.text;
        }
    }
    PollBoth(a, b, 200);
    const size_t held_from = a.Got().frames.size();
    const int64_t b_at_hold = b.Got().LastFrame();
    PollBoth(a, b, hold_ms);
    const std::vector<int64_t> held = FramesFrom(a, held_from);
    ASSERT_GE(held.size(), 5u) << "frames still come while held";
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [&](int64_t f) { return f == held.front(); }));
    EXPECT_GE(b.Got().LastFrame() - b_at_hold, 5);
    EXPECT_NE(ReplayLine(a).find("held"), std::string::npos) << ReplayLine(a);

    // Hold again: it plays on from there, further behind.
    ASSERT_TRUE(Ask(a, b, "hold", "Playing from -0:1"));
    PollBoth(a, b, 500);
    const int64_t still = held.back();
    EXPECT_GT(a.Got().LastFrame(), still + 2);
    EXPECT_GT(Behind(a, b), behind + 3);
    EXPECT_EQ(ReplayLine(a).find("held"), std::string::npos) << ReplayLine(a);

    // Go live: a meets b again, and its status bar is the recording's again.
    ASSERT_TRUE(Ask(a, b, "golive", "Live"));
    PollBoth(a, b, 400);
    EXPECT_TRUE(Meet(a, b, 1)) << Behind(a, b);
    EXPECT_EQ(ReplayLine(a), "");
    EXPECT_EQ(a.Got().configstrings.at(CS_STATUSBAR).find("stat_string 31 "), std::string::npos);
    EXPECT_NE(ReplayStat(a), kReplayLine);

    // The other spectator never moved.
    ExpectNoGap(FramesFrom(b, b_start), "b", live);
    EXPECT_EQ(b.Got().changes, 0);
    EXPECT_TRUE(ReplayLine(b).empty());
    EXPECT_EQ(a.Got().parse_errors, 0);
    EXPECT_EQ(b.Got().parse_errors, 0);
}

TEST(Timeline, BackHoldHoldGoLiveMovesOnlyTheOneSpectator)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo, {"+set", "timescale", "2"})) << s.proc.Output();
    TestClient a(s.port, Named("replayer")), b(s.port, Named("watcher"));
    ASSERT_TRUE(a.SignOn()) << s.proc.Output();
    ASSERT_TRUE(b.SignOn()) << s.proc.Output();
    // Fifteen seconds in, so ten back lies inside the recording.
    ASSERT_TRUE(RunBoth(a, b, [&] { return b.Got().LastFrame() >= 25 + 150; }, 15000)) << s.proc.Output();
    BackHoldHoldGoLive(a, b, 1000);
}

// (The sample recording serves where any recording does.)
TEST(Timeline, BadArgumentsAndAFullTableAreRefusedAndChangeNothing)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "timescale", "2", "+set", "maxtimelines", "1"})) << s.proc.Output();
    TestClient a(s.port, Named("typist")), b(s.port, Named("other"));
    ASSERT_TRUE(a.SignOn()) << s.proc.Output();
    ASSERT_TRUE(b.SignOn()) << s.proc.Output();
    ASSERT_TRUE(RunBoth(a, b, [&] { return b.Got().LastFrame() >= 1 + 120; }, 15000)) << s.proc.Output();
    const size_t a_start = a.Got().frames.size();
    for (const char* cmd : {"back -5", "back x", "ahead 99999", "back 0", "back 1:75", "back 10 20", "ahead +3"}) {
        const std::string word = std::string(cmd).substr(0, std::string(cmd).find(' '));
        EXPECT_TRUE(Ask(a, b, cmd, "Usage: " + word + " [seconds]")) << cmd;
    }
    PollBoth(a, b, 300);
    ExpectNoGap(FramesFrom(a, a_start), "a");
    EXPECT_EQ(ReplayLine(a), "");
    EXPECT_TRUE(Meet(a, b, 0)) << Behind(a, b) << ": the refused commands left it on the shared timeline";
    EXPECT_TRUE(Ask(a, b, "golive", "Already live"));

    // One timeline besides the shared one: the second spectator's is refused.
    ASSERT_TRUE(Ask(a, b, "back 5", "Watching -0:05"));
    const size_t b_start = b.Got().frames.size();
    EXPECT_TRUE(Ask(b, a, "back 3", "No room for another timeline (maxtimelines 1 in use)"));
    EXPECT_TRUE(Ask(b, a, "hold", "No room for another timeline"));
    PollBoth(a, b, 300);
    ExpectNoGap(FramesFrom(b, b_start), "b");
    // Its own timeline moves without another one.
    EXPECT_TRUE(Ask(a, b, "back 2.5", "Watching -0:08"));
    EXPECT_TRUE(Ask(a, b, "ahead 1:00", "Live"));
    EXPECT_EQ(a.Got().parse_errors + b.Got().parse_errors, 0);
}

TEST(Timeline, TheReplayPageOfTheMenuDoesWhatTheCommandsDo)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "timescale", "2"})) << s.proc.Output();
    TestClient a(s.port, Named("menu")), b(s.port, Named("other"));
    ASSERT_TRUE(a.SignOn()) << s.proc.Output();
    ASSERT_TRUE(b.SignOn()) << s.proc.Output();
    ASSERT_TRUE(RunBoth(a, b, [&] { return b.Got().LastFrame() >= 1 + 120; }, 15000)) << s.proc.Output();
    auto layout = [&] { return a.Got().layouts.empty() ? std::string() : a.Got().layouts.back(); };
    a.QueueStringCmd("inven");
    ASSERT_TRUE(RunBoth(a, b, [&] { return layout().find("Replay") != std::string::npos; }, 10000)) << layout();
    // Demo Info, Players, Settings, Demo list, Replay: the weapon key of the fifth line.
    a.QueueStringCmd("use Chaingun");
    ASSERT_TRUE(RunBoth(a, b, [&] { return layout().find("Watching:  live") != std::string::npos; }, 10000))
        << layout();
    // Its first line: back 10 seconds; the page shows the new position.
    a.QueueStringCmd("use Blaster");
    ASSERT_TRUE(RunBoth(a, b, [&] { return layout().find("Watching:  -0:10") != std::string::npos; }, 10000))
        << layout();
    PollBoth(a, b, 300);
    EXPECT_GE(Behind(a, b), 97);
    // Hold (fourth), then Go live (fifth).
    a.QueueStringCmd("use Machinegun");
    ASSERT_TRUE(RunBoth(a, b, [&] { return layout().find("held") != std::string::npos; }, 10000)) << layout();
    EXPECT_NE(layout().find("Play on"), std::string::npos) << layout();
    a.QueueStringCmd("use Chaingun");
    ASSERT_TRUE(RunBoth(a, b, [&] { return layout().find("Watching:  live") != std::string::npos; }, 10000))
        << layout();
    PollBoth(a, b, 300);
    EXPECT_TRUE(Meet(a, b, 1)) << Behind(a, b);
}

// A recording written while it is watched: the shared timeline is its edge.
TEST(Timeline, OnALiveRecordingNothingGoesPastTheEdge)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const std::string bytes = ReadFixture(std::string("demos/") + kLongDemo);
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(bytes);
    constexpr size_t kHeader = 5, kAtLoad = 200;
    ASSERT_GT(blocks.size(), kHeader + kAtLoad + 120);
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/live.dm2", bytes.substr(0, blocks[kHeader + kAtLoad].offset)));
    const std::string path = s.tree.Path("demos/live.dm2");
    size_t written = kHeader + kAtLoad;
    ASSERT_TRUE(s.Start("live.dm2", {"+set", "live", "1", "+set", "live_timeout", "10"})) << s.proc.Output();
    TestClient a(s.port, Named("replayer")), b(s.port, Named("watcher"));
    ASSERT_TRUE(a.SignOn()) << s.proc.Output();
    ASSERT_TRUE(b.SignOn()) << s.proc.Output();

    // A writer thread appends a block every 100 ms; a's frames are checked
    // against the newest frame b was sent, the live edge.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto at = std::chrono::steady_clock::now();
        while (!stop && written + 1 < blocks.size()) {
            // On a schedule, as a match server writes: a late block does not make the rest later.
            at += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(at);
            std::ofstream out(path, std::ios::app | std::ios::binary);
            out << bytes.substr(blocks[written].offset, 4 + blocks[written].length);
            written++;
        }
    });
    int64_t past_edge = 0;
    auto check = [&] {
        if (Behind(a, b) < -1)
            past_edge++;
    };
    PollBoth(a, b, 500);
    BackHoldHoldGoLive(a, b, 800, true);
    // Ahead from behind the edge stops at it.
    ASSERT_TRUE(Ask(a, b, "back 5", "Watching -0:05"));
    for (int i = 0; i < 20; i++) {
        PollBoth(a, b, 20);
        check();
    }
    ASSERT_TRUE(Ask(a, b, "ahead 30", "Live"));
    for (int i = 0; i < 30; i++) {
        PollBoth(a, b, 20);
        check();
    }
    EXPECT_TRUE(Meet(a, b, 1)) << Behind(a, b);
    EXPECT_EQ(past_edge, 0);
    // Ahead on the shared timeline of a followed recording goes nowhere.
    EXPECT_TRUE(Ask(a, b, "ahead 5", "Already live"));
    stop = true;
    writer.join();
    EXPECT_TRUE(s.proc.Running());
}

// The short match, then the long one as a second level of the same recording.
struct TwoLevels {
    Served s;
    std::string skin1, skin2; // a configstring that differs between the levels
    std::unique_ptr<TestClient> a, b;

    bool Start()
    {
        std::string first = ReadFixture(std::string("demos/") + kShortDemo);
        const std::vector<cinetest::BlockSpan> spans = cinetest::DemoBlocks(first);
        if (spans.empty())
            return false;
        first.resize(spans.back().offset + 4 + spans.back().length);
        skin1 = ReadDemoHeader(FixturePath(std::string("demos/") + kShortDemo)).state->configstrings[CS_PLAYERSKINS];
        skin2 = ReadDemoHeader(FixturePath(std::string("demos/") + kLongDemo)).state->configstrings[CS_PLAYERSKINS];
        const std::string both = first + ReadFixture(std::string("demos/") + kLongDemo);
        return skin1 != skin2 && s.tree.Write("demos/twolevels.dm2", both) &&
               s.Start("twolevels.dm2", {"+set", "timescale", "4"}) && SignOn(a, "a") && SignOn(b, "b");
    }
    bool SignOn(std::unique_ptr<TestClient>& c, const char* name)
    {
        c = std::make_unique<TestClient>(s.port, Named(name));
        return c->SignOn();
    }
    std::string Skin(const TestClient& c) const
    {
        auto it = c.Got().configstrings.find(CS_PLAYERSKINS);
        return it == c.Got().configstrings.end() ? "" : it->second;
    }
    // Signed on anew (on the same connection) to the level with this skin,
    // and shown a frame numbered from lo to hi there.
    bool SignedOnTo(TestClient& c, int changes, const std::string& skin, int64_t lo, int64_t hi)
    {
        return RunBoth(c, &c == a.get() ? *b : *a,
                       [&] {
                           return c.Got().changes > changes && c.Begun() && Skin(c) == skin &&
                                  c.Got().LastFrame() >= lo && c.Got().LastFrame() <= hi;
                       },
                       10000);
    }
};

TEST(Timeline, BehindALevelChangeATimelineSignsOnToTheNextLevelWhenItGetsThere)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    TwoLevels t;
    ASSERT_TRUE(t.Start()) << t.s.proc.Output();
    TestClient& a = *t.a;
    // Four seconds before the first level ends, a goes back ten.
    ASSERT_TRUE(RunBoth(a, *t.b, [&] { return t.b->Got().LastFrame() >= 246 - 40; }, 10000)) << t.s.proc.Output();
    ASSERT_TRUE(Ask(a, *t.b, "back 10", "Watching -0:10"));
    ASSERT_TRUE(RunBoth(a, *t.b, [&] { return t.b->Got().reconnects > 0; }, 10000)) << t.s.proc.Output();
    // The shared timeline's spectator is sent to the second level; a stays.
    const int64_t a_then = a.Got().LastFrame();
    ASSERT_TRUE(t.SignOn(t.b, "b")) << t.s.proc.Output();
    EXPECT_EQ(t.Skin(*t.b), t.skin2);
    a.Poll(100);
    EXPECT_EQ(a.Got().reconnects, 0);
    EXPECT_EQ(a.Got().changes, 0);
    EXPECT_GT(a.Got().LastFrame(), a_then) << "a plays on in the first level";
    EXPECT_LE(a.Got().LastFrame(), 246);
    // Its timeline reaches the change: signed on to the second level, still behind.
    ASSERT_TRUE(t.SignedOnTo(a, 0, t.skin2, 25, 100)) << t.s.proc.Output();
    PollBoth(a, *t.b, 500);
    const int64_t behind = Behind(a, *t.b);
    EXPECT_GE(behind, 90);
    EXPECT_LE(behind, 105);
    EXPECT_EQ(ReplayLine(a), "-0:10");
    ASSERT_TRUE(Ask(a, *t.b, "golive", "Live"));
    PollBoth(a, *t.b, 300);
    EXPECT_TRUE(Meet(a, *t.b, 1)) << Behind(a, *t.b);
    EXPECT_EQ(a.Got().changes, 1);
    EXPECT_EQ(a.Got().parse_errors + t.b->Got().parse_errors, 0);
}

TEST(Timeline, BackAcrossALevelChangeSignsOnToTheEarlierLevel)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    TwoLevels t;
    ASSERT_TRUE(t.Start()) << t.s.proc.Output();
    // Both watch the shared timeline into the second level.
    ASSERT_TRUE(RunBoth(*t.a, *t.b, [&] { return t.a->Got().reconnects > 0 && t.b->Got().reconnects > 0; }, 15000))
        << t.s.proc.Output();
    ASSERT_TRUE(t.SignOn(t.a, "a")) << t.s.proc.Output();
    ASSERT_TRUE(t.SignOn(t.b, "b")) << t.s.proc.Output();
    TestClient& a = *t.a;
    TestClient& b = *t.b;
    ASSERT_TRUE(RunBoth(a, b, [&] { return b.Got().LastFrame() >= 25 + 30; }, 10000));
    ASSERT_LT(b.Got().LastFrame(), 25 + 90) << "still less than ten seconds into the second level";
    const size_t b_start = b.Got().frames.size();
    a.QueueStringCmd("back 10");
    ASSERT_TRUE(t.SignedOnTo(a, 0, t.skin1, 150, 246)) << t.s.proc.Output();
    // It plays the end of the first level, then signs on to the second again.
    ASSERT_TRUE(t.SignedOnTo(a, 1, t.skin2, 25, 100)) << t.s.proc.Output();
    PollBoth(a, b, 300);
    const int64_t behind = Behind(a, b);
    EXPECT_GE(behind, 90);
    EXPECT_LE(behind, 105);
    ASSERT_TRUE(Ask(a, b, "golive", "Live"));
    PollBoth(a, b, 300);
    EXPECT_TRUE(Meet(a, b, 1)) << Behind(a, b);
    ExpectNoGap(FramesFrom(b, b_start), "b");
    EXPECT_EQ(b.Got().changes, 0);
    EXPECT_EQ(a.Got().parse_errors + b.Got().parse_errors, 0);
}

// The stock client, the peer of record: it takes the sign-ons on the same
// connection as a stock server's map changes, both ways across the level
// change, and draws where it stands on its status bar.
TEST(Timeline, AStockClientReplaysAcrossALevelChangeAndShowsWhereItStands)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    CINE_NEED_PEERS("quake2/quake2", "quake2/ref_null.so", "run-client.sh");
    namespace fs = std::filesystem;
    const fs::path peers = PeersDir();
    if (geteuid() != 0)
        GTEST_SKIP() << "the peers' script runs the stock client as another user, which needs root";
    TwoLevels t;
    std::string first = ReadFixture(std::string("demos/") + kShortDemo);
    const std::vector<cinetest::BlockSpan> spans = cinetest::DemoBlocks(first);
    ASSERT_FALSE(spans.empty());
    first.resize(spans.back().offset + 4 + spans.back().length);
    ASSERT_TRUE(t.s.tree.Write("demos/twolevels.dm2", first + ReadFixture(std::string("demos/") + kLongDemo)));
    ASSERT_TRUE(t.s.Start("twolevels.dm2", {"+set", "timescale", "4"})) << t.s.proc.Output();
    const std::string work = MakeTempDir("cine-replay-peer");
    ASSERT_FALSE(work.empty());
    // The first level lasts five seconds: a second and a half into the second
    // one, back ten lies a second of playback before the change.
    const std::string run = "PEER_MAP=" + FixturePath("maps/base1.bsp") +
                            " PEER_CMDS='6.5:back 10|10:golive' timeout 60 bash " + (peers / "run-client.sh").string() +
                            " " + work + " 127.0.0.1:" + std::to_string(t.s.port) +
                            " 12 +set rnull_screen 1 >/dev/null 2>&1";
    EXPECT_EQ(system(run.c_str()), 0);
    std::ifstream in(work + "/client.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    std::error_code ec;
    fs::remove_all(work, ec);
    ASSERT_FALSE(log.empty());
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1))
            n++;
        return n;
    };
    // The shared level change reconnects it; back, and on to the second level again, do not.
    EXPECT_EQ(count("Server disconnected, reconnecting"), 1u) << log;
    EXPECT_EQ(count("Changing map..."), 2u) << log;
    EXPECT_EQ(count("Serverdata packet received."), 4u) << log;
    EXPECT_EQ(count("Watching -0:10"), 1u) << log;
    EXPECT_GT(count("x=544: -0:10"), 3u) << "the status bar line, drawn at the right" << log;
    EXPECT_NE(log.find("Grunt disconnected"), std::string::npos) << "the end of the first level, replayed";
    EXPECT_NE(log.find("Live"), std::string::npos) << log;
    for (const char* bad : {"Illegible server message", "Bad stat_string index", "Oversize packet", "Delta from invalid",
                            "bad entity", "SZ_GetSpace", "Unknown command"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}

} // namespace
} // namespace e2e
