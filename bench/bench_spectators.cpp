// Cost of serving N spectators, in one process: the server core loads base1 and
// the longest fixture recording, N active client slots point at a local UDP
// sink, and each iteration is one frame tick (Frame_Parse, BuildClientFrame for
// every spectator, SendClientMessages). The figure of interest is CPU time per
// spectator-frame against one bare sendto of a packet of the same size to the
// same sink, measured in the same run; resident memory is reported alongside.
// The spectators acknowledge every packet as a stock client would (the newest
// frame they received), so frames are delta-coded and reliable messages flow.
// Counters: spectator_frame_us (CPU per spectator-frame), sendto_us and
// ratio_vs_sendto, avg_packet_B, rss_MB, and frames_lost: the share of
// spectator-frames that never went out because the packet overflowed (the
// join_at case lets the spectators arrive in the middle of the match).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/clients.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/playback.h"
#include "server/view/send.h"
#include "server/view/spectator.h"
#include "server/view/view.h"
#include "tests/support/fixtures.h"

namespace {

constexpr const char* kDemo = "base1-dm-4p-60s-Ranger.dm2";
constexpr uint32_t kReliableBit = 0x80000000u;

int sink = -1;         // where every spectator's packets go
NetAddress sink_addr;
uint32_t client_seq[MAX_CLIENTS];
uint32_t client_ack_bit[MAX_CLIENTS];
double last_avg_packet = 0; // for the stand-alone sendto benchmark

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ResidentMB()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    double kb = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0)
            kb = atof(line + 6);
    fclose(f);
    return kb / 1024.0;
}

// The server prints on standard output (end of demo, restarts); the benchmark
// report goes there too, so server text is sent to /dev/null while a case runs
// (kept with CINE_BENCH_VERBOSE set, to see what the server said).
struct QuietStdout {
    int saved = -1;
    QuietStdout()
    {
        if (getenv("CINE_BENCH_VERBOSE"))
            return;
        fflush(stdout);
        std::cout.flush();
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout()
    {
        if (saved < 0)
            return;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

int OpenUdp(bool bind_sink)
{
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0)
        return -1;
    int on = 1;
    ioctl(s, FIONBIO, &on);
    if (bind_sink) {
        // Room for a whole tick of 256 packets, so the sink drops nothing between drains.
        int size = 8 << 20;
        if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        socklen_t len = sizeof sink_addr;
        getsockname(s, reinterpret_cast<sockaddr*>(&sink_addr), &len);
    } else {
        // Like the server's own socket.
        int size = 32768;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return s;
}

void Drain(uint64_t* bytes, uint64_t* packets)
{
    uint8_t buf[MAX_DATAGRAM];
    for (;;) {
        ssize_t n = recv(sink, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        if (bytes)
            *bytes += uint64_t(n);
        if (packets)
            ++*packets;
    }
}

// A game tree of links to the shared fixtures, and the server started on it.
bool Setup(std::string* error)
{
    static bool done = false, ok = false;
    static std::string why;
    if (done) {
        *error = why;
        return ok;
    }
    done = true;
    why = cinetest::MissingFixtures({"maps/base1.bsp", std::string("demos/") + kDemo});
    if (!why.empty()) {
        *error = why;
        return false;
    }
    char tmpl[] = "/tmp/cine-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "mkdtemp";
        return false;
    }
    namespace fs = std::filesystem;
    static std::string tree = tmpl;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(tree, ignored);
    });
    std::error_code ec;
    fs::create_directories(std::string(tmpl) + "/baseq2/maps", ec);
    fs::create_directories(std::string(tmpl) + "/baseq2/demos", ec);
    fs::create_symlink(cinetest::FixturePath("maps/base1.bsp"), std::string(tmpl) + "/baseq2/maps/base1.bsp", ec);
    fs::create_symlink(cinetest::FixturePath(std::string("demos/") + kDemo), std::string(tmpl) + "/baseq2/demos/" + kDemo, ec);
    sink = OpenUdp(true);
    if (sink < 0) {
        *error = "cannot bind the sink socket";
        return false;
    }
    server.socket = -1;
    Net_Init();
    Server_Init();
    Cvar_Force("basedir", tmpl);
    Cvar_Force("port", "0");
    Cvar_Force("maxclients", "256");
    QuietStdout quiet;
    LoadDemo(kDemo);
    ok = server.state == 1 && server.demo && server.maxclients == MAX_CLIENTS;
    if (!ok)
        *error = "the server did not start on the fixture demo";
    return ok;
}

// N active slots as if each had signed on: following the recorded player with
// the default settings, as a fresh spectator does.
void MakeSpectators(int n)
{
    for (int i = 0; i < server.maxclients; i++)
        if (server.clients[i].state != CS_FREE)
            ResetClient(&server.clients[i]);
    server.numclients = 0;
    for (int i = 0; i < n; i++) {
        Client* cl = &server.clients[i];
        ResetClient(cl);
        cl->state = CS_ACTIVE;
        cl->protocol = 34;
        cl->qport = uint16_t(i);
        cl->chan.address = sink_addr;
        snprintf(cl->name, sizeof cl->name, "spec%d", i);
        cl->ps.fov = 90;
        cl->timeout = UINT64_MAX / 2;
        client_seq[i] = 0;
        client_ack_bit[i] = 0;
        server.numclients++;
        Spectator_Begin(cl);
    }
    Drain(nullptr, nullptr);
}

// A frame record the send step has not written since MarkUnsent.
constexpr int32_t kUnsent = -12345;
int32_t saved_pm_type[MAX_CLIENTS][UPDATE_BACKUP];

// Marks each client's frame records, all but its delta base, so Acknowledge can
// tell whether the coming frame went out (one that overflowed its packet is
// not recorded), then put the marks back.
void MarkUnsent(int n)
{
    for (int i = 0; i < n; i++) {
        Client* cl = &server.clients[i];
        for (int k = 0; k < UPDATE_BACKUP; k++) {
            saved_pm_type[i][k] = cl->frames[k].ps.pm_type;
            if (cl->lastframe == NO_FRAME || k != int(cl->lastframe & UPDATE_MASK))
                cl->frames[k].ps.pm_type = kUnsent;
        }
    }
}

// What each client's next packet would tell the server: the last frame it got
// (a stock client acknowledges the newest frame it received), and an
// acknowledgement of the last packet (flipping its reliable bit when that
// packet was reliable).
void Acknowledge(int n, bool count, uint64_t* unsent)
{
    for (int i = 0; i < n; i++) {
        Client* cl = &server.clients[i];
        if (cl->state != CS_ACTIVE)
            continue;
        if (cl->frames[demostate.current_frame & UPDATE_MASK].ps.pm_type != kUnsent)
            cl->lastframe = uint64_t(demostate.current_frame);
        else if (count)
            ++*unsent;
        for (int k = 0; k < UPDATE_BACKUP; k++)
            if (cl->frames[k].ps.pm_type == kUnsent)
                cl->frames[k].ps.pm_type = saved_pm_type[i][k];
        if (cl->chan.reliable_pending)
            client_ack_bit[i] ^= kReliableBit;
        uint32_t acked = uint32_t((cl->chan.outgoing_sequence - 1) & 0x7FFFFFFF) | client_ack_bit[i];
        Chan_Accept(cl, ++client_seq[i], acked);
    }
}

// One frame tick as the main loop runs it; the demo block's length, 0 at its end.
int Tick()
{
    int r = server.demo ? Frame_Parse() : 0;
    if (r > 0 && server.state == 1)
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state == CS_ACTIVE)
                BuildClientFrame(&server.clients[i]);
    if (server.state == 1)
        SendClientMessages();
    return r;
}

// CPU seconds of one sendto of `size` bytes to the sink, in bursts like a tick's.
double BareSendto(size_t size, int count)
{
    int s = OpenUdp(false);
    uint8_t buf[MAX_MSGLEN + 8];
    for (size_t i = 0; i < sizeof buf; i++)
        buf[i] = uint8_t(i * 7);
    double total = 0;
    int sent = 0;
    while (sent < count) {
        double t0 = ThreadCpuSeconds();
        for (int k = 0; k < 256; k++)
            sendto(s, buf, size, 0, reinterpret_cast<const sockaddr*>(&sink_addr), sizeof sink_addr);
        total += ThreadCpuSeconds() - t0;
        sent += 256;
        Drain(nullptr, nullptr);
    }
    close(s);
    return total / sent;
}

void BM_Spectators(benchmark::State& state)
{
    std::string error;
    if (!Setup(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int n = int(state.range(0));
    QuietStdout quiet;
    // Every case plays from the start of the recording, so cases compare alike;
    // the second argument lets the spectators join that many frames later.
    LoadDemo(kDemo);
    MakeSpectators(0);
    for (int64_t k = 0; k < state.range(1) && server.demo; k++)
        Frame_Parse();
    MakeSpectators(n);
    double work = 0;
    uint64_t ticks = 0, bytes = 0, packets = 0, reloads = 0, unsent = 0;
    MarkUnsent(n);
    for (auto _ : state) {
        double t0 = ThreadCpuSeconds();
        int r = Tick();
        double t1 = ThreadCpuSeconds();
        state.PauseTiming();
        if (r > 0) {
            work += t1 - t0;
            ticks++;
            Drain(&bytes, &packets);
        } else {
            Drain(nullptr, nullptr);
        }
        Acknowledge(n, r > 0, &unsent);
        if (r < 0 || server.state != 1) {
            state.ResumeTiming();
            state.SkipWithError("playback failed");
            break;
        }
        if (r == 0 || !server.demo) { // the end of the recording: start it again
            LoadDemo(kDemo);
            MakeSpectators(n);
            reloads++;
        }
        MarkUnsent(n);
        state.ResumeTiming();
    }
    double rss = ResidentMB();
    state.counters["spectators"] = n;
    state.counters["rss_MB"] = rss;
    state.counters["reloads"] = double(reloads);
    if (ticks && n > 0)
        state.counters["frames_lost"] = double(unsent) / double(ticks * uint64_t(n));
    if (ticks)
        state.counters["tick_us"] = work / double(ticks) * 1e6;
    if (n > 0 && ticks && packets) {
        double per = work / double(ticks * uint64_t(n));
        double avg = double(bytes) / double(packets);
        double bare = BareSendto(size_t(avg + 0.5), 65536);
        last_avg_packet = avg;
        state.counters["spectator_frame_us"] = per * 1e6;
        state.counters["avg_packet_B"] = avg;
        state.counters["sendto_us"] = bare * 1e6;
        state.counters["ratio_vs_sendto"] = per / bare;
        state.counters["packets_per_frame"] = double(packets) / double(ticks * uint64_t(n));
    }
}

// The bare sendto alone, at the average packet size of the last spectator case.
void BM_BareSendto(benchmark::State& state)
{
    std::string error;
    if (!Setup(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t size = last_avg_packet > 0 ? size_t(last_avg_packet + 0.5) : 1000;
    int s = OpenUdp(false);
    uint8_t buf[MAX_MSGLEN + 8] = {};
    int k = 0;
    for (auto _ : state) {
        sendto(s, buf, size, 0, reinterpret_cast<const sockaddr*>(&sink_addr), sizeof sink_addr);
        if (++k == 256) {
            state.PauseTiming();
            Drain(nullptr, nullptr);
            k = 0;
            state.ResumeTiming();
        }
    }
    close(s);
    state.counters["size_B"] = double(size);
}

} // namespace

BENCHMARK(BM_Spectators)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({256, 300}) // joining in the middle of the match
    ->ArgNames({"spectators", "join_at"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSendto)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
