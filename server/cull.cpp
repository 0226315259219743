#include "server/cull.h"

#include <cstring>

#include "server/bsp.h"

namespace {

// One extra slot serves clients that do not live in the server's slot array
// (in-process drivers); its rows are simply recomputed on every question.
constexpr int kScratchSlot = MAX_CLIENTS;

struct RowCache {
    uint64_t generation;  // 0: never filled
    int32_t cluster;
    float origin[3];      // where the cluster was looked up
};

uint64_t g_generation = 1;

RowCache g_row_cache[MAX_CLIENTS + 1];
// Rows are packed with the map's own row size so that only the bytes a map
// needs are ever touched: two rows per slot.
uint8_t g_rows[(MAX_CLIENTS + 1) * 2 * MAX_VIS_ROW];

EntityClusters g_entity_clusters;
uint64_t g_entity_generation;
const DemoFrame* g_entity_frame;

int RowBytes()
{
    int n = (bspmap.numclusters + 7) / 8;
    if (n < 0)
        return 0;
    return n > MAX_VIS_ROW ? MAX_VIS_ROW : n;
}

int SlotOf(const Client* cl)
{
    if (server.clients && cl >= server.clients && cl < server.clients + server.maxclients)
        return int(cl - server.clients);
    return kScratchSlot;
}

void FillRow(int cluster, int set, uint8_t* dst, int bytes)
{
    uint8_t row[MAX_VIS_ROW];
    BSP_ClusterRow(&bspmap, cluster, set, row);
    memcpy(dst, row, size_t(bytes));
}

} // namespace

void Cull_NewFrame()
{
    g_generation++;
}

void Cull_PointClusters(const float p[3], int* c1, int* c2)
{
    const float q[3] = {p[0] + 0.125f, p[1] + 0.125f, p[2] + 0.125f};
    *c1 = BSP_PointCluster(&bspmap, p);
    *c2 = BSP_PointCluster(&bspmap, q);
}

const EntityClusters* Cull_FrameClusters(const DemoFrame* frame)
{
    if (g_entity_generation == g_generation && g_entity_frame == frame)
        return &g_entity_clusters;
    for (int n = 0; n < MAX_EDICTS; n++) {
        int c1 = -1, c2 = -1;
        if (n > 0 && BitTest(frame->present, n))
            Cull_PointClusters(frame->entities[n].origin, &c1, &c2);
        g_entity_clusters.c1[n] = int16_t(c1);
        g_entity_clusters.c2[n] = int16_t(c2);
    }
    g_entity_generation = g_generation;
    g_entity_frame = frame;
    return &g_entity_clusters;
}

ViewRows Cull_ClientRows(const Client* cl)
{
    const int slot = SlotOf(cl);
    const int bytes = RowBytes();
    uint8_t* pvs = g_rows + size_t(slot) * 2 * MAX_VIS_ROW;
    uint8_t* phs = pvs + MAX_VIS_ROW;
    RowCache& c = g_row_cache[slot];
    // Every event of a frame asks for the same eye: the tree is walked again
    // only when the eye moved or the frame changed.
    if (slot != kScratchSlot && c.generation == g_generation && memcmp(c.origin, cl->origin, sizeof c.origin) == 0)
        return ViewRows{c.cluster, pvs, phs};
    ViewRows v{BSP_PointCluster(&bspmap, cl->origin), pvs, phs};
    if (v.cluster >= 0 && (slot == kScratchSlot || c.generation != g_generation || c.cluster != v.cluster)) {
        FillRow(v.cluster, VIS_PVS, pvs, bytes);
        FillRow(v.cluster, VIS_PHS, phs, bytes);
    }
    c.generation = g_generation;
    c.cluster = v.cluster;
    memcpy(c.origin, cl->origin, sizeof c.origin);
    return v;
}

bool Cull_Sees(const ViewRows& v, const uint8_t* row, int c)
{
    if (v.cluster < 0 || c < 0)
        return false;
    if (c == v.cluster)
        return true;
    if (c >= bspmap.numclusters || c >= MAX_VIS_ROW * 8)
        return false;
    return BitTest(row, c);
}

bool Cull_EventReaches(const ViewRows& v, int kind, int c1, int c2)
{
    if (v.cluster < 0)
        return false;
    if (kind == 2 && !Cull_Sees(v, v.pvs, c1) && !Cull_Sees(v, v.pvs, c2))
        return false;
    return Cull_Sees(v, v.phs, c1) || Cull_Sees(v, v.phs, c2);
}
