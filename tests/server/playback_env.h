// In-process playback environment for the server tests: the shared base1 map,
// a demo opened the way the loader opens one, client slots driven by hand, and
// a builder for small recordings written with the codec's own writers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/bsp.h"
#include "common/dm2.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/server.h"
#include "server/net/clients.h"
#include "server/view/cull.h"
#include "server/view/worldmap.h"
#include "tests/support/fixtures.h"

namespace env {

inline std::string Fixture(const std::string& rel) { return cinetest::FixturePath(rel); }
inline const std::string kRanger = Fixture("demos/base1-dm-4p-60s-Ranger.dm2");
inline const std::string kShort = Fixture("demos/base1-dm-2p-short.dm2");
inline const std::string kServerRec = Fixture("demos/base1-dm-4p-server.dm2");
// mksample's client recording and its map, which the build writes.
inline const std::string kSample = cinetest::SamplePath("demos/sample.dm2");

// Tests that call it skip first when base1 is not there
// (CINE_NEED_FIXTURES("maps/base1.bsp")).
inline void LoadBase1()
{
    // Tests that load another map put base1 back through here.
    if (bspmap.numclusters == 1391)
        return;
    Block file{};
    ASSERT_GT(LoadFile(Fixture("maps/base1.bsp").c_str(), &file), 0);
    ASSERT_EQ(LoadBSP(&bspmap, &file), 0);
    Z_Free(file.data);
}

inline void LoadSampleMap()
{
    Block file{};
    ASSERT_GT(LoadFile(cinetest::SamplePath("maps/sample.bsp").c_str(), &file), 0);
    ASSERT_EQ(LoadBSP(&bspmap, &file), 0);
    Z_Free(file.data);
}

inline void FreePlayers()
{
    if (demostate.players)
        Z_Free(demostate.players);
    demostate.players = nullptr;
    demostate.num_players = 0;
}

inline void CloseDemo()
{
    if (server.demo)
        pfclose(server.demo);
    server.demo = nullptr;
}

inline void FreeClients()
{
    if (server.clients)
        Z_Free(server.clients);
    server.clients = nullptr;
    server.maxclients = 0;
    server.numclients = 0;
}

// Leaves the server as the other tests of this binary expect it: stopped, no
// demo, no slots.
inline void Reset()
{
    CloseDemo();
    FreeClients();
    FreePlayers();
    server.state = 0;
    Cull_SetMapless(false);
}

// Resets at the end of the test that holds it.
struct Guard {
    ~Guard() { Reset(); }
};

// Opens a recording and reads its header into the demo state as the loader does.
inline bool OpenDemo(const std::string& path)
{
    CloseDemo();
    FreePlayers();
    server.demo = pfopen(path.c_str(), "pvrb");
    if (!server.demo)
        return false;
    DM2_Init(&demostate);
    if (DM2_ReadPreFrame(&demostate.serverdata, demostate.configstrings, &demostate.baseline, server.demo) < 0)
        return false;
    DM2_FillConfigstrings(demostate.configstrings);
    int count = 1;
    if (demostate.serverdata.attract == DEMO_RELAY)
        count = atoi(demostate.configstrings[CS_MAXCLIENTS]);
    if (count > 0) {
        demostate.players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(count)));
        memset(demostate.players, 0, sizeof(DemoPlayer) * size_t(count));
    }
    demostate.num_players = count > 0 ? count : 0;
    memset(server.connected, 0, sizeof server.connected);
    server.out_serverdata = demostate.serverdata;
    server.out_serverdata.attract = 0;
    server.out_serverdata.playernum = -1;
    server.state = 1;
    Cull_NewFrame();
    return true;
}

inline void ResetSlot(Client* cl)
{
    ResetClient(cl);
    cl->ps.fov = 90;
}

// n slots in zone memory (the server frees them itself when it stops).
inline Client* MakeClients(int n, int state = CS_ACTIVE)
{
    FreeClients();
    server.clients = static_cast<Client*>(Z_Malloc(sizeof(Client) * size_t(n)));
    server.maxclients = n;
    server.numclients = n;
    server.socket = -1;
    for (int i = 0; i < n; i++) {
        ResetSlot(&server.clients[i]);
        server.clients[i].state = state;
        server.clients[i].flags = SF_DEFAULT;
    }
    return server.clients;
}

inline void ClearBlocks(Client* cl)
{
    BlockRewind(&cl->reliable);
    BlockRewind(&cl->datagram);
}

// One server-to-client message as a spectator receives it.
struct Msg {
    int id = 0;
    int level = 0;     // print level
    int index = 0;     // configstring index
    std::string text;  // print, configstring, layout, stufftext, centerprint text
    std::vector<uint8_t> body;
};

// Splits a client block into its messages; ok is false when the bytes do not
// form whole messages of the kinds the server appends there.
inline std::vector<Msg> Messages(const Block& src, bool* ok = nullptr)
{
    Block b = src;
    b.readpos = 0;
    b.read_overflow = 0;
    std::vector<Msg> out;
    bool good = true;
    static char text[MAX_DEMO_BLOCK + 1];
    while (good && b.readpos < b.length) {
        Msg m;
        m.id = ReadByte(&b);
        uint64_t start = b.readpos;
        int r = 0;
        switch (m.id) {
        case SVC_MUZZLEFLASH:
        case SVC_MUZZLEFLASH2: r = DM2_ReadMuzzleflash(&b, nullptr, nullptr); break;
        case SVC_TEMP_ENTITY: r = DM2_ReadTempEntity(&b, &demostate.serverdata, nullptr); break;
        case SVC_LAYOUT:
        case SVC_STUFFTEXT:
        case SVC_CENTERPRINT:
            r = DM2_ReadGenericString(&b, text, sizeof text);
            m.text = text;
            break;
        case SVC_INVENTORY: r = DM2_ReadInventory(&b, nullptr); break;
        case SVC_SOUND: r = DM2_ReadSound(&b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); break;
        case SVC_PRINT:
            r = DM2_ReadPrint(&b, &m.level, text, sizeof text);
            m.text = text;
            break;
        case SVC_CONFIGSTRING:
            r = DM2_ReadConfigstring(&b, &m.index, text);
            m.text = text;
            break;
        case SVC_DISCONNECT:
        case SVC_RECONNECT:
        case SVC_NOP: break;
        default: r = -1;
        }
        if (r < 0 || b.read_overflow) {
            good = false;
            break;
        }
        m.body.assign(b.data + start, b.data + b.readpos);
        out.push_back(m);
    }
    if (ok)
        *ok = good;
    return out;
}

inline int Count(const std::vector<Msg>& ms, int id)
{
    int n = 0;
    for (const Msg& m : ms)
        n += m.id == id;
    return n;
}

inline std::vector<std::string> Prints(const Block& b)
{
    std::vector<std::string> out;
    for (const Msg& m : Messages(b))
        if (m.id == SVC_PRINT)
            out.push_back(m.text);
    return out;
}

// Writes recordings block by block with the codec's writers.
struct DemoBuilder {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> storage = std::vector<uint8_t>(MAX_DEMO_BLOCK);
    Block b{};

    DemoBuilder() { BlockInit(&b, storage.data(), storage.size()); }

    void Flush()
    {
        uint32_t len = uint32_t(b.length);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&len);
        bytes.insert(bytes.end(), p, p + 4);
        bytes.insert(bytes.end(), b.data, b.data + b.length);
        BlockRewind(&b);
    }
    void EndMarker()
    {
        const uint8_t m[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        bytes.insert(bytes.end(), m, m + 4);
    }
    // Server data, configstrings and baselines in one block with "precache".
    void Header(const Serverdata& sd, const char (*cs)[CS_SIZE], const DemoFrame& baseline)
    {
        WriteByte(&b, SVC_SERVERDATA);
        DM2_WriteServerdata(&b, &sd);
        for (int i = DM2_WriteConfigstrings(&b, cs, 0, 60000); i != MAX_CONFIGSTRINGS;)
            i = DM2_WriteConfigstrings(&b, cs, i, 60000);
        DM2_WriteBaselines(&b, &baseline, 1, 60000);
        WriteByte(&b, SVC_STUFFTEXT);
        WriteString(&b, "precache\n");
        Flush();
    }
    void Id(int id, int target = -1)
    {
        if (target >= 0) {
            WriteByte(&b, id | RELAY_FLAG);
            WriteByte(&b, target);
        } else {
            WriteByte(&b, id);
        }
    }
    void Frame(const Serverdata& sd, int64_t frame, int64_t delta, const uint8_t* connected = nullptr)
    {
        Id(SVC_FRAME);
        uint8_t area[1] = {0xFF};
        DM2_WriteFrame(&b, &sd, frame, delta, 1, area, connected ? 32 : 0, connected);
    }
    void Print(int level, const char* text, int target = -1)
    {
        Id(SVC_PRINT, target);
        DM2_WritePrint(&b, level, text);
    }
    void String(int id, const char* text, int target = -1)
    {
        Id(id, target);
        DM2_WriteGenericString(&b, text);
    }
    void Configstring(int index, const char* text, int target = -1)
    {
        Id(SVC_CONFIGSTRING, target);
        DM2_WriteConfigstring(&b, index, text);
    }
    void Raw(std::initializer_list<int> v)
    {
        for (int x : v)
            WriteByte(&b, x);
    }
    // Files written by Save go when the test binary ends.
    static void RemoveAtExit(const std::string& path)
    {
        static std::vector<std::string>* paths = nullptr;
        if (!paths) {
            paths = new std::vector<std::string>;
            atexit([] {
                for (const std::string& p : *paths)
                    unlink(p.c_str());
            });
        }
        if (std::find(paths->begin(), paths->end(), path) == paths->end())
            paths->push_back(path);
    }
    std::string Save(const std::string& name) const
    {
        // Named for this process: test binaries of other builds run beside it.
        std::string dir = ::testing::TempDir();
        std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + "cine-" +
                           std::to_string(getpid()) + "-" + name;
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        RemoveAtExit(path);
        return path;
    }
};

// The header of a real base1 recording, as the base of small made-up ones.
struct RecordedHeader {
    Serverdata sd{};
    std::vector<char> cs = std::vector<char>(size_t(MAX_CONFIGSTRINGS) * CS_SIZE);
    DemoFrame* baseline = nullptr;

    explicit RecordedHeader(const std::string& path)
    {
        static DemoFrame storage;
        baseline = &storage;
        memset(baseline, 0, sizeof *baseline);
        for (int n = 1; n < MAX_EDICTS; n++)
            baseline->entities[n].number = n;
        // A real fixture that is not there is the test's to skip.
        if (!std::filesystem::exists(path))
            return;
        PackHandle* f = pfopen(path.c_str(), "pvrb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            EXPECT_GT(DM2_ReadPreFrame(&sd, Table(), baseline, f), 0);
            pfclose(f);
        }
    }
    char (*Table())[CS_SIZE] { return reinterpret_cast<char (*)[CS_SIZE]>(cs.data()); }
};

} // namespace env
