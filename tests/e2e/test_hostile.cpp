// Junk from other addresses reaches no client and stops nothing; a flood of
// queries gets a few replies and leaves the spectators their frame rate.
#include <chrono>
#include <random>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

TEST(Hostile, JunkFromAnotherAddressLeavesAClientAlone)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient a(s.port, Named("victim"));
    ASSERT_TRUE(a.SignOn()) << s.proc.Output();

    TestClientOptions o;
    o.qport = a.Qport(); // the victim's qport from another port: not the victim
    TestClient junk(s.port, o);
    std::mt19937 rng(1234);
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v)
            b = uint8_t(rng());
        return v;
    };
    junk.SendRaw({1, 2, 3});
    junk.SendRaw({});
    for (int k = 0; k < 50; ++k)
        junk.SendRaw(bytes(1 + rng() % 1400));
    // A well-formed sequenced packet with the victim's qport, string command
    // "disconnect": the address differs, so it is ignored.
    std::vector<uint8_t> dc = {5, 0, 0, 0, 0, 0, 0, 0, uint8_t(a.Qport()), uint8_t(a.Qport() >> 8), 4};
    for (char ch : std::string("disconnect"))
        dc.push_back(uint8_t(ch));
    junk.SendRaw(dc);
    junk.SendConnectionless(std::string(60000, 'x') + "\n");
    junk.SendConnectionless("connect 34 1 1 \"\\name\\x\"\n");

    const size_t frames = a.Got().frames.size();
    EXPECT_TRUE(a.RunUntil([&] { return a.Got().frames.size() >= frames + 5; }, 5000));
    EXPECT_TRUE(a.Connected());
    EXPECT_EQ(a.Got().disconnects, 0);
    EXPECT_FALSE(s.proc.Saw("victim disconnected"));
    EXPECT_TRUE(s.Console("status")) << "console still answers";
    EXPECT_TRUE(s.proc.Running());
}

TEST(Hostile, QueryFloodGetsFewRepliesAndSpectatorsKeepTheirFrames)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "rcon_password", "s3cret"})) << s.proc.Output();
    TestClient victim(s.port, Named("victim"));
    ASSERT_TRUE(victim.SignOn()) << s.proc.Output();
    // Several source ports of one address: the limits go by address.
    std::vector<std::unique_ptr<TestClient>> flood;
    for (int k = 0; k < 4; ++k)
        flood.push_back(std::make_unique<TestClient>(s.port));
    const char* requests[] = {"status\n", "info 34\n", "ping\n", "rcon guess status\n", "frobnicate\n",
                              "status\nstatus\nstatus\nstatus\nstatus\nstatus\nstatus\nstatus\n"};
    const size_t frames = victim.Got().frames.size();
    const auto t0 = std::chrono::steady_clock::now();
    int sent = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(4)) {
        for (int burst = 0; burst < 50; ++burst, ++sent)
            flood[size_t(sent) % flood.size()]->SendConnectionless(requests[size_t(sent) % std::size(requests)]);
        victim.Poll(5);
    }
    size_t replies = 0;
    for (auto& f : flood) {
        f->Poll(200);
        replies += f->Got().connectionless.size();
    }
    // Ten frames a second: forty in four seconds.
    EXPECT_GE(victim.Got().frames.size() - frames, 32u) << sent << " requests sent";

    EXPECT_TRUE(victim.Connected());
    EXPECT_GT(sent, 5000);
    // A burst and a few a second for the queries, a few refusals for rcon.
    EXPECT_LE(replies, size_t(6 + 3 * 5 + 4 + 3)) << sent << " requests sent";
    EXPECT_GE(replies, 6u);
    auto out = s.ConsoleOutput("status");
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](const std::string& l) {
        return l.rfind("queries: ", 0) == 0 && l.find(" 0 dropped by the address limit") == std::string::npos &&
               l.find(" 0 rcon attempts ignored") == std::string::npos && l.find(" 0 log lines left out") == std::string::npos;
    })) << ::testing::PrintToString(out);
    // The console was not flooded either.
    size_t bad = 0;
    for (const std::string& l : s.proc.Lines())
        bad += l.find("bad connectionless packet") != std::string::npos || l.find("Bad rcon") != std::string::npos;
    EXPECT_LE(bad, size_t(20 * 5 + 20));
}

} // namespace
} // namespace e2e
