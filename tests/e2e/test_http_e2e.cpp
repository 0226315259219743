// Edges playing a match from a URL served by a real nginx: a writer appends a
// shared recording to a file in nginx's root in real time, and cinehall
// processes follow it over HTTP with spectators attached. Each test writes
// its own nginx configuration in a temporary directory and runs nginx on
// loopback itself.
#include <algorithm>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "tests/e2e/http_edge.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using cinetest::AccessLine;
using cinetest::Nginx;

const Recording& Ranger()
{
    static Recording r = LoadRecording(kLongDemo);
    return r;
}

#define NEED_NGINX()                                                  \
    do {                                                              \
        if (!Nginx::Available())                                      \
            GTEST_SKIP() << "nginx is not installed (scripts/deps.sh)"; \
    } while (0)
// The writer's recordings and their map.
#define NEED_MATCHES() \
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-2p-short.dm2")

std::vector<AccessLine> RequestsFor(const Nginx& n, const std::string& query)
{
    std::vector<AccessLine> out;
    for (const auto& a : n.Access())
        if (a.uri.find(query) != std::string::npos)
            out.push_back(a);
    return out;
}

// Lines the process printed so far that contain text (what has arrived is read first).
int Count(ServerProcess& p, const std::string& text)
{
    p.Drain(50);
    int n = 0;
    for (const auto& l : p.Lines())
        n += l.find(text) != std::string::npos;
    return n;
}

TEST(HttpEdges, TwoEdgesFollowTheGrowingFileAndAskOnlyForWhatIsNew)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& rec = Ranger();
    Nginx origin;
    ASSERT_TRUE(origin.Start()) << origin.ErrorLog();
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(40);

    Edge a, b;
    ASSERT_TRUE(a.Start(origin.Url("match.dm2?edge=a"), LiveArgs(1, 3), "a")) << a.s.proc.Output();
    ASSERT_TRUE(b.Start(origin.Url("match.dm2?edge=b"), LiveArgs(1, 3), "b")) << b.s.proc.Output();
    ASSERT_TRUE(a.s.proc.WaitFor("Live: following http://127.0.0.1", 5000)) << a.s.proc.Output();
    ASSERT_TRUE(b.s.proc.WaitFor("Live: following http://127.0.0.1", 5000)) << b.s.proc.Output();
    ASSERT_TRUE(a.c->SignOn()) << a.s.proc.Output();
    ASSERT_TRUE(b.c->SignOn()) << b.s.proc.Output();
    PollAll({&a, &b}, 4000);
    // What arrived is kept: a spectator replays the last seconds from it.
    const int64_t newest = b.c->Got().LastFrame();
    b.c->QueueStringCmd("back 3");
    PollAll({&a, &b}, 500);
    EXPECT_LT(b.c->Got().LastFrame(), newest - 20);
    EXPECT_FALSE(GotPrint(*b.c, "cannot be replayed"));
    b.c->QueueStringCmd("golive");
    PollAll({&a, &b}, 500);
    writer.Stop();
    const size_t written = writer.Written();

    for (Edge* e : {&a, &b}) {
        SCOPED_TRACE(e == &a ? "edge a" : "edge b");
        // (b went back and came again: its frames were seen twice)
        if (e == &a) {
            ExpectEveryFrameInOrder(rec, e->seen);
            EXPECT_LT(e->seen.LongestGapMs(), 450);
        }
        // A second of delay behind the writer, plus a tick or two.
        EXPECT_GE(e->seen.order.back(), rec.frame_after[written - 1] - 20);
        EXPECT_LE(e->seen.order.back(), rec.frame_after[written - 1] - 8);
    }
    // The whole file once, then only what is new: every later request has a
    // Range from just before the end of what the edge held, on one
    // kept-alive connection, and together they bring little more than the file.
    const uint64_t file = rec.Upto(written).size();
    for (const char* q : {"edge=a", "edge=b"}) {
        SCOPED_TRACE(q);
        const auto reqs = RequestsFor(origin, q);
        ASSERT_GT(reqs.size(), 30u);
        EXPECT_EQ(reqs[0].status, 200);
        EXPECT_EQ(reqs[0].range, "");
        uint64_t bytes = 0, last_from = 0;
        std::set<uint64_t> connections;
        for (size_t i = 0; i < reqs.size(); i++) {
            bytes += reqs[i].bytes;
            connections.insert(reqs[i].connection);
            if (i == 0)
                continue;
            EXPECT_EQ(reqs[i].status, 206) << i;
            ASSERT_EQ(reqs[i].range.rfind("bytes=", 0), 0u) << reqs[i].range;
            const uint64_t from = std::stoull(reqs[i].range.substr(6));
            EXPECT_GE(from, last_from);
            last_from = from;
        }
        EXPECT_LE(connections.size(), 2u);
        EXPECT_LE(bytes, file + reqs.size() * 64);
        EXPECT_GE(bytes, file - 4096);
    }
    EXPECT_EQ(Count(a.s.proc, "HTTP:"), 0) << a.s.proc.Output();
}

// The origin goes away for two seconds and comes back; with five seconds of
// delay the spectators see every frame at the recording's pace throughout.
TEST(HttpEdges, AnOriginOutageInsideTheDelayIsNotSeen)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& rec = Ranger();
    Nginx origin;
    ASSERT_TRUE(origin.Start());
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(80);
    Edge e;
    ASSERT_TRUE(e.Start(origin.Url("match.dm2"), LiveArgs(5, 10))) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("Live: following", 5000)) << e.s.proc.Output();
    ASSERT_TRUE(e.c->SignOn()) << e.s.proc.Output();
    PollAll({&e}, 2000);
    origin.Stop();
    PollAll({&e}, 2000);
    ASSERT_TRUE(origin.Start());
    PollAll({&e}, 7000);
    writer.Stop();

    ExpectEveryFrameInOrder(rec, e.seen);
    EXPECT_GT(e.seen.order.size(), 90u);
    int64_t at = 0;
    EXPECT_LT(e.seen.LongestGapMs(&at), 450) << "before frame " << at << "\n" << e.s.proc.Output();
    EXPECT_TRUE(e.c->Got().centerprints.empty());
    // Said when it started and when it ended, not at every try.
    EXPECT_GE(Count(e.s.proc, "; trying again"), 1) << e.s.proc.Output();
    EXPECT_LE(Count(e.s.proc, "; trying again"), 2) << e.s.proc.Output();
    EXPECT_EQ(Count(e.s.proc, "answering again after"), 1) << e.s.proc.Output();
}

// Longer than the delay: the picture waits with a centre print, the
// spectator stays connected, and play goes on when the origin is back.
TEST(HttpEdges, ALongerOutageWaitsForTheMatchWithTheSpectatorsConnected)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& rec = Ranger();
    Nginx origin;
    ASSERT_TRUE(origin.Start());
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(40);
    Edge e;
    ASSERT_TRUE(e.Start(origin.Url("match.dm2"), LiveArgs(1, 30))) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("Live: following", 5000)) << e.s.proc.Output();
    ASSERT_TRUE(e.c->SignOn()) << e.s.proc.Output();
    PollAll({&e}, 1500);
    origin.Stop();
    const auto down = Clock::now();
    PollAll({&e}, 4500);
    const size_t frames_before = e.seen.order.size();
    ASSERT_TRUE(origin.Start());
    PollAll({&e}, 3000);
    writer.Stop();

    const auto& cp = e.c->Got().centerprints;
    ASSERT_FALSE(cp.empty());
    EXPECT_TRUE(std::all_of(cp.begin(), cp.end(), [](const std::string& t) { return t == "Waiting for the match..."; }));
    EXPECT_TRUE(e.c->Connected());
    EXPECT_EQ(e.c->Got().disconnects, 0);
    // Frames went on to the end of what was held, waited, and came back.
    EXPECT_GT(e.seen.order.size(), frames_before + 10);
    EXPECT_TRUE(std::is_sorted(e.seen.order.begin(), e.seen.order.end()));
    EXPECT_GE(e.seen.LongestGapMs(), 2000);
    // After the outage, play resumed at the delayed edge, not where it froze.
    const auto& when = e.seen.when;
    auto resumed = std::find_if(when.begin(), when.end(), [&](auto t) { return t > down + std::chrono::seconds(4); });
    ASSERT_NE(resumed, when.end());
    EXPECT_GT(e.seen.order.back(), rec.frame_after[writer.Written() - 1] - 25);
}

TEST(HttpEdges, NotFoundAndServerErrorsBeforeTheFileAppears)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& rec = Ranger();
    Nginx origin;
    origin.Configure("server { listen 127.0.0.1:@PORT@; root @ROOT@;\n"
                     "  location / { if (-f @ROOT@/broken) { return 500; } }\n"
                     "}\n");
    ASSERT_TRUE(origin.Start()) << origin.ErrorLog();
    Edge e;
    ASSERT_TRUE(e.Start(origin.Url("match.dm2"), LiveArgs(0, 20))) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("not found (answer 404); trying again", 3000)) << e.s.proc.Output();
    std::ofstream(origin.Root() + "/broken") << "1";
    ASSERT_TRUE(e.s.proc.WaitFor("server error (answer 500); trying again", 6000)) << e.s.proc.Output();
    fs::remove(origin.Root() + "/broken");
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(20);
    ASSERT_TRUE(e.s.proc.WaitFor("answering again after", 6000)) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("Live: following http://127.0.0.1", 3000)) << e.s.proc.Output();
    ASSERT_TRUE(e.c->SignOn()) << e.s.proc.Output();
    PollAll({&e}, 2000);
    writer.Stop();
    ExpectEveryFrameInOrder(rec, e.seen);
    EXPECT_GT(e.seen.order.size(), 12u);
    EXPECT_EQ(Count(e.s.proc, "not found (answer 404)"), 1) << e.s.proc.Output();
    EXPECT_EQ(Count(e.s.proc, "server error (answer 500)"), 1) << e.s.proc.Output();
    // The tries backed off: far fewer than one a tick while it failed.
    const auto reqs = origin.Access();
    const auto failed = std::count_if(reqs.begin(), reqs.end(), [](const AccessLine& a) { return a.status >= 400; });
    EXPECT_GE(failed, 2);
    EXPECT_LE(failed, 12);
}

// A slow origin: nginx holds every request back to two a second (each waits
// half a second for its answer) and sends four kilobytes a second of an
// answer, so the first answer trickles in and every later one comes late.
// The spectators still get a packet every tick, the console answers at once,
// and the match plays behind its delay without a frame missing.
TEST(HttpEdges, AThrottledOriginDoesNotHoldUpTheSpectators)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& rec = Ranger();
    Nginx origin;
    origin.Configure("limit_req_zone $server_port zone=slow:1m rate=2r/s;\n"
                     "server { listen 127.0.0.1:@PORT@; root @ROOT@;\n"
                     "  limit_req zone=slow burst=1000; limit_rate 4k; }\n");
    ASSERT_TRUE(origin.Start());
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(10);
    Edge e;
    ASSERT_TRUE(e.Start(origin.Url("match.dm2"), LiveArgs(3, 10))) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("Live: following", 10000)) << e.s.proc.Output();
    ASSERT_TRUE(e.c->SignOn()) << e.s.proc.Output();
    std::vector<Clock::time_point> packets;
    int worst_console = 0;
    const auto until = Clock::now() + std::chrono::seconds(7);
    int seen_in = e.c->datagrams_in;
    for (auto next_console = Clock::now(); Clock::now() < until;) {
        e.Poll(2);
        if (e.c->datagrams_in != seen_in) {
            seen_in = e.c->datagrams_in;
            packets.push_back(Clock::now());
        }
        if (Clock::now() >= next_console) {
            const auto t0 = Clock::now();
            ASSERT_TRUE(e.s.Console("echo still here", 2000));
            worst_console = std::max(worst_console, Ms(Clock::now() - t0));
            next_console = Clock::now() + std::chrono::seconds(1);
        }
    }
    writer.Stop();
    int worst = 0;
    for (size_t i = 1; i < packets.size(); i++)
        worst = std::max(worst, Ms(packets[i] - packets[i - 1]));
    EXPECT_LT(worst, 300);
    EXPECT_LT(worst_console, 300);
    ExpectEveryFrameInOrder(rec, e.seen);
    EXPECT_GT(e.seen.order.size(), 40u);
    // The answers did come slowly: a tick's pace would be some eighty.
    const auto reqs = origin.Access();
    ASSERT_FALSE(reqs.empty());
    EXPECT_LE(reqs.size(), 20u);
}

// The file is replaced by another match (a new recording under the same
// name, as a server starting its next recording): the edge starts over
// with it, its spectators reconnect and see the new match from its start.
TEST(HttpEdges, AReplacedFileIsANewMatchPlayedFromItsStart)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& first = Ranger();
    static const Recording second = LoadRecording(kShortDemo);
    Nginx origin;
    ASSERT_TRUE(origin.Start());
    const std::string path = origin.Root() + "/match.dm2";
    auto writer = std::make_unique<Writer>(first, path);
    writer->Start(60);
    Edge e;
    ASSERT_TRUE(e.Start(origin.Url("match.dm2"), LiveArgs(0, 10))) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("Live: following", 5000)) << e.s.proc.Output();
    ASSERT_TRUE(e.c->SignOn()) << e.s.proc.Output();
    PollAll({&e}, 1500);
    writer.reset();
    const size_t seen_first = e.seen.order.size();
    ASSERT_GT(seen_first, 5u);
    // Written under another name and moved over the old file, as tools do.
    Writer next(second, origin.Root() + "/next.dm2");
    next.Start(3, second.header_blocks + 3);
    next.Stop();
    fs::rename(origin.Root() + "/next.dm2", path);
    ASSERT_TRUE(PollUntil({&e}, [&] { return e.c->Got().reconnects > 0; }, 10000)) << e.s.proc.Output();
    EXPECT_EQ(Count(e.s.proc, "a new recording, played from its start"), 1) << e.s.proc.Output();
    // The spectator signs on again, as a stock client does after a reconnect,
    // and its frames start over: its first is one of the new match's first.
    e.seen = Seen{};
    e.seen.taken = e.c->Got().frames.size();
    ASSERT_TRUE(e.c->Handshake()) << e.s.proc.Output();
    ASSERT_TRUE(PollUntil({&e}, [&] { return e.c->Begun() && !e.seen.order.empty(); }, 10000))
        << e.s.proc.Output();
    const auto frames = second.Frames(0, second.header_blocks + 3);
    EXPECT_NE(std::find(frames.begin(), frames.end(), e.seen.order.front()), frames.end()) << e.seen.order.front();
    // The new match goes on being written, and its frames reach the spectator
    // (however long the sign-on took, the three blocks may have played by then).
    Writer more(second, path);
    more.Append(3);
    EXPECT_TRUE(PollUntil({&e}, [&] { return e.seen.order.size() >= 2; }, 10000)) << e.s.proc.Output();
    more.Stop();
    EXPECT_EQ(Count(e.s.proc, "Live: following http://127.0.0.1"), 2) << e.s.proc.Output();
}

// Without `live`, a URL is a finished recording: it plays from its start to
// its end like a file, and a playlist mixes files and URLs.
TEST(HttpEdges, AFinishedRecordingPlaysFromItsStartAndPlaylistsMixFilesAndUrls)
{
    NEED_NGINX();
    NEED_MATCHES();
    Nginx origin;
    ASSERT_TRUE(origin.Start());
    fs::copy_file(FixturePath(std::string("demos/") + kShortDemo), origin.Root() + "/short.dm2");
    Served s;
    ASSERT_TRUE(s.Start("")) << s.proc.Output();
    ASSERT_TRUE(s.Console("map " + origin.Url("short.dm2?token=secret") + " " + kShortDemo)) << s.proc.Output();
    ASSERT_TRUE(s.proc.WaitFor("Live: playing http://127.0.0.1", 5000)) << s.proc.Output();
    TestClient c(s.port, Named("watcher"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    const Recording short_rec = LoadRecording(kShortDemo);
    EXPECT_LE(c.Got().frames.front().frame, short_rec.frame_after[short_rec.header_blocks + 30]);
    // What may be secret in the URL is not shown.
    const auto status = s.ConsoleOutput("status");
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[0], "demo: " + origin.Url("short.dm2")) << status[0];
    EXPECT_EQ(Count(s.proc, "secret"), 0) << s.proc.Output();
    // What arrived is kept: playback goes back into it.
    c.Poll(1500);
    const int64_t before = c.Got().LastFrame();
    const auto seek = s.ConsoleOutput("seek 0");
    ASSERT_FALSE(seek.empty());
    EXPECT_EQ(seek.back().rfind("Playback at 0:00 of 0:20", 0), 0u) << seek.back();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() < before; }, 2000)) << s.proc.Output();
    // ... and on to its end, then the next entry of the playlist.
    ASSERT_TRUE(s.Console("seek 0:19")) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().reconnects > 0; }, 5000)) << s.proc.Output();
    EXPECT_TRUE(GotPrint(c, "End of demo reached"));
    EXPECT_TRUE(s.proc.WaitFor("Playlist: playing base1-dm-2p-short.dm2 (2 of 2)", 3000)) << s.proc.Output();
    // One request: the file, whole.
    const auto reqs = origin.Access();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].status, 200);
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// The nginx configuration the README shows for an origin and a cache in
// front of it, with this test's ports and paths.
std::string ReadmeCacheConfig()
{
    std::ifstream in(std::string(CINE_SOURCE_DIR) + "/README.md");
    const std::string readme(std::istreambuf_iterator<char>(in), {});
    const size_t section = readme.find("\n## Past one machine");
    const size_t open = readme.find("```nginx\n", section);
    const size_t close = readme.find("```", open + 9);
    if (section == std::string::npos || open == std::string::npos || close == std::string::npos)
        return "";
    std::string conf = readme.substr(open + 9, close - open - 9);
    const std::pair<std::string, std::string> swaps[] = {
        {"listen 8080;", "listen 127.0.0.1:@PORT@;"},
        {"listen 8081;", "listen 127.0.0.1:@PORT2@;"},
        {"root /srv/q2/baseq2/demos;", "root @ROOT@;"},
        {"/var/cache/nginx/q2", "@DIR@/cache"},
        {"http://matchhost:8080", "http://127.0.0.1:@PORT@"},
    };
    for (const auto& [from, to] : swaps) {
        const size_t at = conf.find(from);
        if (at == std::string::npos || conf.find(from, at + 1) != std::string::npos)
            return ""; // the README changed: this test must follow it
        conf.replace(at, from.size(), to);
    }
    return conf;
}

TEST(HttpEdges, ThroughTheCachingProxyOfTheReadme)
{
    NEED_NGINX();
    NEED_MATCHES();
    const std::string conf = ReadmeCacheConfig();
    ASSERT_FALSE(conf.empty()) << "the README's nginx configuration is not where this test looks for it";
    const Recording& rec = Ranger();
    Nginx n;
    n.Configure(conf);
    ASSERT_TRUE(n.Start()) << n.ErrorLog();
    Writer writer(rec, n.Root() + "/final.dm2");
    writer.Start(40);
    const std::string url = "http://127.0.0.1:" + std::to_string(n.Port2()) + "/final.dm2";
    Edge e1, e2, e3;
    for (Edge* e : {&e1, &e2, &e3})
        ASSERT_TRUE(e->Start(url, LiveArgs(4, 10))) << e->s.proc.Output();
    for (Edge* e : {&e1, &e2, &e3}) {
        ASSERT_TRUE(e->s.proc.WaitFor("Live: following", 5000)) << e->s.proc.Output();
        ASSERT_TRUE(e->c->SignOn()) << e->s.proc.Output();
    }
    PollAll({&e1, &e2, &e3}, 6000);
    writer.Stop();
    for (Edge* e : {&e1, &e2, &e3}) {
        ExpectEveryFrameInOrder(rec, e->seen);
        EXPECT_GT(e->seen.order.size(), 50u);
        EXPECT_LT(e->seen.LongestGapMs(), 450);
        EXPECT_EQ(Count(e->s.proc, "HTTP:"), 0) << e->s.proc.Output();
    }
    // The edges asked the cache; the cache asked the origin only now and then.
    uint64_t to_origin = 0, to_cache = 0, origin_bytes = 0, cache_bytes = 0;
    for (const auto& a : n.Access()) {
        if (a.port == n.Port())
            to_origin++, origin_bytes += a.bytes;
        else
            to_cache++, cache_bytes += a.bytes;
    }
    printf("[ cache ] edges made %llu requests (%llu bytes) of the cache, the cache %llu (%llu bytes) of the origin\n",
           static_cast<unsigned long long>(to_cache), static_cast<unsigned long long>(cache_bytes),
           static_cast<unsigned long long>(to_origin), static_cast<unsigned long long>(origin_bytes));
    EXPECT_GT(to_cache, 150u);
    EXPECT_LT(to_origin * 5, to_cache);
    EXPECT_LT(origin_bytes, cache_bytes);
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// A stock dedicated server recording its level with `serverrecord`.
struct RecordingStockServer {
    fs::path work;
    pid_t pid = -1;
    ~RecordingStockServer()
    {
        Stop();
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    void Stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 50 && kill(pid, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGKILL);
        pid = -1;
    }
    // Starts it on base1 and has it record demos/match.dm2; "" or why not.
    std::string Start(const fs::path& peers)
    {
        work = MakeTempDir("cine-http-q2ded");
        if (work.empty())
            return "no temporary directory";
        fs::create_directories(work / "baseq2" / "maps");
        fs::copy_file(FixturePath("maps/base1.bsp"), work / "baseq2" / "maps" / "base1.bsp");
        const uint16_t port = FreeUdpPort();
        const std::string start = "bash " + (peers / "run-q2ded.sh").string() + " " + work.string() +
                                  " +set port " + std::to_string(port) +
                                  " +set deathmatch 1 +set rcon_password live +map base1";
        if (system(start.c_str()) != 0)
            return "the stock server did not start";
        std::ifstream(work / "server.pid") >> pid;
        if (pid <= 0)
            return "the stock server did not start";
        TestClient operator_(port);
        for (int i = 0; i < 50; i++) {
            operator_.SendConnectionless("rcon live serverrecord match");
            auto reply = operator_.WaitConnectionless(200);
            if (reply && reply->find("recording to") != std::string::npos)
                return "";
        }
        return "the stock server never started recording";
    }
    fs::path Demos() const { return work / "baseq2" / "demos"; }
};

// Frames seen one after another, each the one after the last.
void ExpectConsecutive(const Seen& seen)
{
    for (size_t i = 1; i < seen.order.size(); i++)
        EXPECT_EQ(seen.order[i], seen.order[i - 1] + 1) << i;
}

// The whole way: a stock server records a live match, nginx serves its
// recordings directory, and two edges play it at once to their spectators
// until the match server goes away.
TEST(HttpEdges, AStockServersLiveMatchOnTwoEdgesThroughNginx)
{
    NEED_NGINX();
    CINE_NEED_PEERS("q2ded/q2ded", "run-q2ded.sh");
    CINE_NEED_FIXTURES("maps/base1.bsp");
    const fs::path peers = cinetest::PeersDir();
    if (geteuid() != 0)
        GTEST_SKIP() << "the peers' script runs the stock server as another user, which needs root";
    RecordingStockServer q2;
    const std::string failed = q2.Start(peers);
    ASSERT_EQ(failed, "");
    const fs::path file = q2.Demos() / "match.dm2";
    for (int i = 0; i < 50 && (!fs::exists(file) || fs::file_size(file) < 8192); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(file));

    Nginx origin;
    origin.Configure("server { listen 127.0.0.1:@PORT@; root " + q2.Demos().string() + "; }\n");
    ASSERT_TRUE(origin.Start()) << origin.ErrorLog();
    Edge a, b;
    ASSERT_TRUE(a.Start(origin.Url("match.dm2"), LiveArgs(1, 2), "a")) << a.s.proc.Output();
    ASSERT_TRUE(b.Start(origin.Url("match.dm2"), LiveArgs(1, 2), "b")) << b.s.proc.Output();
    for (Edge* e : {&a, &b}) {
        ASSERT_TRUE(e->s.proc.WaitFor("Live: following http://127.0.0.1", 5000)) << e->s.proc.Output();
        ASSERT_TRUE(e->c->SignOn()) << e->s.proc.Output();
    }
    PollAll({&a, &b}, 4000);
    for (Edge* e : {&a, &b}) {
        ASSERT_GE(e->seen.order.size(), 25u) << e->s.proc.Output();
        ExpectConsecutive(e->seen);
        EXPECT_LT(e->seen.LongestGapMs(), 600);
    }
    q2.Stop();
    for (Edge* e : {&a, &b})
        EXPECT_TRUE(e->c->RunUntil([&] { return GotPrint(*e->c, "End of demo reached"); }, 8000))
            << e->s.proc.Output();
    EXPECT_EQ(a.c->Got().disconnects + b.c->Got().disconnects, 0);
}

} // namespace
} // namespace e2e

namespace e2e {
namespace {

// A `map` that fails, or one that waits for another URL, leaves the edge
// playing what it plays, still fetching it: the spectators see every frame.
TEST(HttpEdges, AFailedOrWaitingLoadLeavesTheEdgePlaying)
{
    NEED_NGINX();
    NEED_MATCHES();
    const Recording& rec = Ranger();
    static const Recording second = LoadRecording(kShortDemo);
    Nginx origin;
    ASSERT_TRUE(origin.Start());
    Writer writer(rec, origin.Root() + "/match.dm2");
    writer.Start(40);
    Edge e;
    ASSERT_TRUE(e.Start(origin.Url("match.dm2"), LiveArgs(1, 10))) << e.s.proc.Output();
    ASSERT_TRUE(e.s.proc.WaitFor("Live: following", 5000)) << e.s.proc.Output();
    ASSERT_TRUE(e.c->SignOn()) << e.s.proc.Output();
    PollAll({&e}, 1000);
    e.s.proc.Send("map absent.dm2");
    e.s.proc.Send("map " + origin.Url("next.dm2"));
    ASSERT_TRUE(PollUntil(
        {&e}, [&] { return Count(e.s.proc, "not found (answer 404); trying again") > 0; }, 3000))
        << e.s.proc.Output();
    PollAll({&e}, 2000);
    ExpectEveryFrameInOrder(rec, e.seen);
    EXPECT_GT(e.seen.order.size(), 25u);
    EXPECT_LT(e.seen.LongestGapMs(), 450);
    EXPECT_EQ(e.c->Got().reconnects, 0);
    // The awaited one appears: it replaces the match.
    std::ofstream(origin.Root() + "/next.dm2", std::ios::binary) << second.Upto(second.header_blocks + 20);
    EXPECT_TRUE(PollUntil({&e}, [&] { return e.c->Got().reconnects > 0; }, 5000)) << e.s.proc.Output();
    EXPECT_EQ(Count(e.s.proc, "Live: following " + origin.Url("next.dm2")), 1) << e.s.proc.Output();
}

} // namespace
} // namespace e2e
