// Live matches through the real binary: a writer appends the blocks of a
// shared recording in real time (one at a time, in bursts, or cut mid-block)
// to a file, or feeds them to `map -` through a pipe, while a spectator
// watches. Every frame arrives, in order, no earlier than the delay and at
// most about one tick after the block was whole; playback ends at the end
// marker, when the file stops growing, or when the pipe closes.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "common/block.h"
#include "common/dm2_walk.h"
#include "tests/e2e/e2e.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/demo_walk.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kHeaderBlocks = 5;   // of the four-player client recording
constexpr size_t kAtLoad = 20;        // frame blocks written before the map command
constexpr size_t kWritten = 50;       // frame blocks written while the spectator watches
// A block is played on the first tick after it is due; the rest is the
// scheduling of two processes on a loaded machine.
constexpr int kTickMs = 100;
constexpr int kSlackMs = 80;

int Ms(Clock::duration d) { return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

struct Source {
    std::string bytes;
    std::vector<cinetest::BlockSpan> blocks;
    std::vector<int64_t> frame_after; // the recording's frame number after each block
    std::string Block(size_t k) const { return bytes.substr(blocks[k].offset, 4 + blocks[k].length); }
    std::string Upto(size_t k) const { return bytes.substr(0, blocks[k].offset); }
};

const Source& Ranger()
{
    static Source s = [] {
        Source s;
        std::ifstream in(FixturePath(std::string("demos/") + kLongDemo), std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        s.blocks = cinetest::DemoBlocks(s.bytes);
        cinetest::WalkDemo(s.bytes, s.blocks, nullptr,
                           [&](const cinetest::WalkedBlock& b) { s.frame_after.push_back(b.ds->current_frame); });
        return s;
    }();
    return s;
}

// When each frame number first reached the spectator.
struct Seen {
    std::map<int64_t, Clock::time_point> at;
    std::vector<int64_t> order;
    size_t taken = 0;
    void Note(const TestClient& c)
    {
        const auto now = Clock::now();
        const auto& frames = c.Got().frames;
        for (; taken < frames.size(); taken++)
            if (at.emplace(frames[taken].frame, now).second)
                order.push_back(frames[taken].frame);
    }
};

void Watch(TestClient& c, Seen& seen, Clock::time_point until)
{
    while (Clock::now() < until) {
        c.Poll(2);
        seen.Note(c);
    }
}

enum class Pace { RealTime, Bursts, CutMidBlock };

// Writes frame blocks [first, first + count) on the pace's schedule while the
// spectator is polled; returns when each block was whole.
std::vector<Clock::time_point> WriteLive(const Source& src, size_t first, size_t count, Pace pace,
                                         const std::function<void(const std::string&)>& write, TestClient& c,
                                         Seen& seen)
{
    std::vector<Clock::time_point> whole(count);
    const auto t0 = Clock::now();
    auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    for (size_t i = 0; i < count; i++) {
        const std::string b = src.Block(first + i);
        switch (pace) {
        case Pace::RealTime:
            Watch(c, seen, at(int(i) * kTickMs));
            write(b);
            break;
        case Pace::Bursts:
            // Five blocks at once, each half a second.
            if (i % 5 == 0)
                Watch(c, seen, at(int(i + 4) * kTickMs));
            write(b);
            break;
        case Pace::CutMidBlock:
            Watch(c, seen, at(int(i) * kTickMs));
            write(b.substr(0, b.size() / 2));
            Watch(c, seen, at(int(i) * kTickMs + 50));
            write(b.substr(b.size() / 2));
            break;
        }
        whole[i] = Clock::now();
    }
    return whole;
}

// Every frame the written blocks reached arrived in order, not before the
// delay, and within the bound after it. On a loaded machine either process
// can lose the processor for a while, so the bound holds for nine frames in
// ten and no frame may be more than a tick later than that. A server that
// waits a tick too many is late with every frame, so it still fails.
void ExpectFollowed(const Source& src, size_t first, const std::vector<Clock::time_point>& whole, const Seen& seen,
                    int delay_ms, int bound_ms)
{
    EXPECT_TRUE(std::is_sorted(seen.order.begin(), seen.order.end()));
    EXPECT_EQ(std::adjacent_find(seen.order.begin(), seen.order.end()), seen.order.end());
    std::vector<int> lates;
    for (size_t i = 0; i < whole.size(); i++) {
        const int64_t f = src.frame_after[first + i];
        if (i > 0 && f == src.frame_after[first + i - 1])
            continue; // a block without a frame of its own
        auto it = seen.at.find(f);
        ASSERT_NE(it, seen.at.end()) << "frame " << f << " never arrived";
        lates.push_back(Ms(it->second - whole[i]) - delay_ms);
    }
    ASSERT_FALSE(lates.empty());
    std::sort(lates.begin(), lates.end());
    const int earliest = lates.front(), worst = lates.back(), ninth = lates[lates.size() * 9 / 10];
    printf("[ live ] delay %d ms: frames %d..%d ms after their block was whole and the delay had passed, "
           "nine in ten within %d\n",
           delay_ms, earliest, worst, ninth);
    EXPECT_GE(earliest, -20);
    EXPECT_LE(ninth, bound_ms);
    EXPECT_LE(worst, bound_ms + kTickMs);
}

std::vector<std::string> LiveArgs(int delay, double timeout)
{
    return {"+set", "live", "1", "+set", "delay", std::to_string(delay), "+set", "live_timeout",
            std::to_string(timeout)};
}

TEST(LiveFile, FollowedAsItIsWrittenAndEndedByTheMarkerOrTheTimeout)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const Source& src = Ranger();
    ASSERT_GT(src.blocks.size(), kHeaderBlocks + kAtLoad + kWritten + 1);
    const struct {
        const char* name;
        Pace pace;
        int delay;
        bool marker; // else a half block and silence: the timeout ends it
        int bound_ms;
    } table[] = {
        {"real time", Pace::RealTime, 0, true, kTickMs + kSlackMs},
        {"cut mid-block", Pace::CutMidBlock, 0, false, kTickMs + kSlackMs},
        {"bursts", Pace::Bursts, 0, true, kTickMs + kSlackMs + 40},
        {"delay 2", Pace::RealTime, 2, false, kTickMs + kSlackMs},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Served s;
        ASSERT_TRUE(s.tree.Write("demos/live.dm2", src.Upto(kHeaderBlocks + kAtLoad)));
        const std::string path = s.tree.Path("demos/live.dm2");
        auto append = [&](const std::string& bytes) {
            std::ofstream out(path, std::ios::app | std::ios::binary);
            out << bytes;
        };
        ASSERT_TRUE(s.Start("live.dm2", LiveArgs(c.delay, 1.0))) << s.proc.Output();
        EXPECT_TRUE(s.proc.Saw("Live: following demos/live.dm2, 20 blocks written")) << s.proc.Output();
        TestClient watcher(s.port, Named("watcher"));
        ASSERT_TRUE(watcher.SignOn()) << s.proc.Output();
        Seen seen;
        const size_t first = kHeaderBlocks + kAtLoad;
        const auto whole = WriteLive(src, first, kWritten, c.pace, append, watcher, seen);
        const auto last = Clock::now();
        append(c.marker ? std::string("\xFF\xFF\xFF\xFF", 4) : src.Block(first + kWritten).substr(0, 9));
        ASSERT_TRUE(watcher.RunUntil(
            [&] {
                seen.Note(watcher);
                return GotPrint(watcher, "End of demo reached");
            },
            c.delay * 1000 + 4000))
            << s.proc.Output();
        const int ended = Ms(Clock::now() - last);
        ExpectFollowed(src, first, whole, seen, c.delay * 1000, c.bound_ms);
        if (c.marker) {
            EXPECT_LT(ended, c.delay * 1000 + kTickMs + kSlackMs + 100);
        } else {
            // A second without growth, and the delay for what was written last.
            EXPECT_GE(ended, std::max(c.delay * 1000, 900));
        }
        EXPECT_FALSE(s.proc.Saw("ReadFrame: Error")) << s.proc.Output();
        EXPECT_TRUE(s.proc.Running());
    }
}

TEST(LiveFile, ASpectatorJoiningALongMatchStartsAtTheLiveEdgeMinusTheDelay)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const Source& src = Ranger();
    const size_t at_load = 300;
    for (int delay : {0, 5}) {
        SCOPED_TRACE(delay);
        Served s;
        ASSERT_TRUE(s.tree.Write("demos/long.dm2", src.Upto(kHeaderBlocks + at_load)));
        const auto loaded = Clock::now();
        ASSERT_TRUE(s.Start("long.dm2", LiveArgs(delay, 30))) << s.proc.Output();
        TestClient watcher(s.port, Named("watcher"));
        ASSERT_TRUE(watcher.SignOn()) << s.proc.Output();
        ASSERT_TRUE(watcher.RunUntil([&] { return !watcher.Got().frames.empty(); }, 2000));
        const auto& f = watcher.Got().frames.front();
        // The edge is the newest block, `delay` seconds of blocks before it
        // are what plays; the sign-on took some ticks of playback.
        const size_t edge = kHeaderBlocks + at_load - 1 - size_t(delay) * 10;
        const size_t ticks = size_t(Ms(Clock::now() - loaded) / kTickMs) + 1;
        const int64_t lo = src.frame_after[edge], hi = src.frame_after[std::min(edge + ticks, edge + size_t(delay) * 10)];
        EXPECT_GE(f.frame, lo);
        EXPECT_LE(f.frame, hi);
        EXPECT_EQ(f.delta, -1);
        EXPECT_GT(f.entities, 0);
        if (delay == 0) {
            // Nothing more is written: the spectator stays on the edge.
            watcher.Poll(500);
            EXPECT_EQ(watcher.Got().LastFrame(), src.frame_after[edge]);
        }
    }
}

TEST(LivePipe, MapDashReadsTheRecordingFromStandardInput)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const Source& src = Ranger();
    const struct {
        const char* name;
        bool close_pipe;
        int delay;
    } table[] = {{"end marker", false, 0}, {"pipe closed", true, 0}, {"delay 1", false, 1}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const bool close_pipe = c.close_pipe;
        GameTree tree;
        ServerProcess proc;
        const uint16_t port = FreeUdpPort();
        ASSERT_TRUE(proc.Start({"+set", "basedir", tree.Basedir(), "+set", "port", std::to_string(port), "+set",
                                "live_timeout", "5", "+set", "rcon_password", "pw", "+set", "delay",
                                std::to_string(c.delay), "+map", "-"}));
        ASSERT_TRUE(proc.WaitFor("Live: waiting for the header of demos/-", 5000)) << proc.Output();
        // The header cut inside its second block, then the rest of it and the
        // first blocks of the match.
        const std::string start = src.Upto(kHeaderBlocks + kAtLoad);
        const size_t cut = src.blocks[1].offset + 100;
        ASSERT_TRUE(proc.SendBytes(start.substr(0, cut)));
        proc.Drain(300);
        EXPECT_FALSE(proc.Saw("Live: following")) << proc.Output();
        ASSERT_TRUE(proc.SendBytes(start.substr(cut)));
        ASSERT_TRUE(proc.WaitFor("Live: following demos/-, 20 blocks written, delay " + std::to_string(c.delay), 5000))
            << proc.Output();
        TestClient watcher(port, Named("watcher"));
        ASSERT_TRUE(watcher.SignOn()) << proc.Output();
        // The console is the remote one now.
        TestClient operator_(port);
        operator_.SendConnectionless("rcon pw echo still here\n");
        EXPECT_NE(ReplyText(operator_.WaitConnectionless(2000)).find("still here"), std::string::npos)
            << proc.Output();
        Seen seen;
        const size_t first = kHeaderBlocks + kAtLoad;
        const auto whole = WriteLive(
            src, first, 30, Pace::CutMidBlock, [&](const std::string& b) { proc.SendBytes(b); }, watcher, seen);
        if (close_pipe) {
            proc.SendBytes(src.Block(first + 30).substr(0, 5));
            proc.CloseInput();
        } else {
            proc.SendBytes("\xFF\xFF\xFF\xFF");
        }
        ASSERT_TRUE(watcher.RunUntil(
            [&] {
                seen.Note(watcher);
                return GotPrint(watcher, "End of demo reached");
            },
            3000 + c.delay * 1000))
            << proc.Output();
        ExpectFollowed(src, first, whole, seen, c.delay * 1000, kTickMs + kSlackMs);
        proc.Drain(100);
        EXPECT_EQ(proc.Saw("Live: standard input closed"), close_pipe);
        // The recording's bytes never reached the console.
        EXPECT_FALSE(proc.Saw("Unknown command")) << proc.Output();
        EXPECT_TRUE(proc.Running());
    }
}

} // namespace
} // namespace e2e
