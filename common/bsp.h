// The loaded map (IBSP) and its visibility queries.
#pragma once
#include <cstdint>

struct Block;

struct BspPlane { float normal[3]; float dist; int32_t type; };
struct BspVertex { float point[3]; };
struct BspNode { int32_t planenum; int32_t children[2]; int16_t mins[3], maxs[3]; int16_t firstface, numfaces; };
struct BspTexinfo { float vecs[8]; int32_t flags; int32_t value; char texture[32]; int32_t nexttexinfo; };
struct BspFace { int16_t planenum, side; int32_t firstedge; int16_t numedges, texinfo; uint8_t styles[4]; int32_t lightofs; };
struct BspLeaf {
    int32_t contents; int16_t cluster, area; int16_t mins[3], maxs[3];
    int16_t firstleafface, numleaffaces, firstleafbrush, numleafbrushes;
};
struct BspEdge { int16_t v[2]; };
struct BspModel { float mins[3], maxs[3], origin[3]; int32_t headnode, firstface, numfaces; };
struct BspBrush { int32_t firstside, numsides, contents; };
struct BspBrushSide { int16_t planenum, texinfo; };
struct BspArea { int32_t numareaportals, firstareaportal; };
struct BspAreaPortal { int32_t portalnum, otherarea; };
static_assert(sizeof(BspPlane) == 20 && sizeof(BspNode) == 28 && sizeof(BspTexinfo) == 76);
static_assert(sizeof(BspFace) == 20 && sizeof(BspLeaf) == 28 && sizeof(BspModel) == 48);

enum : int {
    LUMP_ENTITIES, LUMP_PLANES, LUMP_VERTEXES, LUMP_VISIBILITY, LUMP_NODES, LUMP_TEXINFO,
    LUMP_FACES, LUMP_LIGHTING, LUMP_LEAFS, LUMP_LEAFFACES, LUMP_LEAFBRUSHES, LUMP_EDGES,
    LUMP_SURFEDGES, LUMP_MODELS, LUMP_BRUSHES, LUMP_BRUSHSIDES, LUMP_POP, LUMP_AREAS,
    LUMP_AREAPORTALS, BSP_LUMPS
};

inline constexpr int MAX_MAP_VISIBILITY = 1048576;
inline constexpr int MAX_MAP_LEAFS = 65536;
inline constexpr int MAX_VIS_ROW = 8192; // bytes of one decompressed row

struct BspMap {
    int32_t version;
    int32_t counts[BSP_LUMPS];
    char entities[262144];
    BspPlane planes[65536];
    BspVertex vertexes[65536];
    uint8_t visibility[MAX_MAP_VISIBILITY];
    BspNode nodes[65536];
    BspTexinfo texinfo[8192];
    BspFace faces[65536];
    uint8_t lighting[2097152];
    BspLeaf leafs[MAX_MAP_LEAFS];
    int16_t leaffaces[65536];
    int16_t leafbrushes[65536];
    BspEdge edges[128000];
    int32_t surfedges[256000];
    BspModel models[1024];
    BspBrush brushes[8192];
    BspBrushSide brushsides[65536];
    BspArea areas[256];
    BspAreaPortal areaportals[1024];
    // derived at load time
    int32_t numclusters;
};

enum : int { VIS_PVS = 0, VIS_PHS = 1 };

// 0 on success; -1 when the file is not a well-formed IBSP map, or when its tree,
// cluster numbers or visibility rows would make a query loop or read outside its arrays.
// A rejected map is left empty (all counts 0): every point is then in leaf 0, cluster -1.
int LoadBSP(BspMap* map, Block* block);
// The checks LoadBSP applies once the lumps are read: counts within capacity, node
// planes and children in range, no cycle in the node graph, leaf clusters -1 or below
// the visibility lump's cluster count, visibility header and row offsets inside the
// lump. Sets numclusters. 0 when the map is safe to query, else -1. Maps filled by
// hand (tests) call it before querying.
int BSP_Validate(BspMap* map);
int BSP_PointLeaf(const BspMap* map, const float p[3]);
int BSP_PointCluster(const BspMap* map, const float p[3]);
// The leaves a box touches (mins to maxs), as a point in it would find them:
// writes up to max leaf numbers and returns how many there are in all. A
// point's own leaf is among those of a box around it.
int BSP_BoxLeafs(const BspMap* map, const float mins[3], const float maxs[3], int* leafs, int max);
// 1 when cluster `to` is in the PVS (set VIS_PVS) or PHS (VIS_PHS) row of `from`;
// 1 for from == to (when not -1); otherwise 0 when either is -1 or out of range.
int BSP_ClusterVisible(const BspMap* map, int from, int to, int set);
int BSP_InPVS(const BspMap* map, const float a[3], const float b[3]);
int BSP_InPHS(const BspMap* map, const float a[3], const float b[3]);
// Decodes one compressed row into exactly (numclusters + 7) / 8 bytes and returns that
// number. `in` must point into the map's visibility lump: decoding stops at the lump's
// end (the rest of the row is zero), and a pointer outside the lump gives a zero row.
int BSP_DecompressVis(const BspMap* map, const uint8_t* in, uint8_t* out);
// The same for a compressed row held elsewhere, read no further than inlen bytes.
int BSP_DecompressRow(const BspMap* map, const uint8_t* in, int inlen, uint8_t* out);
// Encodes a row of (numclusters + 7) / 8 bytes; out needs room for 3/2 of that plus 2.
int BSP_CompressVis(const BspMap* map, const uint8_t* in, uint8_t* out);
// Decompressed row of a cluster (out holds MAX_VIS_ROW bytes, all written), with the
// cluster's own bit set so bit tests agree with BSP_ClusterVisible; all zero for
// cluster -1 or one out of range. Per-frame culling decodes each viewer's row once.
void BSP_ClusterRow(const BspMap* map, int cluster, int set, uint8_t* out);
// Bit test on a row from BSP_ClusterRow; 0 for cluster -1.
inline int BSP_RowTest(const uint8_t* row, int cluster)
{
    return cluster >= 0 && cluster < MAX_VIS_ROW * 8 ? (row[cluster >> 3] >> (cluster & 7)) & 1 : 0;
}
