// The director from a real client: a new spectator of a recording with
// several players to follow is shown one at once, without a command, and told
// why; `player N`, `player auto` and the Players page's Director line take it
// out of and back into director mode; `director 0` and `director_say 0`.
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "common/director.h"
#include "tests/e2e/relay_builder.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/director_run.h"

namespace e2e {
namespace {

const PlayerState& LastPs(const TestClient& c) { return c.Got().ps[c.Got().LastFrame() & UPDATE_MASK]; }
std::string LastLayout(const TestClient& c) { return c.Got().layouts.empty() ? "" : c.Got().layouts.back(); }

void Command(TestClient& c, const std::string& cmd)
{
    c.QueueStringCmd(cmd);
    ASSERT_TRUE(c.RunUntil([&] { return c.ReliableIdle(); }, 5000)) << cmd;
    const size_t frames = c.Got().frames.size();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= frames + 3; }, 5000)) << cmd;
}

int16_t g_base[3];
const std::vector<uint8_t>& Relay()
{
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
        memcpy(g_base, real.At(real.first)->ps[0].origin, sizeof g_base);
        bytes = BuildRelay(real, RelayPlan{}, g_base);
    }
    return bytes;
}

// The relay runner the client is locked on in this frame, -1 none.
int FollowedRunnerAt(int64_t frame, const PlayerState& ps)
{
    if (ps.pm_type != 4)
        return -1;
    for (int i = 0; i < 4; i++) {
        int16_t at[3];
        RelayOrigin(g_base, i, frame, at);
        if (ps.origin[0] == at[0] && ps.origin[1] == at[1])
            return i;
    }
    return -1;
}

// ... and in its last frame.
int FollowedRunner(const TestClient& c) { return FollowedRunnerAt(c.Got().LastFrame(), LastPs(c)); }

// Every frame as it arrived, however late the test reads it: the client
// keeps the player states of its last sixteen frames, so a test that lost
// the processor for a while still sees each frame, not only the newest.
struct FrameWatch {
    size_t taken = 0;
    void Note(const TestClient& c, const std::function<void(int64_t, const PlayerState&)>& see)
    {
        const auto& frames = c.Got().frames;
        if (frames.size() - taken > UPDATE_BACKUP)
            taken = frames.size() - UPDATE_BACKUP; // older ones are gone from the ring
        for (; taken < frames.size(); taken++) {
            const int64_t f = frames[taken].frame;
            if (c.Got().Frame(f))
                see(f, c.Got().ps[f & UPDATE_MASK]);
        }
    }
};

// The first frame for which pred holds, of those from frames[from] on; -1
// when none comes in time.
int64_t FirstFrameWhere(TestClient& c, const std::function<bool(int64_t, const PlayerState&)>& pred, int timeout_ms,
                        size_t from)
{
    FrameWatch w{from};
    int64_t found = -1;
    c.RunUntil(
        [&] {
            w.Note(c, [&](int64_t f, const PlayerState& ps) {
                if (found < 0 && pred(f, ps))
                    found = f;
            });
            return found >= 0;
        },
        timeout_ms);
    return found;
}

// The frame by which the first print containing text had arrived; -1 when none comes in time.
int64_t PrintedBy(TestClient& c, const std::string& text, int timeout_ms)
{
    int64_t at = -1;
    c.RunUntil(
        [&] {
            for (const auto& p : c.Got().prints)
                if (p.text.find(text) != std::string::npos) {
                    at = c.Got().FrameBy(p.packet);
                    return true;
                }
            return false;
        },
        timeout_ms);
    return at;
}

// Within the first second of the recording after the client's first frame
// (the recordings here have ten frames a second): locked on a player
// (`locked` tells) and told why. Measured in the recording's frames, not on
// the clock, so a test that waits for the processor does not fail a server
// that was on time.
void ExpectPickedInTheFirstSecond(TestClient& c, const std::function<bool(int64_t, const PlayerState&)>& locked_on,
                                  const std::string& line, const std::string& context)
{
    ASSERT_FALSE(c.Got().frames.empty());
    const int64_t first = c.Got().frames.front().frame;
    const int64_t locked = FirstFrameWhere(c, locked_on, 15000, 0);
    ASSERT_GE(locked, 0) << context;
    EXPECT_LE(locked - first, 10) << context;
    const int64_t told = PrintedBy(c, line, 15000);
    ASSERT_GE(told, 0) << "never told: " << line;
    EXPECT_LE(told - first, 10) << line;
}

int DirectorLines(const TestClient& c)
{
    int n = 0;
    for (const auto& p : c.Got().prints)
        n += p.text.rfind("Director: ", 0) == 0;
    return n;
}

TEST(Director, ANewRelaySpectatorIsShownAPlayerAtOnceAndChoosesForItselfWhenItWants)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/four.rla", std::string(Relay().begin(), Relay().end())));
    ASSERT_TRUE(s.Start("four.rla")) << s.proc.Output();
    TestClient c(s.port, Named("newcomer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // Within its first second, with no command: locked on a runner, told why.
    ASSERT_NO_FATAL_FAILURE(ExpectPickedInTheFirstSecond(
        c, [](int64_t f, const PlayerState& ps) { return FollowedRunnerAt(f, ps) >= 0; }, "Director: runner",
        s.proc.Output()));
    EXPECT_EQ(c.Got().prints.back().level, 1);

    // Its own choice wins, and the director leaves it alone from then on.
    Command(c, "player 0");
    c.Poll(500);
    EXPECT_EQ(FollowedRunner(c), -1);
    EXPECT_EQ(LastPs(c).pm_type, 1) << "flying free";
    Command(c, "player 4");
    c.Poll(400);
    EXPECT_EQ(FollowedRunner(c), 3);
    // player auto hands it back, with the line of the current pick.
    const int lines = DirectorLines(c);
    Command(c, "player auto");
    EXPECT_GT(DirectorLines(c), lines);
    ASSERT_TRUE(c.RunUntil([&] { return FollowedRunner(c) >= 0; }, 5000));

    // The Players page: its first line is the director.
    Command(c, "player 0");
    Command(c, "inven");
    Command(c, "use Shotgun");
    EXPECT_NE(LastLayout(c).find("\"1 Director\""), std::string::npos) << LastLayout(c);
    Command(c, "use Blaster");
    Command(c, "putaway");
    EXPECT_TRUE(c.RunUntil([&] { return FollowedRunner(c) >= 0; }, 5000));
    EXPECT_EQ(c.Got().parse_errors, 0);
}

TEST(Director, OffItLeavesANewSpectatorFreeAndQuietItSaysNothing)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served off;
    ASSERT_TRUE(off.tree.Write("demos/four.rla", std::string(Relay().begin(), Relay().end())));
    ASSERT_TRUE(off.Start("four.rla", {"+set", "director", "0"})) << off.proc.Output();
    TestClient a(off.port, Named("free"));
    ASSERT_TRUE(a.SignOn());
    a.Poll(800);
    EXPECT_EQ(FollowedRunner(a), -1) << "director 0: a relay spectator starts following nobody";
    EXPECT_EQ(DirectorLines(a), 0);
    Command(a, "player auto");
    EXPECT_TRUE(a.RunUntil([&] { return FollowedRunner(a) >= 0; }, 5000)) << "but may still ask for it";

    Served quiet;
    ASSERT_TRUE(quiet.tree.Write("demos/four.rla", std::string(Relay().begin(), Relay().end())));
    ASSERT_TRUE(quiet.Start("four.rla", {"+set", "director_say", "0"})) << quiet.proc.Output();
    TestClient b(quiet.port, Named("quiet"));
    ASSERT_TRUE(b.SignOn());
    ASSERT_TRUE(b.RunUntil([&] { return FollowedRunner(b) >= 0; }, 5000));
    b.Poll(500);
    EXPECT_EQ(DirectorLines(b), 0);
}

TEST(Director, IsOnTheKillerASecondBeforeTheFragIsTold)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    RelayPlan plan;
    plan.obituaries = {{120, "runner1 was railed by runner3\n"}};
    Relay(); // the runners' starting point
    static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
    const std::vector<uint8_t> bytes = BuildRelay(real, plan, g_base);
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/frag.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("frag.rla", {"+set", "timescale", "2"})) << s.proc.Output();
    TestClient c(s.port, Named("fan"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_LT(c.Got().LastFrame(), 100);
    std::map<int64_t, int> followed; // by frame
    FrameWatch w{c.Got().frames.size()};
    ASSERT_TRUE(c.RunUntil(
        [&] {
            w.Note(c, [&](int64_t f, const PlayerState& ps) { followed[f] = FollowedRunnerAt(f, ps); });
            return GotPrint(c, "runner1 was railed by runner3");
        },
        20000));
    const int64_t told_at = PrintedBy(c, "runner1 was railed by runner3", 0);
    ASSERT_TRUE(followed.count(told_at)) << told_at;
    EXPECT_EQ(followed[told_at], 3) << "on the killer when the frag lands";
    ASSERT_TRUE(followed.count(110));
    EXPECT_EQ(followed[110], 3) << "and a second before";
}

// A recorded player dies by its own mistake and lies dead for the rest of
// the recording, while nothing else happens: the spectator sees the death,
// then is taken to someone alive within the moment a death is worth, and
// never back to the corpse.
TEST(Director, LeavesADeadPlayerOnceItsDeathHasBeenShown)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Relay();
    RelayPlan plan;
    constexpr int kDies = 40;
    plan.obituaries = {{kDies, "runner1 cratered\n"}};
    plan.deaths = {{1, kDies, plan.frames + 1}};
    plan.leave_at = 1000; // nobody leaves
    static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
    const std::vector<uint8_t> bytes = BuildRelay(real, plan, g_base);
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/dead.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("dead.rla", {"+set", "timescale", "2"})) << s.proc.Output();
    TestClient c(s.port, Named("mourner"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // The runner the client is locked on: the dead one lies where it fell.
    auto runner = [&] {
        const PlayerState& ps = LastPs(c);
        if (ps.pm_type != 4)
            return -1;
        for (int i = 0; i < 4; i++) {
            int16_t at[3];
            int since = 0;
            const int64_t f = c.Got().LastFrame();
            RelayOrigin(g_base, i, RelayDead(plan, i, f, &since) ? since : f, at);
            if (ps.origin[0] == at[0] && ps.origin[1] == at[1])
                return i;
        }
        return -1;
    };
    std::map<int64_t, int> followed;
    ASSERT_TRUE(c.RunUntil(
        [&] {
            followed[c.Got().LastFrame()] = runner();
            return c.Got().LastFrame() >= kDies + 60;
        },
        20000));
    ASSERT_TRUE(followed.count(kDies));
    EXPECT_EQ(followed[kDies], 1) << "on the one who dies when it dies";
    for (const auto& [frame, who] : followed) {
        if (frame >= kDies + DIRECTOR_DEATH_SHOWN + 2) {
            ASSERT_NE(who, 1) << "still on the corpse at frame " << frame;
        }
    }
    EXPECT_GE(followed.rbegin()->second, 0) << "on someone alive";
    EXPECT_EQ(c.Got().parse_errors, 0);
}

// The director picks for the shared timeline: a spectator replaying on a
// timeline of its own keeps whom it was shown, and follows the picks again
// once it is back.
TEST(Director, ASpectatorReplayingKeepsItsPlayerUntilItIsBack)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Relay();
    RelayPlan plan;
    plan.obituaries = {{60, "runner0 was railed by runner1\n"}, {150, "runner0 was railed by runner3\n"}};
    plan.leave_at = 1000; // nobody leaves
    static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
    const std::vector<uint8_t> bytes = BuildRelay(real, plan, g_base);
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/replay.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("replay.rla", {"+set", "timescale", "2"})) << s.proc.Output();
    TestClient c(s.port, Named("replayer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() >= 70; }, 10000));
    ASSERT_EQ(FollowedRunner(c), 1) << "the first frag's killer";
    Command(c, "back 4");
    const int64_t back_at = c.Got().LastFrame();
    EXPECT_LT(back_at, 60) << "on a timeline of its own, behind the shared one";
    // The shared timeline passes the second frag meanwhile (the director cuts
    // to its killer); the replayer stays put.
    for (int i = 0; i < 100; i++) {
        c.Poll(50);
        ASSERT_EQ(FollowedRunner(c), 1) << "frame " << c.Got().LastFrame();
    }
    Command(c, "golive");
    EXPECT_TRUE(c.RunUntil([&] { return FollowedRunner(c) == 3; }, 10000))
        << "back on the shared timeline: the director's pick, frame " << c.Got().LastFrame();
}

// A relay recording followed live as it is written: the director reads ahead
// no further than the broadcast delay. With a delay of three seconds it is on
// the killer a second before the frag; with none it cannot know.
void LiveFrag(int delay, bool expect_killer)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Relay();
    RelayPlan plan;
    plan.frames = 35;
    constexpr int kFrag = 25;
    plan.obituaries = {{kFrag, "runner1 was railed by runner3\n"}};
    static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
    const std::vector<uint8_t> bytes = BuildRelay(real, plan, g_base);
    const std::string all(bytes.begin(), bytes.end());
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(all);
    // The header, and the first frames already written when the server starts.
    size_t header = 0;
    while (header < blocks.size() && all[blocks[header].offset + 4] != SVC_FRAME)
        header++;
    const size_t at_load = header + 5;
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/live.rla", all.substr(0, blocks[at_load].offset)));
    const std::string path = s.tree.Path("demos/live.rla");
    ASSERT_TRUE(s.Start("live.rla", {"+set", "live", "1", "+set", "delay", std::to_string(delay), "+set",
                                     "live_timeout", "2"}))
        << s.proc.Output();
    TestClient c(s.port, Named("live"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    std::map<int64_t, int> followed;
    FrameWatch w{c.Got().frames.size()};
    bool told = false;
    int64_t told_at = -1;
    auto watch = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            c.Poll(5);
            w.Note(c, [&](int64_t f, const PlayerState& ps) { followed[f] = FollowedRunnerAt(f, ps); });
            if (!told && GotPrint(c, "runner1 was railed by runner3")) {
                told = true;
                told_at = PrintedBy(c, "runner1 was railed by runner3", 0);
            }
        }
    };
    // A block every tenth of a second, as a match server writes them.
    for (size_t k = at_load; k < blocks.size(); k++) {
        {
            std::ofstream out(path, std::ios::app | std::ios::binary);
            out << all.substr(blocks[k].offset, 4 + blocks[k].length);
        }
        watch(100);
    }
    // The frag is told once the delay has passed; a loaded machine may take longer.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay * 1000 + 10000);
    while (!told && std::chrono::steady_clock::now() < give_up)
        watch(50);
    ASSERT_TRUE(told) << s.proc.Output();
    ASSERT_TRUE(followed.count(told_at - 10));
    if (expect_killer) {
        EXPECT_EQ(followed[told_at], 3);
        EXPECT_EQ(followed[told_at - 10], 3) << "a second before, within the delay";
    } else {
        EXPECT_NE(followed[told_at - 10], 3) << "nothing ahead of the broadcast without a delay";
    }
}

TEST(Director, ReadsAheadOfALiveRecordingOnlyAsFarAsTheDelay) { LiveFrag(3, true); }
TEST(Director, ReadsNothingAheadOfALiveRecordingWithoutADelay) { LiveFrag(0, false); }

// The stock server's own recording: nobody's view, every body. The director
// puts a new spectator behind the eyes of a player from the start.
TEST(Director, AServerRecordingIsWatchedFromThePlayersEyes)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    static RefDemo ref(FixturePath(std::string("demos/") + kServerDemo));
    ASSERT_GT(ref.first, 0);
    Served s;
    ASSERT_TRUE(s.Start(kServerDemo)) << s.proc.Output();
    TestClient c(s.port, Named("viewer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_NO_FATAL_FAILURE(ExpectPickedInTheFirstSecond(
        c, [](int64_t, const PlayerState& ps) { return ps.pm_type == 4; }, "Director: ",
        "followed from the first second\n" + s.proc.Output()));
    c.Poll(300);
    // At the eye of one of the recorded bodies, and that body is not sent.
    int on = 0;
    for (int k = 0; k < 10; k++) {
        c.Poll(100);
        const FrameLog& fl = c.Got().frames.back();
        const RefFrame* r = ref.At(fl.frame);
        ASSERT_NE(r, nullptr);
        const PlayerState& ps = LastPs(c);
        for (const EntityState& e : r->present) {
            if (e.number < 1 || e.number > 16 || e.modelindex != 255)
                continue;
            if (std::fabs(ps.origin[0] * 0.125f - e.origin[0]) < 0.2f && std::fabs(ps.origin[1] * 0.125f - e.origin[1]) < 0.2f) {
                on++;
                EXPECT_FALSE(BitTest(c.Got().Frame(fl.frame)->present, e.number)) << "the body looked out of";
            }
        }
    }
    EXPECT_GE(on, 8);
    EXPECT_EQ(c.Got().parse_errors, 0);
}

// The stock server's own recording, watched to its end: whenever the body
// the spectator looks out of lies dead (by the recording itself, not by the
// director's reckoning), the director takes it elsewhere within the moment
// a death is worth showing.
TEST(Director, OnAServerRecordingNoSpectatorStaysOnACorpse)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    const std::string path = FixturePath(std::string("demos/") + kServerDemo);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    const cinetest::DirectorRun run = cinetest::RunDirector(file, {});
    std::map<int64_t, uint64_t> dead_at;  // server frame: the dead slots
    for (size_t i = 0; i < run.frame_of_block.size() && i < run.dead.size(); i++)
        if (run.frame_of_block[i] >= 0)
            dead_at[run.frame_of_block[i]] = run.dead[i];
    static RefDemo ref(path);
    ASSERT_GT(ref.first, 0);
    Served s;
    ASSERT_TRUE(s.Start(kServerDemo, {"+set", "timescale", "8"})) << s.proc.Output();
    TestClient c(s.port, Named("viewer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // The slot whose body the eye is at, -1 none.
    auto on = [&](int64_t frame, const PlayerState& ps) {
        const RefFrame* r = ref.At(frame);
        if (!r || ps.pm_type != 4)
            return -1;
        for (const EntityState& e : r->present)
            if (e.number >= 1 && e.number <= 16 && std::fabs(ps.origin[0] * 0.125f - e.origin[0]) < 0.2f &&
                std::fabs(ps.origin[1] * 0.125f - e.origin[1]) < 0.2f)
                return e.number - 1;
        return -1;
    };
    int64_t seen = -1, longest = 0, longest_at = -1, since = -1, checked = 0;
    int dead_slot = -1;
    ASSERT_TRUE(c.RunUntil(
        [&] {
            const int64_t f = c.Got().LastFrame();
            if (f != seen && f >= 0) {
                seen = f;
                const int slot = on(f, LastPs(c));
                const auto d = dead_at.find(f);
                const bool dead = slot >= 0 && d != dead_at.end() && (d->second >> slot & 1);
                checked += slot >= 0;
                if (!dead) {
                    since = -1;
                } else if (since < 0 || slot != dead_slot) {
                    since = f;
                    dead_slot = slot;
                } else if (f - since > longest) {
                    longest = f - since;
                    longest_at = since;
                }
            }
            return f >= ref.last - 2;
        },
        40000))
        << s.proc.Output();
    EXPECT_GE(checked, (ref.last - ref.first) / 8) << "the eye at a body in enough frames to judge";
    EXPECT_LE(longest, DIRECTOR_DEATH_SHOWN + 5) << "on a dead player from frame " << longest_at;
    EXPECT_EQ(c.Got().parse_errors, 0);
}

} // namespace
} // namespace e2e
