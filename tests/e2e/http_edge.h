// Pieces of the HTTP edge tests: a recording written into an nginx root in
// real time by a thread of the test, and edges (cinehall playing a URL)
// with a spectator each, whose frames are noted as they arrive.
#pragma once
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/block.h"
#include "tests/e2e/e2e.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/demo_walk.h"
#include "tests/support/nginx.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

inline int Ms(Clock::duration d) { return int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

struct Recording {
    std::string bytes;
    std::vector<cinetest::BlockSpan> blocks;
    std::vector<int64_t> frame_after; // the recording's frame number after each block
    size_t header_blocks = 0;
    std::string Block(size_t k) const { return bytes.substr(blocks[k].offset, 4 + blocks[k].length); }
    std::string Upto(size_t k) const { return bytes.substr(0, k < blocks.size() ? blocks[k].offset : bytes.size()); }
    // The frames blocks [from, to) bring, in order.
    std::vector<int64_t> Frames(size_t from, size_t to) const
    {
        std::vector<int64_t> out;
        for (size_t k = from; k < to && k < frame_after.size(); k++)
            if (frame_after[k] >= 0 && (out.empty() || frame_after[k] != out.back()))
                out.push_back(frame_after[k]);
        return out;
    }
};

inline Recording LoadRecording(const char* name)
{
    Recording r;
    std::ifstream in(FixturePath(std::string("demos/") + name), std::ios::binary);
    r.bytes.assign(std::istreambuf_iterator<char>(in), {});
    r.blocks = cinetest::DemoBlocks(r.bytes);
    cinetest::WalkDemo(r.bytes, r.blocks, nullptr, [&](const cinetest::WalkedBlock& b) {
        r.frame_after.push_back(b.header ? -1 : b.ds->current_frame);
        if (b.header)
            r.header_blocks = b.index + 1;
    });
    return r;
}

// Appends one block of the recording every 100 ms to a file, as a server
// recording a match does, from a thread of its own.
class Writer {
public:
    Writer(const Recording& r, std::string path) : rec_(r), path_(std::move(path)) {}
    ~Writer() { Stop(); }
    // Writes the header and `blocks` frame blocks at once, then goes on in real time.
    void Start(size_t blocks, size_t until = SIZE_MAX)
    {
        next_ = rec_.header_blocks + blocks;
        until_ = std::min(until, rec_.blocks.size());
        std::ofstream(path_, std::ios::binary) << rec_.Upto(next_);
        thread_ = std::thread([this] { Run(); });
    }
    // Goes on in real time from frame block `from` (counted as in Start) of a
    // file already written up to it.
    void Append(size_t from, size_t until = SIZE_MAX)
    {
        next_ = rec_.header_blocks + from;
        until_ = std::min(until, rec_.blocks.size());
        thread_ = std::thread([this] { Run(); });
    }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Blocks written so far.
    size_t Written() const { return next_; }

private:
    void Run()
    {
        auto at = Clock::now();
        while (!stop_ && next_ < until_) {
            at += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(at);
            std::ofstream out(path_, std::ios::app | std::ios::binary);
            out << rec_.Block(next_);
            out.flush();
            next_++;
        }
    }
    const Recording& rec_;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> next_{0};
    size_t until_ = 0;
};

// When each frame number first reached a spectator, and the order.
struct Seen {
    std::map<int64_t, Clock::time_point> at;
    std::vector<int64_t> order;
    std::vector<Clock::time_point> when;
    size_t taken = 0;
    void Note(const TestClient& c)
    {
        const auto now = Clock::now();
        const auto& frames = c.Got().frames;
        // (A frame before the first block plays is numbered -1.)
        for (; taken < frames.size(); taken++)
            if (frames[taken].frame >= 0 && at.emplace(frames[taken].frame, now).second) {
                order.push_back(frames[taken].frame);
                when.push_back(now);
            }
    }
    // The longest wait for a new frame between the first and the last seen.
    int LongestGapMs(int64_t* before = nullptr) const
    {
        int worst = 0;
        for (size_t i = 1; i < when.size(); i++)
            if (Ms(when[i] - when[i - 1]) > worst) {
                worst = Ms(when[i] - when[i - 1]);
                if (before)
                    *before = order[i];
            }
        return worst;
    }
};

// An edge: cinehall playing a URL, with one spectator.
struct Edge {
    Served s;
    std::unique_ptr<TestClient> c;
    Seen seen;
    bool Start(const std::string& url, const std::vector<std::string>& extra, const std::string& name = "watcher")
    {
        if (!s.Start(url, extra))
            return false;
        c = std::make_unique<TestClient>(s.port, Named(name));
        return true;
    }
    void Poll(int ms)
    {
        if (c) {
            c->Poll(ms);
            seen.Note(*c);
        }
    }
};

// Polls every edge for ms.
inline void PollAll(std::initializer_list<Edge*> edges, int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until)
        for (Edge* e : edges)
            e->Poll(1);
}

inline bool PollUntil(std::initializer_list<Edge*> edges, const std::function<bool()>& done, int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        for (Edge* e : edges)
            e->Poll(1);
        if (done())
            return true;
    }
    return done();
}

// The frames a spectator saw are in order, without one missing, and they
// are the recording's frames: every one the recording has between the
// first and the last seen.
inline void ExpectEveryFrameInOrder(const Recording& r, const Seen& seen)
{
    ASSERT_FALSE(seen.order.empty());
    EXPECT_TRUE(std::is_sorted(seen.order.begin(), seen.order.end()));
    const auto all = r.Frames(0, r.blocks.size());
    auto first = std::find(all.begin(), all.end(), seen.order.front());
    auto last = std::find(all.begin(), all.end(), seen.order.back());
    ASSERT_NE(first, all.end()) << seen.order.front();
    ASSERT_NE(last, all.end()) << seen.order.back();
    std::vector<int64_t> want(first, last + 1);
    if (seen.order != want) {
        std::vector<int64_t> missing;
        std::set_difference(want.begin(), want.end(), seen.order.begin(), seen.order.end(),
                            std::back_inserter(missing));
        ADD_FAILURE() << "frames " << seen.order.front() << " to " << seen.order.back() << ": " << seen.order.size()
                      << " seen, " << missing.size() << " missing, the first of them " << (missing.empty() ? -1 : missing[0]);
    }
}

inline std::vector<std::string> LiveArgs(int delay, double timeout)
{
    return {"+set", "live", "1", "+set", "delay", std::to_string(delay), "+set", "live_timeout", std::to_string(timeout)};
}

} // namespace e2e
