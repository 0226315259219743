// The remote console: passwords, what is logged, captured output in replies,
// the limit on wrong passwords, and commands that change the server.
#include <chrono>

#include "server/net/limits.h"
#include "server/rcon.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::Peer;

namespace {

// Sends rcon requests from a Peer to a server in this process and checks three results: the reply
// datagrams, the text printed on the server's console, and the server struct itself. Replies
// collects the answers to one request, and an empty result means that the server stayed silent.
// Wrong passwords count against the peer's address, so tests that need many of them call
// Limit_Reset in between. The plain Rcon tests at the end call the password comparison and the log
// masking directly, without a network.
class RconTest : public fixture::ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        Cvar_Force("rcon_password", "s3cret");
    }
    // Every reply to one request, in order.
    std::vector<std::string> Replies(Peer& p, const std::string& line)
    {
        p.Connectionless(line);
        std::vector<std::string> out;
        // The first wait is longer because the server has yet to act; the shorter one only
        // collects further pieces. An unanswered request therefore costs the full 200. The four
        // bytes cut off below are the header of a connectionless packet.
        for (auto d = p.Receive(200); !d.empty(); d = p.Receive(50)) {
            EXPECT_LE(d.size(), 1399u) << "stock clients drop datagrams of 1400 bytes and more";
            out.emplace_back(d.begin() + 4, d.end());
        }
        return out;
    }
};

TEST_F(RconTest, RightPasswordRunsTheCommandAndSendsItsOutput)
{
    Peer p;
    Capture c;
    EXPECT_EQ(Replies(p, "rcon s3cret echo hello world\n"), std::vector<std::string>{"print\nhello world \n"});
    const std::string addr = Net_AddressToString(&p.Address());
    // The log line comes before the command's output and leaves out the password. The output goes
    // to the console as well as into the reply.
    EXPECT_EQ(c.Stop(), "Rcon from " + addr + ": echo hello world\nhello world \n");
    // Quotes reach the console as typed; a quoted password works too.
    Capture quiet;
    // If the quotes were lost on the way, set would take My as the value and Server as its flag
    // argument.
    EXPECT_EQ(Replies(p, "rcon \"s3cret\" set hostname \"My Server\"\n"), std::vector<std::string>{"print\n"})
        << "a command that prints nothing is still answered";
    EXPECT_STREQ(server.hostname->string, "My Server");
}

TEST_F(RconTest, WrongOrNoPasswordIsRefusedAndNeverPrinted)
{
    Peer p;
    const std::string addr = Net_AddressToString(&p.Address());
    {
        Capture c;
        EXPECT_EQ(Replies(p, "rcon guess status\n"), std::vector<std::string>{"print\nBad rcon_password.\n"});
        EXPECT_EQ(c.Stop(), "Bad rcon from " + addr + ": status\n");
    }
    {
        Capture c;
        // One character short and one too many: neither a prefix of the password nor a longer word
        // that starts with it may pass.
        EXPECT_EQ(Replies(p, "rcon s3cre status\n"), std::vector<std::string>{"print\nBad rcon_password.\n"});
        EXPECT_EQ(Replies(p, "rcon s3cretx status\n"), std::vector<std::string>{"print\nBad rcon_password.\n"});
        EXPECT_EQ(Replies(p, "rcon\n"), std::vector<std::string>{"print\nBad rcon_password.\n"});
        c.Stop();
    }
    // An empty rcon_password refuses everything, the empty password included.
    Limit_Reset();
    // The limit is cleared first because the wrong passwords above count against this address.
    // Once it is used up, requests get no answer, and the refusals expected here would be missing.
    Cvar_Force("rcon_password", "");
    Capture c;
    EXPECT_EQ(Replies(p, "rcon \"\" status\n"), std::vector<std::string>{"print\nBad rcon_password.\n"});
    EXPECT_EQ(Replies(p, "rcon s3cret status\n"), std::vector<std::string>{"print\nBad rcon_password.\n"});
    EXPECT_EQ(c.Stop().find("demo:"), std::string::npos) << "status never ran";
}

TEST_F(RconTest, WrongPasswordsPerAddressAreLimited)
{
    Peer p;
    Capture quiet;
    int refused = 0;
    // The server's clock runs on meanwhile: on a loaded machine the loop may
    // outlast a period, which gives the address one more attempt.
    const auto start = std::chrono::steady_clock::now();
    // Counts the whole periods since start, with 2 ms added so that rounding between clocks does
    // not fail the test: one period less 2 ms already counts as one.
    auto periods = [&] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return int((ms.count() + 2) / LIMIT_RCON_PERIOD_MS);
    };
    for (int i = 0; i < 10; i++)
        refused += !Replies(p, "rcon nope status\n").empty();
    EXPECT_GE(refused, LIMIT_RCON_BURST);
    EXPECT_LE(refused, LIMIT_RCON_BURST + periods()) << "then the address is not even answered";
    // The two names run opposite ways: the local refused counts requests answered with a refusal,
    // while the counter rcon_refused counts those left unanswered. Together they make up the ten.
    EXPECT_EQ(Limit_Counters()->rcon_refused, uint64_t(10 - refused));
    const std::vector<std::string> right = Replies(p, "rcon s3cret echo x\n");
    // Checked only while no period has passed; after that the address may have an attempt again,
    // and an answer would be correct.
    if (periods() == 0) {
        EXPECT_TRUE(right.empty()) << "the right password waits too";
    }
    // One more attempt per period; the right password spends nothing.
    const NetAddress a = p.Address();
    // A made-up time handed to each call, so the exact edge of the period can be tested without
    // waiting.
    const uint64_t t = 5000000;
    Limit_Reset();
    for (int i = 0; i < LIMIT_RCON_BURST; i++) {
        // Limit_RconAttempt only asks, and Limit_RconFailed records the wrong password. Without
        // the second call the loop would use nothing up.
        EXPECT_TRUE(Limit_RconAttempt(&a, t));
        Limit_RconFailed(&a, t);
    }
    EXPECT_FALSE(Limit_RconAttempt(&a, t + LIMIT_RCON_PERIOD_MS - 1));
    EXPECT_TRUE(Limit_RconAttempt(&a, t + LIMIT_RCON_PERIOD_MS));
    EXPECT_TRUE(Limit_RconAttempt(&a, t + LIMIT_RCON_PERIOD_MS)) << "asking spends nothing";
}

TEST_F(RconTest, LongOutputComesInSeveralRepliesThatJoinToTheConsoleText)
{
    Capture quiet;
    // Each alias takes 72 or 73 characters in the listing, about 2900 for all 40, which is more
    // than the 1399 bytes one datagram may have.
    for (int i = 0; i < 40; i++)
        fixture::Console(("alias a" + std::to_string(i) + " echo " + std::string(60, char('a' + i % 26)) + "\n").c_str());
    quiet.Stop();
    Peer p;
    Capture c;
    auto replies = Replies(p, "rcon s3cret alias\n");
    std::string console = c.Stop();
    ASSERT_GE(replies.size(), 2u);
    std::string joined;
    for (const auto& r : replies) {
        // Every piece carries its own "print\n", and those six characters have to go before the
        // pieces are joined.
        ASSERT_EQ(r.rfind("print\n", 0), 0u);
        joined += r.substr(6);
    }
    EXPECT_EQ("Rcon from " + std::string(Net_AddressToString(&p.Address())) + ": alias\n" + joined, console);
}

TEST_F(RconTest, CommandsThatChangeTheServerWork)
{
    Peer p;
    Capture quiet;
    Replies(p, "rcon s3cret map sample.rla\n");
    EXPECT_EQ(server.state, 1);
    EXPECT_STREQ(server.demoname->string, "sample.rla");
    Replies(p, "rcon s3cret killserver\n");
    EXPECT_EQ(server.state, 0);
    // Stopping also gives up the socket, so the result is read from the server struct and not
    // asked for with another request.
    EXPECT_EQ(server.socket, -1);
}

TEST_F(RconTest, RemoteCommandsLeaveTheConsoleBufferAlone)
{
    Capture c;
    fixture::Console("waitfor 100000; echo held\n");
    Peer p;
    // A remote command runs at once and by itself, whereas a new line typed at the console would
    // run the held text first.
    auto replies = Replies(p, "rcon s3cret echo now\n");
    std::string out = c.Stop();
    EXPECT_EQ(replies, std::vector<std::string>{"print\nnow \n"});
    EXPECT_EQ(out.find("held"), std::string::npos) << "the waiting console text still waits";
    ASSERT_NE(server.console_text, nullptr);
    EXPECT_NE(std::string(server.console_text).find("echo held"), std::string::npos);
    // The wait was set 100000 ms ahead, so a margin of 50000 leaves a slow machine plenty of time
    // and still shows that the remote command did not shorten it.
    EXPECT_GT(server.wait_until, mstime() + 50000);
}

TEST(Rcon, PasswordComparison)
{
    // Two empty strings match here, so refusing everything when rcon_password is empty is the
    // caller's job and must stay there.
    struct { const char* given; const char* expected; bool match; } cases[] = {
        {"s3cret", "s3cret", true}, {"s3cre", "s3cret", false}, {"s3cretx", "s3cret", false},
        {"S3cret", "s3cret", false}, {"", "", true},          {"", "x", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(Rcon_PasswordMatches(k.given, k.expected), k.match) << k.given << " / " << k.expected;
}

TEST(Rcon, LoggedCommandHidesPasswords)
{
    // The mask is eight asterisks whatever the length, so n3w and s3cret look alike in the log.
    // Words after a new rcon_password are dropped. Elsewhere only a whole word equal to the
    // password is masked, so s3cretly stays, and control bytes become question marks.
    struct { const char* command; const char* logged; } cases[] = {
        {"status", "status"},
        {"set rcon_password n3w", "set rcon_password ********"},
        {"rcon_password n3w extra", "rcon_password ********"},
        {"rcon_password", "rcon_password"},
        {"echo s3cret and s3cretly", "echo ******** and s3cretly"},
        {"echo \x01\x7f", "echo ??"},
    };
    for (const auto& k : cases) {
        char out[256];
        Rcon_LoggedCommand(out, sizeof out, k.command, "s3cret");
        EXPECT_STREQ(out, k.logged) << k.command;
    }
    char tiny[8];
    // Eight bytes hold seven characters and the terminator. The empty password must not count as a
    // match that masks something.
    Rcon_LoggedCommand(tiny, sizeof tiny, "killserver now", "");
    EXPECT_STREQ(tiny, "killser");
}

} // namespace
