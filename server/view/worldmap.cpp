// The recording's map for visibility, or playback without it.
#include "server/view/worldmap.h"

#include <sys/stat.h>

#include <cstring>

#include "common/block.h"
#include "common/bsp.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/view/cull.h"

BspMap bspmap;

namespace {

constexpr size_t kPath = 256;
char missing[kPath];

// Nothing of the old map may answer for the new recording.
void ClearMap()
{
    memset(bspmap.counts, 0, sizeof bspmap.counts);
    bspmap.numclusters = 0;
}

void Bounded(char (&out)[kPath], const char* path)
{
    size_t n = strnlen(path, kPath - 1);
    memcpy(out, path, n);
    out[n] = 0;
}

void SetMapName(const char* path)
{
    char bounded[kPath], base[kPath];
    Bounded(bounded, path);
    COM_FileBase(bounded, base);
    Cvar_Force("mapname", base);
}

// The file the map in memory was read from. The next recording on the same
// map (a playlist of one map's matches) finds it unchanged and keeps it
// instead of reading megabytes again; the lump counts guard against a map
// put in memory some other way.
struct Loaded {
    bool valid;
    char path[kPath];
    dev_t dev;
    ino_t ino;
    int64_t mtime;
    uint64_t start, length;
    int32_t counts[BSP_LUMPS];
    int32_t numclusters;
};
Loaded loaded;

struct Held {
    int users;
    char path[kPath];
    BspMap* map;   // bspmap itself while it is the loaded map, else our own
};
Held held[MAX_HELD_MAPS];

bool Owned(const Held& h) { return h.map && h.map != &bspmap; }

// The loaded map is about to change: its users get a copy of it first.
void DetachLoaded()
{
    for (Held& h : held)
        if (h.users > 0 && h.map == &bspmap) {
            h.map = static_cast<BspMap*>(Z_Malloc(sizeof(BspMap)));
            memcpy(static_cast<void*>(h.map), &bspmap, sizeof(BspMap));
        }
}


Loaded Identify(const char* path, const PackHandle* h)
{
    Loaded id{};
    struct stat st;
    if (!h->file || fstat(fileno(h->file), &st) != 0)
        return id;
    id.valid = true;
    Bounded(id.path, path);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.start = h->start;
    id.length = h->length;
    return id;
}

bool SameAsLoaded(const Loaded& id)
{
    return id.valid && loaded.valid && strcmp(id.path, loaded.path) == 0 && id.dev == loaded.dev &&
           id.ino == loaded.ino && id.mtime == loaded.mtime && id.start == loaded.start &&
           id.length == loaded.length && memcmp(bspmap.counts, loaded.counts, sizeof loaded.counts) == 0 &&
           bspmap.numclusters == loaded.numclusters;
}

// A map read and checked for a recording about to start, not yet in use.
struct Prepared {
    int result = WORLDMAP_UNREADABLE;
    bool ready = false;
    char path[kPath] = {};
    Loaded id{};
    BspMap* map = nullptr; // the new map; null when the one in memory is kept or there is none
};
Prepared prepared;

void DropPrepared()
{
    Z_Free(prepared.map);
    prepared = Prepared{};
}

} // namespace

int WorldMap_Prepare(const char* path)
{
    DropPrepared();
    Bounded(prepared.path, path);
    PackHandle* h = pfopen(path, "pvrb");
    if (!h) {
        prepared.result = WORLDMAP_MISSING;
        prepared.ready = true;
        return prepared.result;
    }
    prepared.id = Identify(path, h);
    if (SameAsLoaded(prepared.id) && !missing[0]) {
        pfclose(h);
        prepared.result = WORLDMAP_LOADED;
        prepared.ready = true;
        return prepared.result;
    }
    Block file;
    const int64_t size = Pack_ReadAll(h, &file);
    pfclose(h);
    if (size < 0)
        return WORLDMAP_UNREADABLE;
    // Read beside the map in use, which answers for the recording playing
    // until the new one starts (or for good, when this one cannot).
    prepared.map = static_cast<BspMap*>(Z_Malloc(sizeof(BspMap)));
    const int r = LoadBSP(prepared.map, &file);
    Z_Free(file.data);
    if (r < 0) {
        DropPrepared();
        return WORLDMAP_UNREADABLE;
    }
    prepared.result = WORLDMAP_LOADED;
    prepared.ready = true;
    return prepared.result;
}

void WorldMap_Commit()
{
    if (!prepared.ready)
        return;
    if (prepared.result == WORLDMAP_MISSING) {
        DetachLoaded();
        loaded.valid = false;
        ClearMap();
        Bounded(missing, prepared.path);
        Cull_SetMapless(true);
        Com_Printf("WARNING: map %s not found: playing without it, every spectator sees and hears everything\n",
                   missing);
    } else if (prepared.map) {
        DetachLoaded();
        memcpy(static_cast<void*>(&bspmap), prepared.map, sizeof bspmap);
        loaded = prepared.id;
        memcpy(loaded.counts, bspmap.counts, sizeof loaded.counts);
        loaded.numclusters = bspmap.numclusters;
        missing[0] = 0;
        Cull_SetMapless(false);
    }
    SetMapName(prepared.path);
    DropPrepared();
}

void WorldMap_Cancel() { DropPrepared(); }

void WorldMap_PlayWithout(const char* path, const char* why)
{
    DropPrepared();
    DetachLoaded();
    loaded.valid = false;
    ClearMap();
    Bounded(missing, path);
    Cull_SetMapless(true);
    Com_Printf("WARNING: map %s %s: playing without it, every spectator sees and hears everything\n", missing, why);
    SetMapName(path);
}

int WorldMap_Load(const char* path)
{
    const int r = WorldMap_Prepare(path);
    if (r == WORLDMAP_UNREADABLE)
        WorldMap_Cancel();
    else
        WorldMap_Commit();
    return r;
}

const char* WorldMap_Missing() { return missing[0] ? missing : nullptr; }

int WorldMap_Hold(const char* path)
{
    char want[kPath];
    Bounded(want, path);
    // The loaded map, when it is the one asked for and nothing holds it yet.
    const bool is_loaded = loaded.valid && !missing[0] && strcmp(loaded.path, want) == 0;
    for (int i = 0; i < MAX_HELD_MAPS; i++)
        if (held[i].users > 0 && strcmp(held[i].path, want) == 0 && (!is_loaded || held[i].map == &bspmap)) {
            held[i].users++;
            return i;
        }
    int free_entry = -1;
    for (int i = 0; i < MAX_HELD_MAPS && free_entry < 0; i++)
        if (held[i].users == 0)
            free_entry = i;
    if (free_entry < 0)
        return -1;
    Held& e = held[free_entry];
    if (is_loaded) {
        e.map = &bspmap;
    } else {
        PackHandle* h = pfopen(want, "pvrb");
        if (!h)
            return -1;
        Block file;
        const int64_t size = Pack_ReadAll(h, &file);
        pfclose(h);
        if (size < 0)
            return -1;
        auto* map = static_cast<BspMap*>(Z_Malloc(sizeof(BspMap)));
        const int r = LoadBSP(map, &file);
        Z_Free(file.data);
        if (r < 0) {
            Z_Free(map);
            return -1;
        }
        e.map = map;
    }
    e.users = 1;
    memcpy(e.path, want, sizeof e.path);
    return free_entry;
}

void WorldMap_Release(int entry)
{
    if (entry < 0 || entry >= MAX_HELD_MAPS || held[entry].users <= 0)
        return;
    Held& e = held[entry];
    if (--e.users > 0)
        return;
    if (Owned(e))
        Z_Free(e.map);
    e = Held{};
}

const BspMap* WorldMap_Held(int entry)
{
    if (entry < 0 || entry >= MAX_HELD_MAPS || held[entry].users <= 0)
        return nullptr;
    return held[entry].map;
}

uint64_t WorldMap_HeldBytes()
{
    uint64_t n = 0;
    for (const Held& h : held)
        if (h.users > 0 && Owned(h))
            n += sizeof(BspMap);
    return n;
}
