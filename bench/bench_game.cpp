// Cost of the game module inside a host, per host frame (0.1 s of game time):
// cinegame.so loaded into the test host on base1 with the longest fixture
// recording, N spectators (a third locked on the player, a third on the chase
// camera, a third flying free with the Main Menu open), each iteration one
// host frame: the module's RunFrame (one demo block mirrored into the host's
// entities, its events re-sent, every spectator's view and layout) and the
// host calls it makes. The host's own frame building is left out.
// Counters: frame_us (per host frame) and spectator_us (per spectator-frame).
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "tests/game/host/host.h"
#include "tests/support/gametree.h"

namespace {

void Join(gamehost::Host& host, int n)
{
    for (int i = 0; i < n; i++) {
        const int slot = host.Connect("\\name\\s" + std::to_string(i) + "\\ip\\127.0.0.1");
        host.Begin(slot);
        if (i % 3 == 1)
            host.Command(slot, "lockpos");
        if (i % 3 == 2) {
            host.Command(slot, "player 0");
            host.Command(slot, "inven");
        }
    }
}

void BM_GameFrame(benchmark::State& state)
{
    const int spectators = int(state.range(0));
    if (std::string why = cinetest::MissingFixtures({"maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2"});
        !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    cinetest::GameTree tree;
    gamehost::Host host;
    host.UseLibrary(CINEGAME_SO);
    host.SetBasedir(tree.Basedir());
    host.Cvar("basedir", tree.Basedir().c_str(), CVAR_NOSET);
    host.BuildViews(false);
    host.Console("set maxclients " + std::to_string(spectators < 4 ? 4 : spectators));
    host.Console("set demofile base1-dm-4p-60s-Ranger.dm2");
    host.Console("map base1");
    Join(host, spectators);
    int frames = 0;
    double cpu = 0;
    for (auto _ : state) {
        // The recording holds 638 frames: start it again (gamemap keeps the
        // spectators and their settings) before it ends.
        if (++frames % 630 == 0) {
            state.PauseTiming();
            host.Console("gamemap base1");
            state.ResumeTiming();
        }
        const std::clock_t t0 = std::clock();
        host.Frame();
        cpu += double(std::clock() - t0) / CLOCKS_PER_SEC;
    }
    if (!host.Running() || !host.Faults().empty())
        state.SkipWithError("the game stopped");
    const double per_frame = cpu / double(state.iterations()) * 1e6;
    state.counters["frame_us"] = per_frame;
    state.counters["spectator_us"] = per_frame / spectators;
}

} // namespace

BENCHMARK(BM_GameFrame)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
