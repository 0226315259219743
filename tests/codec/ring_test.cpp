// The frame ring against the recorded truth: a long made-up client recording
// whose frames are delta-coded from the frame before, from frames several
// back in the ring, or from nothing, with entities that leave and come back,
// numbers on every side of the 64-entity and 8-bit boundaries, events,
// teleports (an old origin of their own) and entity lists that end both well
// inside their block and on its last byte. After every block each slot that
// still holds a frame must hold exactly what was recorded for that frame.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "common/dm2_walk.h"
#include "tests/codec/demo_file.h"

namespace {

// A small deterministic generator: the recording is the same on every run.
struct Lcg {
    uint32_t x;
    uint32_t Next()
    {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    }
    int Below(int n) { return int(Next() % uint32_t(n)); }
    bool Chance(int percent) { return Below(100) < percent; }
};

// Values that travel unchanged on the wire.
float Coord(Lcg& r) { return float(r.Below(65536) - 32768) * 0.125f; }
float Angle(Lcg& r) { return float(r.Below(256) - 128) * (360.0f / 256); }

constexpr int kNumbers[] = {1,   2,   3,   4,   5,   62,  63,  64,  65,  66,  127, 128, 129, 200, 254,
                            255, 256, 257, 300, 511, 512, 513, 640, 700, 701, 702, 703, 1000, 1022, 1023};

void Change(Lcg& r, EntityState* e)
{
    if (r.Chance(60)) {
        e->origin[0] = Coord(r);
        e->origin[1] = Coord(r);
    }
    if (r.Chance(30))
        e->origin[2] = Coord(r);
    if (r.Chance(40))
        e->angles[1] = Angle(r);
    if (r.Chance(10)) {
        e->angles[0] = Angle(r);
        e->angles[2] = Angle(r);
    }
    if (r.Chance(40))
        e->frame = r.Chance(80) ? r.Below(256) : r.Below(32768);
    if (r.Chance(10))
        e->modelindex = r.Below(256);
    if (r.Chance(5)) {
        e->modelindex2 = r.Below(256);
        e->modelindex3 = r.Below(256);
        e->modelindex4 = r.Below(256);
    }
    if (r.Chance(10))
        e->skinnum = r.Chance(50) ? r.Below(256) : int32_t(r.Next());
    if (r.Chance(10))
        e->effects = r.Chance(50) ? r.Below(256) : int32_t(r.Next());
    if (r.Chance(10))
        e->renderfx = r.Chance(50) ? r.Below(0x8000) : int32_t(r.Next());
    if (r.Chance(5))
        e->solid = r.Below(65536) - 32768;
    if (r.Chance(10))
        e->sound = r.Below(256);
}

struct Truth {
    std::unique_ptr<DemoFrame> world = std::make_unique<DemoFrame>();
    std::unique_ptr<DemoFrame> baseline = std::make_unique<DemoFrame>();
    std::vector<std::unique_ptr<DemoFrame>> frames;  // by frame number
    std::vector<PlayerState> ps;

    Truth()
    {
        memset(world.get(), 0, sizeof(DemoFrame));
        memset(baseline.get(), 0, sizeof(DemoFrame));
        for (int n = 0; n < MAX_EDICTS; n++)
            baseline->entities[n].number = world->entities[n].number = n;
    }

    // The next frame of the world: what this frame's entities are. Entities
    // whose number is a multiple of `still_every` (none when 0) stand still
    // most of the time, as items do: they leave, change and carry events
    // `still_divisor` times less often than the others.
    void Step(Lcg& r, int still_every = 0, int still_divisor = 1)
    {
        for (int n : kNumbers) {
            EntityState* e = &world->entities[n];
            const bool was = BitTest(world->present, n);
            const int d = still_every && n % still_every == 0 ? still_divisor : 1;
            auto chance = [&](int percent) { return d == 1 ? r.Chance(percent) : r.Below(100 * d) < percent; };
            e->event = 0;
            memcpy(e->old_origin, e->origin, sizeof e->old_origin);
            if (was && chance(8)) {
                BitClear(world->present, n);
                continue;
            }
            if (!was) {
                if (!r.Chance(12))
                    continue;
                BitSet(world->present, n);
                // Back where it was, or from its baseline.
                if (r.Chance(50))
                    *e = baseline->entities[n];
            }
            if (chance(35))
                Change(r, e);
            if (chance(8))
                e->event = 1 + r.Below(255);
            if (chance(5))
                for (float& c : e->old_origin)
                    c = Coord(r);
        }
        auto f = std::make_unique<DemoFrame>(*world);
        f->serverframe = int64_t(frames.size());
        frames.push_back(std::move(f));
        PlayerState p = ps.empty() ? PlayerState{} : ps.back();
        p.stats[15] = 0;
        if (r.Chance(50))
            p.origin[0] = int16_t(r.Below(65536) - 32768);
        if (r.Chance(30))
            p.stats[1] = int16_t(r.Below(200));
        if (r.Chance(10))
            p.stats[15] = int16_t(1 + r.Below(3));
        ps.push_back(p);
    }
};

// Where a frame delta-coded from `delta` starts on the receiving side.
DemoFrame Carried(const DemoFrame& from)
{
    DemoFrame f = from;
    for (int n = 0; n < MAX_EDICTS; n++) {
        f.entities[n].event = 0;
        memcpy(f.entities[n].old_origin, f.entities[n].origin, sizeof f.entities[n].old_origin);
    }
    return f;
}

// How the made-up recording codes its frames.
struct RingCase {
    const char* name;
    int far_percent;    // frames (after the 16th) delta-coded from one 2 to 15 back
    int none_percent;   // frames not delta-coded
    int still_every, still_divisor; // see Truth::Step
    int min_far_deltas, min_returns, min_runs;
};

// Each frame of a run (see DemoRun) of more than sixteen frames keeps the
// records its slot still holds; the slots must hold the same records as when
// every record is carried.
const RingCase kRingCases[] = {
    {"mostly far deltas", 25, 3, 0, 1, 80, 20, 0},
    {"long runs with entities standing still", 2, 1, 3, 12, 5, 1, 200},
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class Ring : public ::testing::TestWithParam<RingCase> {};

INSTANTIATE_TEST_SUITE_P(Codings, Ring, ::testing::ValuesIn(kRingCases),
                         [](const auto& info) { return TestNameOf(info.param.name); });

TEST_P(Ring, EverySlotHoldsTheRecordedFrameWhateverItsDeltaSource)
{
    const RingCase& c = GetParam();
    constexpr int kFrames = 600;
    Lcg r{12345};
    Truth t;
    for (int n : kNumbers) {
        if (n % 3 == 0) {
            // As a server makes them: the previous position is the position.
            t.baseline->entities[n].modelindex = 1 + n % 200;
            t.baseline->entities[n].origin[0] = t.baseline->entities[n].old_origin[0] = float(n);
        }
    }

    HeapDemo demo;
    DemoState* ds = demo.ds.get();
    ds->serverdata.attract = DEMO_CLIENT;
    ds->serverdata.protocol = 34;
    memcpy(&ds->baseline, t.baseline.get(), sizeof(DemoFrame));
    DM2Walk w;
    DM2_WalkInit(&w, ds);

    auto empty = std::make_unique<DemoFrame>();
    memset(empty.get(), 0, sizeof(DemoFrame));
    int far_deltas = 0, returns_against_old = 0, padded = 0, cut = 0, in_runs = 0;
    for (int frame = 0; frame < kFrames; frame++) {
        t.Step(r, c.still_every, c.still_divisor);
        // Mostly the frame before, often one several back, now and then none.
        int64_t delta = frame - 1;
        if (frame > 16 && r.Chance(c.far_percent))
            delta = frame - 2 - r.Below(14);
        else if (frame == 0 || r.Chance(c.none_percent))
            delta = -1;
        const DemoFrame& to = *t.frames[size_t(frame)];
        const DemoFrame* from = delta < 0 ? empty.get() : t.frames[size_t(delta)].get();
        if (delta >= 0 && delta < frame - 1) {
            far_deltas++;
            for (int n : kNumbers)
                if (BitTest(to.present, n) && BitTest(from->present, n) &&
                    !BitTest(t.frames[size_t(frame - 1)]->present, n))
                    returns_against_old++;
        }
        auto carried = std::make_unique<DemoFrame>(Carried(*from));
        PlayerState ps_from = delta < 0 ? PlayerState{} : t.ps[size_t(delta)];
        ps_from.stats[15] = 0;

        Buf b;
        WriteByte(b, SVC_FRAME);
        DM2_WriteFrame(b, &ds->serverdata, frame, delta, 0, nullptr, 0, nullptr);
        WriteByte(b, SVC_PLAYERINFO);
        DM2_WritePS(b, &t.ps[size_t(frame)], &ps_from);
        WriteByte(b, SVC_PACKETENTITIES);
        ASSERT_GT(DM2_WritePacketEntities(b, &to, carried.get(), t.baseline.get()), 0);
        // Half the lists end on the block's last byte, the rest well inside it.
        if (r.Chance(50)) {
            padded++;
            for (int i = 0; i < 64; i++)
                WriteByte(b, SVC_NOP);
        } else {
            cut++;
        }
        ASSERT_EQ(0, DM2_WalkBlock(&w, b, nullptr, nullptr)) << "frame " << frame << ": " << w.error;
        if (ds->run.length > UPDATE_BACKUP)
            in_runs++;

        // The new frame and every older one the ring still holds.
        for (int back = 0; back < UPDATE_BACKUP && back <= frame; back++) {
            const int64_t f = frame - back;
            const DemoFrame& slot = ds->frames[f & UPDATE_MASK];
            ASSERT_EQ(f, slot.serverframe);
            const DemoFrame& want = *t.frames[size_t(f)];
            for (int n = 0; n < MAX_EDICTS; n++) {
                ASSERT_EQ(BitTest(want.present, n), BitTest(slot.present, n))
                    << "entity " << n << " of frame " << f << " after frame " << frame;
                if (BitTest(want.present, n)) {
                    ASSERT_EQ(0, memcmp(&want.entities[n], &slot.entities[n], sizeof(EntityState)))
                        << "entity " << n << " of frame " << f << " after frame " << frame;
                }
            }
            ASSERT_EQ(0, memcmp(&t.ps[size_t(f)], &demo.players[0].ps[f & UPDATE_MASK], sizeof(PlayerState)))
                << "player state of frame " << f << " after frame " << frame;
        }
    }
    // The recording really holds what the test is about.
    EXPECT_GT(far_deltas, c.min_far_deltas);
    EXPECT_GT(returns_against_old, c.min_returns);
    EXPECT_GE(in_runs, c.min_runs);
    EXPECT_GT(padded, 200);
    EXPECT_GT(cut, 200);
}

// An entry decodes the same wherever it lies in its block: with bytes to
// spare after it (read with no check at all), ending on the block's last
// byte (its size worked out first), or cut short by one byte (refused).
TEST(RingEntry, DecodesTheSameAtAnyDistanceFromTheBlockEnd)
{
    Lcg r{777};
    for (int i = 0; i < 2000; i++) {
        EntityState from{}, to{};
        const int n = kNumbers[r.Below(int(std::size(kNumbers)))];
        from.number = to.number = n;
        Change(r, &from);
        // As a carried record stands: its previous position is where it is.
        memcpy(from.old_origin, from.origin, sizeof from.old_origin);
        to = from;
        Change(r, &to);
        Change(r, &to);
        if (r.Chance(30))
            to.event = r.Below(256);
        if (r.Chance(20))
            to.old_origin[1] = Coord(r);
        const bool remove = r.Chance(10);
        Buf wire;
        ASSERT_GE(DM2_WriteEntity(wire, &to, &from, remove ? 0 : 1, 1), 0);
        const std::vector<uint8_t> bytes = Bytes(wire.b);
        if (bytes.empty())
            continue;

        auto decode = [&](size_t keep, size_t pad, DemoFrame* f) {
            memset(f, 0, sizeof(DemoFrame));
            f->entities[n] = from;
            BitSet(f->present, n);
            std::vector<uint8_t> in(bytes.begin(), bytes.begin() + long(keep));
            in.insert(in.end(), pad, 0xEE);
            Buf b(in);
            const int got = DM2_ReadPacketEntity(b, f, f);
            return std::make_pair(got, b->readpos);
        };
        auto spare = std::make_unique<DemoFrame>(), exact = std::make_unique<DemoFrame>(),
             cut = std::make_unique<DemoFrame>();
        const auto a = decode(bytes.size(), 64, spare.get());
        const auto e = decode(bytes.size(), 0, exact.get());
        ASSERT_EQ(n, a.first) << i;
        ASSERT_EQ(n, e.first) << i;
        ASSERT_EQ(bytes.size(), a.second) << i;
        ASSERT_EQ(bytes.size(), e.second) << i;
        ASSERT_EQ(!remove, BitTest(spare->present, n)) << i;
        ASSERT_EQ(0, memcmp(spare.get(), exact.get(), sizeof(DemoFrame))) << i;
        if (!remove) {
            ASSERT_EQ(0, memcmp(&spare->entities[n], &to, sizeof to)) << i;
        }
        ASSERT_EQ(-1, decode(bytes.size() - 1, 0, cut.get()).first) << i;
    }
}

} // namespace
