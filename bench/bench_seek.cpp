// Seeks in a 20-minute recording (12000 frames: the four-player base1 match
// spliced end to end, its frames renumbered): the memory its key frames take,
// the time to build them, and the time of a seek anywhere, on average and at
// worst (the goal: within one 100 ms tick on one core). Then a spectator's
// own replays in the same recording: the work of the frame tick that shows a
// `back` or a `golive` (so the next frame sent shows the new moment), and
// the memory each timeline besides the shared one takes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/clients.h"
#include "server/play/demo.h"
#include "server/play/keyframe.h"
#include "server/play/seek.h"
#include "server/play/timeline.h"
#include "server/view/replay.h"
#include "server/view/send.h"
#include "server/view/view.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/demo_walk.h"
#include "tests/support/fixtures.h"

namespace {

constexpr int64_t kFrames = 12000;
// The client's recording, and the server's own one of the same match (every
// entity of every frame in full: the most to decode per block).
const std::string kSources[] = {cinetest::FixturePath("demos/base1-dm-4p-60s-Ranger.dm2"),
                                cinetest::FixturePath("demos/base1-dm-4p-server.dm2")};

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::vector<uint8_t> data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
        fclose(f);
    }
    return data;
}

// The source's header, then its frame blocks over and over with the frame
// and delta numbers of each pass moved past the last pass's.
std::vector<uint8_t> Splice(const std::vector<uint8_t>& src, int64_t frames)
{
    std::vector<uint8_t> out;
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(src);
    // The header blocks end with the one holding "precache"; the walker says which.
    size_t first = 0;
    int64_t first_frame = -1, last_frame = -1;
    uint8_t attract = 0;
    struct FrameAt {
        size_t block;
        uint64_t body;
    };
    std::vector<FrameAt> frame_at;
    cinetest::WalkDemo(
        src, blocks,
        [&](const DM2Message& m, size_t block) {
            if (m.id == SVC_FRAME)
                frame_at.push_back({block, m.body});
        },
        [&](const cinetest::WalkedBlock& b) {
            if (b.header)
                first = b.index + 1;
            else if (first_frame < 0)
                first_frame = b.ds->current_frame;
            last_frame = b.ds->current_frame;
            attract = b.ds->serverdata.attract;
        });
    for (size_t i = 0; i < first; i++)
        out.insert(out.end(), src.begin() + long(blocks[i].offset), src.begin() + long(blocks[i].offset + 4 + blocks[i].length));
    const int64_t span = last_frame - first_frame + 1;
    int64_t written = 0;
    for (int64_t pass = 0; written < frames; pass++) {
        const int32_t shift = int32_t(pass * span);
        for (size_t i = first; i < blocks.size() && written < frames; i++, written++) {
            std::vector<uint8_t> blk(src.begin() + long(blocks[i].offset), src.begin() + long(blocks[i].offset + 4 + blocks[i].length));
            for (const FrameAt& f : frame_at)
                if (f.block == i) {
                    // A server's own recording carries the frame number alone.
                    int32_t n, d;
                    memcpy(&n, &blk[4 + f.body], 4);
                    n += shift;
                    memcpy(&blk[4 + f.body], &n, 4);
                    if (attract == DEMO_SERVER)
                        continue;
                    memcpy(&d, &blk[8 + f.body], 4);
                    if (d > 0)
                        d += shift;
                    memcpy(&blk[8 + f.body], &d, 4);
                }
            out.insert(out.end(), blk.begin(), blk.end());
        }
    }
    const uint8_t end[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    out.insert(out.end(), end, end + 4);
    return out;
}

// Standard output elsewhere while it lives (a seek prints a line).
struct Quiet {
    int saved;
    Quiet()
    {
        fflush(stdout);
        saved = dup(1);
        FILE* null = fopen("/dev/null", "w");
        dup2(fileno(null), 1);
        fclose(null);
    }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

std::string g_root;
double g_build_ms;
double g_megabytes;
int g_loaded = -1;

bool Loaded(int source)
{
    if (server.state == 1 && g_loaded == source)
        return true;
    namespace fs = std::filesystem;
    if (g_root.empty()) {
        g_root = fs::temp_directory_path() / ("cine_bench_seek_" + std::to_string(getpid()));
        fs::create_directories(g_root + "/baseq2/demos");
        fs::create_directories(g_root + "/baseq2/maps");
        fs::create_symlink(cinetest::FixturePath("maps/base1.bsp"), g_root + "/baseq2/maps/base1.bsp");
        Server_Init();
        Cvar_Force("basedir", g_root.c_str());
        Cvar_Force("port", "0");
        Cvar_Force("maxclients", "256");
    }
    const std::string name = "long" + std::to_string(source) + ".dm2";
    const std::vector<uint8_t> recording = ReadAll(kSources[source]);
    if (recording.empty())
        return false; // not there: see CINE_FIXTURES
    const std::vector<uint8_t> spliced = Splice(recording, kFrames);
    g_megabytes = double(spliced.size()) / 1e6;
    if (FILE* f = fopen((g_root + "/baseq2/demos/" + name).c_str(), "wb")) {
        fwrite(spliced.data(), 1, spliced.size(), f);
        fclose(f);
    }
    {
        Quiet q;
        LoadDemo(name.c_str());
    }
    g_loaded = source;
    if (server.state != 1)
        return false;
    const auto t0 = std::chrono::steady_clock::now();
    Key_Build(INT64_MAX, 0);
    g_build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // No spectators: the seek itself is measured.
    return Key_Built() == kFrames;
}

void ReportMemory(benchmark::State& state)
{
    const KeyMemory m = Key_Memory();
    state.counters["blocks"] = double(Key_Built());
    state.counters["key_frames"] = double(m.frames);
    state.counters["key_KiB"] = double(m.frame_bytes) / 1024.0;
    state.counters["bytes_per_key"] = m.frames ? double(m.frame_bytes) / double(m.frames) : 0;
    state.counters["level_KiB"] = double(m.level_bytes) / 1024.0;
    state.counters["build_ms"] = g_build_ms;
    state.counters["file_MB"] = g_megabytes;
}

// Seeks to random blocks of the whole recording; the worst one is reported.
void BM_SeekAnywhere(benchmark::State& state)
{
    if (!Loaded(int(state.range(0)))) {
        state.SkipWithError("the long recording does not load (are the fixtures in CINE_FIXTURES?)");
        return;
    }
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int64_t> pick(1, kFrames);
    double worst = 0, total = 0;
    int64_t n = 0;
    Quiet q;
    for (auto _ : state) {
        const int64_t target = pick(rng);
        const auto t0 = std::chrono::steady_clock::now();
        Seek_ToBlock(target);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (Seek_Position() != target) {
            state.SkipWithError("a seek missed its block");
            break;
        }
        worst = std::max(worst, ms);
        total += ms;
        n++;
    }
    state.counters["worst_ms"] = worst;
    state.counters["mean_ms"] = n ? total / double(n) : 0;
    ReportMemory(state);
}
BENCHMARK(BM_SeekAnywhere)->Arg(0)->Arg(1)->Iterations(400)->Unit(benchmark::kMillisecond);

// The longest decode a seek can need: from the far end of the recording to
// the block before a key frame, so a whole interval is decoded after the restore.
void BM_SeekWorstCase(benchmark::State& state)
{
    if (!Loaded(int(state.range(0)))) {
        state.SkipWithError("the long recording does not load (are the fixtures in CINE_FIXTURES?)");
        return;
    }
    double worst = 0;
    int64_t k = 1;
    Quiet q;
    for (auto _ : state) {
        const int64_t target = (k % (kFrames / KEY_INTERVAL - 1) + 1) * KEY_INTERVAL - 1;
        Seek_ToBlock(k % 2 ? kFrames : 1); // from the other end
        const auto t0 = std::chrono::steady_clock::now();
        Seek_ToBlock(target);
        if (Seek_Position() != target) {
            state.SkipWithError("a seek missed its block");
            break;
        }
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        k += 7;
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_SeekWorstCase)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// Seeks anywhere with 256 spectators following the recorded player: what a
// seek adds for them (changed configstrings, layout, inventory, the view)
// before the send step, which every tick has anyway.
void BM_SeekWith256Spectators(benchmark::State& state)
{
    if (!Loaded(0)) {
        state.SkipWithError("the long recording does not load (are the fixtures in CINE_FIXTURES?)");
        return;
    }
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        ResetClient(cl);
        cl->state = CS_ACTIVE;
        cl->player = 0;
        cl->flags = SF_DEFAULT;
        cl->ps.fov = 90;
    }
    server.numclients = server.maxclients;
    const int socket = server.socket;
    server.socket = -1; // the send step is every tick's, measured elsewhere
    std::mt19937 rng(777);
    std::uniform_int_distribution<int64_t> pick(1, kFrames);
    double worst = 0, queued = 0;
    Quiet q;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Seek_ToBlock(pick(rng));
        worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        state.PauseTiming();
        for (int i = 0; i < server.maxclients; i++) {
            queued += double(server.clients[i].reliable.length);
            BlockRewind(&server.clients[i].reliable); // as if sent
        }
        state.ResumeTiming();
    }
    state.counters["spectators"] = server.maxclients;
    state.counters["queued_bytes_each"] = queued / double(state.iterations()) / double(server.maxclients);
    state.counters["worst_ms"] = worst;
    for (int i = 0; i < server.maxclients; i++)
        server.clients[i].state = CS_FREE;
    server.numclients = 0;
    server.socket = socket;
}
BENCHMARK(BM_SeekWith256Spectators)->Iterations(200)->Unit(benchmark::kMillisecond);

// Spectators made active in the first `n` slots, following the recorded player.
void Spectators(int n)
{
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        ResetClient(cl);
        cl->state = i < n ? CS_ACTIVE : CS_FREE;
        cl->timeout = UINT64_MAX; // the seeks send: nobody times out meanwhile
        cl->player = 0;
        cl->flags = SF_DEFAULT;
        cl->ps.fov = 90;
    }
    server.numclients = n;
}

// Nothing acknowledges here: what was queued counts as delivered.
void Delivered()
{
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        BlockRewind(&cl->reliable);
        BlockRewind(&cl->datagram);
        cl->chan.reliable_pending = 0;
    }
}

void NoSpectators()
{
    Timeline_DropAll();
    for (int i = 0; i < server.maxclients; i++)
        server.clients[i].state = CS_FREE;
    server.numclients = 0;
}

double Ms(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The frame tick after a spectator's command, as the main loop runs it for
// that spectator: the timelines' step (which does the command), its view and
// its packet. Its frame then is the new moment.
double TickFor(Client* cl)
{
    const auto t0 = std::chrono::steady_clock::now();
    Timeline_Frame();
    BuildClientFrame(cl);
    SendClientPackets(cl, true);
    return Ms(t0);
}

// `back` from random moments of the shared timeline by random times (up to
// ten minutes, held to the start), the worst of them landing on the block
// before a key frame (a whole interval to decode after the restore).
void BM_ReplayBack(benchmark::State& state)
{
    if (!Loaded(int(state.range(0)))) {
        state.SkipWithError("the long recording does not load");
        return;
    }
    Spectators(2);
    Client* cl = &server.clients[0];
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int64_t> at(6000, kFrames - 10), back(1, 6000);
    double worst = 0, total = 0;
    int64_t n = 0;
    Quiet q;
    for (auto _ : state) {
        state.PauseTiming();
        Timeline_DropAll();
        Seek_ToBlock(at(rng));
        Delivered();
        int64_t blocks = back(rng);
        if (n % 2 == 0) // onto the block before a key frame
            blocks += (Seek_Position() - blocks) % KEY_INTERVAL + 1;
        const int64_t want = std::max<int64_t>(1, Seek_Position() - blocks);
        Replay_Move(cl, int32_t(-blocks));
        state.ResumeTiming();
        const double ms = TickFor(cl);
        if (!cl->timeline || cl->timeline->position != want) {
            state.SkipWithError("the back missed its block");
            break;
        }
        worst = std::max(worst, ms);
        total += ms;
        n++;
    }
    state.counters["worst_ms"] = worst;
    state.counters["mean_ms"] = n ? total / double(n) : 0;
    NoSpectators();
}
BENCHMARK(BM_ReplayBack)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// `golive` from a timeline of its own some way behind: the moment whole again.
void BM_ReplayGoLive(benchmark::State& state)
{
    if (!Loaded(int(state.range(0)))) {
        state.SkipWithError("the long recording does not load");
        return;
    }
    Spectators(2);
    Client* cl = &server.clients[0];
    std::mt19937 rng(99);
    std::uniform_int_distribution<int64_t> at(6000, kFrames - 10), back(1, 6000);
    double worst = 0, total = 0;
    int64_t n = 0;
    Quiet q;
    for (auto _ : state) {
        state.PauseTiming();
        Timeline_DropAll();
        Seek_ToBlock(at(rng));
        Replay_Move(cl, int32_t(-back(rng)));
        Timeline_Frame();
        Delivered();
        Replay_GoLive(cl);
        state.ResumeTiming();
        const double ms = TickFor(cl);
        if (cl->timeline || cl->lastframe != NO_FRAME) {
            state.SkipWithError("the spectator did not go live");
            break;
        }
        worst = std::max(worst, ms);
        total += ms;
        n++;
    }
    state.counters["worst_ms"] = worst;
    state.counters["mean_ms"] = n ? total / double(n) : 0;
    NoSpectators();
}
BENCHMARK(BM_ReplayGoLive)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

uint64_t ResidentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

// 31 spectators each going back by another time: 31 timelines besides the
// shared one, and what each holds (counted, and as the process's resident
// memory grew once every timeline has played two seconds, its frame ring
// filled), and the time a tick takes to decode one block of each.
void BM_TimelineMemory(benchmark::State& state)
{
    if (!Loaded(int(state.range(0)))) {
        state.SkipWithError("the long recording does not load");
        return;
    }
    constexpr int kLines = 31;
    double counted = 0, resident = 0, tick_ms = 0;
    Quiet q;
    for (auto _ : state) {
        Spectators(kLines + 1);
        Seek_ToBlock(kFrames / 2);
        Delivered();
        const uint64_t before = ResidentBytes();
        for (int i = 0; i < kLines; i++)
            Replay_Move(&server.clients[i], int32_t(-(i + 1) * 37));
        // A tick does the commands for a bounded time; the rest wait for the next.
        for (int tick = 0; tick < 10 && Timeline_Count() < kLines; tick++)
            Timeline_Frame();
        if (Timeline_Count() != kLines) {
            state.SkipWithError("not one timeline a spectator");
            break;
        }
        for (int tick = 0; tick < 20; tick++) {
            const auto t0 = std::chrono::steady_clock::now();
            Timeline_Frame(); // one block of each
            tick_ms = Ms(t0);
            Delivered();
        }
        counted = double(Timeline_Bytes()) / kLines;
        resident = double(ResidentBytes() - before) / kLines;
        NoSpectators();
    }
    state.counters["timelines"] = kLines;
    state.counters["counted_KiB_each"] = counted / 1024.0;
    state.counters["resident_KiB_each"] = resident / 1024.0;
    state.counters["decode_all_ms"] = tick_ms;
}
BENCHMARK(BM_TimelineMemory)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_root.empty())
        std::filesystem::remove_all(g_root);
    return 0;
}
