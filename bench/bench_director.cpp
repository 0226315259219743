// The director's cost per server frame, for the whole server: it scores each
// player once a frame whatever the number of spectators. Measured on the
// stock server's recording of a four-player match (with the map's
// visibility), and on made-up matches of 4 to 256 players fighting all the
// time, to see how it grows. Only the director's own work is timed: the
// decoding of the recording (playback's, and the read-ahead's, which costs
// what bench_decode measures) is not.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/bsp.h"
#include "common/director.h"
#include "tests/support/director_run.h"

namespace {

std::vector<uint8_t> Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

double NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

void BM_DirectorServerRecording(benchmark::State& state)
{
    const std::string dir = CINE_FIXTURES;
    static const std::vector<uint8_t> demo = Read(dir + "/demos/base1-dm-4p-server.dm2");
    static const std::vector<uint8_t> map = Read(dir + "/maps/base1.bsp");
    if (demo.empty() || map.empty()) {
        state.SkipWithError("base1-dm-4p-server.dm2 or base1.bsp not in the fixtures");
        return;
    }
    static BspMap bsp;
    static bool loaded = false;
    if (!loaded) {
        std::vector<uint8_t> bytes = map;
        Block b;
        BlockInit(&b, bytes.data(), bytes.size());
        b.length = bytes.size();
        loaded = LoadBSP(&bsp, &b) == 0;
    }
    cinetest::DirectorRunOptions opts;
    opts.map = &bsp;
    double frames = 0, ns = 0;
    for (auto _ : state) {
        const cinetest::DirectorRun run = cinetest::RunDirector(demo, opts);
        state.SetIterationTime((run.frame_ns + run.ahead_ns) / 1e9);
        frames += double(run.picks.size());
        ns += run.frame_ns + run.ahead_ns;
    }
    state.counters["us_per_frame"] = ns / frames / 1000.0;
    state.counters["frames"] = frames / double(state.iterations());
}
BENCHMARK(BM_DirectorServerRecording)->UseManualTime()->Unit(benchmark::kMillisecond);

// N players of a server's recording running in circles, a quarter of them
// firing each frame at a neighbour, one frag a second, read a few seconds ahead.
void BM_DirectorPlayers(benchmark::State& state)
{
    const int n = int(state.range(0));
    auto ds = std::make_unique<DemoState>();
    DM2_Init(ds.get());
    DemoPlayer none{};
    ds->players = &none;
    ds->num_players = 1;
    ds->serverdata.attract = DEMO_SERVER;
    for (int i = 0; i < n; i++)
        snprintf(ds->configstrings[CS_PLAYERSKINS + i], CS_SIZE, "player%d\\male/grunt", i);
    snprintf(ds->configstrings[CS_SOUNDS + 1], CS_SIZE, "*death1.wav");
    auto d = std::make_unique<Director>();
    const DirectorSettings settings = Director_DefaultSettings();
    Director_Init(d.get(), &settings, nullptr, 0);
    std::mt19937 rng(7);
    int64_t block = 0;
    auto place = [&](int64_t at) {
        ds->current_frame = at;
        DemoFrame& f = ds->frames[at & UPDATE_MASK];
        f.serverframe = at;
        memset(f.present, 0, sizeof f.present);
        for (int i = 0; i < n; i++) {
            EntityState& e = f.entities[i + 1];
            const float a = float(i) * 0.7f + float(at) * 0.05f;
            e.number = i + 1;
            e.origin[0] = float(i % 16) * 300 + 200 * std::cos(a);
            e.origin[1] = float(i / 16) * 300 + 200 * std::sin(a);
            e.origin[2] = 24;
            e.angles[1] = float((i * 37 + at * 5) % 360) - 180;
            e.modelindex = 255;
            BitSet(f.present, i + 1);
        }
    };
    DM2Message flash{};
    flash.id = SVC_MUZZLEFLASH;
    flash.player = -1;
    flash.flash = 6;
    DM2Message death{};
    death.id = SVC_SOUND;
    death.player = -1;
    death.sound = 1;
    const int64_t look = 60;
    double ns = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        // The read-ahead's block `block + look`, then playback's frame `block`.
        place(block + look);
        double t0 = NowNs();
        for (int i = 0; i < n; i += 4) {
            flash.entity = 1 + int((uint32_t(rng()) % uint32_t(n)));
            Director_AheadMessage(d.get(), ds.get(), &flash);
        }
        if ((block + look) % 10 == 0) {
            death.entity = 1 + int((uint32_t(rng()) % uint32_t(n)));
            Director_AheadMessage(d.get(), ds.get(), &death);
        }
        Director_AheadBlock(d.get(), ds.get());
        double spent = NowNs() - t0;
        place(block + 1);
        t0 = NowNs();
        benchmark::DoNotOptimize(Director_Frame(d.get(), ds.get(), block + 1));
        spent += NowNs() - t0;
        ns += spent;
        state.SetIterationTime(spent / 1e9);
        block++;
        frames++;
    }
    state.counters["us_per_frame"] = ns / double(frames) / 1000.0;
}
BENCHMARK(BM_DirectorPlayers)->Arg(4)->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
