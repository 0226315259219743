/*
 * Reads an IBSP map from a Block into the fixed arrays of a BspMap and answers which leaf and
 * cluster a point is in and which clusters see each other. LoadBSP checks the lump directory,
 * reads the lumps and publishes their counts, then BSP_Validate checks the tree and the visibility
 * data. The point queries walk the node tree on the strength of those checks, so a map must pass
 * them first. Visibility queries go from cluster to row offset to run-length decoding, and stay
 * within the lump and the row buffer. Queries only read the map and keep no state between calls.
 */
#include "common/bsp.h"

#include <cstring>
#include <functional>
#include <vector>

#include "common/block.h"

namespace {

struct LumpInfo {
    int elemsize;
    int64_t capacity; // elements; 0 = not stored
};

// Rows follow the order of the LUMP_ enum, since the lump number is the index. elemsize is the
// element's size in the file: a plane lump of 40 bytes holds 40 / 20 = 2 planes, and one of 41 is
// refused.
constexpr LumpInfo kLumps[BSP_LUMPS] = {
    {1, 262144},  {20, 65536}, {12, 65536},  {1, MAX_MAP_VISIBILITY}, {28, 65536},
    {76, 8192},   {20, 65536}, {1, 2097152}, {28, MAX_MAP_LEAFS},     {2, 65536},
    {2, 65536},   {4, 128000}, {4, 256000},  {48, 1024},              {12, 8192},
    {4, 65536},   {1, 0},      {8, 256},     {8, 1024},
};

// The capacities above must be the array sizes of BspMap.
static_assert(sizeof(BspMap::entities) == 262144 && sizeof(BspMap::visibility) == MAX_MAP_VISIBILITY);
static_assert(sizeof(BspMap::planes) / sizeof(BspPlane) == 65536);
static_assert(sizeof(BspMap::texinfo) / sizeof(BspTexinfo) == 8192);
static_assert(sizeof(BspMap::lighting) == 2097152);
static_assert(sizeof(BspMap::edges) / sizeof(BspEdge) == 128000);
static_assert(sizeof(BspMap::surfedges) / sizeof(int32_t) == 256000);
static_assert(sizeof(BspMap::models) / sizeof(BspModel) == 1024);
static_assert(sizeof(BspMap::areas) / sizeof(BspArea) == 256);
static_assert(sizeof(BspMap::areaportals) / sizeof(BspAreaPortal) == 1024);

// The cast restores the sign: 0xFFFF becomes -1, which is how a leaf's cluster -1 arrives.
int16_t S16(Block* b) { return int16_t(ReadShort(b)); }

void Floats(Block* b, float* v, int n)
{
    for (int i = 0; i < n; ++i)
        v[i] = ReadFloat(b);
}

void Shorts(Block* b, int16_t* v, int n)
{
    for (int i = 0; i < n; ++i)
        v[i] = S16(b);
}

// Reads one lump's elements field by field, in file order and width.
void ReadLump(BspMap* m, Block* b, int lump, int n)
{
    // The caller has set the read position and checked n against the lump's capacity; nothing here
    // bounds the array index. A read past the end of the block does not stop a loop, it raises the
    // block's sticky flag, which LoadBSP tests after each lump.
    switch (lump) {
    case LUMP_ENTITIES: BlockRead(b, m->entities, uint64_t(n)); break;
    case LUMP_VISIBILITY: BlockRead(b, m->visibility, uint64_t(n)); break;
    case LUMP_LIGHTING: BlockRead(b, m->lighting, uint64_t(n)); break;
    case LUMP_PLANES:
        for (int i = 0; i < n; ++i) {
            Floats(b, m->planes[i].normal, 3);
            m->planes[i].dist = ReadFloat(b);
            m->planes[i].type = ReadLong(b);
        }
        break;
    case LUMP_VERTEXES:
        for (int i = 0; i < n; ++i)
            Floats(b, m->vertexes[i].point, 3);
        break;
    case LUMP_NODES:
        for (int i = 0; i < n; ++i) {
            BspNode& d = m->nodes[i];
            d.planenum = ReadLong(b);
            d.children[0] = ReadLong(b);
            d.children[1] = ReadLong(b);
            Shorts(b, d.mins, 3);
            Shorts(b, d.maxs, 3);
            d.firstface = S16(b);
            d.numfaces = S16(b);
        }
        break;
    case LUMP_TEXINFO:
        for (int i = 0; i < n; ++i) {
            BspTexinfo& t = m->texinfo[i];
            Floats(b, t.vecs, 8);
            t.flags = ReadLong(b);
            t.value = ReadLong(b);
            // The name is copied as 32 raw bytes and no terminator is added, so one that fills the
            // field has none.
            BlockRead(b, t.texture, sizeof t.texture);
            t.nexttexinfo = ReadLong(b);
        }
        break;
    case LUMP_FACES:
        for (int i = 0; i < n; ++i) {
            BspFace& f = m->faces[i];
            f.planenum = S16(b);
            f.side = S16(b);
            f.firstedge = ReadLong(b);
            f.numedges = S16(b);
            f.texinfo = S16(b);
            BlockRead(b, f.styles, 4);
            f.lightofs = ReadLong(b);
        }
        break;
    case LUMP_LEAFS:
        for (int i = 0; i < n; ++i) {
            BspLeaf& l = m->leafs[i];
            l.contents = ReadLong(b);
            l.cluster = S16(b);
            l.area = S16(b);
            Shorts(b, l.mins, 3);
            Shorts(b, l.maxs, 3);
            l.firstleafface = S16(b);
            l.numleaffaces = S16(b);
            l.firstleafbrush = S16(b);
            l.numleafbrushes = S16(b);
        }
        break;
    case LUMP_LEAFFACES: Shorts(b, m->leaffaces, n); break;
    case LUMP_LEAFBRUSHES: Shorts(b, m->leafbrushes, n); break;
    case LUMP_EDGES:
        for (int i = 0; i < n; ++i)
            Shorts(b, m->edges[i].v, 2);
        break;
    case LUMP_SURFEDGES:
        for (int i = 0; i < n; ++i)
            m->surfedges[i] = ReadLong(b);
        break;
    case LUMP_MODELS:
        for (int i = 0; i < n; ++i) {
            BspModel& md = m->models[i];
            Floats(b, md.mins, 3);
            Floats(b, md.maxs, 3);
            Floats(b, md.origin, 3);
            md.headnode = ReadLong(b);
            md.firstface = ReadLong(b);
            md.numfaces = ReadLong(b);
        }
        break;
    case LUMP_BRUSHES:
        for (int i = 0; i < n; ++i) {
            m->brushes[i].firstside = ReadLong(b);
            m->brushes[i].numsides = ReadLong(b);
            m->brushes[i].contents = ReadLong(b);
        }
        break;
    case LUMP_BRUSHSIDES:
        for (int i = 0; i < n; ++i) {
            m->brushsides[i].planenum = S16(b);
            m->brushsides[i].texinfo = S16(b);
        }
        break;
    case LUMP_AREAS:
        for (int i = 0; i < n; ++i) {
            m->areas[i].numareaportals = ReadLong(b);
            m->areas[i].firstareaportal = ReadLong(b);
        }
        break;
    case LUMP_AREAPORTALS:
        for (int i = 0; i < n; ++i) {
            m->areaportals[i].portalnum = ReadLong(b);
            m->areaportals[i].otherarea = ReadLong(b);
        }
        break;
    default: break; // LUMP_POP is counted only
    }
}

int32_t VisLong(const BspMap* m, int64_t ofs)
{
    // Builds a little-endian value byte by byte, so neither the host's byte order nor the
    // alignment of ofs matters. The caller makes sure that ofs to ofs + 3 lie inside the lump.
    const uint8_t* p = m->visibility + ofs;
    return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

int RowBytes(const BspMap* m)
{
    // One bit per cluster, rounded up: 9 clusters take 2 bytes. The clamp keeps a count that never
    // went through BSP_Validate from overrunning a row buffer.
    int n = (m->numclusters + 7) / 8;
    return n < 0 ? 0 : n > MAX_VIS_ROW ? MAX_VIS_ROW : n;
}

// Run-length decoding bounded on both sides: never reads at or past end, and
// writes exactly n bytes (a row cut short by the end of input is zero-filled).
int Decompress(const uint8_t* in, const uint8_t* end, uint8_t* out, int n)
{
    // A nonzero byte stands for itself, and a zero is followed by the number of zero bytes it
    // stands for: 5 0 3 9 decodes to 5 0 0 0 9. A null in with a null end skips the loop and gives
    // an all-zero row.
    int w = 0;
    while (w < n && in < end) {
        uint8_t c = *in++;
        if (c) {
            out[w++] = c;
            continue;
        }
        if (in >= end)
            break;
        int run = *in++;
        // A run may reach past the row, above all when the caller asks for only the first bytes of
        // one, so it is cut to the space left.
        if (run > n - w)
            run = n - w;
        memset(out + w, 0, size_t(run));
        w += run;
    }
    if (w < n)
        memset(out + w, 0, size_t(n - w));
    return n;
}

// Row offset of a cluster in the chosen set, or -1 when it is not a valid row.
int64_t RowOffset(const BspMap* m, int cluster, int set)
{
    if (cluster < 0 || cluster >= m->numclusters || (set != VIS_PVS && set != VIS_PHS))
        return -1;
    int64_t len = m->counts[LUMP_VISIBILITY];
    // The lump starts with the cluster count, then holds a pair of offsets per cluster, PVS first.
    // The PHS offset of cluster 2 is at 4 + 16 + 4 = 24.
    int64_t at = 4 + 8 * int64_t(cluster) + 4 * set;
    if (len > MAX_MAP_VISIBILITY || at + 4 > len)
        return -1;
    int64_t ofs = VisLong(m, at);
    return ofs >= 0 && ofs < len ? ofs : -1;
}

// Whether a node graph holds a cycle (Kahn's algorithm over all nodes). Node
// children are range-checked beforehand. The work lists are the caller's own,
// so maps can be read on more than one thread.
bool HasCycle(const BspMap* m)
{
    const int n = m->counts[LUMP_NODES];
    // A node enters the queue at most once, when its count reaches zero, so n places are enough.
    std::vector<int32_t> indegree(size_t(n) + 1, 0), queue(size_t(n) + 1);
    for (int i = 0; i < n; ++i)
        for (int32_t c : m->nodes[i].children)
            if (c >= 0)
                indegree[c]++;
    int head = 0, tail = 0;
    for (int i = 0; i < n; ++i)
        if (indegree[i] == 0)
            queue[tail++] = i;
    while (head < tail) {
        const BspNode& node = m->nodes[queue[head++]];
        for (int32_t c : node.children)
            if (c >= 0 && --indegree[c] == 0)
                queue[tail++] = c;
    }
    // Nodes on a cycle, or reached from one, never drop to zero and stay out of the queue. A node
    // shared by two parents is no cycle and passes.
    return tail != n;
}

} // namespace

int BSP_Validate(BspMap* m)
{
    m->numclusters = 0;
    for (int i = 0; i < BSP_LUMPS; ++i)
        if (m->counts[i] < 0 || (kLumps[i].capacity && m->counts[i] > kLumps[i].capacity))
            return -1;
    const int numplanes = m->counts[LUMP_PLANES];
    const int numnodes = m->counts[LUMP_NODES];
    const int numleafs = m->counts[LUMP_LEAFS];
    for (int i = 0; i < numnodes; ++i) {
        const BspNode& node = m->nodes[i];
        if (node.planenum < 0 || node.planenum >= numplanes)
            return -1;
        // A child of 0 or more is a node; a negative one is leaf -1 - c, so -1 is leaf 0 and -5 is
        // leaf 4. Both kinds are checked here because HasCycle and BSP_PointLeaf index with them
        // directly.
        for (int32_t c : node.children)
            if (c >= numnodes || (c < 0 && -1 - int64_t(c) >= numleafs))
                return -1;
    }
    if (HasCycle(m))
        return -1;

    const int64_t vislen = m->counts[LUMP_VISIBILITY];
    int64_t numclusters = 0;
    if (vislen > 0) {
        if (vislen < 4)
            return -1;
        numclusters = VisLong(m, 0);
        if (numclusters < 0 || numclusters > 65536 || 4 + 8 * numclusters > vislen)
            return -1;
        // Entry i is the offset for cluster i / 2, PVS when i is even and PHS when odd. Only the
        // start of a row is checked; the decoder stops at the end of the lump by itself.
        for (int64_t i = 0; i < 2 * numclusters; ++i) {
            int64_t ofs = VisLong(m, 4 + 4 * i);
            if (ofs < 0 || ofs >= vislen)
                return -1;
        }
    }
    // Without a visibility lump numclusters is 0, so -1 is the only cluster number that passes.
    for (int i = 0; i < numleafs; ++i) {
        int c = m->leafs[i].cluster;
        if (c < -1 || c >= numclusters)
            return -1;
    }
    // Set only once every check has passed; after a failure it stays 0 and RowOffset refuses every
    // cluster.
    m->numclusters = int32_t(numclusters);
    return 0;
}

int LoadBSP(BspMap* map, Block* block)
{
    // The counts stay zero until all lumps are in, so each early return below leaves an empty map
    // even if some arrays are already overwritten.
    memset(map->counts, 0, sizeof map->counts);
    map->numclusters = 0;
    BlockRewindRead(block);
    char magic[4] = {};
    BlockRead(block, magic, 4);
    map->version = ReadLong(block);
    if (memcmp(magic, "IBSP", 4) != 0)
        return -1;

    int32_t offsets[BSP_LUMPS], lengths[BSP_LUMPS];
    for (int i = 0; i < BSP_LUMPS; ++i) {
        offsets[i] = ReadLong(block);
        lengths[i] = ReadLong(block);
        if (lengths[i] < 0 || lengths[i] % kLumps[i].elemsize != 0)
            return -1;
        int64_t count = lengths[i] / kLumps[i].elemsize;
        if (kLumps[i].capacity && count > kLumps[i].capacity)
            return -1;
    }
    // The overflow flag is sticky, so one test covers the magic, the version and the whole
    // directory.
    if (ReadOverflow(block))
        return -1;

    int32_t counts[BSP_LUMPS];
    for (int i = 0; i < BSP_LUMPS; ++i) {
        counts[i] = lengths[i] / kLumps[i].elemsize;
        // An empty lump is skipped before its offset is looked at, so that offset may hold
        // anything.
        if (!kLumps[i].capacity || counts[i] == 0)
            continue;
        if (offsets[i] < 0)
            return -1;
        // Each lump is found through its own offset, so lumps may lie in any order in the file.
        block->readpos = uint64_t(offsets[i]);
        ReadLump(map, block, i, counts[i]);
        if (ReadOverflow(block))
            return -1;
    }
    // BSP_Validate works from the counts in the map, so they have to be stored before the call and
    // cleared again if it fails.
    memcpy(map->counts, counts, sizeof counts);
    if (BSP_Validate(map) < 0) {
        memset(map->counts, 0, sizeof map->counts);
        map->numclusters = 0;
        return -1;
    }
    return 0;
}

int BSP_PointLeaf(const BspMap* map, const float p[3])
{
    const int numnodes = map->counts[LUMP_NODES];
    if (numnodes <= 0)
        return 0;
    int32_t n = 0;
    // A validated tree ends within numnodes steps; the bound only guards maps
    // filled by hand without BSP_Validate.
    for (int steps = 0; steps <= numnodes; ++steps) {
        const BspNode& node = map->nodes[n];
        const BspPlane& plane = map->planes[node.planenum];
        // Separate statements keep each product and sum in single precision.
        float d = plane.normal[0] * p[0];
        d += plane.normal[1] * p[1];
        d += plane.normal[2] * p[2];
        // A point exactly on the plane goes to the second child, as does one behind it.
        n = d > plane.dist ? node.children[0] : node.children[1];
        if (n < 0)
            return -1 - n;
    }
    return 0;
}

int BSP_PointCluster(const BspMap* map, const float p[3])
{
    int leaf = BSP_PointLeaf(map, p);
    // An empty map yields leaf 0 with no leaf stored, and this test turns that into cluster -1.
    if (leaf < 0 || leaf >= map->counts[LUMP_LEAFS])
        return -1;
    return map->leafs[leaf].cluster;
}

int BSP_DecompressVis(const BspMap* map, const uint8_t* in, uint8_t* out)
{
    const int n = RowBytes(map);
    const uint8_t* begin = map->visibility;
    int64_t len = map->counts[LUMP_VISIBILITY];
    if (len > MAX_MAP_VISIBILITY)
        len = MAX_MAP_VISIBILITY;
    const uint8_t* end = begin + len;
    // The built-in < is not specified for pointers into different arrays; std::less and
    // std::less_equal give a total order, so a foreign pointer can be tested.
    std::less_equal<const uint8_t*> le;
    std::less<const uint8_t*> lt;
    if (!in || !le(begin, in) || !lt(in, end))
        return Decompress(nullptr, nullptr, out, n);
    return Decompress(in, end, out, n);
}

int BSP_DecompressRow(const BspMap* map, const uint8_t* in, int inlen, uint8_t* out)
{
    if (!in || inlen < 0)
        inlen = 0;
    return Decompress(in, in + inlen, out, RowBytes(map));
}

int BSP_CompressVis(const BspMap* map, const uint8_t* in, uint8_t* out)
{
    const int n = RowBytes(map);
    int w = 0;
    // Inverse of Decompress: 7 0 0 0 4 becomes 7 0 3 4. A run count is one byte, so 300 zeros
    // become 0 255 0 45. The worst case is a lone zero between nonzero bytes, where two bytes
    // become three.
    for (int i = 0; i < n; ++i) {
        out[w++] = in[i];
        if (in[i])
            continue;
        int run = 1;
        while (run < 255 && i + run < n && in[i + run] == 0)
            ++run;
        out[w++] = uint8_t(run);
        i += run - 1;
    }
    return w;
}

void BSP_ClusterRow(const BspMap* map, int cluster, int set, uint8_t* out)
{
    const int n = RowBytes(map);
    int64_t ofs = RowOffset(map, cluster, set);
    if (ofs < 0)
        memset(out, 0, size_t(n));
    else
        Decompress(map->visibility + ofs, map->visibility + map->counts[LUMP_VISIBILITY], out, n);
    // Callers may test any cluster up to MAX_VIS_ROW * 8, so the bytes after the map's own row
    // must be zero too.
    memset(out + n, 0, size_t(MAX_VIS_ROW - n));
    if (cluster >= 0 && cluster < map->numclusters && cluster < MAX_VIS_ROW * 8)
        out[cluster >> 3] |= uint8_t(1 << (cluster & 7));
}

int BSP_ClusterVisible(const BspMap* map, int from, int to, int set)
{
    if (from < 0 || to < 0)
        return 0;
    // Comes before the range checks, so a cluster sees itself whatever its row says.
    if (from == to)
        return 1;
    if (to >= map->numclusters || to >= MAX_VIS_ROW * 8)
        return 0;
    int64_t ofs = RowOffset(map, from, set);
    if (ofs < 0)
        return 0;
    // The row is decoded only as far as the byte that holds `to`.
    uint8_t row[MAX_VIS_ROW];
    // Since to is below numclusters, its byte lies inside the row and is always written, if only
    // by the zero fill. For to = 10 two bytes are decoded and bit 2 of byte 1 is the answer.
    const int n = RowBytes(map) < (to >> 3) + 1 ? RowBytes(map) : (to >> 3) + 1;
    Decompress(map->visibility + ofs, map->visibility + map->counts[LUMP_VISIBILITY], row, n);
    return (row[to >> 3] >> (to & 7)) & 1;
}

int BSP_InPVS(const BspMap* map, const float a[3], const float b[3])
{
    // A point in cluster -1 sees nothing, not even another point in the same leaf.
    return BSP_ClusterVisible(map, BSP_PointCluster(map, a), BSP_PointCluster(map, b), VIS_PVS);
}

int BSP_InPHS(const BspMap* map, const float a[3], const float b[3])
{
    return BSP_ClusterVisible(map, BSP_PointCluster(map, a), BSP_PointCluster(map, b), VIS_PHS);
}
