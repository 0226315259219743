// The server among Quake II tools: a real server browser (qstat) lists it,
// the remote console administers it, and a master hears its heartbeats.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e.h"
#include "tests/support/proc.h"

namespace e2e {
namespace {

// A running server is asked the questions that browsers, administrators and master servers send
// outside a connection, and its replies and console output are compared with the expected text.
// Such datagrams start with four 0xFF bytes; the test client sends them for the browser and remote
// console tests, and a plain loopback socket plays the master. One test runs an external query
// program, looked for at three fixed paths where the first executable one wins; an empty result
// makes that test skip. The remote console and master tests play the sample recording and need no
// fixtures.
std::string FindQuakestat()
{
    for (const char* p : {"/usr/bin/quakestat", "/usr/local/bin/quakestat", "/usr/bin/qstat"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// A UDP socket on loopback that plays a master server or a browser.
class Listener {
public:
    Listener()
    {
        // Close-on-exec keeps the server process started later from inheriting this socket.
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the system picks a free one. getsockname then reads back
        // which one it was.
        bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(sock_); }
    uint16_t Port() const { return port_; }
    // Text after the 0xFFFFFFFF word of the next datagram; "" on timeout.
    std::string Next(int timeout_ms)
    {
        pollfd p{sock_, POLLIN, 0};
        // A timeout gives 0 and an error -1, and both come out as an empty string.
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        char buf[4096];
        ssize_t n = recv(sock_, buf, sizeof buf, 0);
        // A failed read or a datagram of four bytes or fewer also gives an empty string. A
        // seven-byte reply of the marker and "ack" gives "ack".
        return n > 4 ? std::string(buf + 4, size_t(n - 4)) : "";
    }
    void Send(uint16_t to_port, const std::string& text)
    {
        // The text is joined at run time and not written into the literal, where a hex escape
        // would swallow following letters such as the "ac" of "ack".
        std::string d = "\xFF\xFF\xFF\xFF" + text;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(to_port);
        // Sent from the bound socket, so the server's answer comes back to the port that Next
        // reads.
        sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int sock_ = -1;
    uint16_t port_ = 0;
};

TEST(Browsers, QuakestatListsTheServerItsRulesAndSpectators)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    const std::string qstat = FindQuakestat();
    if (qstat.empty())
        GTEST_SKIP() << "quakestat is not installed (Debian package qstat)";
    Served s;
    ASSERT_TRUE(s.Start(kShortDemo, {"+set", "hostname", "e2e browser"})) << s.proc.Output();
    TestClient a(s.port, Named("watcher"));
    TestClient b(s.port, Named("caster"));
    // Both must be signed on before the query runs, or the expected 2/16 and the two names would
    // not be in the listing.
    ASSERT_TRUE(a.SignOn());
    ASSERT_TRUE(b.SignOn());
    RunResult r = RunProgram({qstat, "-q2s", "127.0.0.1:" + std::to_string(s.port), "-R", "-P"}, 10000);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* want : {"e2e browser", "base1", "2/16", "protocol=34", "gamename=baseq2", "needpass=0",
                             "demo=base1-dm-2p-short.dm2", "demotime=", "demoplayers=Grunt,Ranger", "watcher",
                             "caster"})
        EXPECT_NE(r.output.find(want), std::string::npos) << want << " in\n" << r.output;
    // The tool states in its text that a server did not answer, so the exit status alone would not
    // prove a reply.
    EXPECT_EQ(r.output.find("DOWN"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("no response"), std::string::npos) << r.output;
}

TEST(Browsers, InfoAndPingAsTheStockBrowserAsks)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kShortDemo, {"+set", "hostname", "e2e browser"})) << s.proc.Output();
    TestClient a(s.port);
    a.SendConnectionless("info 34\n");
    // The name is padded to 16 characters, the map to 8 and the count to 2, which accounts for the
    // runs of spaces. The asking client never signed on, hence 0 of 16. A missing reply becomes an
    // empty string and fails the comparison.
    EXPECT_EQ(a.WaitConnectionless(2000).value_or(""), "info\n     e2e browser    base1  0/16\n");
    a.SendConnectionless("ping\n");
    EXPECT_EQ(a.WaitConnectionless(2000).value_or(""), "ack");
    a.SendConnectionless("hello there\n");
    EXPECT_FALSE(a.WaitConnectionless(300));
    EXPECT_TRUE(s.proc.WaitFor("bad connectionless packet from 127.0.0.1:" + std::to_string(a.LocalPort()), 2000));
}

TEST(RemoteConsole, AdministersWithTheRightPasswordOnly)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "rcon_password", "s3cret"})) << s.proc.Output();
    TestClient admin(s.port);
    const std::string from = "127.0.0.1:" + std::to_string(admin.LocalPort());
    admin.SendConnectionless("rcon s3cret status\n");
    auto reply = admin.WaitConnectionless(2000);
    ASSERT_TRUE(reply);
    // rfind with position 0 tests for a prefix, so the rest of the status text may vary.
    EXPECT_EQ(reply->rfind("print\ndemo: sample.dm2\nmap:  sample\n", 0), 0u) << *reply;
    EXPECT_TRUE(s.proc.WaitFor("Rcon from " + from + ": status", 2000));

    admin.SendConnectionless("rcon guess status\n");
    EXPECT_EQ(admin.WaitConnectionless(2000).value_or(""), "print\nBad rcon_password.\n");
    // The console names the sender and the command that was tried, but the expected line does not
    // contain the guess.
    EXPECT_TRUE(s.proc.WaitFor("Bad rcon from " + from + ": status", 2000));

    // Changing the recording and ending the process work remotely.
    admin.SendConnectionless("rcon s3cret map sample.rla\n");
    // Any reply will do here. The status query that follows proves that the recording changed.
    EXPECT_TRUE(admin.WaitConnectionless(3000));
    auto out = s.ConsoleOutput("status");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "demo: sample.rla");
    admin.SendConnectionless("rcon s3cret quit\n");
    EXPECT_EQ(s.proc.WaitExit(3000), 0);
    // Looked at after the process has ended, so the output of the whole run is covered, including
    // the accepted commands.
    EXPECT_FALSE(s.proc.Saw("s3cret")) << "the password is never printed";
}

TEST(RemoteConsole, RefusesEverythingWithoutAPassword)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient admin(s.port);
    // The command is quit, so accepting it would end the server and the console check below would
    // fail.
    admin.SendConnectionless("rcon \"\" quit\n");
    EXPECT_EQ(admin.WaitConnectionless(2000).value_or(""), "print\nBad rcon_password.\n");
    EXPECT_TRUE(s.Console("status")) << "still running";
}

TEST(Masters, HeartbeatTenSecondsAfterStartAndShutdownWhenItStops)
{
    // Created before the server because its port goes on the server's command line.
    Listener master;
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "public", "1", "+setmaster", "127.0.0.1:" + std::to_string(master.Port()),
                                     "+set", "hostname", "listed"}))
        << s.proc.Output();
    EXPECT_TRUE(s.proc.Saw("Master server at 127.0.0.1:" + std::to_string(master.Port())));
    // A master checks the server is there.
    master.Send(s.port, "ping\n");
    // Reading the ack here also takes it off the socket, so the next datagram read should be the
    // heartbeat.
    EXPECT_EQ(master.Next(2000), "ack");
    const auto started = std::chrono::steady_clock::now();
    std::string beat = master.Next(15000);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(beat.rfind("heartbeat\n\\hostname\\listed\\", 0), 0u) << beat;
    // The clock starts only after startup and the ping exchange, which have used up part of the
    // ten seconds. Hence 7 and not 10.
    EXPECT_GE(waited, std::chrono::seconds(7)) << "not before the first ten seconds";
    EXPECT_EQ(s.proc.Quit(), 0);
    // The datagram waits in this socket's queue, so it can still be read after the server process
    // has ended.
    EXPECT_EQ(master.Next(2000), "shutdown\n");
}

} // namespace
} // namespace e2e
