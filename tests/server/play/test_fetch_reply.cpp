// What an HTTP answer means for the recording held so far: every status and
// range a server can give, the checks that a growing recording is still the
// one held, and its body into the spool piece by piece.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/sys.h"
#include "common/pack.h"
#include "server/play/fetch.h"
#include "server/play/fetch_reply.h"
#include "server/play/spool.h"

namespace {

TEST(FetchReply, ContentRangeValues)
{
    const struct {
        const char* text;
        bool ok;
        int64_t first, last, total;
    } cases[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"bytes 936-1499/1500", true, 936, 1499, 1500},
        {"bytes 5-9/*", true, 5, 9, -1},
        {"bytes */1000", true, -1, -1, 1000},
        {"BYTES 1-2/3", true, 1, 2, 3},
        {"  bytes 0-0/1 \r\n", true, 0, 0, 1},
        {"bytes 5-4/10", false, 0, 0, 0},        // last before first
        {"bytes 0-99/50", false, 0, 0, 0},       // past the whole size
        {"bytes */*", false, 0, 0, 0},
        {"items 0-1/2", false, 0, 0, 0},
        {"bytes0-1/2", false, 0, 0, 0},
        {"bytes 0-/5", false, 0, 0, 0},
        {"bytes -1-3/5", false, 0, 0, 0},
        {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
        {"bytes 0-1/2x", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t a = 7, b = 7, t = 7;
        ASSERT_EQ(Reply_ParseRange(c.text, &a, &b, &t), c.ok);
        if (c.ok) {
            EXPECT_EQ(a, c.first);
            EXPECT_EQ(b, c.last);
            EXPECT_EQ(t, c.total);
        }
    }
    EXPECT_FALSE(Reply_ParseRange(nullptr, nullptr, nullptr, nullptr));
}

ReplyHead Head(long status, const char* range = nullptr, int64_t length = -1, const char* etag = nullptr,
               int64_t modified = -1, const char* encoding = nullptr)
{
    return ReplyHead{status, range, length, etag, modified, encoding};
}

TEST(FetchReply, WhatEachAnswerMeans)
{
    // 1000 bytes held, asked from 936; a growing recording unless said.
    const ReplyAsk first{0, 0, true}, later{936, 1000, true}, finished{936, 1000, false};
    const struct {
        const char* name;
        ReplyAsk ask;
        ReplyHead head;
        int verdict;
        uint64_t at, end;
    } cases[] = {
        {"the whole file first", first, Head(200, nullptr, 1000), REPLY_BODY, 0, 1000},
        {"a first answer of unknown length", first, Head(200), REPLY_BODY, 0, UINT64_MAX},
        {"what is new", later, Head(206, "bytes 936-1499/1500", 564), REPLY_BODY, 936, 1500},
        {"what is new, whole size not said", later, Head(206, "bytes 936-1100/*"), REPLY_BODY, 936, 1101},
        {"nothing new: only the bytes asked again", later, Head(206, "bytes 936-999/1000", 64), REPLY_BODY, 936, 1000},
        {"a server that ignores Range", later, Head(200, nullptr, 1500), REPLY_BODY, 0, 1500},
        {"an empty file", first, Head(200, nullptr, 0), REPLY_NOTHING_NEW, 0, 0},
        {"no content", later, Head(204), REPLY_NOTHING_NEW, 0, 0},
        {"not modified", later, Head(304), REPLY_NOTHING_NEW, 0, 0},
        {"416 with nothing held", first, Head(416, "bytes */0"), REPLY_NOTHING_NEW, 0, 0},
        {"416: shorter than what is held", later, Head(416, "bytes */900"), REPLY_NEW_RECORDING, 0, 0},
        {"416 without a size", later, Head(416), REPLY_NEW_RECORDING, 0, 0},
        {"416 for bytes it holds", later, Head(416, "bytes */1200"), REPLY_ERROR, 0, 0},
        {"a whole answer shorter than what is held", later, Head(200, nullptr, 900), REPLY_NEW_RECORDING, 0, 0},
        {"a range whose file is shorter", later, Head(206, "bytes 936-950/951"), REPLY_NEW_RECORDING, 0, 0},
        {"an open range ending before what is held", later, Head(206, "bytes 936-950/*"), REPLY_NEW_RECORDING, 0, 0},
        {"a range from another byte", later, Head(206, "bytes 0-1499/1500"), REPLY_ERROR, 0, 0},
        {"206 without a range", later, Head(206), REPLY_ERROR, 0, 0},
        {"206 with a garbled range", later, Head(206, "bytes x-y/z"), REPLY_ERROR, 0, 0},
        {"not found", later, Head(404), REPLY_ERROR, 0, 0},
        {"gone", later, Head(410), REPLY_ERROR, 0, 0},
        {"server error", later, Head(500), REPLY_ERROR, 0, 0},
        {"unavailable", later, Head(503), REPLY_ERROR, 0, 0},
        {"forbidden", later, Head(403), REPLY_ERROR, 0, 0},
        {"a redirect that was not followed", later, Head(302), REPLY_ERROR, 0, 0},
        {"compressed", first, Head(200, nullptr, 500, nullptr, -1, "gzip"), REPLY_ERROR, 0, 0},
        {"identity encoding", first, Head(200, nullptr, 500, nullptr, -1, "identity"), REPLY_BODY, 0, 500},
        {"a finished recording, resumed", finished, Head(206, "bytes 936-1499/1500"), REPLY_BODY, 936, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyIdentity id{};
        const ReplyPlan p = Reply_Judge(c.ask, c.head, &id);
        EXPECT_EQ(p.verdict, c.verdict) << p.why;
        if (p.verdict == REPLY_BODY) {
            EXPECT_EQ(p.at, c.at);
            EXPECT_EQ(p.end, c.end);
            EXPECT_TRUE(id.known);
        }
        if (p.verdict == REPLY_ERROR || p.verdict == REPLY_NEW_RECORDING) {
            EXPECT_NE(p.why[0], 0);
        }
    }
}

// A growing file's ETag and date move with every write; a finished
// recording's may not move at all. A date going back is another file.
TEST(FetchReply, IdentityFromAnswerToAnswer)
{
    const struct {
        const char* name;
        bool growing;
        ReplyHead second;
        int verdict;
    } cases[] = {
        {"growing, new ETag and date", true, Head(206, "bytes 936-1499/1500", -1, "\"b\"", 2000), REPLY_BODY},
        {"growing, an older date", true, Head(206, "bytes 936-1499/1500", -1, "\"b\"", 999), REPLY_NEW_RECORDING},
        {"growing, the same again", true, Head(206, "bytes 936-999/1000", -1, "\"a\"", 1000), REPLY_BODY},
        {"finished, the same again", false, Head(206, "bytes 936-999/1000", -1, "\"a\"", 1000), REPLY_BODY},
        {"finished, another ETag", false, Head(206, "bytes 936-999/1000", -1, "\"b\"", 1000), REPLY_NEW_RECORDING},
        {"finished, another date", false, Head(206, "bytes 936-999/1000", -1, "\"a\"", 1001), REPLY_NEW_RECORDING},
        {"finished, another size", false, Head(206, "bytes 936-1099/1100", -1, "\"a\"", 1000), REPLY_NEW_RECORDING},
        {"finished, no ETag now", false, Head(206, "bytes 936-999/1000", -1, nullptr, 1000), REPLY_BODY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyIdentity id{};
        ASSERT_EQ(Reply_Judge({0, 0, c.growing}, Head(200, nullptr, 1000, "\"a\"", 1000), &id).verdict, REPLY_BODY);
        EXPECT_EQ(id.total, 1000);
        EXPECT_STREQ(id.etag, "\"a\"");
        EXPECT_EQ(Reply_Judge({936, 1000, c.growing}, c.second, &id).verdict, c.verdict);
    }
}

class FetchBody : public ::testing::Test {
protected:
    void SetUp() override
    {
        file.clear();
        ASSERT_TRUE(Spool_Create(&spool, "test"));
        for (int i = 0; i < 1000; i++)
            file += char('a' + i * 7 % 26);
        ASSERT_TRUE(Spool_Append(&spool, file.data(), file.size()));
        for (int i = 0; i < 500; i++)
            file += char('A' + i * 3 % 26);
    }
    void TearDown() override { Spool_Close(&spool); }

    // Hands body[from..] over in pieces of `piece` bytes; the last result.
    int Feed(ReplyBody* b, const std::string& body, size_t piece)
    {
        int r = BODY_OK;
        for (size_t at = 0; at < body.size() && r == BODY_OK; at += piece)
            r = Reply_Take(b, &spool, reinterpret_cast<const uint8_t*>(body.data()) + at,
                           std::min(piece, body.size() - at));
        return r;
    }
    std::string Held()
    {
        std::string s(spool.size, 0);
        Spool_Read(&spool, 0, s.data(), s.size());
        return s;
    }

    Spool spool;
    std::string file; // 1500 bytes: the 1000 held and 500 new
};

TEST_F(FetchBody, HeldBytesAreComparedAndOnlyNewOnesAppendedInAnyPieces)
{
    const ReplyAsk ask{936, 1000, true};
    for (size_t piece : {1, 7, 64, 65, 4096}) {
        SCOPED_TRACE(piece);
        Spool_Close(&spool);
        SetUp();
        ReplyIdentity id{};
        ReplyBody b;
        // A range from 936, then a whole answer from a server that ignores Range.
        const ReplyPlan range = Reply_Judge(ask, Head(206, "bytes 936-1499/1500"), &id);
        Reply_BeginBody(&b, ask, range);
        EXPECT_EQ(Feed(&b, file.substr(936, 300), piece), BODY_OK);
        EXPECT_EQ(spool.size, 1236u);
        const ReplyAsk again{1172, 1236, true};
        const ReplyPlan whole = Reply_Judge(again, Head(200, nullptr, 1500), &id);
        Reply_BeginBody(&b, again, whole);
        EXPECT_EQ(Feed(&b, file, piece), BODY_OK);
        EXPECT_EQ(Held(), file);
    }
}

TEST_F(FetchBody, AChangedHeldByteIsAnotherRecording)
{
    const ReplyAsk ask{936, 1000, true};
    ReplyIdentity id{};
    ReplyBody b;
    Reply_BeginBody(&b, ask, Reply_Judge(ask, Head(206, "bytes 936-1499/1500"), &id));
    std::string body = file.substr(936);
    body[63] ^= 1; // the last byte held
    EXPECT_EQ(Feed(&b, body, 10), BODY_CHANGED);
    EXPECT_EQ(spool.size, 1000u); // nothing of it was kept
}

TEST_F(FetchBody, BytesPastTheAnswersEndAndPastTheLimitAreNotTaken)
{
    const ReplyAsk ask{936, 1000, true};
    ReplyIdentity id{};
    ReplyBody b;
    Reply_BeginBody(&b, ask, Reply_Judge(ask, Head(206, "bytes 936-1099/1500"), &id));
    EXPECT_EQ(Feed(&b, file.substr(936), 50), BODY_OK);
    EXPECT_EQ(spool.size, 1100u);

    spool.limit = 1200;
    const ReplyAsk next{1036, 1100, true};
    Reply_BeginBody(&b, next, Reply_Judge(next, Head(206, "bytes 1036-1499/1500"), &id));
    EXPECT_EQ(Feed(&b, file.substr(1036), 64), BODY_FULL);
    EXPECT_LE(spool.size, 1200u);
    EXPECT_EQ(Held(), file.substr(0, spool.size));
}

// Readers of a spool each keep their own place, and see what was appended
// once shown it.
TEST_F(FetchBody, ReadersOfTheSpoolHaveTheirOwnPositions)
{
    PackHandle* a = Spool_Reader(&spool);
    PackHandle* b = Spool_Reader(&spool);
    ASSERT_TRUE(a && b);
    char x[10], y[10];
    ASSERT_EQ(pfread(x, 1, 10, a), 10u);
    ASSERT_EQ(pfseek(b, 500, 0), 0);
    ASSERT_EQ(pfread(y, 1, 10, b), 10u);
    EXPECT_EQ(std::string(x, 10), file.substr(0, 10));
    EXPECT_EQ(std::string(y, 10), file.substr(500, 10));
    EXPECT_EQ(pftell(a), 10);
    ASSERT_TRUE(Spool_Append(&spool, "XYZ", 3));
    EXPECT_EQ(pfseek(a, 1001, 0), 1); // not shown yet
    a->length = spool.size;
    ASSERT_EQ(pfseek(a, 1000, 0), 0);
    ASSERT_EQ(pfread(x, 1, 3, a), 3u);
    EXPECT_EQ(std::string(x, 3), "XYZ");
    // The spool's own descriptor may go; the readers keep the file.
    Spool_Close(&spool);
    ASSERT_EQ(pfseek(b, 0, 0), 0);
    ASSERT_EQ(pfread(y, 1, 10, b), 10u);
    EXPECT_EQ(std::string(y, 10), file.substr(0, 10));
    pfclose(a);
    pfclose(b);
}

TEST(FetchUrl, WhatIsFetchedAndHowItIsShown)
{
    EXPECT_TRUE(Fetch_IsUrl("http://host/match.dm2"));
    EXPECT_TRUE(Fetch_IsUrl("HTTPS://host/match.dm2"));
    EXPECT_FALSE(Fetch_IsUrl("ftp://host/match.dm2"));
    EXPECT_FALSE(Fetch_IsUrl("http:match.dm2"));
    EXPECT_FALSE(Fetch_IsUrl("demos/http://x"));
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://host:8080/demos/final.dm2", "http://host:8080/demos/final.dm2"},
        {"http://user:pass@host/final.dm2", "http://host/final.dm2"},
        {"https://cdn.example.org/final.dm2?token=abc#x", "https://cdn.example.org/final.dm2"},
        {"http://", ""},
    };
    for (const auto& c : cases) {
        char out[256];
        Fetch_ShownUrl(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.url;
    }
    // Anything but http and https is refused before a transfer starts.
    EXPECT_EQ(Fetch_Start("file:///etc/passwd", true), nullptr);
    EXPECT_EQ(Fetch_Start("http://", true), nullptr);
}

} // namespace

namespace {

// An origin that answers one request with a fixed answer as fast as the
// connection takes it (bytes as they are: the test is of the client).
class RawOrigin {
public:
    explicit RawOrigin(std::string answer) : answer_(std::move(answer))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            std::string req;
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, size_t(n));
            }
            for (size_t at = 0; at < answer_.size() && !stop_;) {
                const ssize_t n = send(c, answer_.data() + at, answer_.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += size_t(n);
            }
            close(c);
        });
    }
    ~RawOrigin()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.dm2"; }

private:
    std::string answer_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// The loop's wait and turn, as the main loop runs them, for ms.
void Turns(int ms)
{
    const uint64_t until = mstime() + uint64_t(ms);
    while (mstime() < until) {
        pollfd fds[8];
        const int n = Fetch_PollFds(fds, 8);
        poll(fds, nfds_t(n), int(Fetch_WaitMs(5)));
        Fetch_Events(fds, n);
        Fetch_Turn();
    }
}

// A huge answer is taken in no further than playback allows; the origin's
// connection holds the rest until it does.
TEST(FetchFlow, AHugeAnswerWaitsForPlaybackAndThenGoesOn)
{
    const size_t size = 24 << 20;
    std::string body(size, 'x');
    RawOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body);
    const FetchTiming timing = fetch_timing;
    fetch_timing.stall_seconds = 1;
    Fetch* f = Fetch_Start(origin.Url().c_str(), false);
    ASSERT_NE(f, nullptr);
    fetch_timing = timing;
    Fetch_Allow(f, 1 << 20);
    Turns(1600); // longer than an answer may bring nothing
    const uint64_t held = Fetch_Spool(f)->size;
    EXPECT_GE(held, 1u << 20);
    EXPECT_LT(held, (1u << 20) + (1u << 17)) << "one write of curl's past the limit at most";
    EXPECT_FALSE(Fetch_Complete(f));
    EXPECT_FALSE(Fetch_Failing(f)) << "a transfer held back is no stalled one";
    Fetch_Allow(f, UINT64_MAX);
    for (int i = 0; i < 100 && !Fetch_Complete(f); i++)
        Turns(20);
    EXPECT_TRUE(Fetch_Complete(f));
    EXPECT_EQ(Fetch_Spool(f)->size, size);
    Fetch_Close(f);
}

} // namespace
