// Sign-on in chunks, frames after "begin", and reliable delivery under loss,
// against the real server.
#include <cmath>
#include <cstring>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

// Configstrings a client should receive for this header: every non-empty slot
// that does not hold the tail of a longer string before it, whole.
std::map<int, std::string> ExpectedConfigstrings(const DemoState& ds)
{
    std::map<int, std::string> out;
    const char* table = &ds.configstrings[0][0];
    const size_t total = sizeof ds.configstrings;
    for (int i = 0; i < MAX_CONFIGSTRINGS; ++i) {
        const char* s = ds.configstrings[i];
        if (!s[0])
            continue;
        if (i > 0 && strnlen(ds.configstrings[i - 1], total - size_t(i - 1) * CS_SIZE) > 63)
            continue;
        out[i] = std::string(s, strnlen(s, total - size_t(s - table)));
    }
    return out;
}

bool NonZero(const EntityState& e)
{
    EntityState z{};
    z.number = e.number;
    return memcmp(&z, &e, sizeof e) != 0;
}

// The "cmd configstrings N" numbers the server stuffed, in order.
std::vector<int> ConfigstringChunks(const Received& rx)
{
    std::vector<int> out;
    for (const auto& s : rx.stuffs)
        if (s.rfind("cmd configstrings ", 0) == 0)
            out.push_back(atoi(s.c_str() + 18));
    return out;
}

// Everything the sign-on should have delivered for this demo, each exactly once.
void CheckSignOn(const TestClient& c, const std::string& demo)
{
    DemoHeader h = ReadDemoHeader(FixturePath("demos/" + demo));
    ASSERT_GT(h.blocks, 0) << "cannot read " << demo << " here";
    const Received& rx = c.Got();
    ASSERT_TRUE(rx.have_serverdata);
    const Serverdata& sd = rx.state->serverdata;
    EXPECT_EQ(sd.protocol, 34);
    EXPECT_EQ(sd.attract, 0);
    // Whatever the recording: a number whose entity (playernum + 1) cannot
    // exist, so the client hides no body; never -1, a cinematic.
    EXPECT_EQ(sd.playernum, MAX_EDICTS - 1);
    EXPECT_EQ(sd.servercount, h.state->serverdata.servercount);
    EXPECT_STREQ(sd.levelname, h.state->serverdata.levelname);
    EXPECT_STREQ(sd.gamedir, h.state->serverdata.gamedir);

    ASSERT_TRUE(rx.signon_done);
    // The sign-on part of the configstrings; the demo's own updates may follow.
    std::map<int, std::string> got;
    std::vector<int> order;
    for (size_t k = 0; k < rx.signon_configstrings; ++k) {
        const auto& [i, text] = rx.configstring_log[k];
        EXPECT_FALSE(got.count(i)) << "configstring " << i << " arrived twice";
        got[i] = text;
        order.push_back(i);
    }
    auto want = ExpectedConfigstrings(*h.state);
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [i, text] : want) {
        auto it = got.find(i);
        if (it == got.end()) {
            ADD_FAILURE() << "configstring " << i << " never arrived";
            continue;
        }
        EXPECT_EQ(it->second, text) << "configstring " << i;
    }
    for (size_t k = 1; k < order.size(); ++k)
        EXPECT_LT(order[k - 1], order[k]) << "configstrings out of order";

    int baselines = 0;
    for (int n = 1; n < MAX_EDICTS; ++n)
        if (NonZero(h.state->baseline.entities[n])) {
            ++baselines;
            ExpectSameEntity(rx.state->baseline.entities[n], h.state->baseline.entities[n], 0.125f, true);
        }
    EXPECT_EQ(int(rx.signon_baselines), baselines);
    EXPECT_EQ(rx.baseline_order.size(), rx.signon_baselines) << "baselines after the sign-on";
    for (size_t k = 1; k < rx.baseline_order.size(); ++k)
        EXPECT_LT(rx.baseline_order[k - 1], rx.baseline_order[k]) << "baselines out of order or twice";

    // The stuffed sign-on commands: configstring chunks in rising order, then
    // the baseline chunks, then "precache <level>" once, which the client answers
    // with "begin <level>".
    auto chunks = ConfigstringChunks(rx);
    for (size_t k = 1; k < chunks.size(); ++k)
        EXPECT_LT(chunks[k - 1], chunks[k]);
    int begins = 0, baselines0 = 0;
    for (const auto& s : rx.stuffs) {
        begins += s == "precache " + std::to_string(rx.spawncount) + "\n";
        baselines0 += s == "cmd baselines 0\n";
    }
    EXPECT_EQ(begins, 1);
    EXPECT_GT(rx.spawncount, 0);
    EXPECT_EQ(baselines0, 1);
    EXPECT_EQ(rx.parse_errors, 0);
    EXPECT_EQ(rx.oversize, 0);
}

// Playback stands still (paused before anyone joins) in the sign-on tests, so
// that no recorded configstring update interleaves with the chunks and the
// header is exactly what the client must end up with.
bool StartFrozen(Served& s, const char* demo) { return s.Start(demo) && s.Console("pause"); }

TEST(SignOn, ConfigstringsInSeveralChunksArriveIntact)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(StartFrozen(s, kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("chunky"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    auto chunks = ConfigstringChunks(c.Got());
    EXPECT_GE(chunks.size(), 2u) << "this demo's configstrings need at least three chunks";
    CheckSignOn(c, kLongDemo);
}

TEST(SignOn, BeginGivesAFrameWithPlayerInfoAndEntitiesEveryTick)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kShortDemo)) << s.proc.Output();
    TestClient c(s.port, Named("watcher"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= 20; }, 15000));

    const Received& rx = c.Got();
    const size_t first = rx.frames.front().packet;
    int deltas = 0;
    for (size_t k = 0; k < rx.frames.size(); ++k) {
        const FrameLog& f = rx.frames[k];
        EXPECT_TRUE(f.playerinfo) << "frame " << f.frame;
        EXPECT_TRUE(f.packetentities) << "frame " << f.frame;
        EXPECT_TRUE(f.delta_ok) << "frame " << f.frame << " deltas from " << f.delta << ", which the client lacks";
        if (k > 0) {
            EXPECT_GE(f.frame, rx.frames[k - 1].frame);
        }
        deltas += f.delta > 0;
    }
    EXPECT_GT(deltas, 0) << "frames are coded against what the client acknowledged";
    EXPECT_GT(rx.frames.back().entities, 0);
    // Every packet of the game carries a frame: one frame per tick, one packet per turn.
    for (size_t p = first; p < rx.packets.size(); ++p) {
        const auto& ids = rx.packets[p].ids;
        EXPECT_NE(std::find(ids.begin(), ids.end(), SVC_FRAME), ids.end()) << "packet " << rx.packets[p].sequence;
    }
    EXPECT_EQ(rx.parse_errors, 0);
}

TEST(SignOn, SurvivesLostPacketsBothWays)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(StartFrozen(s, kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("lossy"));
    int reliable_in = 0, seq_out = 0;
    c.drop_incoming = [&](const uint8_t* d, size_t n) {
        if (n < 8 || memcmp(d, "\xFF\xFF\xFF\xFF", 4) == 0 || !(d[3] & 0x80) || c.Begun())
            return false;
        ++reliable_in;
        return reliable_in % 2 == 0 && reliable_in <= 8; // every second reliable packet, four times
    };
    c.drop_outgoing = [&](const uint8_t* d, size_t n) {
        if (n < 10 || memcmp(d, "\xFF\xFF\xFF\xFF", 4) == 0 || c.Begun())
            return false;
        ++seq_out;
        return seq_out % 3 == 0 && seq_out <= 18;
    };
    const bool ok = c.SignOn(40000);
    if (!ok) {
        std::string st;
        for (const auto& x : c.Got().stuffs)
            st += x;
        ADD_FAILURE() << "sign-on stalled: dropped in " << c.dropped_incoming << " out " << c.dropped_outgoing
                      << ", resends " << c.ReliableResends() << ", packets " << c.Got().packets.size()
                      << ", out of order " << c.Got().out_of_order << ", idle " << c.ReliableIdle()
                      << ", stuffs:\n" << st << s.proc.Output();
        return;
    }
    EXPECT_GT(c.dropped_incoming, 0);
    EXPECT_GT(c.dropped_outgoing, 0);
    CheckSignOn(c, kLongDemo);
    auto chunks = ConfigstringChunks(c.Got());
    EXPECT_GE(chunks.size(), 2u);
}

// A reliable message sent while frames flow: the statusbar toggle answers
// with configstring 5 on the reliable channel.
TEST(SignOn, ReliableMessagesDuringPlaySurviveLossOnceAndInOrder)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient c(s.port, Named("toggler"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= 3; }, 5000));
    const std::string statusbar = c.Got().configstrings.count(5) ? c.Got().configstrings.at(5) : "";
    ASSERT_FALSE(statusbar.empty());

    // Configstring 5 updates seen so far (the demo's own updates to other slots may interleave).
    auto cs5 = [&] {
        std::vector<std::string> v;
        for (const auto& [i, text] : c.Got().configstring_log)
            if (i == 5)
                v.push_back(text);
        return v;
    };
    const size_t before = cs5().size();
    bool drop_next = false;
    c.drop_incoming = [&](const uint8_t* d, size_t n) {
        if (n >= 8 && memcmp(d, "\xFF\xFF\xFF\xFF", 4) != 0 && (d[3] & 0x80) && drop_next) {
            drop_next = false;
            return true;
        }
        return false;
    };
    const int toggles = 4;
    for (int k = 0; k < toggles; ++k) {
        drop_next = true;
        c.QueueStringCmd("statusbar");
        const size_t want = before + size_t(k) + 1;
        ASSERT_TRUE(c.RunUntil([&] { return cs5().size() >= want; }, 8000))
            << "toggle " << k << " lost; dropped " << c.dropped_incoming << "\n" << s.proc.Output();
    }
    c.Poll(500);
    auto got = cs5();
    ASSERT_EQ(got.size(), before + toggles) << "a reliable message arrived twice";
    EXPECT_EQ(c.dropped_incoming, toggles);
    // The status bar starts on: off, on, off, on.
    for (int k = 0; k < toggles; ++k)
        EXPECT_EQ(got[before + size_t(k)], k % 2 ? statusbar : "") << "toggle " << k;
    EXPECT_GT(c.Got().frames.size(), 3u + toggles);
}

TEST(SignOn, ServerRecordingClearsTheStatusBarOnBegin)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kServerDemo)) << s.proc.Output();
    TestClient c(s.port, Named("srvdemo"));
    // Lose the first reliable packet after "begin": it holds the cleared status bar.
    bool dropped = false;
    c.drop_incoming = [&](const uint8_t* d, size_t n) {
        if (!dropped && c.Begun() && n >= 8 && (d[3] & 0x80))
            return dropped = true;
        return false;
    };
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    auto cs5 = [&] {
        int n = 0;
        const auto& log = c.Got().configstring_log;
        for (size_t k = c.Got().signon_configstrings; k < log.size(); ++k)
            if (log[k].first == 5) {
                EXPECT_EQ(log[k].second, "");
                ++n;
            }
        return n;
    };
    ASSERT_TRUE(c.RunUntil([&] { return cs5() > 0; }, 8000)) << "the cleared status bar never arrived";
    c.Poll(500);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(cs5(), 1);
}

TEST(SignOn, UserinfoUpdateRenamesTheClient)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient c(s.port, Named("before"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.QueueUserinfo(Userinfo("after"));
    c.RunUntil([&] { return c.ReliableIdle(); }, 3000);
    c.Poll(300);
    auto st = s.ConsoleOutput("status");
    std::string all;
    for (const auto& l : st)
        all += l + "\n";
    EXPECT_NE(all.find(" after "), std::string::npos) << all;
    EXPECT_EQ(all.find("before"), std::string::npos) << all;
}

} // namespace
} // namespace e2e
