// Join and switch times over real sockets, with clients paced as the stock
// client is (bench/q2wire.h): a real cinehall on loopback (or the stock
// dedicated server), and for each case the time from a client's first
// getchallenge to its first frame, or from the last frame before a restart to
// the first one after it.
//
//   first     the only spectator, right after `map` (playback has not started)
//   later     a spectator joining while another watches, at a random moment
//   playlist  watchers across the switches of a playlist (the same recording
//             twice, looping)
//   level     watchers across the level changes of one recording of five levels
//
// usage: cine_joins [--timescale T] [--rounds N] [--seconds S] [--watchers W]
//                   [--server cinehall|q2ded] [--cases first,later,playlist,level] [--bin CINEHALL]
// (q2ded: `first` and `later` only, the stock game on the recording's map.)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/q2wire.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/harness.h"

namespace {

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

struct Options {
    double timescale = 1;
    int rounds = 20;
    double seconds = 20;
    int watchers = 2;
    std::string server = "cinehall";
    std::string cases = "first,later,playlist,level";
    std::string peers = CINE_PEERS;
    std::string bin; // another cinehall binary (an older build, to compare)
};

constexpr const char* kShort = "base1-dm-2p-short.dm2";
constexpr const char* kLong = "base1-dm-4p-60s-Ranger.dm2";

int OpenSocket(uint16_t* port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Clients driven together until a condition holds or time runs out.
struct Crowd {
    uint16_t server_port = 0;
    std::vector<uint8_t> chktbl;
    std::vector<std::unique_ptr<q2wire::Client>> clients;
    int next_qport = 3000;
    std::mt19937 phase{1818};

    q2wire::Client* Add(uint64_t start_us, const std::string& name)
    {
        auto c = std::make_unique<q2wire::Client>();
        c->fd = OpenSocket(&c->port);
        c->server.sin_family = AF_INET;
        c->server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c->server.sin_port = htons(server_port);
        c->qport = uint16_t(next_qport++);
        c->name = name;
        c->start_us = start_us;
        c->chktbl = chktbl.empty() ? nullptr : chktbl.data();
        c->tick_phase_us = phase() % c->frame_us;
        c->rate = 60; // a stock client in the game sends a packet every frame
        clients.push_back(std::move(c));
        return clients.back().get();
    }
    void Remove(q2wire::Client* c)
    {
        c->Disconnect(NowUs());
        c->Tick(NowUs(), false);
        close(c->fd);
        clients.erase(std::find_if(clients.begin(), clients.end(), [c](const auto& p) { return p.get() == c; }));
    }
    // Runs until pred() or the time is up; pred is asked after every wake.
    template <typename Pred>
    bool RunUntil(Pred pred, uint64_t timeout_us)
    {
        const uint64_t end = NowUs() + timeout_us;
        for (;;) {
            uint64_t now = NowUs();
            uint64_t next = end;
            for (auto& c : clients)
                next = std::min(next, c->Tick(now, false));
            if (pred())
                return true;
            if (now >= end)
                return false;
            // Every client socket is looked at; a few clients only.
            std::vector<pollfd> fds;
            for (auto& c : clients)
                fds.push_back(pollfd{c->fd, POLLIN, 0});
            now = NowUs();
            int wait = next > now ? int((next - now + 999) / 1000) : 0;
            poll(fds.data(), fds.size(), std::min(wait, 5));
            now = NowUs();
            for (auto& c : clients)
                c->Receive(now, false);
        }
    }
};

struct Figures {
    std::vector<double> ms;
    int failed = 0;
    void Print(const char* what) const
    {
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v.empty() ? 0.0 : v[size_t(q * double(v.size() - 1) + 0.5)]; };
        printf("%-9s n %3zu  median %6.0f ms  p90 %6.0f ms  worst %6.0f ms  best %5.0f ms  failed %d\n", what, v.size(),
               at(0.5), at(0.9), v.empty() ? 0.0 : v.back(), v.empty() ? 0.0 : v.front(), failed);
        fflush(stdout);
    }
};

// One server under test: cinehall with a console, or the stock dedicated server.
struct Server {
    cinetest::Served served;
    std::string q2dir;
    int q2pid = -1;
    uint16_t port = 0;

    ~Server()
    {
        if (q2pid > 0)
            kill(q2pid, SIGTERM);
    }
    bool Console(const std::string& line) { return served.Console(line, 10000); }
};

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool StartQ2ded(Server& s, const Options& o)
{
    s.q2dir = cinetest::MakeTempDir("cine-joins-q2");
    s.port = cinetest::FreeUdpPort();
    system(("mkdir -p " + s.q2dir + "/baseq2/maps && cp " + cinetest::FixturePath("maps/base1.bsp") + " " + s.q2dir +
            "/baseq2/maps/")
               .c_str());
    std::string cmd = o.peers + "/run-q2ded.sh " + s.q2dir + " +set port " + std::to_string(s.port) +
                      " +set maxclients 64 +set deathmatch 1 +map base1";
    if (system(cmd.c_str()) != 0)
        return false;
    s.q2pid = atoi(ReadFile(s.q2dir + "/server.pid").c_str());
    for (int i = 0; i < 100; i++) {
        if (ReadFile(s.q2dir + "/server.log").find("ip") != std::string::npos && i > 10)
            return true;
        usleep(100000);
    }
    return true;
}

void FirstJoins(Server& s, Crowd& crowd, const Options& o, bool restart_each)
{
    Figures f;
    for (int r = 0; r < o.rounds; r++) {
        if (restart_each && !s.Console(std::string("map ") + kLong))
            return;
        q2wire::Client* c = crowd.Add(NowUs(), "first");
        if (crowd.RunUntil([&] { return c->first_frame_us != 0; }, 10000000))
            f.ms.push_back(double(c->first_frame_us - c->join_start_us) / 1000.0);
        else
            f.failed++;
        crowd.Remove(c);
        crowd.RunUntil([] { return false; }, 100000);
    }
    f.Print("first");
}

void LaterJoins(Crowd& crowd, const Options& o)
{
    std::vector<q2wire::Client*> watchers;
    for (int w = 0; w < o.watchers; w++)
        watchers.push_back(crowd.Add(NowUs(), "watcher" + std::to_string(w)));
    crowd.RunUntil([&] { return std::all_of(watchers.begin(), watchers.end(), [](auto* c) { return c->first_frame_us; }); },
                   10000000);
    std::mt19937 rng(18);
    Figures f;
    for (int r = 0; r < o.rounds; r++) {
        crowd.RunUntil([] { return false; }, 200000 + rng() % 800000);
        q2wire::Client* c = crowd.Add(NowUs(), "later");
        if (crowd.RunUntil([&] { return c->first_frame_us != 0; }, 10000000))
            f.ms.push_back(double(c->first_frame_us - c->join_start_us) / 1000.0);
        else
            f.failed++;
        crowd.Remove(c);
    }
    f.Print("later");
    for (auto* w : watchers)
        crowd.Remove(w);
}

void Switches(Crowd& crowd, const Options& o, const char* what)
{
    std::vector<q2wire::Client*> watchers;
    for (int w = 0; w < o.watchers; w++)
        watchers.push_back(crowd.Add(NowUs(), "watcher" + std::to_string(w)));
    crowd.RunUntil([] { return false; }, uint64_t(o.seconds * 1e6));
    Figures f;
    for (auto* w : watchers) {
        for (uint64_t g : w->gaps)
            f.ms.push_back(double(g) / 1000.0);
        // Sent away and never back within the run.
        f.failed += w->restarts > 0 && w->gaps.empty();
        crowd.Remove(w);
    }
    f.Print(what);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--timescale")
            o.timescale = atof(v.c_str());
        else if (a == "--rounds")
            o.rounds = atoi(v.c_str());
        else if (a == "--seconds")
            o.seconds = atof(v.c_str());
        else if (a == "--watchers")
            o.watchers = atoi(v.c_str());
        else if (a == "--server")
            o.server = v;
        else if (a == "--cases")
            o.cases = v;
        else if (a == "--peers")
            o.peers = v;
        else if (a == "--bin")
            o.bin = v;
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    auto wanted = [&](const char* c) { return ("," + o.cases + ",").find(std::string(",") + c + ",") != std::string::npos; };
    printf("server %s timescale %g\n", o.server.c_str(), o.timescale);
    Server s;
    Crowd crowd;
    if (o.server == "q2ded") {
        if (!StartQ2ded(s, o)) {
            fprintf(stderr, "q2ded did not start\n");
            return 1;
        }
        crowd.server_port = s.port;
        crowd.chktbl.resize(1024);
        FILE* t = fopen((o.peers + "/chktbl.bin").c_str(), "rb");
        if (!t || fread(crowd.chktbl.data(), 1, 1024, t) != 1024)
            return 1;
        fclose(t);
        usleep(1000000);
        if (wanted("first"))
            FirstJoins(s, crowd, o, false);
        if (wanted("later"))
            LaterJoins(crowd, o);
        return 0;
    }
    // A recording of five levels: the short match four times without its end marker, then once whole.
    std::string one = ReadFile(cinetest::FixturePath(std::string("demos/") + kShort));
    const auto blocks = cinetest::DemoBlocks(one);
    std::string cut = one.substr(0, blocks.back().offset + 4 + blocks.back().length);
    s.served.tree.Write("demos/levels.dm2", cut + cut + cut + cut + one);
    char ts[32];
    snprintf(ts, sizeof ts, "%g", o.timescale);
    s.served.binary = o.bin;
    if (!s.served.Start(kLong, {"+set", "timescale", ts, "+set", "maxclients", "64"})) {
        fprintf(stderr, "cinehall did not start\n");
        return 1;
    }
    crowd.server_port = s.served.port;
    if (wanted("first"))
        FirstJoins(s, crowd, o, true);
    if (wanted("later")) {
        s.Console(std::string("map ") + kLong);
        LaterJoins(crowd, o);
    }
    if (wanted("playlist")) {
        s.Console("set loop 1");
        s.Console(std::string("map ") + kShort + " " + kShort);
        Switches(crowd, o, "playlist");
    }
    if (wanted("level")) {
        s.Console("set loop 0");
        s.Console("map levels.dm2");
        Switches(crowd, o, "level");
    }
    return 0;
}
