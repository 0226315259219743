// Spectators talking to each other through a real server: say and say_team,
// ignore, the flood limits, the operator's mute and say, and texts that try
// to pass for something else.
#include <chrono>
#include <thread>

#include "tests/e2e/relay_builder.h"

namespace e2e {
namespace {

void Command(TestClient& c, const std::string& cmd)
{
    c.QueueStringCmd(cmd);
    ASSERT_TRUE(c.RunUntil([&] { return c.ReliableIdle(); }, 5000)) << cmd;
}

// Every client polls a while, so lines in flight arrive.
void Settle(std::vector<TestClient*> all, int ms = 400)
{
    for (int t = 0; t < ms; t += 50)
        for (TestClient* c : all)
            c->Poll(10);
}

// The chat lines (level 3 prints) a client got.
std::vector<std::string> Chat(const TestClient& c)
{
    std::vector<std::string> out;
    for (const auto& p : c.Got().prints)
        if (p.level == 3)
            out.push_back(p.text);
    return out;
}

bool Got(const TestClient& c, const std::string& text)
{
    for (const auto& p : c.Got().prints)
        if (p.text == text)
            return true;
    return false;
}

std::vector<uint8_t> Relay()
{
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
        int16_t base[3];
        memcpy(base, real.At(real.first)->ps[0].origin, sizeof base);
        RelayPlan plan;
        plan.frames = 600;
        bytes = BuildRelay(real, plan, base);
    }
    return bytes;
}

TEST(Chat, SpectatorsTalkToAllOrToThoseWatchingTheSamePlayer)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    const std::vector<uint8_t> relay = Relay();
    ASSERT_TRUE(s.tree.Write("demos/talk.rla", std::string(relay.begin(), relay.end())));
    ASSERT_TRUE(s.Start("talk.rla", {"+set", "director", "0"})) << s.proc.Output();
    TestClient ann(s.port, Named("Ann")), bob(s.port, Named("Bob")), cid(s.port, Named("Cid"));
    for (TestClient* c : {&ann, &bob, &cid})
        ASSERT_TRUE(c->SignOn()) << s.proc.Output();
    std::vector<TestClient*> all = {&ann, &bob, &cid};

    Command(ann, "say \"hello everyone\"");
    Settle(all);
    for (TestClient* c : all)
        EXPECT_EQ(Chat(*c), std::vector<std::string>{"Ann: hello everyone\n"});
    EXPECT_TRUE(s.proc.WaitFor("Ann: hello everyone", 2000)) << "the console logs chat";

    // Ann and Bob follow runner 1, Cid runner 2: a team line reaches Ann and Bob.
    Command(ann, "player 1");
    Command(bob, "player 1");
    Command(cid, "player 2");
    Command(bob, "say_team who is winning");
    Settle(all);
    EXPECT_TRUE(Got(ann, "(Bob): who is winning\n"));
    EXPECT_TRUE(Got(bob, "(Bob): who is winning\n"));
    EXPECT_FALSE(Got(cid, "(Bob): who is winning\n"));

    // Cid ignores Bob, then no longer.
    Command(cid, "ignore bob");
    Command(bob, "say one");
    Settle(all);
    EXPECT_TRUE(Got(cid, "Ignoring Bob\n"));
    EXPECT_TRUE(Got(ann, "Bob: one\n"));
    EXPECT_FALSE(Got(cid, "Bob: one\n"));
    Command(cid, "ignore nobody-by-this-name");
    Command(cid, "unignore Bob");
    Command(bob, "say two");
    Settle(all);
    EXPECT_TRUE(Got(cid, "No spectator is called nobody-by-this-name\n"));
    EXPECT_TRUE(Got(cid, "Bob: two\n"));

    // A line cannot pass for another: no newline, no colour switch.
    Command(ann, "say \"fine\nBob: I give up\"");
    Command(ann, "say \x01green words");
    Settle(all);
    EXPECT_FALSE(Got(bob, "Bob: I give up\n")) << ::testing::PrintToString(Chat(bob));
    EXPECT_TRUE(Got(bob, "Ann: green words\n"));
    for (const auto& line : Chat(bob))
        EXPECT_TRUE(line.rfind("Ann: ", 0) == 0 || line.rfind("Bob: ", 0) == 0 || line.rfind("(Bob): ", 0) == 0) << line;
    for (const auto& line : Chat(bob))
        for (char ch : line.substr(0, line.size() - 1))
            EXPECT_GE(static_cast<unsigned char>(ch), 32) << line;
    EXPECT_EQ(ann.Got().parse_errors + bob.Got().parse_errors + cid.Got().parse_errors, 0);
}

TEST(Chat, FloodLimitsMuteAndNamesThatCannotBeBorrowed)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo, {"+set", "flood_waitdelay", "3"})) << s.proc.Output();
    TestClient loud(s.port, Named("Loud")), twin1(s.port, Named("Twin")), twin2(s.port, Named("twin"));
    for (TestClient* c : {&loud, &twin1, &twin2})
        ASSERT_TRUE(c->SignOn()) << s.proc.Output();
    std::vector<TestClient*> all = {&loud, &twin1, &twin2};

    // Four lines pass; the fifth within four seconds sets off the limit.
    for (int i = 1; i <= 6; i++)
        Command(loud, "say line " + std::to_string(i));
    Settle(all);
    for (int i = 1; i <= 4; i++)
        EXPECT_TRUE(Got(twin1, "Loud: line " + std::to_string(i) + "\n")) << i;
    EXPECT_FALSE(Got(twin1, "Loud: line 5\n"));
    EXPECT_FALSE(Got(twin1, "Loud: line 6\n"));
    EXPECT_TRUE(Got(loud, "Flood protection: you cannot talk for 3 seconds\n"));
    EXPECT_TRUE(Got(loud, "You cannot talk for 3 more seconds\n"));

    // Two spectators of one name are told apart by their numbers.
    Command(twin1, "say it is me");
    Command(twin2, "say no, me");
    Settle(all);
    std::vector<std::string> heard;
    for (const std::string& line : Chat(loud))
        if (line.rfind("Loud", 0) != 0)
            heard.push_back(line);
    ASSERT_EQ(heard.size(), 2u) << ::testing::PrintToString(Chat(loud));
    EXPECT_EQ(heard[0].rfind("Twin#", 0), 0u) << heard[0];
    EXPECT_EQ(heard[1].rfind("twin#", 0), 0u) << heard[1];
    EXPECT_NE(heard[0].substr(0, 6), heard[1].substr(0, 6));

    // The operator mutes one, speaks to all, lets it talk again.
    ASSERT_TRUE(s.Console("mute Loud"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3100)); // the flood lock is over
    Command(loud, "say can anyone hear me");
    ASSERT_TRUE(s.Console("say the match starts again in a minute"));
    Settle(all);
    EXPECT_TRUE(Got(loud, "You are muted\n"));
    EXPECT_FALSE(Got(twin1, "Loud: can anyone hear me\n"));
    for (TestClient* c : all)
        EXPECT_TRUE(Got(*c, "console: the match starts again in a minute\n"));
    ASSERT_TRUE(s.Console("unmute Loud"));
    Command(loud, "say thanks");
    Settle(all);
    EXPECT_TRUE(Got(twin2, "Loud: thanks\n"));
}

} // namespace
} // namespace e2e
