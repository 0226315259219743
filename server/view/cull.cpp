#include "server/view/cull.h"

#include <cstring>

#include "common/bsp.h"
#include "server/core/timeline.h"
#include "server/view/worldmap.h"

namespace {

// One extra slot serves clients that do not live in the server's slot array
// (in-process drivers); their eye's cluster is simply looked up on every question.
constexpr int kScratchSlot = MAX_CLIENTS;

struct EyeCache {
    uint64_t generation;  // 0: never filled
    const BspMap* map;
    int32_t cluster;
    float origin[3];      // where the cluster was looked up
    int32_t row_entry;    // where its rows were found last, -1 none
};

uint64_t g_generation = 1;
bool g_sharing = true;
bool g_mapless;

EyeCache g_eye_cache[MAX_CLIENTS + 1];

// Clusters of eyes looked up this frame: spectators locked on the same
// player stand on the same point.
constexpr int kPointEntries = 64;
struct PointEntry {
    uint64_t generation;
    const BspMap* map;
    float origin[3];
    int32_t cluster;
};
PointEntry g_points[kPointEntries];

// The map of a timeline's level: the loaded one for the shared timeline.
const BspMap* MapOf(const Timeline* tl)
{
    if (!tl || tl == &shared_timeline)
        return g_mapless ? nullptr : &bspmap;
    return WorldMap_Held(tl->map);
}

int EyeCluster(const BspMap* map, const float origin[3])
{
    if (!g_sharing)
        return BSP_PointCluster(map, origin);
    uint32_t w[3];
    memcpy(w, origin, sizeof w);
    const uint32_t h = (w[0] * 0x9E3779B1u) ^ (w[1] * 0x85EBCA77u) ^ (w[2] * 0xC2B2AE3Du);
    PointEntry& e = g_points[(h >> 16) % kPointEntries];
    if (e.generation == g_generation && e.map == map && memcmp(e.origin, origin, sizeof e.origin) == 0)
        return e.cluster;
    e.generation = g_generation;
    e.map = map;
    memcpy(e.origin, origin, sizeof e.origin);
    e.cluster = BSP_PointCluster(map, origin);
    return e.cluster;
}

// Decompressed rows shared by every viewer in the same cluster. Entries are
// packed with the map's own row size, so a small map keeps many clusters in
// the same storage a huge one keeps a few in.
constexpr int kRowEntriesMax = 256;
constexpr size_t kRowStorage = size_t(2) * MAX_VIS_ROW * 16;
struct RowEntry {
    uint64_t generation;
    int32_t cluster;
};
RowEntry g_row_entries[kRowEntriesMax];
uint8_t g_rows[kRowStorage];
int g_row_next;  // round-robin victim once every entry is in use this frame
// The reference path's rows: one pair, decompressed for every question.
uint8_t g_fresh_rows[2 * MAX_VIS_ROW];

// The entities' clusters of each timeline's current frame.
struct FrameClusters {
    uint64_t generation;
    const DemoFrame* frame;
    const BspMap* map;
    EntityClusters clusters;
};
FrameClusters g_entity_clusters[MAX_TIMELINES + 1];

// Culled sets of this frame by (viewer cluster, removed body).
constexpr int kSetEntries = 128;
struct SetEntry {
    uint64_t generation;
    const DemoFrame* frame;
    int32_t cluster;
    int32_t own_body;
    uint8_t set[MAX_EDICTS / 8];
};
SetEntry g_sets[kSetEntries];
int g_set_next;
uint8_t g_fresh_set[MAX_EDICTS / 8];

int RowBytes(const BspMap* map)
{
    int n = (map->numclusters + 7) / 8;
    if (n < 0)
        return 0;
    return n > MAX_VIS_ROW ? MAX_VIS_ROW : n;
}

int RowEntries()
{
    const int bytes = RowBytes(&bspmap);
    if (bytes == 0)
        return kRowEntriesMax;
    size_t n = kRowStorage / (size_t(2) * size_t(bytes));
    return n > size_t(kRowEntriesMax) ? kRowEntriesMax : int(n);
}

int SlotOf(const Client* cl)
{
    if (server.clients && cl >= server.clients && cl < server.clients + server.maxclients)
        return int(cl - server.clients);
    return kScratchSlot;
}

void FillRow(const BspMap* map, int cluster, int set, uint8_t* dst, int bytes)
{
    uint8_t row[MAX_VIS_ROW];
    BSP_ClusterRow(map, cluster, set, row);
    memcpy(dst, row, size_t(bytes));
}

// PVS and PHS rows of a cluster (>= 0): the PHS row follows the PVS row.
// *hint is the entry that held them last (-1 none) and is updated. Only the
// loaded map's rows are kept: a map held for a timeline behind a level
// change serves few spectators for a short while.
const uint8_t* RowsOf(const BspMap* map, int cluster, int32_t* hint)
{
    const int bytes = RowBytes(map);
    if (!g_sharing || map != &bspmap) {
        FillRow(map, cluster, VIS_PVS, g_fresh_rows, bytes);
        FillRow(map, cluster, VIS_PHS, g_fresh_rows + bytes, bytes);
        *hint = -1;
        return g_fresh_rows;
    }
    const int entries = RowEntries();
    const int h = *hint;
    if (h >= 0 && h < entries && g_row_entries[h].generation == g_generation && g_row_entries[h].cluster == cluster)
        return g_rows + size_t(h) * 2 * size_t(bytes);
    for (int i = 0; i < entries; i++)
        if (g_row_entries[i].generation == g_generation && g_row_entries[i].cluster == cluster) {
            *hint = i;
            return g_rows + size_t(i) * 2 * size_t(bytes);
        }
    int victim = -1;
    for (int i = 0; i < entries && victim < 0; i++)
        if (g_row_entries[i].generation != g_generation)
            victim = i;
    if (victim < 0) {
        // The count of entries changes with the map's row size.
        victim = g_row_next % entries;
        g_row_next = (victim + 1) % entries;
    }
    uint8_t* dst = g_rows + size_t(victim) * 2 * size_t(bytes);
    FillRow(map, cluster, VIS_PVS, dst, bytes);
    FillRow(map, cluster, VIS_PHS, dst + bytes, bytes);
    g_row_entries[victim].generation = g_generation;
    g_row_entries[victim].cluster = cluster;
    *hint = victim;
    return dst;
}

bool Keeps(const ViewRows& view, const EntityState* e, int own_body, int c, int c2)
{
    if (e->number == own_body)
        return false;
    if (e->solid == 31) // brush models: doors, platforms, trains
        return true;
    const bool audible = e->sound != 0;
    if (Cull_Sees(view, view.pvs, c) || (audible && Cull_Sees(view, view.phs, c)))
        return true;
    return c2 != c && (Cull_Sees(view, view.pvs, c2) || (audible && Cull_Sees(view, view.phs, c2)));
}

void ComputeSet(const DemoFrame* frame, const ViewRows& view, int own_body, uint8_t* out)
{
    const EntityClusters* ec = Cull_FrameClusters(frame, view.timeline);
    memcpy(out, frame->present, MAX_EDICTS / 8);
    out[0] &= uint8_t(~1u); // entity 0 is the world, never sent
    for (int w = 0; w < MAX_EDICTS / 64; w++) {
        uint64_t word;
        memcpy(&word, out + w * 8, 8);
        uint64_t keep = word;
        while (word) {
            const int bit = __builtin_ctzll(word);
            word &= word - 1;
            const int n = w * 64 + bit;
            if (!Keeps(view, &frame->entities[n], own_body, ec->c1[n], ec->c2[n]))
                keep &= ~(uint64_t(1) << bit);
        }
        memcpy(out + w * 8, &keep, 8);
    }
}

} // namespace

void Cull_NewFrame()
{
    g_generation++;
}

void Cull_PointClusters(const float p[3], int* c1, int* c2, const Timeline* tl)
{
    const BspMap* map = MapOf(tl);
    if (!map) {
        *c1 = *c2 = -1;
        return;
    }
    const float q[3] = {p[0] + 0.125f, p[1] + 0.125f, p[2] + 0.125f};
    *c1 = BSP_PointCluster(map, p);
    *c2 = BSP_PointCluster(map, q);
}

const EntityClusters* Cull_FrameClusters(const DemoFrame* frame, const Timeline* tl)
{
    const int id = tl && tl->id > 0 && tl->id <= MAX_TIMELINES ? tl->id : 0;
    FrameClusters& fc = g_entity_clusters[id];
    const BspMap* map = MapOf(tl);
    if (g_sharing && fc.generation == g_generation && fc.frame == frame && fc.map == map)
        return &fc.clusters;
    for (int w = 0; w < MAX_EDICTS / 64; w++) {
        uint64_t word;
        memcpy(&word, frame->present + w * 8, sizeof word);
        if (w == 0)
            word &= ~uint64_t(1); // entity 0 is the world, never sent
        while (word) {
            const int n = w * 64 + __builtin_ctzll(word);
            word &= word - 1;
            int c1, c2;
            Cull_PointClusters(frame->entities[n].origin, &c1, &c2, tl);
            fc.clusters.c1[n] = int16_t(c1);
            fc.clusters.c2[n] = int16_t(c2);
        }
    }
    fc.generation = g_generation;
    fc.frame = frame;
    fc.map = map;
    return &fc.clusters;
}

ViewRows Cull_ClientRows(const Client* cl)
{
    static const uint8_t kNone[1] = {0};
    const Timeline* tl = TimelineOf(cl);
    const BspMap* map = MapOf(tl);
    // Without a map every viewer stands in one place that sees everything.
    if (!map)
        return ViewRows{0, kNone, kNone, nullptr, tl};
    const int slot = SlotOf(cl);
    EyeCache& c = g_eye_cache[slot];
    // Every event of a frame asks for the same eye: the tree is walked again
    // only when the eye moved or the frame changed.
    int cluster;
    if (g_sharing && slot != kScratchSlot && c.generation == g_generation && c.map == map &&
        memcmp(c.origin, cl->origin, sizeof c.origin) == 0) {
        cluster = c.cluster;
    } else {
        cluster = EyeCluster(map, cl->origin);
        c.generation = g_generation;
        c.map = map;
        c.cluster = cluster;
        memcpy(c.origin, cl->origin, sizeof c.origin);
        c.row_entry = -1;
    }
    if (cluster < 0)
        return ViewRows{cluster, kNone, kNone, map, tl};
    const uint8_t* rows = RowsOf(map, cluster, &c.row_entry);
    return ViewRows{cluster, rows, rows + RowBytes(map), map, tl};
}

const uint8_t* Cull_VisibleSet(const DemoFrame* frame, const ViewRows& view, int own_body)
{
    if (!g_sharing) {
        ComputeSet(frame, view, own_body, g_fresh_set);
        return g_fresh_set;
    }
    for (SetEntry& e : g_sets)
        if (e.generation == g_generation && e.frame == frame && e.cluster == view.cluster && e.own_body == own_body)
            return e.set;
    int victim = -1;
    for (int i = 0; i < kSetEntries && victim < 0; i++)
        if (g_sets[i].generation != g_generation)
            victim = i;
    if (victim < 0) {
        victim = g_set_next;
        g_set_next = (g_set_next + 1) % kSetEntries;
    }
    SetEntry& e = g_sets[victim];
    ComputeSet(frame, view, own_body, e.set);
    e.generation = g_generation;
    e.frame = frame;
    e.cluster = view.cluster;
    e.own_body = own_body;
    return e.set;
}

void Cull_SetSharing(bool on)
{
    g_sharing = on;
    g_generation++;
}

bool Cull_Sharing() { return g_sharing; }

void Cull_SetMapless(bool on)
{
    g_mapless = on;
    g_generation++;
}

bool Cull_Mapless() { return g_mapless; }

uint64_t Cull_Generation() { return g_generation; }

bool Cull_Sees(const ViewRows& v, const uint8_t* row, int c)
{
    if (!v.map)
        return true;
    if (v.cluster < 0 || c < 0)
        return false;
    if (c == v.cluster)
        return true;
    if (c >= v.map->numclusters || c >= MAX_VIS_ROW * 8)
        return false;
    return BitTest(row, c);
}

bool Cull_EventReaches(const ViewRows& v, int kind, int c1, int c2)
{
    if (!v.map)
        return true;
    if (v.cluster < 0)
        return false;
    if (kind == 2 && !Cull_Sees(v, v.pvs, c1) && !Cull_Sees(v, v.pvs, c2))
        return false;
    return Cull_Sees(v, v.phs, c1) || Cull_Sees(v, v.phs, c2);
}
