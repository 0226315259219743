// Real recordings: header and message counts, and re-encoding of every frame.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <map>

#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/dm2_walk.h"
#include "common/pack.h"
#include "tests/codec/demo_file.h"
#include "tests/support/hooks.h"

namespace {

// Runs whole recordings through the codec and checks the results against a table of known facts,
// once per recording. The tests count messages, encode each decoded frame again and decode the
// result, compare two ways of walking the same file, and write the header out and read it back.
// Walking is stateful: blocks must be fed in file order to one DemoState, since a frame may be a
// delta against an earlier one still held in its ring. The helpers collect message counts during a
// walk and compare frames and player states.
struct Expected {
    const char* file;
    int blocks;
    int header_blocks;
    int64_t first_frame, last_frame;
    const char* map;
    const char* levelname;
    int playernum;
    std::map<std::string, int> counts; // every id not named must not occur
};

// The rows can be checked against themselves. Frames equal last_frame - first_frame + 1, and
// blocks equal header_blocks plus frames: 246 - 45 + 1 = 202 and 5 + 202 = 207. The last row is a
// server's recording, with playernum -1 and no playerinfo at all.
const Expected kDemos[] = {
    {"demos/test.dm2", 29, 6, 1, 23, "maps/q2dm1.bsp", "The Edge", 0,
     {{"serverdata", 1}, {"configstring", 231}, {"spawnbaseline", 107}, {"stufftext", 1}, {"frame", 23},
      {"print", 1}, {"playerinfo", 23}, {"packetentities", 23}}},
    {"demos/testduel.dm2", 3204, 5, 1, 3199, "maps/q2rdm2.bsp", "The Chastity Belt Duel  -  by JaLisK0", 2,
     {{"serverdata", 1}, {"configstring", 613}, {"spawnbaseline", 70}, {"stufftext", 4}, {"frame", 3199},
      {"sound", 614}, {"temp_entity", 1071}, {"print", 29}, {"muzzleflash", 400}, {"layout", 2},
      {"playerinfo", 3199}, {"packetentities", 3199}}},
    {"demos/base1-dm-2p-short.dm2", 207, 5, 45, 246, "maps/base1.bsp", "Outer Base", 1,
     {{"muzzleflash", 70}, {"temp_entity", 103}, {"layout", 3}, {"sound", 34}, {"print", 5}, {"stufftext", 1},
      {"serverdata", 1}, {"configstring", 227}, {"spawnbaseline", 56}, {"playerinfo", 202},
      {"packetentities", 202}, {"frame", 202}}},
    {"demos/base1-dm-4p-60s-Ranger.dm2", 643, 5, 25, 662, "maps/base1.bsp", "Outer Base", 0,
     {{"muzzleflash", 324}, {"temp_entity", 918}, {"layout", 17}, {"sound", 239}, {"print", 57},
      {"stufftext", 1}, {"serverdata", 1}, {"configstring", 363}, {"spawnbaseline", 56}, {"playerinfo", 638},
      {"packetentities", 638}, {"frame", 638}}},
    {"demos/base1-dm-4p-server.dm2", 588, 1, 48, 634, "maps/base1.bsp", "Outer Base", -1,
     {{"muzzleflash", 317}, {"temp_entity", 997}, {"sound", 241}, {"serverdata", 1}, {"configstring", 351},
      {"packetentities", 587}, {"frame", 587}}},
};

class RealDemo : public ::testing::TestWithParam<Expected> {
protected:
    void SetUp() override { CINE_NEED_FIXTURES(GetParam().file); }
};

// Counts are indexed by message id. The frame numbers start at -1 for "none seen", so a real frame
// number must not be negative.
struct Tally {
    std::array<int, 32> counts{};
    int64_t first = -1, last = -1;
    bool playerinfo = false;
};

// Callback for DM2_WalkBlock, with the Tally passed through the user pointer. The first frame
// number is kept once set and the last is overwritten each time, so a Tally can serve one block or
// a whole file. It returns 0 for each message, and the tests expect the walk to return 0 as well.
int Count(const DM2Message* m, void* user)
{
    auto* t = static_cast<Tally*>(user);
    t->counts[size_t(m->id)]++;
    if (m->id == SVC_FRAME) {
        if (t->first < 0)
            t->first = m->frame;
        t->last = m->frame;
    }
    if (m->id == SVC_PLAYERINFO)
        t->playerinfo = true;
    return 0;
}

// A frame as the decoder starts it from its delta source.
void PrepareFrom(DemoFrame* out, const DemoFrame* from)
{
    if (from) {
        *out = *from;
    } else {
        // Without a source only the presence bits are cleared. Old entity records stay in place,
        // which is harmless because the comparison skips entities that are not present.
        memset(out->present, 0, sizeof out->present);
    }
    // An event lasts a single frame and must not be inherited through a delta. The old origin
    // defaults to where the entity was in the source frame, unless the message carries its own.
    for (int n = 1; n < MAX_EDICTS; n++) {
        out->entities[n].event = 0;
        memcpy(out->entities[n].old_origin, out->entities[n].origin, sizeof(float[3]));
    }
}

// Presence bits are compared first, then the records of present entities only, since absent slots
// may hold stale data. A failed ASSERT leaves this helper but not the test that called it.
void ExpectSameEntities(const DemoFrame& a, const DemoFrame& b, int64_t frame)
{
    ASSERT_EQ(0, memcmp(a.present, b.present, sizeof a.present)) << "frame " << frame;
    for (int n = 1; n < MAX_EDICTS; n++) {
        if (!BitTest(a.present, n))
            continue;
        ASSERT_EQ(0, memcmp(&a.entities[n], &b.entities[n], sizeof(EntityState)))
            << "frame " << frame << " entity " << n;
    }
}

void ExpectSamePlayer(const PlayerState& a, const PlayerState& b, int64_t frame)
{
    // Angle16 is written with 65535 steps and read with 65536, so angles come
    // back up to one step smaller; blends may lose one 1/255 step. Everything
    // else is exact.
    PlayerState x = a, y = b;
    // The inexact fields are checked with a tolerance and then zeroed in both copies, so the
    // memcmp below can demand equality for the rest. One angle step is 360 / 65536, about 0.0055
    // degrees, and the extra 1 percent absorbs float rounding.
    for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(x.viewangles[k], y.viewangles[k], 360.0 / 65536 * 1.01) << "frame " << frame;
        x.viewangles[k] = y.viewangles[k] = 0;
    }
    for (int k = 0; k < 4; k++) {
        EXPECT_NEAR(x.blend[k], y.blend[k], 1.01 / 255) << "frame " << frame;
        x.blend[k] = y.blend[k] = 0;
    }
    EXPECT_EQ(0, memcmp(&x, &y, sizeof x)) << "frame " << frame;
}

TEST_P(RealDemo, HeaderAndMessageCountsMatchTheRecording)
{
    const Expected& e = GetParam();
    std::string path = FixturePath(e.file);
    PackHandle* f = pfopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    HeapDemo demo;
    DemoState* ds = demo.ds.get();
    EXPECT_EQ(e.header_blocks, DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, f));
    EXPECT_EQ(34, ds->serverdata.protocol);
    EXPECT_STREQ(e.map, ds->configstrings[CS_MODELS + 1]);
    EXPECT_STREQ(e.levelname, ds->serverdata.levelname);
    EXPECT_EQ(e.playernum, ds->serverdata.playernum);

    // The first frame block follows the header directly.
    static uint8_t storage[MAX_DEMO_BLOCK];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    ASSERT_EQ(0, DM2_ReadBlock(&b, f));
    ASSERT_NE(DM2_END_MARKER, b.length);
    {
        // Walks the block against a separate state that is given just the serverdata, so the
        // header state read above stays as it was.
        HeapDemo next;
        next.ds->serverdata = ds->serverdata;
        DM2Walk w;
        DM2_WalkInit(&w, next.ds.get());
        Tally t;
        ASSERT_EQ(0, DM2_WalkBlock(&w, &b, Count, &t));
        EXPECT_EQ(1, t.counts[SVC_FRAME]);
    }
    pfclose(f);

    // Every block, header included, through the message walker.
    std::vector<uint8_t> file = ReadWholeFile(path);
    // Starts over from the first byte of the file with an empty state, so the walker has to pick
    // up the header by itself.
    MemoryBlocks blocks{file.data(), file.size()};
    HeapDemo walked;
    DM2Walk w;
    DM2_WalkInit(&w, walked.ds.get());
    Tally t;
    int nblocks = 0;
    while (blocks.Next(&b)) {
        ASSERT_EQ(0, DM2_WalkBlock(&w, &b, Count, &t)) << "block " << nblocks << ": " << w.error;
        nblocks++;
    }
    EXPECT_FALSE(blocks.truncated);
    EXPECT_EQ(e.blocks, nblocks);
    EXPECT_EQ(e.first_frame, t.first);
    EXPECT_EQ(e.last_frame, t.last);
    // A message missing from the table is expected zero times, so an unexpected kind of message
    // fails here instead of passing unnoticed.
    for (int id = 0; id <= SVC_FRAME; id++) {
        auto it = e.counts.find(DM2_MessageName(id));
        EXPECT_EQ(it == e.counts.end() ? 0 : it->second, t.counts[size_t(id)]) << DM2_MessageName(id);
    }
}

TEST_P(RealDemo, EveryFrameReencodesToTheSameState)
{
    const Expected& e = GetParam();
    // Must come before any decoding, because the check at the end expects no output at all from
    // this test.
    ClearOutput();
    std::vector<uint8_t> file = ReadWholeFile(FixturePath(e.file));
    ASSERT_FALSE(file.empty());
    MemoryBlocks blocks{file.data(), file.size()};
    HeapDemo demo;
    DemoState* ds = demo.ds.get();
    DM2Walk w;
    DM2_WalkInit(&w, ds);
    auto scratch = std::make_unique<DemoFrame>();
    static uint8_t out[MAX_DEMO_BLOCK];
    Block b;
    int frames = 0;
    for (int i = 0; blocks.Next(&b); i++) {
        Tally t;
        ASSERT_EQ(0, DM2_WalkBlock(&w, &b, Count, &t)) << "block " << i << ": " << w.error;
        // Header blocks are still walked, since later frames need their baselines, but there is
        // nothing in them to encode again.
        if (i < e.header_blocks || t.counts[SVC_FRAME] == 0)
            continue;
        frames++;
        bool server = ds->serverdata.attract == DEMO_SERVER;
        int64_t f = ds->current_frame;
        const DemoFrame* to = &ds->frames[f & UPDATE_MASK];
        const DemoFrame* from = nullptr;
        // Frames live in a ring indexed by the low bits of the frame number. Frame 40 with delta
        // source 24 falls in the same slot 8, so decoding 40 has already overwritten 24. Such a
        // frame is left out, because its source can no longer be compared. A server's recording is
        // always encoded from nothing.
        if (!server && ds->delta_frame >= 0 && (ds->delta_frame & UPDATE_MASK) != (f & UPDATE_MASK))
            from = &ds->frames[ds->delta_frame & UPDATE_MASK];
        if (!server && ds->delta_frame >= 0 && !from)
            continue; // delta-coded from its own slot: the source is gone
        // Stands in for a missing source on the writing side, with no entity present. The reading
        // side gets the null pointer instead and clears its presence bits.
        static DemoFrame empty{};

        Block ob;
        BlockInit(&ob, out, sizeof out);
        ASSERT_GT(DM2_WritePacketEntities(&ob, to, from ? from : &empty, &ds->baseline), 0);
        PrepareFrom(scratch.get(), from);
        // The reader handles one entity per call and returns 0 at the end of the list. The list
        // must then have used up the block exactly.
        for (;;) {
            int n = DM2_ReadPacketEntity(&ob, scratch.get(), &ds->baseline);
            ASSERT_GE(n, 0) << "frame " << f;
            if (n == 0)
                break;
        }
        EXPECT_EQ(ob.readpos, ob.length);
        ExpectSameEntities(*to, *scratch, f);

        if (t.playerinfo) {
            const PlayerState* pto = &ds->players[0].ps[f & UPDATE_MASK];
            PlayerState pfrom{};
            if (from)
                pfrom = ds->players[0].ps[ds->delta_frame & UPDATE_MASK];
            BlockInit(&ob, out, sizeof out);
            // Six bytes is a player state with no changes: 16 bits of flags and a 32-bit mask of
            // changed stats.
            ASSERT_GE(DM2_WritePS(&ob, pto, &pfrom), 6);
            PlayerState back = pfrom;
            // Stat 15 is not inherited from the source state. It starts at zero, so a nonzero
            // value has to come from the bytes just written.
            back.stats[15] = 0;
            ASSERT_EQ(int(ob.length), DM2_ReadPS(&ob, &back));
            ExpectSamePlayer(*pto, back, f);
        }
    }
    // Guards against passing with no work done, should every block have been skipped.
    EXPECT_GT(frames, 0);
    EXPECT_EQ("", TestOutput()) << "the codec prints nothing";
}

// The walk keeps the records a slot still holds from sixteen frames back
// when nothing changed them since: every slot of the ring must hold what it
// holds when every record is carried into every frame.
TEST_P(RealDemo, KeptRecordsAreTheCarriedOnes)
{
    const Expected& e = GetParam();
    std::vector<uint8_t> file = ReadWholeFile(FixturePath(e.file));
    ASSERT_FALSE(file.empty());
    MemoryBlocks kept_blocks{file.data(), file.size()}, all_blocks{file.data(), file.size()};
    HeapDemo kept, all;
    DM2Walk kw, aw;
    DM2_WalkInit(&kw, kept.ds.get());
    DM2_WalkInit(&aw, all.ds.get());
    Block kb, ab;
    int runs = 0;
    for (int i = 0; kept_blocks.Next(&kb); i++) {
        ASSERT_TRUE(all_blocks.Next(&ab));
        // Called before each block, this makes the second walk carry every record into the new
        // frame. That walk is the slow reference the first one is measured against.
        DM2_RingChanged(all.ds.get());
        ASSERT_EQ(0, DM2_WalkBlock(&kw, &kb, nullptr, nullptr)) << "block " << i;
        ASSERT_EQ(0, DM2_WalkBlock(&aw, &ab, nullptr, nullptr)) << "block " << i;
        if (kept.ds->run.length > UPDATE_BACKUP)
            runs++;
        for (int s = 0; s < UPDATE_BACKUP; s++) {
            const DemoFrame& k = kept.ds->frames[s];
            const DemoFrame& a = all.ds->frames[s];
            ASSERT_EQ(a.serverframe, k.serverframe) << "block " << i;
            // A negative frame number marks a slot that no frame has filled yet.
            if (a.serverframe >= 0) {
                ExpectSameEntities(a, k, a.serverframe);
            }
        }
    }
    // Shows that the shortcut was really taken and not just that the results agree. The server's
    // recording has playernum -1 and the 29-block demo is too short, so both are exempt. For 643
    // blocks, more than 321 must be in a run longer than the ring.
    if (e.playernum >= 0 && e.blocks > 100) {
        EXPECT_GT(runs, e.blocks / 2) << "a client's recording is mostly runs";
    }
}

TEST_P(RealDemo, WrittenHeaderReadsBackIdentically)
{
    const Expected& e = GetParam();
    std::string path = FixturePath(e.file);
    PackHandle* f = pfopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    HeapDemo a, c;
    ASSERT_EQ(e.header_blocks, DM2_ReadPreFrame(&a.ds->serverdata, a.ds->configstrings, &a.ds->baseline, f));
    pfclose(f);

    char tmp[] = "/tmp/codec_header_XXXXXX";
    int fd = mkstemp(tmp);
    ASSERT_GE(fd, 0);
    // mkstemp is used only to get a unique name. The file is opened again by that name for
    // writing.
    close(fd);
    PackHandle* out = pfopen(tmp, "wb");
    ASSERT_NE(out, nullptr);
    int written = DM2_WritePreFrame(&a.ds->serverdata, a.ds->configstrings, &a.ds->baseline, out);
    pfclose(out);
    EXPECT_GT(written, 0);

    // A server's recording keeps its whole header in one block.
    if (a.ds->serverdata.attract == DEMO_SERVER) {
        EXPECT_EQ(1, written);
    }
    PackHandle* in = pfopen(tmp, "rb");
    ASSERT_NE(in, nullptr);
    // The writer may split the header into a different number of blocks than the recording did, so
    // the count is compared with what was written and not with the table.
    EXPECT_EQ(written, DM2_ReadPreFrame(&c.ds->serverdata, c.ds->configstrings, &c.ds->baseline, in));
    pfclose(in);
    remove(tmp);
    // Whole arrays are compared, including the bytes after the end of each string, so the
    // leftovers have to match too.
    EXPECT_EQ(0, memcmp(&a.ds->serverdata, &c.ds->serverdata, sizeof(Serverdata)));
    EXPECT_EQ(0, memcmp(a.ds->configstrings, c.ds->configstrings, sizeof a.ds->configstrings));
    EXPECT_EQ(0, memcmp(a.ds->baseline.entities, c.ds->baseline.entities, sizeof a.ds->baseline.entities));
}

// Adding 6 skips the "demos/" prefix. Test names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, RealDemo, ::testing::ValuesIn(kDemos),
                         [](const auto& info) { return TestNameOf(info.param.file + 6); });

} // namespace
