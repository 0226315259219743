// Live playback: the start of a live playback on a recording that already
// holds a long match (all of it decoded without sending, up to the edge), and
// the cost of one look at a recording that has not grown, which every turn
// of the main loop pays while following.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/dm2.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/play/demo.h"
#include "server/play/live.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::string tree;

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A match of `minutes` from the server's own recording: its header, then its
// frame blocks over and over with the frame numbers running on (each frame
// block of a server recording stands alone), and no end marker: still being
// written.
bool WriteMatch(const std::string& path, int minutes)
{
    const std::string src = ReadAll(cinetest::FixturePath("demos/base1-dm-4p-server.dm2"));
    const auto blocks = cinetest::DemoBlocks(src);
    if (blocks.size() < 2)
        return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << src.substr(0, blocks[1].offset);
    int32_t frame = 1;
    for (int n = 0; n < minutes * 600;)
        for (size_t k = 1; k < blocks.size() && n < minutes * 600; k++, n++) {
            std::string b = src.substr(blocks[k].offset, 4 + blocks[k].length);
            if (b[4] == SVC_FRAME)
                memcpy(&b[5], &frame, 4);
            frame++;
            out << b;
        }
    return bool(out);
}

bool Setup()
{
    char tmpl[] = "/tmp/bench_live_XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    tree = tmpl;
    fs::create_directories(tree + "/baseq2/maps");
    fs::create_directories(tree + "/baseq2/demos");
    fs::create_symlink(cinetest::FixturePath("maps/base1.bsp"), tree + "/baseq2/maps/base1.bsp");
    atexit([] { fs::remove_all(tree); });
    Server_Init();
    Cvar_Force("basedir", tree.c_str());
    Cvar_Force("port", "0");
    Cvar_Force("maxclients", "4");
    Cvar_Force("live", "1");
    return WriteMatch(tree + "/baseq2/demos/match.dm2", 20);
}

void BM_LiveStartTwentyMinuteMatch(benchmark::State& state)
{
    static const bool ready = Setup();
    if (!ready) {
        state.SkipWithError("cannot write the match");
        return;
    }
    for (auto _ : state) {
        LoadDemo("match.dm2");
        if (server.state != 1 || !Live_Following()) {
            state.SkipWithError("the match did not load live");
            return;
        }
        // The catch-up runs on the first look: everything but the newest block.
        benchmark::DoNotOptimize(Live_BlockDue());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(tree + "/baseq2/demos/match.dm2")));
    state.counters["frames"] = double(demostate.current_frame);
}
BENCHMARK(BM_LiveStartTwentyMinuteMatch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LiveLookWithoutGrowth(benchmark::State& state)
{
    static const bool ready = Setup();
    if (!ready) {
        state.SkipWithError("cannot write the match");
        return;
    }
    LoadDemo("match.dm2");
    Live_BlockDue();
    for (auto _ : state) {
        Live_Poll();
        benchmark::DoNotOptimize(Live_BlockDue());
    }
}
BENCHMARK(BM_LiveLookWithoutGrowth)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
