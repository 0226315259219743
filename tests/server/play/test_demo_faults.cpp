// Recordings as users have them: a level change inside the recording, files
// cut short at any block position, and messages corrupted in place.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/pack.h"
#include "server/core/cvar.h"
#include "server/play/playback.h"
#include "server/view/cull.h"
#include "server/view/worldmap.h"
#include "tests/server/playback_env.h"
#include "tests/server/reference.h"
#include "tests/support/demo_blocks.h"

namespace {

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::vector<uint8_t> out;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

std::string WriteTemp(const std::string& name, const std::vector<uint8_t>& bytes)
{
    env::DemoBuilder d;
    d.bytes = bytes;
    return d.Save(name);
}



// Plays until the demo stops; the console text of the last call and the count of played blocks.
struct Outcome {
    int played = 0;
    int last = 0;
    std::string text;
};

Outcome PlayOut(const std::string& path, int clients = 2)
{
    Outcome o;
    if (!env::OpenDemo(path)) {
        o.text = "header";
        return o;
    }
    env::MakeClients(clients);
    for (int guard = 0; guard < 100000; guard++) {
        testing::internal::CaptureStdout();
        o.last = Frame_Parse();
        fflush(stdout);
        o.text = testing::internal::GetCapturedStdout();
        if (o.last <= 0 || server.state != 1 || !server.demo)
            break;
        o.played++;
        for (int i = 0; i < server.maxclients; i++)
            env::ClearBlocks(&server.clients[i]);
    }
    return o;
}

constexpr int kShortHeaderBlocks = 5;
constexpr int kShortFrames = 202;

TEST(DemoFaults, TruncatedAtAnyBlockPositionStopsWithItsMessage)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    env::Guard guard;
    env::LoadBase1();
    const std::vector<uint8_t> file = ReadAll(env::kShort);
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(file);
    ASSERT_EQ(blocks.size(), size_t(kShortHeaderBlocks + kShortFrames));
    int cases = 0;
    for (size_t k = kShortHeaderBlocks; k < blocks.size(); k += 7) {
        const cinetest::BlockSpan& s = blocks[k];
        const int before = int(k) - kShortHeaderBlocks;
        struct Cut {
            size_t at;
            const char* text;
            int played;
        } cuts[] = {
            {s.offset, "End of demo reached\n", before},  // between two blocks
            {s.offset + 2, "End of demo reached\n", before},  // inside the length
            {s.offset + 4, "ReadFrame: Error reading from demo file\n", before},
            {s.offset + 4 + s.length / 2, "ReadFrame: Error reading from demo file\n", before},
            {s.offset + 4 + s.length - 1, "ReadFrame: Error reading from demo file\n", before},
        };
        for (const Cut& c : cuts) {
            SCOPED_TRACE(testing::Message() << "cut at " << c.at);
            std::vector<uint8_t> cut(file.begin(), file.begin() + long(c.at));
            Outcome o = PlayOut(WriteTemp("cut.dm2", cut));
            EXPECT_EQ(o.played, c.played);
            EXPECT_EQ(o.text, c.text);
            // Everyone watching was told.
            for (int i = 0; i < server.maxclients; i++)
                EXPECT_EQ(env::Prints(server.clients[i].reliable), std::vector<std::string>{c.text});
            cases++;
        }
    }
    EXPECT_GT(cases, 100);
}

// Where each kind of message first occurs among the frame blocks of a recording.
struct Site {
    size_t block;        // index into cinetest::DemoBlocks()
    uint64_t body, end;  // inside the block's data
};

std::map<int, Site> FirstSites(const std::string& path, const std::vector<cinetest::BlockSpan>& blocks, size_t header_blocks)
{
    std::map<int, Site> sites;
    ref::Decoder dec(path);
    struct Ctx {
        std::map<int, Site>* sites;
        size_t block;
    } ctx{&sites, header_blocks};
    for (size_t k = header_blocks; k < blocks.size(); k++, ctx.block++) {
        BlockInit(&dec.block, dec.storage.data(), dec.storage.size());
        if (DM2_ReadBlock(&dec.block, dec.f) < 0 || dec.block.length == DM2_END_MARKER)
            break;
        DM2_WalkBlock(
            &dec.walk, &dec.block,
            [](const DM2Message* m, void* user) {
                auto* c = static_cast<Ctx*>(user);
                if (!c->sites->count(m->id))
                    (*c->sites)[m->id] = Site{c->block, m->body, m->end};
                return 0;
            },
            &ctx);
    }
    return sites;
}

TEST(DemoFaults, MessageCutShortInsideItsBlockNamesTheMessage)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    const std::vector<uint8_t> file = ReadAll(env::kRanger);
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(file);
    std::map<int, Site> sites = FirstSites(env::kRanger, blocks, 5);
    const std::map<int, const char*> names = {
        {SVC_MUZZLEFLASH, "SVC_MUZZLEFLASH"}, {SVC_TEMP_ENTITY, "SVC_TEMP_ENTITY"}, {SVC_LAYOUT, "SVC_LAYOUT"},
        {SVC_SOUND, "SVC_SOUND"},           {SVC_PRINT, "SVC_PRINT"},           {SVC_PLAYERINFO, "SVC_PLAYERINFO"},
        {SVC_PACKETENTITIES, "SVC_PACKETENTITIES"}, {SVC_FRAME, "SVC_FRAME"},
    };
    for (const auto& [id, name] : names) {
        ASSERT_TRUE(sites.count(id)) << name;
        const Site& s = sites[id];
        SCOPED_TRACE(name);
        ASSERT_GT(s.end - s.body, 1u);
        // The block now ends in the middle of the message.
        std::vector<uint8_t> bad(file.begin(), file.begin() + long(blocks[s.block].offset));
        uint32_t len = uint32_t(s.body + (s.end - s.body) / 2);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&len);
        bad.insert(bad.end(), p, p + 4);
        const uint8_t* data = &file[blocks[s.block].offset + 4];
        bad.insert(bad.end(), data, data + len);
        bad.insert(bad.end(), file.begin() + long(blocks[s.block + 1].offset), file.end());
        Outcome o = PlayOut(WriteTemp("cutmsg.dm2", bad));
        EXPECT_EQ(o.text, std::string("Frame_Parse: Error reading ") + name + " message\n");
        EXPECT_EQ(o.played, int(s.block) - 5);
        EXPECT_EQ(o.last, -1);
        // Playback ends with its text at every spectator; they stay.
        EXPECT_EQ(server.state, 1);
        EXPECT_EQ(server.demo, nullptr);
        for (int i = 0; i < server.maxclients; i++) {
            const std::vector<std::string> told = env::Prints(server.clients[i].reliable);
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told.back(), o.text);
        }
    }
}

TEST(DemoFaults, CorruptedBytesStopPlaybackWithTheirText)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    const std::vector<uint8_t> file = ReadAll(env::kRanger);
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(file);
    std::map<int, Site> sites = FirstSites(env::kRanger, blocks, 5);
    auto at = [&](int id) { return blocks[sites[id].block].offset + 4 + sites[id].body; };
    struct Patch {
        size_t offset;
        std::vector<uint8_t> bytes;
        const char* text;
    } table[] = {
        // the id byte before a message body
        {at(SVC_PRINT) - 1, {0}, "Frame_Parse: Unknown server command id 0\n"},
        {at(SVC_PRINT) - 1, {22}, "Frame_Parse: Unknown server command id 22\n"},
        {at(SVC_SOUND) - 1, {SVC_DELTAPACKETENTITIES}, "Frame_Parse: Unknown server command id 19\n"},
        {at(SVC_SOUND) - 1, {SVC_SPAWNBASELINE}, "Frame_Parse: Pre-frame server command 14\n"},
        // a muzzle flash naming an entity no frame holds
        {at(SVC_MUZZLEFLASH), {0xFF, 0xFF}, "Frame_Parse: SVC_MUZZLEFLASH ent >= MAX_EDICTS\n"},
        // an effect type stock clients do not read
        {at(SVC_TEMP_ENTITY), {31}, "Frame_Parse: Error reading SVC_TEMP_ENTITY message\n"},
        // an entity number beyond the frame: 16-bit number 2000
        {at(SVC_PACKETENTITIES), {0x80, 0x01, 0xD0, 0x07}, "Frame_Parse: Error reading SVC_PACKETENTITIES message\n"},
    };
    for (const Patch& c : table) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> bad = file;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + long(c.offset));
        Outcome o = PlayOut(WriteTemp("patched.dm2", bad));
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(o.last, -1);
        EXPECT_EQ(server.state, 1);
        EXPECT_EQ(server.demo, nullptr);
    }
}

// Recording A without its end marker, then recording B whole: what a client
// recording across a level change writes.
std::vector<uint8_t> Splice(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    std::vector<cinetest::BlockSpan> ab = cinetest::DemoBlocks(a);
    size_t end = ab.back().offset + 4 + ab.back().length;
    std::vector<uint8_t> out(a.begin(), a.begin() + long(end));
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(LevelChange, SplicedRecordingPlaysOnIntoTheSecondLevel)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    const std::string path = WriteTemp("spliced.dm2", Splice(ReadAll(env::kShort), ReadAll(env::kRanger)));
    ASSERT_TRUE(env::OpenDemo(path));
    Client* cl = env::MakeClients(2);
    EXPECT_EQ(demostate.serverdata.playernum, 1);
    for (int i = 0; i < kShortFrames; i++)
        ASSERT_GT(Frame_Parse(), 0) << i;
    EXPECT_EQ(demostate.current_frame, 246);
    EXPECT_EQ(server.numclients, 2);

    // The first block of the second recording: the new header, read whole.
    testing::internal::CaptureStdout();
    EXPECT_GT(Frame_Parse(), 0);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(server.state, 1);
    ASSERT_NE(server.demo, nullptr);
    EXPECT_EQ(server.numclients, 0) << "every spectator is sent to reconnect";
    EXPECT_EQ(cl[0].state, CS_FREE);
    EXPECT_EQ(cl[1].state, CS_FREE);
    EXPECT_EQ(demostate.serverdata.playernum, 0);
    EXPECT_EQ(demostate.current_frame, -1);
    EXPECT_EQ(server.out_serverdata.playernum, -1);
    EXPECT_EQ(server.out_serverdata.attract, 0);

    // From here on it plays exactly as the second recording alone.
    ref::Decoder dec(env::kRanger);
    EXPECT_EQ(memcmp(demostate.configstrings, dec.ds->configstrings, sizeof demostate.configstrings), 0);
    EXPECT_EQ(memcmp(demostate.baseline.entities, dec.ds->baseline.entities, sizeof demostate.baseline.entities), 0);
    env::MakeClients(1);
    int blocks = 0;
    for (;;) {
        env::ClearBlocks(&server.clients[0]);
        int got = Frame_Parse(), want = dec.Next();
        ASSERT_EQ(got, want);
        if (got <= 0)
            break;
        blocks++;
        ASSERT_EQ(demostate.current_frame, dec.ds->current_frame);
        const DemoFrame& mine = demostate.frames[demostate.current_frame & UPDATE_MASK];
        ASSERT_EQ(memcmp(mine.present, dec.Current().present, sizeof mine.present), 0);
    }
    EXPECT_EQ(blocks, 638);
    EXPECT_EQ(env::Prints(server.clients[0].reliable), std::vector<std::string>{"End of demo reached\n"});
}

TEST(LevelChange, ANewWorldModelIsLoaded)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "maps/backup.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    env::RecordedHeader b(env::kRanger);
    snprintf(b.Table()[CS_MODELS + 1], CS_SIZE, "maps/backup.bsp");
    env::DemoBuilder second;
    second.Header(b.sd, b.Table(), *b.baseline);
    second.Frame(b.sd, 1, -1);
    second.Flush();
    const std::string path = WriteTemp("tobackup.dm2", Splice(ReadAll(env::kShort), second.bytes));
    AddPackDir(cinetest::FixtureDir().c_str(), PACKDIR_SEARCH);
    ASSERT_TRUE(env::OpenDemo(path));
    env::MakeClients(1);
    for (int i = 0; i < kShortFrames; i++)
        ASSERT_GT(Frame_Parse(), 0);
    EXPECT_EQ(bspmap.numclusters, 1391);
    EXPECT_GT(Frame_Parse(), 0);
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(bspmap.numclusters, 140);
    RemoveAllPackDirs();
    env::LoadBase1();
}

// The next level's map missing or damaged: the level plays without it. Its
// header cut short: the demo state holds neither level, so the spectators
// are sent to reconnect and told nothing plays until the next recording.
TEST(LevelChange, AMissingHeaderEndsPlaybackAMissingOrDamagedMapDoesNot)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    const std::string maps = ::testing::TempDir() + "/cine-" + std::to_string(getpid()) + "-maps";
    std::filesystem::create_directories(maps + "/maps");
    std::ofstream(maps + "/maps/damaged.bsp") << "IBSP but nothing after it";
    AddPackDir(maps.c_str(), PACKDIR_SEARCH);
    auto level = [](const char* map) {
        env::RecordedHeader b(env::kRanger);
        snprintf(b.Table()[CS_MODELS + 1], CS_SIZE, "%s", map);
        env::DemoBuilder second;
        second.Header(b.sd, b.Table(), *b.baseline);
        return second.bytes;
    };
    const std::vector<uint8_t> nowhere = level("maps/nowhere.bsp");
    struct {
        std::vector<uint8_t> tail;
        const char* text;
        const char* map;
    } table[] = {
        // playback goes on without the new level's map
        {nowhere, "missing", "nowhere"},
        {level("maps/damaged.bsp"), "damaged", "damaged"},
        // the new header ends before its "precache"
        {std::vector<uint8_t>(nowhere.begin(), nowhere.begin() + 4 + 200),
         "Unable to read pre-frame information from demos/", nullptr},
    };
    for (auto& c : table) {
        SCOPED_TRACE(c.text);
        std::vector<uint8_t> tail = c.tail;
        if (tail.size() == 204) {
            // keep the cut header a whole block: a server data and a few configstrings
            uint32_t len = 200;
            memcpy(tail.data(), &len, 4);
        }
        server.loaded = true;
        Outcome o = PlayOut(WriteTemp("badlevel.dm2", Splice(ReadAll(env::kShort), tail)));
        if (c.map) {
            // The block of the new header counts as played, then the file ends:
            // the new level is held without a map, as a recording whose map is missing.
            EXPECT_EQ(o.played, kShortFrames + 1);
            EXPECT_EQ(server.state, 1);
            EXPECT_TRUE(Cull_Mapless());
            const Cvar* mapname = Cvar_Find("mapname");
            ASSERT_NE(mapname, nullptr);
            EXPECT_STREQ(mapname->string, c.map);
            ASSERT_NE(WorldMap_Missing(), nullptr);
            EXPECT_EQ(std::string("maps/") + c.map + ".bsp", WorldMap_Missing());
            EXPECT_TRUE(server.loaded);
            continue;
        }
        EXPECT_EQ(o.played, kShortFrames);
        EXPECT_EQ(o.text.rfind(c.text, 0), 0u) << o.text;
        EXPECT_EQ(server.state, 1);
        EXPECT_EQ(server.demo, nullptr);
        EXPECT_FALSE(server.loaded) << "nothing to sign on to";
        EXPECT_EQ(server.numclients, 0) << "the spectators were sent to reconnect";
    }
    RemovePackDir(maps.c_str(), PACKDIR_SEARCH);
    std::filesystem::remove_all(maps);
}

} // namespace
