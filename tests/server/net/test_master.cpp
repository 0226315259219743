// Master servers: setmaster, the heartbeat schedule and what is sent.
#include "server/net/master.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::Peer;

namespace {

class MasterTest : public fixture::ServerTest {
protected:
    // The test's listener as the only master.
    void UseMaster(const Peer& m)
    {
        // Swallows what setmaster prints. With public at 1 the command also sends a "ping" to the
        // new master, which a test has to receive before it can look for a heartbeat; with public
        // at 0 nothing is sent.
        Capture quiet;
        std::string cmd = "setmaster 127.0.0.1:" + std::to_string(ntohs(m.Address().sin_port)) + "\n";
        fixture::Console(cmd.c_str());
    }
    // Skips the four header bytes in front of a connectionless text. A wait that brought nothing
    // yields an empty vector, and the size check turns that into "" instead of stepping past its
    // end.
    static std::string Text(const std::vector<uint8_t>& d) { return d.size() < 4 ? "" : std::string(d.begin() + 4, d.end()); }
};

TEST(MasterAddress, Resolve)
{
    // Here ip and port are in host order, hence ntohl and ntohs below. Without a port the result
    // is 27900; a given port must be a whole number from 1 to 65535, and the host may not be
    // empty.
    struct { const char* text; bool ok; uint32_t ip; uint16_t port; } cases[] = {
        {"127.0.0.1", true, 0x7F000001, 27900},
        {"127.0.0.1:28000", true, 0x7F000001, 28000},
        {"localhost:1", true, 0x7F000001, 1},
        {"10.1.2.3:65535", true, 0x0A010203, 65535},
        {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:", false, 0, 0},
        {"127.0.0.1:27x", false, 0, 0},
        {":27900", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        NetAddress a{};
        EXPECT_EQ(Master_Resolve(c.text, &a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.ip) << c.text;
            EXPECT_EQ(ntohs(a.sin_port), c.port) << c.text;
        }
    }
}

TEST_F(MasterTest, SetmasterKeepsEightAndReplacesTheList)
{
    Capture c;
    fixture::Console("setmaster 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 bad:x "
                     "127.0.0.8 127.0.0.9\n");
    std::string out = c.Stop();
    EXPECT_EQ(Master_Count(), MAX_MASTERS);
    EXPECT_NE(out.find("Bad address: bad:x\n"), std::string::npos);
    EXPECT_NE(out.find("Master server at 127.0.0.8:27900\n"), std::string::npos);
    EXPECT_NE(out.find("Only 8 masters: 127.0.0.9 and after ignored\n"), std::string::npos);
    EXPECT_NE(out.find("public is 0"), std::string::npos);
    Capture quiet;
    fixture::Console("setmaster 127.0.0.5:27901\n");
    // Ends the test unless there is exactly one entry, because the next line dereferences entry 0.
    ASSERT_EQ(Master_Count(), 1);
    EXPECT_EQ(ntohs(Master_Address(0)->sin_port), 27901);
    quiet.Stop();
    // Alone it lists; "none" empties the list.
    Capture list;
    fixture::Console("setmaster\n");
    EXPECT_EQ(list.Stop(), "Master server at 127.0.0.5:27901\npublic is 0: no heartbeats until it is set to 1\n");
    EXPECT_EQ(Master_Count(), 1);
    Capture none;
    fixture::Console("setmaster none\nsetmaster\n");
    EXPECT_EQ(none.Stop(), "No masters set\nNo masters set (setmaster host[:port] ...)\n");
    EXPECT_EQ(Master_Count(), 0);
}

// `heartbeat` sends one at once, and says why when it cannot; every
// heartbeat is a console line.
TEST_F(MasterTest, HeartbeatCommandSendsOneNowOrSaysWhyNot)
{
    Peer master;
    {
        Capture c;
        fixture::Console("heartbeat\n");
        EXPECT_EQ(c.Stop(), "heartbeat: public is 0 (set public 1 to be listed)\n");
    }
    // With neither public nor a master set, the message above named public; the missing list is
    // reported once public is 1.
    Cvar_Force("public", "1");
    {
        Capture c;
        fixture::Console("heartbeat\n");
        EXPECT_EQ(c.Stop(), "heartbeat: no masters (setmaster host[:port] ...)\n");
    }
    UseMaster(master);
    EXPECT_EQ(Text(master.Receive()), "ping");
    Capture c;
    fixture::Console("heartbeat\n");
    EXPECT_EQ(c.Stop(), "Heartbeat sent to 1 master\n");
    // Searching back from position 0 makes rfind a prefix test; the info text that follows is not
    // compared.
    EXPECT_EQ(Text(master.Receive()).rfind("heartbeat\n", 0), 0u);
}

TEST_F(MasterTest, HeartbeatsTenSecondsAfterStartThenEveryFiveMinutes)
{
    Peer master;
    Cvar_Force("public", "1");
    UseMaster(master);
    EXPECT_EQ(Text(master.Receive()), "ping") << "a public server greets a new master";
    const uint64_t t = 1000000;
    // The clock is passed in, so no real minutes go by. This first call starts the count towards
    // FIRST_HEARTBEAT_MS, and one millisecond short of it must still be silent.
    Master_Frame(t);
    Master_Frame(t + FIRST_HEARTBEAT_MS - 1);
    EXPECT_TRUE(master.Receive(50).empty());
    Master_Frame(t + FIRST_HEARTBEAT_MS);
    std::string beat = Text(master.Receive());
    ASSERT_EQ(beat.rfind("heartbeat\n\\hostname\\unnamed cinehall\\mapname\\sample\\", 0), 0u) << beat;
    EXPECT_NE(beat.find("\\demo\\sample.dm2"), std::string::npos);
    EXPECT_EQ(beat.back(), '\n');
    // Text() cut four bytes off, so they are added back to measure the whole datagram.
    EXPECT_LE(beat.size() + 4, 1399u);
    // The second interval runs from the first heartbeat, not from the start of the server.
    Master_Frame(t + FIRST_HEARTBEAT_MS + HEARTBEAT_MS - 1);
    EXPECT_TRUE(master.Receive(50).empty());
    Master_Frame(t + FIRST_HEARTBEAT_MS + HEARTBEAT_MS);
    EXPECT_EQ(Text(master.Receive()).rfind("heartbeat\n", 0), 0u);
    // Stopping tells the master.
    Capture quiet;
    StopServer("test\n");
    EXPECT_EQ(Text(master.Receive()), "shutdown\n");
}

TEST_F(MasterTest, PrivateServersSendNothing)
{
    Peer master;
    UseMaster(master);
    const uint64_t t = 2000000;
    // Two full intervals pass after the first call, time enough for heartbeats if the server were
    // public.
    for (uint64_t k = 0; k < 3; k++)
        Master_Frame(t + k * HEARTBEAT_MS);
    Capture quiet;
    StopServer("test\n");
    // One look at the end covers the ping of setmaster, the heartbeats and the shutdown notice.
    EXPECT_TRUE(master.Receive(100).empty());
}

TEST_F(MasterTest, GoingPublicOrANewListHeartbeatsAtOnce)
{
    Peer master;
    UseMaster(master);
    const uint64_t t = 3000000;
    // Runs the schedule once while private, so that the heartbeat 5 ms later can come only from
    // the change of public, not from FIRST_HEARTBEAT_MS running out.
    Master_Frame(t);
    Cvar_Force("public", "1");
    Master_Frame(t + 5);
    EXPECT_EQ(Text(master.Receive()).rfind("heartbeat\n", 0), 0u) << "made public";
    // setmaster while public and running: a ping to the new master, then a heartbeat.
    Peer other;
    UseMaster(other);
    EXPECT_EQ(Text(other.Receive()), "ping");
    Master_Frame(t + 10);
    EXPECT_EQ(Text(other.Receive()).rfind("heartbeat\n", 0), 0u);
    EXPECT_TRUE(master.Receive(50).empty()) << "the old master is no longer told";
}

} // namespace
