// An operator's mistakes against a real cinehall with a spectator watching:
// each costs a console line that says what was wrong, never the broadcast.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/core/server.h" // MAX_CLIENTS
#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

// The spectator is still watching: newer frames arrive, it was neither sent
// away nor dropped.
::testing::AssertionResult StillWatching(TestClient& c, int timeout_ms = 3000)
{
    // Progress is judged by frame number, not by how many arrive: with frame 40 as the last, the
    // wait ends at frame 42 or later.
    const int64_t last = c.Got().LastFrame();
    if (!c.RunUntil([&] { return c.Got().LastFrame() >= last + 2; }, timeout_ms))
        return ::testing::AssertionFailure() << "no new frame after " << last;
    // Looked at after the wait, so a spectator that got its frames and was then sent away still
    // fails.
    if (c.Got().disconnects || c.Got().reconnects)
        return ::testing::AssertionFailure() << "sent away: " << c.Got().disconnects << " disconnects, "
                                             << c.Got().reconnects << " reconnects";
    return ::testing::AssertionSuccess();
}

// The text has to lie within a single line; a message spread over two lines does not match.
bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(OperatorMistakes, EachCostsALineAndTheBroadcastGoesOn)
{
    Served s;
    // These files feed rows of the table below: one with no valid header, one whose name needs
    // quotes, a playlist that names itself and a directory without recordings. They are in place
    // before the server starts.
    ASSERT_TRUE(s.tree.Write("demos/garbage.dm2", "this is no recording"));
    ASSERT_TRUE(s.tree.Write("demos/my demo.dm2", "only its name matters here"));
    ASSERT_TRUE(s.tree.Write("demos/self.txt", "self.txt\n"));
    ASSERT_TRUE(s.tree.Write("demos/empty/notes.txt", "no recordings in here\n"));
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient c(s.port, Named("watcher"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(StillWatching(c)) << s.proc.Output();

    // Ends the message of rows where a load was tried and failed. Rows refused earlier, such as a
    // name outside demos/, are matched without it.
    const std::string still = std::string("; still playing ") + kSampleDemo;
    // Taken from the server's own constant, so the expected range in the maxclients rows follows
    // when the limit changes.
    const std::string max = std::to_string(MAX_CLIENTS);
    // The process number makes it unlikely that such a path exists on the machine running the
    // test.
    const std::string nowhere = "/nonexistent-" + std::to_string(getpid());
    // `said` need only be part of one output line, so a row can leave out the start or the end of
    // a message, as the one for `seek nonsense` does.
    const struct {
        std::string line;
        std::string said;
    } table[] = {
        // What to play.
        {"map nosuch.dm2", "map: demos/nosuch.dm2: no such file" + still},
        {"map sample", "map: demos/sample: no such file (there is sample.dm2)" + still},
        {"map my demo.dm2", "map: a name with spaces needs quotes: map \"my demo.dm2\""},
        {"map \"my demo.dm2\"", "map: demos/my demo.dm2: not a recording (its header cannot be read)" + still},
        {"map garbage.dm2", "map: demos/garbage.dm2: not a recording (its header cannot be read)" + still},
        {"map ../../etc/passwd", "map: ../../etc/passwd is outside demos/, refused"},
        {"map /etc/passwd", "map: nothing to play" + still},
        {"map empty", "map: no recordings in demos/empty"},
        {"map self.txt", "map: playlist self.txt names itself (through self.txt), left out"},
        {"map nosuch.dm2 garbage.dm2", "Playlist: no recording could be played" + still},
        {"map", "Usage: map <recording | directory | playlist.txt> ..."},
        {"next", std::string("Playlist: ") + kSampleDemo + " is the last recording"},
        {"seek nonsense", "Usage: seek "},
        // Settings.
        {"set port 99999", "port: \"99999\" refused (a whole number from 1 to 65535)"},
        {"set port -1", "port: \"-1\" refused (a whole number from 1 to 65535)"},
        {"port abc", "port: \"abc\" refused (a whole number from 1 to 65535)"},
        {"set maxclients -1", "maxclients: \"-1\" refused (a whole number from 1 to " + max + ")"},
        {"set maxclients " + std::to_string(MAX_CLIENTS + 44), "refused (a whole number from 1 to " + max + ")"},
        {"timescale abc", "timescale: \"abc\" refused (a number above 0, at most 100)"},
        {"timescale -1", "timescale: \"-1\" refused (a number above 0, at most 100)"},
        {"timescale 0", "timescale: \"0\" refused (a number above 0, at most 100)"},
        {"set delay -1", "delay: \"-1\" refused (a number from 0 to 3600)"},
        {"set live_timeout soon", "live_timeout: \"soon\" refused (a number from 0 to 86400)"},
        {"set public 5", "public: \"5\" refused (0 or 1)"},
        {"set ip 256.1.1.1", "ip: \"256.1.1.1\" refused (an IPv4 address a.b.c.d, or empty)"},
        {"set basedir " + nowhere, "basedir: \"" + nowhere + "\" refused (no such directory)"},
        {"set game ../..", "game: \"../..\" refused (a directory name, without / and not ..)"},
        {"set logfile console.txt", "logfile: \"console.txt\" refused (a log file's name ends in .log)"},
        {"set logfile " + nowhere + "/x.log", "refused (cannot open " + nowhere + "/x.log: No such file or directory)"},
        {"set protocol 35", "protocol is read-only"},
        {"set", "Usage: set <variable> <value> [u / s]"},
        // Everything else.
        {"kick nobody", "nobody is not a valid userid"},
        {"kick 99", "99 is not a valid userid"},
        {"exec nosuch.cfg", "exec: nosuch.cfg: no such file in the game directories"},
        {"exec ../../etc/passwd", "exec: ../../etc/passwd is outside the game directories, refused"},
        {"setmaster bad:x", "Bad address: bad:x"},
        {"heartbeat", "heartbeat: public is 0 (set public 1 to be listed)"},
        {"help nosuch", "help: no command or variable nosuch"},
        {"frobnicate", "Unknown command \"frobnicate\""},
    };
    // StillWatching may take up to three seconds per row without failing, so a server slowed down
    // by the mistakes could pass row by row. The limit on the whole table catches that.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        const std::vector<std::string> out = s.ConsoleOutput(row.line);
        // A wrong message only marks its row as failed and the table goes on. A broken broadcast
        // ends the test on the next line, since it would spoil the rows after it and hide which
        // command did the harm.
        EXPECT_TRUE(Contains(out, row.said)) << ::testing::PrintToString(out);
        ASSERT_TRUE(StillWatching(c)) << s.proc.Output();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));

    // Nothing the table tried took: the recording, the port, the speed are as they were.
    const std::vector<std::string> status = s.ConsoleOutput("status");
    // The lines are indexed below, so a short answer must stop the test here.
    ASSERT_GE(status.size(), 4u);
    EXPECT_EQ(status[0], std::string("demo: ") + kSampleDemo);
    // The port shows that the refused `set port` rows changed nothing, and the 16 that the
    // maxclients rows did not either; the one spectator is the watcher.
    EXPECT_TRUE(Contains(status, "on every address port " + std::to_string(s.port) + ", 1 of 16 spectators"))
        << ::testing::PrintToString(status);
    // The whole output is compared, so an extra line would fail as well.
    EXPECT_EQ(s.ConsoleOutput("timescale"), std::vector<std::string>{"\"timescale\" is \"1\""});
    EXPECT_TRUE(s.proc.Running());
}

// A port in use: the line names the port and the reason, and the server
// waits for the next `map`, its console answering.
TEST(OperatorMistakes, APortInUseIsNamedAndTheNextMapBinds)
{
    // The test holds a port itself to provoke the failure. sin_port stays 0, so the kernel picks a
    // free port and getsockname tells which. It is bound on every address, as the server's socket
    // will be, so that the two collide.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int taken = ntohs(a.sin_port);

    Served s;
    // Started through proc directly, because the port has to be the taken one; s.port gets its
    // value only once a free port is chosen below.
    ASSERT_TRUE(s.proc.Start({"+set", "basedir", s.tree.Basedir(), "+set", "port", std::to_string(taken), "+map",
                              kSampleDemo}));
    EXPECT_TRUE(s.proc.WaitFor("Unable to open socket on every address port " + std::to_string(taken) +
                                   ": Address already in use",
                               5000))
        << s.proc.Output();
    // Comparing the complete output shows that the process survived the failed bind, answers its
    // console and has no server up.
    EXPECT_EQ(s.ConsoleOutput("status"), std::vector<std::string>{"No server running."});
    close(holder);
    s.port = FreeUdpPort();
    // The port is set first because it is the next `map` that opens the socket: "Listening" is
    // looked for in the output of `map`, not in that of `set port`.
    ASSERT_TRUE(s.Console("set port " + std::to_string(s.port)));
    const std::vector<std::string> out = s.ConsoleOutput(std::string("map ") + kSampleDemo);
    EXPECT_TRUE(Contains(out, "Listening on every address port " + std::to_string(s.port) + " (UDP)"))
        << ::testing::PrintToString(out);
    EXPECT_TRUE(Contains(out, std::string("Playing ") + kSampleDemo +
                                  ": client recording of cinehall sample hall on sample, 1:03"))
        << ::testing::PrintToString(out);
    // A sign-on goes further than the console lines: the new socket really serves a spectator.
    TestClient c(s.port, Named("late"));
    EXPECT_TRUE(c.SignOn()) << s.proc.Output();
}

// A UDP socket on loopback playing a master server.
class FakeMaster {
public:
    // The port is left at 0 for the kernel to choose, and read back with getsockname, so several
    // tests can run side by side without sharing a fixed number. SOCK_CLOEXEC keeps the descriptor
    // out of the programs the test starts.
    FakeMaster()
    {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        // sin_port is in network byte order; Port() hands out the host's order, ready for the
        // setmaster argument.
        port_ = ntohs(a.sin_port);
    }
    ~FakeMaster() { close(sock_); }
    uint16_t Port() const { return port_; }
    // Waits for a datagram whose text (after the 0xFFFFFFFF word) is `text`.
    bool WaitFor(const std::string& text, int timeout_ms)
    {
        // One deadline covers the whole wait, so a stream of other datagrams cannot stretch it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{sock_, POLLIN, 0};
            // Short polls let the loop look at the deadline again about every 50 ms. A timeout and
            // a poll error are treated alike: try again until the time is up.
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = recv(sock_, buf, sizeof buf, 0);
            // The length test drops receive errors (-1) and datagrams with no text before the
            // subtraction. "shutdown\n" is 9 characters, so its datagram has 13 bytes. The match
            // must be exact; anything else, such as an earlier message to the master, is read and
            // discarded.
            if (n > 4 && std::string(buf + 4, size_t(n - 4)) == text)
                return true;
        }
        return false;
    }

private:
    int sock_ = -1;
    uint16_t port_ = 0;
};

// A service manager's stop, ^C at a terminal and a hang-up end the server as
// `quit` does: the masters are told it is gone, the spectators why they are
// dropped, and the process ends with status 0.
TEST(Signals, EndTheServerAsQuitDoes)
{
    // Each signal ends its server, so every round gets a new master, server and spectator.
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Declared before the server, so its port is known for the command line and its socket
        // outlives the server object.
        FakeMaster master;
        Served s;
        ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "public", "1", "+setmaster",
                                         "127.0.0.1:" + std::to_string(master.Port())}))
            << s.proc.Output();
        TestClient c(s.port, Named("watcher"));
        // The spectator must be signed on before the signal, or there would be nobody to tell
        // about the shutdown.
        ASSERT_TRUE(c.SignOn()) << s.proc.Output();
        ASSERT_EQ(kill(s.proc.Pid(), sig), 0);
        // The three goodbyes can be checked one after the other: the datagrams wait in the sockets
        // of the master and the client until they are read, even if the process has already gone.
        EXPECT_TRUE(master.WaitFor("shutdown\n", 3000)) << s.proc.Output();
        EXPECT_TRUE(c.RunUntil([&] { return c.Got().disconnects > 0; }, 3000));
        EXPECT_TRUE(GotPrint(c, "Server shutting down\n"));
        EXPECT_EQ(s.proc.WaitExit(3000), 0) << s.proc.Output();
        // strsignal gives a description such as "Terminated", while the server prints the
        // constant's name, so the name is chosen here.
        const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
        EXPECT_TRUE(s.proc.Saw(std::string("Server shutting down (") + name + ")")) << s.proc.Output();
    }
}

// --help, --version and a mistyped option print and end at once; nothing is
// bound, nothing read from standard input.
TEST(Options, HelpAndVersionPrintAndExit)
{
    // `starts` is the beginning of the output, so the help text can grow without touching the
    // table. The mistyped option has its own status, 2, and its complaint must come before the
    // usage.
    const struct {
        const char* option;
        int status;
        const char* starts;
    } table[] = {
        {"--help", 0, "usage: cinehall "},
        {"-h", 0, "usage: cinehall "},
        {"--version", 0, "cinehall "},
        {"--settings-markdown", 0, "| Setting | Default |"},
        {"--frobnicate", 2, "cinehall: unknown option --frobnicate\nusage: cinehall "},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.option);
        // A `+map` follows the option to show that the option wins: the program must end within
        // the time limit instead of going on to serve.
        const RunResult r = RunProgram({CINE_BIN_DIR "/cinehall", c.option, "+map", "nothing.dm2"}, 3000);
        EXPECT_EQ(r.status, c.status) << r.output;
        // rfind with position 0 can only match at the very start, so this is a "starts with" test
        // that does not search the rest of the output.
        EXPECT_EQ(r.output.rfind(c.starts, 0), 0u) << r.output;
        EXPECT_EQ(r.output.find("Listening"), std::string::npos) << r.output;
    }
}

// cinehall.cfg in the game directory runs at start, before the command line,
// whose settings win; `exec` runs a file now, and what follows a `wait` in it
// later; `logfile` writes the console with the date and time.
TEST(ConfigFiles, StartFileExecAndLogfile)
{
    Served s;
    // The file and the command line both set the port. Port 1 must lose to s.port, while the host
    // name from the file shows up in `status`, which proves that the file ran. The alias is used
    // further down.
    ASSERT_TRUE(s.tree.Write("cinehall.cfg", "set hostname \"from the file\"\nset port 1\nalias hello \"echo hi there\"\n"));
    ASSERT_TRUE(s.tree.Write("more.cfg", "echo first\nwait\necho second\n"));
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    EXPECT_TRUE(s.proc.Saw("Running " + s.tree.Path("cinehall.cfg"))) << s.proc.Output();
    const std::vector<std::string> status = s.ConsoleOutput("status");
    EXPECT_TRUE(Contains(status, "host: \"from the file\" on every address port " + std::to_string(s.port)))
        << ::testing::PrintToString(status);
    // `echo` puts a space after each word, so the expected line ends in one; the log check below
    // has the same trailing space.
    EXPECT_EQ(s.ConsoleOutput("hello"), std::vector<std::string>{"hi there "});

    s.proc.Send("exec more.cfg");
    // The two waits follow the order of the file: "second" comes from the line after `wait`.
    EXPECT_TRUE(s.proc.WaitFor("first", 3000));
    EXPECT_TRUE(s.proc.WaitFor("second", 3000)) << "the rest after the wait runs on a later turn";

    // The log goes to a directory of its own outside the server's tree. Its name ends in .log
    // because the setting refuses others.
    const std::string dir = MakeTempDir("cine-log");
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/console.log";
    ASSERT_TRUE(s.Console("set logfile " + log));
    ASSERT_TRUE(s.Console("echo written to the log"));
    // Emptying the setting ends the logging. The echo after it must reach the console only, which
    // the last check on the file confirms.
    ASSERT_TRUE(s.Console("set logfile \"\""));
    ASSERT_TRUE(s.Console("echo not written"));
    // The server is still running here, so the lines must already be in the file and not held back
    // until it exits.
    std::ifstream in(log);
    std::string line, all;
    bool found = false;
    while (std::getline(in, line)) {
        // Every line is gathered for two uses: to show the log when a check fails, and to search
        // it for the text that must be absent. The stamp checked below is 10 characters of date, a
        // space, 8 of time and a space, so the text starts at index 20.
        all += line + "\n";
        // "2024-01-02 10:33:00 written to the log "
        if (line.size() > 20 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
            line[16] == ':' && line.substr(20) == "written to the log ")
            found = true;
    }
    EXPECT_TRUE(found) << all;
    EXPECT_EQ(all.find("not written"), std::string::npos) << all;
    std::error_code ec;
    // With an error code, a failed removal does not throw and so cannot fail the test.
    std::filesystem::remove_all(dir, ec);
}

// After `map -` standard input is the recording: a killserver over rcon
// leaves nothing that could reach the process, so it ends instead of
// lingering without a socket or a console.
TEST(ConfigFiles, NothingLeftToReachTheProcessEndsIt)
{
    Served s;
    s.port = FreeUdpPort();
    // The rcon password is set at the start because standard input carries the recording, which
    // leaves rcon as the way to give the server a command.
    ASSERT_TRUE(s.proc.Start({"+set", "basedir", s.tree.Basedir(), "+set", "port", std::to_string(s.port), "+set",
                              "rcon_password", "hush", "+map", "-"}));
    std::ifstream in(SamplePath("demos/sample.dm2"), std::ios::binary);
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(s.proc.SendBytes(bytes));
    // The recording must be playing before the command is sent, so that killserver has a server to
    // end.
    ASSERT_TRUE(s.proc.WaitFor("Playing -", 5000)) << s.proc.Output();
    // No sign-on is needed: rcon travels as a connectionless message.
    TestClient admin(s.port);
    admin.SendConnectionless("rcon hush killserver\n");
    EXPECT_TRUE(s.proc.WaitFor("No socket and no console: nothing can reach this server any more; exiting", 3000))
        << s.proc.Output();
    // The status is 1, unlike the 0 of a shutdown by signal, so whoever started the process can
    // tell this ending from a requested one.
    EXPECT_EQ(s.proc.WaitExit(3000), 1);
}

} // namespace
} // namespace e2e
