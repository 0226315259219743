// The sample map of mksample: four rooms A-B-C-D joined by three corridors,
// written as an IBSP version-38 file with a real tree, one cluster per room or
// corridor, compressed PVS/PHS rows, and wall, floor and ceiling faces that a
// Quake II client can draw (full-bright: the map carries no light data).
// Knows nothing of the rest of the system; used by mksample only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace sample_map {

struct Box { int mins[3], maxs[3]; };

// Empty space, one box per cluster, in the order they are chained: cluster i
// touches clusters i-1 and i+1 only. The corridors are offset sideways so a
// room only sees into the next room, not through it.
inline constexpr Box kSpaces[] = {
    {{0, 0, 0}, {384, 384, 192}},        // 0 room A
    {{384, 256, 0}, {640, 352, 128}},    // 1 corridor A-B
    {{640, 0, 0}, {1024, 384, 192}},     // 2 room B
    {{1024, 32, 0}, {1280, 128, 128}},   // 3 corridor B-C
    {{1280, 0, 0}, {1664, 384, 192}},    // 4 room C
    {{1664, 256, 0}, {1920, 352, 128}},  // 5 corridor C-D
    {{1920, 0, 0}, {2304, 384, 192}},    // 6 room D
};
inline constexpr int kClusters = 7;
// Wider than the spaces, so that every wall is a split plane of the tree.
inline constexpr Box kWorld = {{-64, -64, -64}, {2368, 448, 256}};

// Sight reaches two links down the chain (A sees its corridor and B, not C);
// hearing is what the seen clusters see, so four links.
inline bool ClusterSees(int from, int to, int set)
{
    if (from < 0 || to < 0)
        return false;
    return std::abs(from - to) <= (set ? 4 : 2);
}

struct Plane { float normal[3]; float dist; int type; };
struct Node { int plane; int children[2]; Box bounds; int firstface, numfaces; };
struct Leaf { int contents; int cluster; int area; Box bounds; int firstface, numfaces; };
// A rectangle on an axial plane (mins[axis] == maxs[axis]) facing +axis or -axis.
struct Face { Box rect; int axis; int facing; int plane; };

struct Map {
    std::vector<Plane> planes;
    std::vector<Node> nodes;
    std::vector<Leaf> leafs;
    std::vector<Face> faces;
    std::vector<int> leaffaces;
};

inline int FindPlane(Map& m, int axis, int dist)
{
    for (size_t i = 0; i < m.planes.size(); i += 2)
        if (m.planes[i].type == axis && m.planes[i].dist == float(dist))
            return int(i);
    Plane p{{0, 0, 0}, float(dist), axis};
    p.normal[axis] = 1;
    m.planes.push_back(p);
    p.normal[axis] = -1;
    p.dist = -float(dist);
    m.planes.push_back(p);
    return int(m.planes.size()) - 2;
}

// Overlap with positive size on every axis but `skip` (-1: all three).
inline bool Overlaps(const Box& a, const Box& b, int skip = -1)
{
    for (int k = 0; k < 3; k++)
        if (k != skip && (a.mins[k] >= b.maxs[k] || a.maxs[k] <= b.mins[k]))
            return false;
    return true;
}

inline bool Contains(const Box& outer, const Box& inner)
{
    for (int k = 0; k < 3; k++)
        if (inner.mins[k] < outer.mins[k] || inner.maxs[k] > outer.maxs[k])
            return false;
    return true;
}

inline Box Clip(Box a, const Box& b)
{
    for (int k = 0; k < 3; k++) {
        a.mins[k] = std::max(a.mins[k], b.mins[k]);
        a.maxs[k] = std::min(a.maxs[k], b.maxs[k]);
    }
    return a;
}

// The parts of rectangle r (on a plane of the axis) outside every cutter.
inline std::vector<Box> Subtract(const Box& r, const std::vector<Box>& cutters, int axis)
{
    std::vector<Box> pieces{r};
    for (const Box& c : cutters) {
        std::vector<Box> next;
        for (Box p : pieces) {
            if (!Overlaps(p, c, axis)) {
                next.push_back(p);
                continue;
            }
            for (int k = 0; k < 3; k++) {
                if (k == axis)
                    continue;
                if (p.mins[k] < c.mins[k]) {
                    Box s = p;
                    s.maxs[k] = c.mins[k];
                    next.push_back(s);
                    p.mins[k] = c.mins[k];
                }
                if (p.maxs[k] > c.maxs[k]) {
                    Box s = p;
                    s.mins[k] = c.maxs[k];
                    next.push_back(s);
                    p.maxs[k] = c.maxs[k];
                }
            }
        }
        pieces = next;
    }
    return pieces;
}

// Faces where the split plane of a node separates empty space from solid,
// within the node's region.
inline void AddFaces(Map& m, const Box& region, int axis, int v, int plane)
{
    Box slab = region;
    slab.mins[axis] = slab.maxs[axis] = v;
    std::vector<Box> front, back;
    for (const Box& s : kSpaces) {
        if (!Overlaps(s, slab, axis))
            continue;
        if (s.mins[axis] == v)
            front.push_back(Clip(s, slab));
        if (s.maxs[axis] == v)
            back.push_back(Clip(s, slab));
    }
    for (const Box& f : front)
        for (const Box& piece : Subtract(f, back, axis))
            m.faces.push_back({piece, axis, +1, plane});
    for (const Box& b : back)
        for (const Box& piece : Subtract(b, front, axis))
            m.faces.push_back({piece, axis, -1, plane});
}

// Splits the region along box faces until every piece is either inside one
// space (an empty leaf of its cluster) or touches none (the shared solid leaf
// 0). Faces that cut no space are preferred, so each room stays one leaf.
inline int BuildTree(Map& m, const Box& region)
{
    int hits = 0;
    for (int i = 0; i < kClusters; i++) {
        if (!Overlaps(region, kSpaces[i]))
            continue;
        hits++;
        if (Contains(kSpaces[i], region)) {
            m.leafs.push_back({0, i, 1, region, 0, 0});
            return -int(m.leafs.size());
        }
    }
    if (!hits)
        return -1;
    int best_axis = -1, best_value = 0;
    long best_score = 0;
    for (const Box& space : kSpaces) {
        if (!Overlaps(region, space))
            continue;
        for (int axis = 0; axis < 3; axis++)
            for (int v : {space.mins[axis], space.maxs[axis]}) {
                if (v <= region.mins[axis] || v >= region.maxs[axis])
                    continue;
                int cuts = 0;
                for (const Box& s : kSpaces)
                    cuts += Overlaps(region, s) && s.mins[axis] < v && v < s.maxs[axis];
                long off = std::labs(2L * v - region.mins[axis] - region.maxs[axis]);
                long score = cuts * 1000000L + off;
                if (best_axis < 0 || score < best_score)
                    best_axis = axis, best_value = v, best_score = score;
            }
    }
    int n = int(m.nodes.size());
    int plane = FindPlane(m, best_axis, best_value);
    m.nodes.push_back({plane, {0, 0}, region, int(m.faces.size()), 0});
    AddFaces(m, region, best_axis, best_value, plane);
    m.nodes[n].numfaces = int(m.faces.size()) - m.nodes[n].firstface;
    Box front = region, back = region;
    front.mins[best_axis] = best_value;
    back.maxs[best_axis] = best_value;
    int c0 = BuildTree(m, front);
    int c1 = BuildTree(m, back);
    m.nodes[n].children[0] = c0;
    m.nodes[n].children[1] = c1;
    return n;
}

inline Map BuildMap()
{
    Map m;
    m.leafs.push_back({1, -1, 0, kWorld, 0, 0}); // leaf 0: all solid space
    BuildTree(m, kWorld);
    // Each empty leaf lists the faces on its sides that look into it.
    for (Leaf& l : m.leafs) {
        l.firstface = int(m.leaffaces.size());
        for (size_t f = 0; f < m.faces.size() && l.cluster >= 0; f++) {
            const Face& face = m.faces[f];
            int a = face.axis, v = face.rect.mins[a];
            bool side = face.facing > 0 ? l.bounds.mins[a] == v : l.bounds.maxs[a] == v;
            if (side && Overlaps(face.rect, l.bounds, a))
                m.leaffaces.push_back(int(f));
        }
        l.numfaces = int(m.leaffaces.size()) - l.firstface;
    }
    return m;
}

inline int PointCluster(const Map& m, const float p[3])
{
    int n = 0;
    while (n >= 0) {
        const Plane& pl = m.planes[size_t(m.nodes[size_t(n)].plane)];
        float d = pl.normal[0] * p[0] + pl.normal[1] * p[1] + pl.normal[2] * p[2];
        n = d > pl.dist ? m.nodes[size_t(n)].children[0] : m.nodes[size_t(n)].children[1];
    }
    return m.leafs[size_t(-1 - n)].cluster;
}

struct Bytes {
    std::vector<uint8_t> v;
    void raw(const void* p, size_t n) { v.insert(v.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
    void i32(int32_t x) { for (int i = 0; i < 4; i++) v.push_back(uint8_t(uint32_t(x) >> (8 * i))); }
    void i16(int x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
    void f32(float x) { uint32_t u; memcpy(&u, &x, 4); i32(int32_t(u)); }
    void box16(const Box& b) { for (int k = 0; k < 6; k++) i16(k < 3 ? b.mins[k] : b.maxs[k - 3]); }
};

inline std::vector<uint8_t> CompressRow(const uint8_t* row, int n)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < n; i++) {
        out.push_back(row[i]);
        if (row[i])
            continue;
        int run = 1;
        while (i + run < n && run < 255 && !row[i + run])
            run++;
        out.push_back(uint8_t(run));
        i += run - 1;
    }
    return out;
}

// Surface descriptions: walls across x, walls across y, floors, ceilings.
struct Surface { float vecs[8]; const char* texture; };
inline constexpr Surface kSurfaces[] = {
    {{0, 1, 0, 0, 0, 0, -1, 0}, "e1u1/grnx2_2"},
    {{1, 0, 0, 0, 0, 0, -1, 0}, "e1u1/grnx2_2"},
    {{1, 0, 0, 0, 0, -1, 0, 0}, "e1u1/metal2_1"},
    {{1, 0, 0, 0, 0, -1, 0, 0}, "e1u1/ceil1_8"},
};

inline std::vector<uint8_t> WriteBsp(const Map& m)
{
    Bytes lump[19];
    const char* ents =
        "{\n\"classname\" \"worldspawn\"\n\"message\" \"cinehall sample hall\"\n\"sky\" \"unit1_\"\n}\n"
        "{\n\"classname\" \"info_player_deathmatch\"\n\"origin\" \"192 192 24\"\n}\n"
        "{\n\"classname\" \"info_player_deathmatch\"\n\"origin\" \"2112 192 24\"\n}\n"
        "{\n\"classname\" \"info_player_intermission\"\n\"origin\" \"832 192 120\"\n}\n";
    lump[0].raw(ents, strlen(ents) + 1);
    for (const Plane& p : m.planes) {
        for (float c : p.normal)
            lump[1].f32(c);
        lump[1].f32(p.dist);
        lump[1].i32(p.type);
    }
    // Visibility: cluster count, row offsets, then every PVS and PHS row.
    constexpr int rowbytes = (kClusters + 7) / 8;
    Bytes rows;
    lump[3].i32(kClusters);
    for (int c = 0; c < kClusters; c++)
        for (int set = 0; set < 2; set++) {
            uint8_t row[rowbytes] = {};
            for (int t = 0; t < kClusters; t++)
                if (ClusterSees(c, t, set))
                    row[t >> 3] |= uint8_t(1 << (t & 7));
            lump[3].i32(4 + 8 * kClusters + int32_t(rows.v.size()));
            auto packed = CompressRow(row, rowbytes);
            rows.raw(packed.data(), packed.size());
        }
    lump[3].raw(rows.v.data(), rows.v.size());
    for (const Node& n : m.nodes) {
        lump[4].i32(n.plane);
        lump[4].i32(n.children[0]);
        lump[4].i32(n.children[1]);
        lump[4].box16(n.bounds);
        lump[4].i16(n.firstface);
        lump[4].i16(n.numfaces);
    }
    for (const Surface& s : kSurfaces) {
        for (float f : s.vecs)
            lump[5].f32(f);
        lump[5].i32(0);
        lump[5].i32(0);
        char tex[32] = {};
        strncpy(tex, s.texture, sizeof tex - 1);
        lump[5].raw(tex, 32);
        lump[5].i32(-1);
    }
    // Faces: four corners each, wound clockwise seen from the side they face;
    // edge 0 stays unused as the format wants.
    int edges = 1;
    lump[11].i16(0);
    lump[11].i16(0);
    for (const Face& f : m.faces) {
        const int a = f.axis, u = (a + 1) % 3, w = (a + 2) % 3;
        int corners[4][2] = {{f.rect.mins[u], f.rect.mins[w]}, {f.rect.maxs[u], f.rect.mins[w]},
                             {f.rect.maxs[u], f.rect.maxs[w]}, {f.rect.mins[u], f.rect.maxs[w]}};
        if (f.facing > 0)
            std::swap(corners[1], corners[3]);
        int first_vertex = int(lump[2].v.size() / 12);
        for (auto& c : corners) {
            float p[3];
            p[a] = float(f.rect.mins[a]);
            p[u] = float(c[0]);
            p[w] = float(c[1]);
            for (float x : p)
                lump[2].f32(x);
        }
        lump[6].i16(f.plane);
        lump[6].i16(f.facing > 0 ? 0 : 1);
        lump[6].i32(int32_t(lump[12].v.size() / 4)); // first surface edge
        lump[6].i16(4);
        lump[6].i16(a == 2 ? (f.facing > 0 ? 2 : 3) : a);
        const uint8_t styles[4] = {0, 255, 255, 255};
        lump[6].raw(styles, 4);
        lump[6].i32(-1);
        for (int k = 0; k < 4; k++) {
            lump[11].i16(first_vertex + k);
            lump[11].i16(first_vertex + (k + 1) % 4);
            lump[12].i32(edges++);
        }
    }
    for (const Leaf& l : m.leafs) {
        lump[8].i32(l.contents);
        lump[8].i16(l.cluster);
        lump[8].i16(l.area);
        lump[8].box16(l.bounds);
        lump[8].i16(l.firstface);
        lump[8].i16(l.numfaces);
        lump[8].i16(0);
        lump[8].i16(0);
    }
    for (int f : m.leaffaces)
        lump[9].i16(f);
    lump[10].i16(0); // one leaf brush: clients refuse a map without any
    Box all = kSpaces[0];
    for (const Box& s : kSpaces)
        for (int k = 0; k < 3; k++) {
            all.mins[k] = std::min(all.mins[k], s.mins[k]);
            all.maxs[k] = std::max(all.maxs[k], s.maxs[k]);
        }
    for (int k = 0; k < 6; k++)
        lump[13].f32(k < 3 ? float(all.mins[k]) - 1 : float(all.maxs[k - 3]) + 1);
    for (int k = 0; k < 3; k++)
        lump[13].f32(0);
    lump[13].i32(0);                   // head node
    lump[13].i32(0);                   // first face
    lump[13].i32(int(m.faces.size())); // face count
    lump[14].i32(0); // the brush: no sides, solid
    lump[14].i32(0);
    lump[14].i32(1);
    for (int a = 0; a < 2; a++) { // area 0 is the outside, area 1 the whole map
        lump[17].i32(0);
        lump[17].i32(0);
    }
    Bytes file;
    file.raw("IBSP", 4);
    file.i32(38);
    int32_t at = 8 + 19 * 8;
    for (auto& l : lump) {
        while (l.v.size() % 4)
            l.v.push_back(0);
        file.i32(at);
        file.i32(int32_t(l.v.size()));
        at += int32_t(l.v.size());
    }
    for (auto& l : lump)
        file.raw(l.v.data(), l.v.size());
    return file.v;
}

// MD4 (RFC 1320) folded to 32 bits: the map checksum clients compare with
// configstring 31 before they accept a map.
inline uint32_t MapChecksum(const std::vector<uint8_t>& data)
{
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::vector<uint8_t> m = data;
    uint64_t bits = uint64_t(data.size()) * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 0; i < 8; i++)
        m.push_back(uint8_t(bits >> (8 * i)));
    auto rol = [](uint32_t x, int s) { return (x << s) | (x >> (32 - s)); };
    static constexpr int order[3][16] = {
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
        {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15},
        {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15}};
    static constexpr int shift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    static constexpr uint32_t add[3] = {0, 0x5A827999, 0x6ED9EBA1};
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = uint32_t(m[off + 4 * i]) | uint32_t(m[off + 4 * i + 1]) << 8 |
                   uint32_t(m[off + 4 * i + 2]) << 16 | uint32_t(m[off + 4 * i + 3]) << 24;
        uint32_t v[4] = {h[0], h[1], h[2], h[3]};
        for (int r = 0; r < 3; r++)
            for (int i = 0; i < 16; i++) {
                uint32_t& a = v[(16 - i) % 4];
                uint32_t b = v[(17 - i) % 4], c = v[(18 - i) % 4], d = v[(19 - i) % 4];
                uint32_t f = r == 0 ? (b & c) | (~b & d) : r == 1 ? (b & c) | (b & d) | (c & d) : b ^ c ^ d;
                a = rol(a + f + x[order[r][i]] + add[r], shift[r][i % 4]);
            }
        for (int i = 0; i < 4; i++)
            h[i] += v[i];
    }
    return h[0] ^ h[1] ^ h[2] ^ h[3];
}

} // namespace sample_map
