// Junk from other addresses reaches no client and stops nothing.
#include <random>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

TEST(Hostile, JunkFromAnotherAddressLeavesAClientAlone)
{
    Served s;
    ASSERT_TRUE(s.Start(kShortDemo)) << s.proc.Output();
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

} // namespace
} // namespace e2e
