// cinehall as an origin: /live serves the recording playing now as a web
// server serves a file that grows, and an edge follows another through it.
#include <algorithm>

#include "tests/e2e/http_edge.h"
#include "tests/e2e/web.h"

namespace e2e {
namespace {

using cinetest::Nginx;

const Recording& Ranger()
{
    static Recording r = LoadRecording(kLongDemo);
    return r;
}

uint64_t Total(const std::string& content_range)
{
    const size_t slash = content_range.rfind('/');
    return slash == std::string::npos ? 0 : std::stoull(content_range.substr(slash + 1));
}

// A finished recording playing to a spectator: /live holds what playback has
// read, growing as it plays, in whole or in ranges, under one ETag; another
// recording is another ETag and starts over; nothing playing is a 404.
TEST(LiveRoute, AnswersAsAWebServerAnswersForAGrowingFile)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-2p-short.dm2");
    const Recording& rec = Ranger();
    WebServed w;
    ASSERT_TRUE(w.Start(kLongDemo)) << w.s.proc.Output();
    TestClient c(w.s.port, Named("watcher"));
    ASSERT_TRUE(c.SignOn()) << w.s.proc.Output();
    c.Poll(500);

    const HttpReply whole = Http(w.http, "/live");
    ASSERT_EQ(whole.status, 200) << whole.body;
    const std::string tag = whole.Header("etag");
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
    ASSERT_GT(whole.body.size(), rec.Upto(rec.header_blocks).size());
    EXPECT_LT(whole.body.size(), rec.bytes.size());
    EXPECT_EQ(whole.body, rec.bytes.substr(0, whole.body.size()));
    // Only whole blocks: what playback has read.
    EXPECT_NE(std::find_if(rec.blocks.begin(), rec.blocks.end(),
                           [&](const cinetest::BlockSpan& b) { return b.offset == whole.body.size(); }),
              rec.blocks.end());

    c.Poll(500);
    const uint64_t from = whole.body.size() - 64;
    const HttpReply more = Http(w.http, "/live", {"Range: bytes=" + std::to_string(from) + "-"});
    ASSERT_EQ(more.status, 206);
    EXPECT_EQ(more.Header("etag"), tag);
    const uint64_t total = Total(more.Header("content-range"));
    EXPECT_GT(total, whole.body.size());
    EXPECT_EQ(more.Header("content-range"),
              "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total));
    EXPECT_EQ(more.body, rec.bytes.substr(from, total - from));
    const HttpReply beyond = Http(w.http, "/live", {"Range: bytes=" + std::to_string(total + 1000) + "-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(Total(beyond.Header("content-range")), total);
    // A range of another recording's tag gets this one whole.
    const HttpReply other_tag = Http(w.http, "/live", {"Range: bytes=10-", "If-Range: \"another\""});
    EXPECT_EQ(other_tag.status, 200);

    ASSERT_TRUE(w.s.Console(std::string("map ") + kShortDemo));
    const HttpReply next = Http(w.http, "/live");
    ASSERT_EQ(next.status, 200);
    EXPECT_NE(next.Header("etag"), tag);
    EXPECT_LT(next.body.size(), whole.body.size());
    ASSERT_TRUE(w.s.Console("killserver"));
    EXPECT_EQ(Http(w.http, "/live").status, 404);
}

// An edge behind another: the first follows nginx, the second the first's
// /live, each with its own delay and spectators. The second sees every
// frame, no earlier than both delays allow.
TEST(HttpEdges, AnEdgeChainedBehindAnotherThroughLive)
{
    if (!Nginx::Available())
        GTEST_SKIP() << "nginx is not installed (scripts/deps.sh)";
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const Recording& rec = Ranger();
    Nginx origin;
    ASSERT_TRUE(origin.Start());
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(60);
    Edge first, second;
    const uint16_t http = cinetest::FreeTcpPort();
    auto args = LiveArgs(1, 5);
    args.insert(args.end(), {"+set", "http_port", std::to_string(http)});
    ASSERT_TRUE(first.Start(origin.Url("match.dm2"), args, "first")) << first.s.proc.Output();
    ASSERT_TRUE(first.s.proc.WaitFor("Live: following", 5000)) << first.s.proc.Output();
    first.s.proc.Drain(50);
    ASSERT_TRUE(first.s.proc.Saw("Web: serving HTTP on TCP port " + std::to_string(http))) << first.s.proc.Output();
    const std::string live = "http://127.0.0.1:" + std::to_string(http) + "/live";
    ASSERT_TRUE(second.Start(live, LiveArgs(1, 5), "second")) << second.s.proc.Output();
    ASSERT_TRUE(second.s.proc.WaitFor("Live: following " + live, 5000)) << second.s.proc.Output();
    ASSERT_TRUE(first.c->SignOn()) << first.s.proc.Output();
    ASSERT_TRUE(second.c->SignOn()) << second.s.proc.Output();
    PollAll({&first, &second}, 5000);
    writer.Stop();
    for (Edge* e : {&first, &second}) {
        ExpectEveryFrameInOrder(rec, e->seen);
        EXPECT_GT(e->seen.order.size(), 40u);
        EXPECT_LT(e->seen.LongestGapMs(), 450);
        e->s.proc.Drain(50);
        EXPECT_FALSE(e->s.proc.Saw("HTTP:")) << e->s.proc.Output();
    }
    // Behind the first by its own delay, give or take the polls between them.
    const int64_t gap = first.seen.order.back() - second.seen.order.back();
    EXPECT_GE(gap, 8);
    EXPECT_LE(gap, 16);
    // And never ahead of what the first had shown: each frame reached the
    // second after it reached the first.
    for (size_t i = 0; i < second.seen.order.size(); i++) {
        const auto at = first.seen.at.find(second.seen.order[i]);
        if (at != first.seen.at.end()) {
            EXPECT_GT(second.seen.when[i], at->second) << second.seen.order[i];
        }
    }
}

} // namespace
} // namespace e2e
