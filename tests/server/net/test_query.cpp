// Browser queries: the server info and status text, "info", "ping", "ack",
// stray requests, and the limits that keep replies from flooding anyone.
#include <chrono>
#include <cstring>
#include <map>

#include "common/info.h"
#include "server/net/clients.h"
#include "server/net/limits.h"
#include "server/net/query.h"
#include "server/play/playback.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::Peer;

namespace {

constexpr const char* kDemo = "base1-dm-2p-short.dm2";

// The server info names the real recording's map, length and players.
class QueryTest : public fixture::ServerTest {
    // The expected values below (base1, 202 frames, Grunt and Ranger) belong to this recording and
    // change with it.
    const char* Demo() const override { return kDemo; }
};

// Keys and values of an info string.
std::map<std::string, std::string> Keys(const std::string& info)
{
    // `at` stands on the backslash before a key, `k` on the one before its value and `v` on the
    // one before the next pair. For \a\1\b\2 the first round has 0, 2 and 4 and stores a=1; the
    // second has 4 and 6 with no `v`, stores b=2 and ends the loop. A key without a value ends it
    // too, and of two equal keys the later wins.
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < info.size() && info[at] == '\\') {
        size_t k = info.find('\\', at + 1);
        if (k == std::string::npos)
            break;
        size_t v = info.find('\\', k + 1);
        out[info.substr(at + 1, k - at - 1)] = info.substr(k + 1, v == std::string::npos ? std::string::npos : v - k - 1);
        at = v == std::string::npos ? info.size() : v;
    }
    return out;
}

TEST_F(QueryTest, StatusHoldsTheServerInfoAndOneLinePerSlot)
{
    Peer a(1), b(2);
    {
        Capture quiet;
        ASSERT_NE(a.Connect("\\name\\alice"), nullptr);
        ASSERT_NE(b.Connect("\\name\\bob"), nullptr);
    }
    Peer browser(3);
    // This peer never connects: a status request needs no slot, and the reply below lists just the
    // two players.
    browser.Connectionless("status\n");
    std::string reply = browser.ConnectionlessReply();
    ASSERT_EQ(reply.rfind("print\n", 0), 0u) << reply;
    // The search starts at 6 to get past "print\n"; the newline it finds ends the info line, and
    // the slot lines follow.
    size_t eol = reply.find('\n', 6);
    ASSERT_NE(eol, std::string::npos);
    auto keys = Keys(reply.substr(6, eol - 6));
    EXPECT_EQ(keys["hostname"], "unnamed cinehall");
    EXPECT_EQ(keys["mapname"], "base1");
    EXPECT_EQ(keys["maxclients"], "16");
    EXPECT_EQ(keys["protocol"], "34");
    EXPECT_EQ(keys["gamename"], "baseq2");
    // count() is used because keys["gamedir"] would insert an empty entry and hide whether the key
    // was sent.
    EXPECT_EQ(keys.count("gamedir"), 0u) << "left out for baseq2, as stock servers do";
    EXPECT_EQ(keys["needpass"], "0");
    EXPECT_EQ(keys["version"], "cinehall " CINEHALL_VERSION);
    EXPECT_EQ(keys["demo"], kDemo);
    EXPECT_EQ(keys["demotime"], "0:00/0:20") << "202 frames of 100 ms";
    EXPECT_EQ(keys["demoplayers"], "Grunt,Ranger");
    EXPECT_EQ(reply.substr(eol + 1), "0 0 \"alice\"\n0 0 \"bob\"\n");
}

TEST_F(QueryTest, DemoTimeFollowsPlaybackAndTheEnd)
{
    char info[MAX_INFO_STRING];
    // 150 frames of 100 ms are 15 seconds, hence 0:15 below.
    for (int i = 0; i < 150; i++)
        ASSERT_GT(Frame_Parse(), 0);
    Query_ServerInfo(info, sizeof info);
    EXPECT_EQ(Keys(info)["demotime"], "0:15/0:20");
    {
        Capture quiet;
        // Plays to the end, whether that shows as a null server.demo or as a result of 0 or less.
        // The time must then stand at the full length and not fall back to 0:00.
        while (server.demo && Frame_Parse() > 0) {
        }
    }
    Query_ServerInfo(info, sizeof info);
    EXPECT_EQ(Keys(info)["demotime"], "0:20/0:20") << "played out";
}

TEST_F(QueryTest, ValuesThatWouldBreakTheStringAreCleanedAndCut)
{
    // A backslash would start a new key in the info string. It, the quote, the semicolon and the
    // newline each come out as one underscore, so the length stays the same.
    Cvar_Force("hostname", "a\\b\"c;d\ne");
    Cvar_Force("password", "sesame");
    char info[MAX_INFO_STRING];
    Query_ServerInfo(info, sizeof info);
    auto keys = Keys(info);
    EXPECT_EQ(keys["hostname"], "a_b_c_d_e");
    EXPECT_EQ(keys["needpass"], "1");
    Cvar_Force("hostname", std::string(200, 'h').c_str());
    Query_ServerInfo(info, sizeof info);
    EXPECT_EQ(Keys(info)["hostname"], std::string(63, 'h'));
    EXPECT_LT(strlen(info), size_t(MAX_INFO_STRING));
    // A pair goes in whole or not at all; the ones after it still may.
    char small[40];
    // The 63-letter hostname does not fit and is skipped. mapname and maxclients take 14
    // characters each, 28 in all; \protocol\34 with 12 would make 40 and leave no room for the
    // terminator, while \needpass\1 with 11 makes 39 and just fits.
    Query_ServerInfo(small, sizeof small);
    EXPECT_EQ(std::string(small), "\\mapname\\base1\\maxclients\\16\\needpass\\1");
    Cvar_Force("hostname", "x");
    // Now \hostname\x takes 11 characters, and 11 + 14 + 14 = 39 fills the buffer, so needpass is
    // the one left out.
    Query_ServerInfo(small, sizeof small);
    EXPECT_EQ(std::string(small), "\\hostname\\x\\mapname\\base1\\maxclients\\16");
}

TEST_F(QueryTest, StatusTextKeepsWholeLinesWithinItsSize)
{
    // Held by pointer so that growing the vector never moves a connected Peer, and kept outside
    // the block below so that all sixteen outlive it.
    std::vector<std::unique_ptr<Peer>> peers;
    {
        Capture quiet;
        for (int i = 0; i < 16; i++) {
            peers.push_back(std::make_unique<Peer>(uint16_t(100 + i)));
            ASSERT_NE(peers.back()->Connect("\\name\\spectator" + std::to_string(i)), nullptr);
        }
    }
    char text[MAX_QUERY_REPLY];
    size_t full = Query_StatusText(text, sizeof text);
    EXPECT_EQ(full, strlen(text));
    EXPECT_EQ(std::count(text, text + full, '\n'), 17) << "the info line and sixteen slots";
    // The text needs full + 1 bytes with its terminator. That size returns all of it; at full, one
    // byte short, the whole last line has to go rather than its last character.
    for (size_t size : {full + 1, full, full - 1, size_t(400)}) {
        char cut[MAX_QUERY_REPLY];
        size_t n = Query_StatusText(cut, size);
        EXPECT_LT(n, size);
        EXPECT_EQ(n, strlen(cut));
        EXPECT_EQ(std::string(text, n), std::string(cut)) << "a prefix of the whole text";
        if (size < full + 1) {
            EXPECT_EQ(cut[n - 1], '\n') << "only whole lines";
        }
    }
}

TEST_F(QueryTest, InfoPingAckAndStrayRequests)
{
    Peer p;
    p.Connectionless("info 34\n");
    EXPECT_EQ(p.ConnectionlessReply(), "info\nunnamed cinehall    base1  0/16\n");
    // A version other than 34, or none at all as in the next request, gets the refusal instead of
    // the map and player count.
    p.Connectionless("info 33\n");
    EXPECT_EQ(p.ConnectionlessReply(), "info\nunnamed cinehall: wrong version\n");
    p.Connectionless("info\n");
    EXPECT_EQ(p.ConnectionlessReply(), "info\nunnamed cinehall: wrong version\n");
    p.Connectionless("ping\n");
    EXPECT_EQ(p.ConnectionlessReply(), "ack");
    // Capturing starts after the answered requests, so the exact comparison below sees the lines
    // of these two packets alone.
    Capture c;
    p.Connectionless("ack\n");
    p.Connectionless("frobnicate now\n");
    EXPECT_EQ(p.ConnectionlessReply(50), "") << "neither is answered";
    const std::string addr = Net_AddressToString(&p.Address());
    EXPECT_EQ(c.Stop(), "Ping acknowledge from " + addr + "\nbad connectionless packet from " + addr + "\n");
}

TEST_F(QueryTest, RepliesPerAddressAndInAllAreLimitedAndCounted)
{
    Peer p;
    int answered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; i++) {
        // Alternating the two requests shows that they draw on the same bucket.
        p.Connectionless(i % 2 ? "status\n" : "ping\n");
        // The replies of the burst get up to 500 ms to arrive; after it silence is expected, and a
        // 5 ms wait keeps the loop short.
        answered += !p.ConnectionlessReply(i < LIMIT_REPLY_BURST ? 500 : 5).empty();
    }
    // The server's clock runs on meanwhile: a test that lost the processor
    // for a third of a second sees the bucket refill one reply.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The 2 ms allow for rounding at both ends of the measurement. At three replies a second, 400
    // ms measured gives 402 * 3 / 1000 = 1 refilled reply.
    const int refilled = int((took.count() + 2) * LIMIT_REPLY_RATE / 1000);
    EXPECT_GE(answered, LIMIT_REPLY_BURST);
    EXPECT_LE(answered, LIMIT_REPLY_BURST + refilled) << "a burst, then nothing until the bucket refills";
    EXPECT_EQ(Limit_Counters()->dropped_address, uint64_t(40 - answered));

    // Buckets refill with time (the clock is given, so this is exact).
    Limit_Reset();
    NetAddress a = p.Address(), b = p.Address();
    b.sin_addr.s_addr = htonl(0x7F000002);
    const uint64_t t = 1000000;
    int first = 0;
    while (Limit_Reply(&a, t))
        first++;
    EXPECT_EQ(first, LIMIT_REPLY_BURST);
    // After 300 ms the bucket holds 0.9 of a reply and refuses; at 334 ms it holds just over one.
    // The refusal in between must not throw away what had built up.
    EXPECT_FALSE(Limit_Reply(&a, t + 300));
    EXPECT_TRUE(Limit_Reply(&a, t + 334)) << "three a second";
    EXPECT_TRUE(Limit_Reply(&b, t + 334)) << "another address has its own bucket";
    a.sin_port = htons(1);
    // Only 6 ms have passed since this address used its refilled reply, so a pass here would mean
    // that the new port had opened a fresh bucket.
    EXPECT_FALSE(Limit_Reply(&a, t + 340)) << "the port does not make a new source";

    // Many addresses (a spoofed flood): the global cap holds, the table stays fixed.
    Limit_Reset();
    int passed = 0;
    for (uint32_t ip = 0; ip < 20000; ip++) {
        NetAddress x{};
        x.sin_family = AF_INET;
        x.sin_addr.s_addr = htonl(0x0A000000u + ip);
        passed += Limit_Reply(&x, t);
    }
    EXPECT_EQ(passed, LIMIT_REPLY_GLOBAL);
    EXPECT_EQ(Limit_Counters()->dropped_global, uint64_t(20000 - LIMIT_REPLY_GLOBAL));

    // Lines about stray packets are limited too.
    Limit_Reset();
    int lines = 0;
    for (int i = 0; i < 100; i++)
        lines += Limit_LogLine(t);
    EXPECT_EQ(lines, LIMIT_LOG_RATE);
    EXPECT_EQ(Limit_Counters()->lines_dropped, uint64_t(100 - LIMIT_LOG_RATE));
    EXPECT_TRUE(Limit_LogLine(t + 1000));
}

TEST_F(QueryTest, ConsoleStatusShowsTheCounters)
{
    Peer p;
    // The line expected below spells out 6 answered and 3 dropped, so it has to change along with
    // LIMIT_REPLY_BURST.
    for (int i = 0; i < LIMIT_REPLY_BURST + 3; i++)
        p.Connectionless("ping\n");
    p.ReceiveAll();
    Capture c;
    fixture::Console("status\n");
    EXPECT_NE(c.Stop().find("queries: 6 answered, 3 dropped by the address limit, 0 by the global limit; 0 rcon "
                            "attempts ignored; 0 log lines left out\n"),
              std::string::npos);
}

TEST_F(QueryTest, RecordingOfAModNamesItsGame)
{
    {
        Capture quiet;
        LoadDemo("testduel.dm2"); // its map is not here: played without it
    }
    ASSERT_EQ(server.state, 1);
    char info[MAX_INFO_STRING];
    Query_ServerInfo(info, sizeof info);
    auto keys = Keys(info);
    EXPECT_EQ(keys["gamename"], "opentdm");
    // Unlike baseq2, a mod is named in gamedir as well as in gamename.
    EXPECT_EQ(keys["gamedir"], "opentdm");
    EXPECT_EQ(keys["mapname"], "q2rdm2");
    EXPECT_EQ(keys["demotime"], "0:00/5:19") << "3199 frames";
}


// The ping column: the mean time from a frame going out to the client's
// acknowledgement of it, over the frames the history holds.
TEST(ClientPingTest, MeanRoundTripOfAcknowledgedFrames)
{
    static Client cl;
    // Static storage outlives a run of the test, so the client is cleared each time before use.
    memset(static_cast<void*>(&cl), 0, sizeof cl);
    EXPECT_EQ(ClientPing(&cl), 0) << "nothing sent yet";
    // Stands in for the send step: a frame goes into the slot of its low bits, and a latency of -1
    // marks it as not yet acknowledged.
    auto sent = [](int64_t frame, uint64_t at) {
        ClientFrame* f = &cl.frames[frame & UPDATE_MASK];
        f->serverframe = frame;
        f->sent_ms = at;
        f->latency = -1;
    };
    sent(100, 10000);
    sent(101, 10100);
    sent(102, 10200);
    EXPECT_EQ(ClientPing(&cl), 0) << "sent but not acknowledged";
    NoteAcknowledged(&cl, 100, 10040);
    NoteAcknowledged(&cl, 100, 10500); // a repeated acknowledgement keeps the first
    NoteAcknowledged(&cl, 102, 10280);
    // Frames 100 and 102 took 40 and 80 ms, a mean of 60. Frame 101 is still unacknowledged and is
    // left out, not counted as zero.
    EXPECT_EQ(ClientPing(&cl), 60);
    // This number falls into the slot of frame 101, whose stored serverframe does not match.
    // Without that comparison 101 would get 200 ms and the mean would rise to 106.
    NoteAcknowledged(&cl, 101 + UPDATE_BACKUP, 10300); // the slot holds another frame
    NoteAcknowledged(&cl, NO_FRAME, 10300);
    EXPECT_EQ(ClientPing(&cl), 60);
    sent(101 + UPDATE_BACKUP, 20000);
    // Acknowledged 1000 ms before it was sent: a negative time must not enter the mean.
    NoteAcknowledged(&cl, 101 + UPDATE_BACKUP, 19000); // a clock that went back counts nothing
    EXPECT_EQ(ClientPing(&cl), 60);
}

} // namespace
