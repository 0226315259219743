// Time to download base1.bsp (1,983,276 bytes) with the protocol-34 test
// client held to 60 packets a second, and what it costs a spectator watching
// at the same time: its frames per second before and during the download.
//
// Process: the real cinehall on loopback, as users run it; its loop answers
// each nextdl as the datagram arrives.
// SocketWake: the server core in this process, driven by a minimal loop of
// the same shape (wake on a datagram, frames every 100 ms): the two figures
// agree when the real loop adds nothing to a chunk's way out.
//
// Counters: seconds, KB_per_s, chunks, spectator_fps_before, spectator_fps_during.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/sys.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/playback.h"
#include "server/view/send.h"
#include "server/view/view.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/testclient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kDemo = "base1-dm-4p-60s-Ranger.dm2";
constexpr int kPacketsPerSecond = 60;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
    double seconds = 0;
    uint64_t bytes = 0;
    int chunks = 0;
    double fps_before = 0, fps_during = 0;
    bool ok = false;
};

// A spectator, then a downloader, against the server on `port` (the clients
// run in this thread; the server in its own process or thread).
Figures Measure(uint16_t port)
{
    Figures f;
    const std::string home = cinetest::MakeTempDir("cine-bench-client");
    cinetest::TestClientOptions wopts;
    wopts.userinfo = "\\name\\watcher\\fov\\90";
    cinetest::TestClient watcher(port, wopts);
    cinetest::TestClientOptions dopts;
    dopts.userinfo = "\\name\\fetcher\\fov\\90";
    dopts.game_dir = home + "/baseq2";
    dopts.signon_packets_per_second = kPacketsPerSecond;
    cinetest::TestClient fetcher(port, dopts);
    auto wait = [&](const std::function<bool()>& pred, int limit_ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
        while (!pred() && Clock::now() < end) {
            watcher.Poll(2);
            if (fetcher.Connected())
                fetcher.Poll(2);
        }
        return pred();
    };
    if (!watcher.SignOn() || !wait([&] { return watcher.Got().frames.size() > 5; }, 10000))
        return f;
    size_t frames0 = watcher.Got().frames.size();
    auto t0 = Clock::now();
    wait([] { return false; }, 3000);
    f.fps_before = double(watcher.Got().frames.size() - frames0) / Seconds(Clock::now() - t0);

    if (!fetcher.Handshake())
        return f;
    frames0 = watcher.Got().frames.size();
    t0 = Clock::now();
    f.ok = wait([&] { return fetcher.Got().download.done; }, 400000);
    f.seconds = Seconds(Clock::now() - t0);
    f.fps_during = double(watcher.Got().frames.size() - frames0) / f.seconds;
    f.bytes = fetcher.Got().download.bytes;
    f.chunks = fetcher.Got().download.chunks;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return f;
}

void Report(benchmark::State& state, const Figures& f)
{
    if (!f.ok) {
        state.SkipWithError("the download did not complete");
        return;
    }
    state.counters["seconds"] = f.seconds;
    state.counters["KB_per_s"] = double(f.bytes) / 1024.0 / f.seconds;
    state.counters["chunks"] = f.chunks;
    state.counters["spectator_fps_before"] = f.fps_before;
    state.counters["spectator_fps_during"] = f.fps_during;
}

void BM_DownloadBase1_Process(benchmark::State& state)
{
    if (std::string why = cinetest::MissingFixtures({"maps/base1.bsp", std::string("demos/") + kDemo}); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        cinetest::Served s;
        if (!s.Start(kDemo)) {
            state.SkipWithError("cinehall did not start");
            return;
        }
        Report(state, Measure(s.port));
    }
}

void BM_DownloadBase1_SocketWake(benchmark::State& state)
{
    if (std::string why = cinetest::MissingFixtures({"maps/base1.bsp", std::string("demos/") + kDemo}); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    cinetest::GameTree tree;
    Server_Init();
    Cvar_Force("basedir", tree.Basedir().c_str());
    Cvar_Force("port", "0");
    LoadDemo(kDemo);
    if (server.state != 1) {
        state.SkipWithError("the recording did not load");
        return;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(server.socket, reinterpret_cast<sockaddr*>(&bound), &len);
    // The server's own thread: wakes on a datagram, plays and sends a frame every 100 ms.
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        uint64_t next_frame = mstime();
        while (!stop) {
            const uint64_t now = mstime();
            pollfd p{server.socket, POLLIN, 0};
            poll(&p, 1, next_frame > now ? int(next_frame - now) : 0);
            ReadPackets();
            if (mstime() < next_frame)
                continue;
            if (server.numclients && server.demo && Frame_Parse() >= 0)
                for (int i = 0; i < server.maxclients; i++)
                    if (server.clients[i].state == CS_ACTIVE)
                        BuildClientFrame(&server.clients[i]);
            SendClientMessages();
            next_frame += 100;
        }
    });
    for (auto _ : state)
        Report(state, Measure(ntohs(bound.sin_port)));
    stop = true;
    loop.join();
    StopServer("bench done\n");
}

} // namespace

BENCHMARK(BM_DownloadBase1_Process)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DownloadBase1_SocketWake)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
