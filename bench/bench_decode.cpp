// Decoding speed of a whole recording, and packet entity encoding of a frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_header.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "tests/support/fixtures.h"

namespace {

const std::string kDemo = cinetest::FixturePath("demos/base1-dm-4p-server.dm2");

std::vector<uint8_t> LoadDemo(const std::string& path = kDemo)
{
    std::vector<uint8_t> data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
        fclose(f);
    }
    if (data.empty())
        Com_Printf("bench_decode: cannot read %s\n", path.c_str());
    return data;
}

struct Demo {
    std::unique_ptr<DemoState> ds = std::make_unique<DemoState>();
    DemoPlayer player{};
    DM2Walk walk{};
    void Reset()
    {
        DM2_Init(ds.get());
        ds->players = &player;
        ds->num_players = 1;
        DM2_WalkInit(&walk, ds.get());
    }
};

// Every message of every block, the header included, into a demo state made
// ready with Reset. Returns the number of blocks, or -1 on a fault.
int DecodeAll(Demo* d, const std::vector<uint8_t>& file)
{
    size_t pos = 0;
    int blocks = 0;
    while (file.size() - pos >= 4) {
        uint32_t len;
        memcpy(&len, file.data() + pos, 4);
        if (len == DM2_END_MARKER || len > file.size() - pos - 4)
            break;
        Block b;
        BlockInit(&b, const_cast<uint8_t*>(file.data() + pos + 4), len);
        b.length = len;
        if (DM2_WalkBlock(&d->walk, &b, nullptr, nullptr) < 0)
            return -1;
        pos += 4 + size_t(len);
        blocks++;
    }
    return blocks;
}

void Decode(benchmark::State& state, const std::string& path)
{
    std::vector<uint8_t> file = LoadDemo(path);
    if (file.empty()) {
        state.SkipWithError((path + " not found (set CINE_FIXTURES=DIR)").c_str());
        return;
    }
    Demo d;
    int blocks = 0;
    for (auto _ : state) {
        // Clearing the 1.5 MB demo state is done once per recording, not per
        // byte, and a seek decodes on from a restored state without it.
        state.PauseTiming();
        d.Reset();
        state.ResumeTiming();
        blocks = DecodeAll(&d, file);
        if (blocks < 0) {
            state.SkipWithError("decode failed");
            return;
        }
        benchmark::DoNotOptimize(d.ds->frames[0].entities[1].origin[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
    state.counters["blocks"] = blocks;
    // Seconds per block, shown with an SI prefix ("6.5u" is 6.5 microseconds).
    state.counters["time_per_block"] = benchmark::Counter(
        double(blocks) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
}
void BM_DecodeServerRecording(benchmark::State& state) { Decode(state, kDemo); }
BENCHMARK(BM_DecodeServerRecording)->Unit(benchmark::kMillisecond);

// Client recordings: every frame also carries the entities of its delta frame
// into a new slot. A four-player match, a short two-player one, and a duel on
// a map full of items (few changes per frame, many entities to carry).
void BM_DecodeClientRecording(benchmark::State& state)
{
    Decode(state, cinetest::FixturePath("demos/base1-dm-4p-60s-Ranger.dm2"));
}
BENCHMARK(BM_DecodeClientRecording)->Unit(benchmark::kMillisecond);
void BM_DecodeShortClientRecording(benchmark::State& state)
{
    Decode(state, cinetest::FixturePath("demos/base1-dm-2p-short.dm2"));
}
BENCHMARK(BM_DecodeShortClientRecording)->Unit(benchmark::kMillisecond);
void BM_DecodeDuelRecording(benchmark::State& state) { Decode(state, cinetest::FixturePath("demos/testduel.dm2")); }
BENCHMARK(BM_DecodeDuelRecording)->Unit(benchmark::kMillisecond);

// The fullest frame of the recording written against an empty frame, as a
// newly connected spectator receives it.
void BM_WritePacketEntitiesFullFrame(benchmark::State& state)
{
    std::vector<uint8_t> file = LoadDemo();
    Demo d;
    d.Reset();
    if (file.empty() || DecodeAll(&d, file) < 0) {
        state.SkipWithError((kDemo + " missing or undecodable (set CINE_FIXTURES=DIR)").c_str());
        return;
    }
    const DemoFrame* full = &d.ds->frames[0];
    int most = -1;
    for (const DemoFrame& f : d.ds->frames) {
        int n = 0;
        for (int e = 1; e < MAX_EDICTS; e++)
            n += BitTest(f.present, e);
        if (n > most) {
            most = n;
            full = &f;
        }
    }
    auto empty = std::make_unique<DemoFrame>();
    memset(empty.get(), 0, sizeof(DemoFrame));
    static uint8_t out[MAX_DEMO_BLOCK];
    int64_t bytes = 0;
    for (auto _ : state) {
        Block b;
        BlockInit(&b, out, sizeof out);
        int n = DM2_WritePacketEntities(&b, full, empty.get(), &d.ds->baseline);
        benchmark::DoNotOptimize(n);
        bytes += int64_t(b.length);
    }
    state.SetBytesProcessed(bytes);
    state.counters["entities"] = most;
}
BENCHMARK(BM_WritePacketEntitiesFullFrame)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
