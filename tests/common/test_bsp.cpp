// Map loading and visibility: small maps built here to pin each rule and each
// rejection, and the two real maps for plausibility.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/bsp.h"
#include "tests/support/fixtures.h"

namespace {

// Arguments for AddPlane and AddNode. In a node, a child of zero or more is a node index and a
// negative child is leaf -1 - child, so -1 is leaf 0 and -2 is leaf 1.
struct Plane { float nx, ny, nz, dist; };
struct Node { int32_t plane, front, back; };

// Builds the bytes of an IBSP file; lumps not given are empty.
struct MapFile {
    // Kept as raw bytes, so a test can resize, clear or patch a lump into something the Add
    // functions would not write.
    std::vector<uint8_t> lumps[BSP_LUMPS];
    // Overrides of a lump's header (offset, length), applied after layout.
    int32_t force_ofs[BSP_LUMPS];
    // Not initialised, like force_ofs: an entry holds a value once its flag below is set. Separate
    // flags are needed because negative values are themselves used as overrides.
    int32_t force_len[BSP_LUMPS];
    bool forced_ofs[BSP_LUMPS] = {};
    bool forced_len[BSP_LUMPS] = {};
    char magic[5] = "IBSP";
    size_t truncate = 0; // drop this many bytes from the end

    // Shifts the value out low byte first, so the file is little-endian whatever the host's own
    // order.
    static void Put32(std::vector<uint8_t>& v, uint32_t x)
    {
        for (int i = 0; i < 4; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
    }
    static void PutF(std::vector<uint8_t>& v, float f)
    {
        // Copies the bit pattern rather than converting the value; Put32 then fixes the byte
        // order.
        uint32_t u;
        memcpy(&u, &f, 4);
        Put32(v, u);
    }
    // Keeps the low 16 bits, so cluster -1 is stored as FF FF.
    static void Put16(std::vector<uint8_t>& v, int x)
    {
        v.push_back(uint8_t(x));
        v.push_back(uint8_t(x >> 8));
    }

    void AddPlane(Plane p)
    {
        auto& v = lumps[LUMP_PLANES];
        // Four floats and a zero type make 20 bytes, the record size that the 30-byte case below
        // breaks.
        PutF(v, p.nx), PutF(v, p.ny), PutF(v, p.nz), PutF(v, p.dist), Put32(v, 0);
    }
    void AddNode(Node n)
    {
        auto& v = lumps[LUMP_NODES];
        Put32(v, uint32_t(n.plane)), Put32(v, uint32_t(n.front)), Put32(v, uint32_t(n.back));
        // Zero filler brings the record to 28 bytes: three 32-bit values plus eight 16-bit ones.
        for (int i = 0; i < 8; ++i)
            Put16(v, 0);
    }
    void AddLeaf(int cluster)
    {
        auto& v = lumps[LUMP_LEAFS];
        // The cluster goes at byte 4, after a 32-bit contents field. With the area and ten filler
        // values the leaf comes to 28 bytes.
        Put32(v, 0), Put16(v, cluster), Put16(v, 0);
        for (int i = 0; i < 10; ++i)
            Put16(v, 0);
    }
    // Visibility lump: cluster count, offset table, then the given rows
    // (PVS then PHS per cluster, each already compressed).
    void SetVis(const std::vector<std::vector<uint8_t>>& rows)
    {
        auto& v = lumps[LUMP_VISIBILITY];
        v.clear();
        // Two rows make one cluster, so rows must hold an even number of entries.
        const uint32_t n = uint32_t(rows.size() / 2);
        Put32(v, n);
        // Row offsets count from the start of this lump. With two clusters the table takes bytes 4
        // to 19 and the first row starts at 20.
        uint32_t at = 4 + 8 * n;
        for (const auto& r : rows) {
            Put32(v, at);
            at += uint32_t(r.size());
        }
        for (const auto& r : rows)
            v.insert(v.end(), r.begin(), r.end());
    }
    // Changes what the header claims and leaves the lump's bytes as they are, so header and
    // content can disagree.
    void Force(int lump, int32_t ofs, int32_t len)
    {
        force_ofs[lump] = ofs, forced_ofs[lump] = true;
        force_len[lump] = len, forced_len[lump] = true;
    }
    void ForceLen(int lump, int32_t len) { force_len[lump] = len, forced_len[lump] = true; }

    // Lays out magic, version, the lump table and then the lumps back to back in index order, and
    // applies truncation last so that it cuts the finished file.
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> out(magic, magic + 4);
        Put32(out, 38);
        uint32_t at = 8 + 8 * BSP_LUMPS;
        for (int i = 0; i < BSP_LUMPS; ++i) {
            Put32(out, forced_ofs[i] ? uint32_t(force_ofs[i]) : at);
            Put32(out, forced_len[i] ? uint32_t(force_len[i]) : uint32_t(lumps[i].size()));
            // Advances by the real size even when the header entry is forced, so one false entry
            // does not shift the lumps after it.
            at += uint32_t(lumps[i].size());
        }
        for (const auto& l : lumps)
            out.insert(out.end(), l.begin(), l.end());
        // Clamped to the file's size: a truncate larger than the file gives an empty file instead
        // of wrapping the unsigned subtraction.
        out.resize(out.size() - std::min(truncate, out.size()));
        return out;
    }
};

// make_unique value-initialises the map; the tests that fill one by hand set just the fields they
// need and rely on that for the rest.
std::unique_ptr<BspMap> NewMap() { return std::make_unique<BspMap>(); }

// Returns LoadBSP's result, 0 for a loaded map and -1 for a rejected one. The bytes and the block
// both end with this call while tests go on querying the map, so the map must not depend on them
// afterwards.
int Load(BspMap* m, std::vector<uint8_t> bytes)
{
    Block b;
    BlockInit(&b, bytes.data(), bytes.size());
    // Set by hand because the buffer already holds the whole file, rather than being filled
    // through block writes.
    b.length = bytes.size();
    return LoadBSP(m, &b);
}

// Two leafs split by the plane x = 0: leaf 0 (cluster 0) in front, leaf 1
// (cluster 1) behind; cluster 0 sees 1, 1 sees nothing (not even itself), and
// both hear both.
MapFile TwoClusters()
{
    MapFile f;
    f.AddPlane({1, 0, 0, 0});
    f.AddNode({0, -1, -2});
    f.AddLeaf(0);
    f.AddLeaf(1);
    // Order is PVS 0, PHS 0, PVS 1, PHS 1. 0x03 has the bits of clusters 0 and 1 set; {0x00, 0x01}
    // is a run of one zero byte, an empty row. The rows start at 20, 21, 22 and 24, and the lump
    // is 25 bytes long.
    f.SetVis({{0x03}, {0x03}, {0x00, 0x01}, {0x03}});
    return f;
}

TEST(BspLoad, PointOnPlaneGoesToSecondChild)
{
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), TwoClusters().Bytes()), 0);
    EXPECT_EQ(m->numclusters, 2);
    const float front[3] = {0.5f, 7, -3}, on[3] = {0, 100, 100}, back[3] = {-0.5f, 0, 0};
    // Comparisons with NaN are false, so such a point fails the test for the front side and must
    // still reach a valid leaf.
    const float nan[3] = {NAN, 0, 0};
    EXPECT_EQ(BSP_PointLeaf(m.get(), front), 0);
    EXPECT_EQ(BSP_PointLeaf(m.get(), on), 1);
    EXPECT_EQ(BSP_PointLeaf(m.get(), back), 1);
    EXPECT_EQ(BSP_PointLeaf(m.get(), nan), 1);
    EXPECT_EQ(BSP_PointCluster(m.get(), front), 0);
    EXPECT_EQ(BSP_PointCluster(m.get(), back), 1);
}

TEST(BspLoad, OneLeafMapPutsEveryPointInIt)
{
    MapFile f;
    f.AddPlane({0, 0, 1, 64});
    // Both children are leaf 0, so either side of the plane gives the same answer; the heights
    // below include 64, exactly on the plane.
    f.AddNode({0, -1, -1});
    f.AddLeaf(0);
    f.SetVis({{0x01}, {0x01}});
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), f.Bytes()), 0);
    for (float z : {-1e9f, 0.f, 64.f, 65.f, 1e9f}) {
        const float p[3] = {1, 2, z};
        EXPECT_EQ(BSP_PointLeaf(m.get(), p), 0);
        EXPECT_EQ(BSP_InPVS(m.get(), p, p), 1);
    }
}

TEST(BspLoad, MapWithoutNodesOrVisibilityLoads)
{
    MapFile f;
    // With no visibility lump there are no clusters, which leaves -1 as the one cluster value a
    // leaf may have.
    f.AddLeaf(-1);
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), f.Bytes()), 0);
    const float p[3] = {0, 0, 0};
    EXPECT_EQ(BSP_PointLeaf(m.get(), p), 0);
    EXPECT_EQ(BSP_PointCluster(m.get(), p), -1);
    EXPECT_EQ(m->numclusters, 0);
}

TEST(BspLoad, FieldsAreStoredInFileOrder)
{
    MapFile f = TwoClusters();
    // The terminating zero is part of the lump, hence a count of 3 for a two-character string.
    f.lumps[LUMP_ENTITIES] = {'{', '}', 0};
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), f.Bytes()), 0);
    EXPECT_EQ(m->version, 38);
    EXPECT_EQ(m->counts[LUMP_PLANES], 1);
    EXPECT_EQ(m->counts[LUMP_NODES], 1);
    EXPECT_EQ(m->counts[LUMP_LEAFS], 2);
    EXPECT_EQ(m->counts[LUMP_ENTITIES], 3);
    EXPECT_STREQ(m->entities, "{}");
    EXPECT_EQ(m->planes[0].normal[0], 1.0f);
    EXPECT_EQ(m->nodes[0].children[0], -1);
    EXPECT_EQ(m->nodes[0].children[1], -2);
    EXPECT_EQ(m->leafs[1].cluster, 1);
}

TEST(BspLoad, VersionIsNotChecked)
{
    auto bytes = TwoClusters().Bytes();
    // Byte 4 is the low byte of the version; the other three are already zero, so the field reads
    // as 99.
    bytes[4] = 99;
    auto m = NewMap();
    EXPECT_EQ(Load(m.get(), bytes), 0);
    EXPECT_EQ(m->version, 99);
}

// Every map here would make a query loop, index outside an array or decode
// outside the visibility lump, or is not a well-formed file.
TEST(BspLoad, HostileMapsAreRejected)
{
    // The lambdas capture nothing and so convert to a plain function pointer. The text names the
    // failing case in the output.
    struct Case {
        const char* what;
        void (*mutate)(MapFile&);
    };
    // Each mutation starts from a fresh TwoClusters map with one plane, one node, two leafs and
    // two clusters. That makes plane 1, node 1, child -3 (leaf 2) and cluster 2 the first values
    // out of range.
    const Case cases[] = {
        {"bad magic", [](MapFile& f) { memcpy(f.magic, "PSBI", 4); }},
        {"planes lump of 30 bytes", [](MapFile& f) { f.lumps[LUMP_PLANES].resize(30); }},
        {"node lump not a multiple", [](MapFile& f) { f.lumps[LUMP_NODES].push_back(0); }},
        {"negative lump length", [](MapFile& f) { f.ForceLen(LUMP_ENTITIES, -4); }},
        {"lump past end of file", [](MapFile& f) { f.Force(LUMP_LEAFS, 8 + 8 * BSP_LUMPS, 28 * 40); }},
        {"lump offset past end", [](MapFile& f) { f.Force(LUMP_PLANES, 1 << 30, 20); }},
        {"negative lump offset", [](MapFile& f) { f.Force(LUMP_PLANES, -20, 20); }},
        {"file cut short", [](MapFile& f) { f.truncate = 3; }},
        {"header cut short", [](MapFile& f) { f.truncate = 100000; }},
        {"models above capacity", [](MapFile& f) { f.ForceLen(LUMP_MODELS, 1025 * 48); }},
        {"areas above capacity", [](MapFile& f) { f.ForceLen(LUMP_AREAS, 257 * 8); }},
        {"node plane out of range",
         [](MapFile& f) { f.lumps[LUMP_NODES].clear(), f.AddNode({1, -1, -2}); }},
        {"node plane negative",
         [](MapFile& f) { f.lumps[LUMP_NODES].clear(), f.AddNode({-1, -1, -2}); }},
        {"child node out of range",
         [](MapFile& f) { f.lumps[LUMP_NODES].clear(), f.AddNode({0, 1, -2}); }},
        {"child leaf out of range",
         [](MapFile& f) { f.lumps[LUMP_NODES].clear(), f.AddNode({0, -1, -3}); }},
        {"child leaf at INT32_MIN",
         [](MapFile& f) { f.lumps[LUMP_NODES].clear(), f.AddNode({0, -1, INT32_MIN}); }},
        {"node that is its own child",
         [](MapFile& f) { f.lumps[LUMP_NODES].clear(), f.AddNode({0, 0, -2}); }},
        {"two nodes in a loop",
         [](MapFile& f) {
             // Node 0 leads to node 1 in front, and node 1 leads back to node 0 behind. Both split
             // on plane 0, so no point would follow the loop round; the links alone have to cause
             // the rejection.
             f.lumps[LUMP_NODES].clear();
             f.AddNode({0, 1, -1});
             f.AddNode({0, -2, 0});
         }},
        {"nodes but no leafs", [](MapFile& f) { f.lumps[LUMP_LEAFS].clear(); }},
        {"leaf cluster equal to cluster count",
         [](MapFile& f) { f.lumps[LUMP_LEAFS].clear(), f.AddLeaf(0), f.AddLeaf(2); }},
        {"leaf cluster below -1",
         [](MapFile& f) { f.lumps[LUMP_LEAFS].clear(), f.AddLeaf(0), f.AddLeaf(-2); }},
        {"leaf cluster but no visibility",
         [](MapFile& f) { f.lumps[LUMP_VISIBILITY].clear(); }},
        {"visibility lump of 3 bytes", [](MapFile& f) { f.lumps[LUMP_VISIBILITY] = {2, 0, 0}; }},
        {"cluster count above 65536",
         [](MapFile& f) {
             // The count is little-endian: 01 00 01 00 is 65536 + 1, one above the limit.
             auto& v = f.lumps[LUMP_VISIBILITY];
             v[0] = 0x01, v[1] = 0x00, v[2] = 0x01, v[3] = 0x00; // 65537
         }},
        {"negative cluster count", [](MapFile& f) { f.lumps[LUMP_VISIBILITY][3] = 0x80; }},
        {"offset table past the lump",
         [](MapFile& f) { f.lumps[LUMP_VISIBILITY].resize(4 + 8 * 2 - 1); }},
        {"row offset at lump end",
         [](MapFile& f) {
             auto& v = f.lumps[LUMP_VISIBILITY];
             // Entry 2 of the table is the PVS offset of cluster 1. It becomes 25, the lump's
             // size, one past the last readable byte.
             v[4 + 8] = uint8_t(v.size());
         }},
        {"row offset negative",
         [](MapFile& f) {
             auto& v = f.lumps[LUMP_VISIBILITY];
             // Top byte of the last entry, the PHS offset of cluster 1: 24 becomes 0xFF000018,
             // negative as a signed value.
             v[4 + 12 + 3] = 0xFF;
         }},
    };
    for (const Case& c : cases) {
        MapFile f = TwoClusters();
        c.mutate(f);
        auto m = NewMap();
        EXPECT_EQ(Load(m.get(), f.Bytes()), -1) << c.what;
        // A rejected map is left empty, so stray queries stay inside it.
        EXPECT_EQ(m->counts[LUMP_NODES], 0) << c.what;
        const float p[3] = {1, 1, 1};
        EXPECT_EQ(BSP_PointCluster(m.get(), p), -1) << c.what;
    }
}

TEST(BspLoad, ChildrenBeforeTheirParentAreAccepted)
{
    // A tree is a tree whatever order its nodes are stored in.
    MapFile f;
    f.AddPlane({1, 0, 0, 0});
    f.AddPlane({0, 1, 0, 0});
    // The walk starts at node 0, whose front subtree (node 2) is stored after its back one (node
    // 1).
    f.AddNode({0, 2, 1});
    f.AddNode({1, -1, -2});
    f.AddNode({1, -3, -4});
    for (int i = 0; i < 4; ++i)
        f.AddLeaf(-1);
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), f.Bytes()), 0);
    // Point a is in front at node 0, goes to node 2, is in front there too and takes child -3,
    // leaf 2. Point d goes behind twice, through node 1 to child -2, leaf 1.
    const float a[3] = {1, 1, 0}, b[3] = {1, -1, 0}, c[3] = {-1, 1, 0}, d[3] = {-1, -1, 0};
    EXPECT_EQ(BSP_PointLeaf(m.get(), a), 2);
    EXPECT_EQ(BSP_PointLeaf(m.get(), b), 3);
    EXPECT_EQ(BSP_PointLeaf(m.get(), c), 0);
    EXPECT_EQ(BSP_PointLeaf(m.get(), d), 1);
}

TEST(BspLoad, SharedSubtreeIsNotALoop)
{
    MapFile f;
    f.AddPlane({1, 0, 0, 0});
    // Node 2 is reached both directly from node 0 and through node 1. A loop check that rejected
    // any node met twice would refuse this map, although each path through it ends.
    f.AddNode({0, 1, 2});
    f.AddNode({0, 2, -1});
    f.AddNode({0, -1, -2});
    f.AddLeaf(-1);
    f.AddLeaf(-1);
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), f.Bytes()), 0);
    const float p[3] = {1, 0, 0};
    EXPECT_EQ(BSP_PointLeaf(m.get(), p), 0);
}

TEST(BspLoad, HandFilledMapsAreCheckedByValidate)
{
    auto m = NewMap();
    m->counts[LUMP_PLANES] = 1;
    m->counts[LUMP_NODES] = 1;
    m->counts[LUMP_LEAFS] = 1;
    m->planes[0] = {{0, 0, 1}, 0, 0};
    m->leafs[0].cluster = -1; // no visibility lump, so no clusters
    m->nodes[0].children[0] = -1;
    // The point below has z = -1, behind the plane, so its walk takes this link.
    m->nodes[0].children[1] = 0; // back into itself
    EXPECT_EQ(BSP_Validate(m.get()), -1);
    // Even unvalidated, the walk ends.
    const float p[3] = {0, 0, -1};
    EXPECT_EQ(BSP_PointLeaf(m.get(), p), 0);
    // The one change between the two Validate calls, which ties the earlier -1 to the self-link.
    m->nodes[0].children[1] = -1;
    EXPECT_EQ(BSP_Validate(m.get()), 0);
    EXPECT_EQ(BSP_PointLeaf(m.get(), p), 0);
}

TEST(BspVis, CompressRunsOfZeros)
{
    auto m = NewMap();
    // One bit per cluster, so 2400 clusters give rows of 300 bytes.
    m->numclusters = 300 * 8;
    std::vector<uint8_t> row(300, 0), out(600);
    int n = BSP_CompressVis(m.get(), row.data(), out.data());
    // A run is a zero followed by its length, which has to fit in a byte: 300 zeros are split into
    // 255 and 45.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{0, 255, 0, 45}));

    m->numclusters = 5 * 8;
    const uint8_t tail[5] = {7, 9, 0, 0, 0};
    n = BSP_CompressVis(m.get(), tail, out.data());
    // Zeros at the end of a row are written as a run, not dropped, so the packed data describes
    // the full row.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), (std::vector<uint8_t>{7, 9, 0, 3}));
}

TEST(BspVis, DecompressZeroCountWritesNothing)
{
    auto m = NewMap();
    m->numclusters = 24; // 3 bytes a row
    // 0x11, a run of length zero, 0x22, then a run of one: three bytes of row in all.
    const uint8_t in[] = {0x11, 0, 0, 0x22, 0, 1};
    uint8_t out[MAX_VIS_ROW];
    // 0xEE is a marker that no expected row byte equals, so a byte still holding it was not
    // written.
    memset(out, 0xEE, sizeof out);
    // The result is the row's length, not the number of input bytes used, which is six here.
    EXPECT_EQ(BSP_DecompressRow(m.get(), in, sizeof in, out), 3);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0x22);
    EXPECT_EQ(out[2], 0x00);
    EXPECT_EQ(out[3], 0xEE) << "wrote past the row";
}

TEST(BspVis, DecompressStaysInsideInputAndRow)
{
    auto m = NewMap();
    m->numclusters = 24;
    uint8_t out[MAX_VIS_ROW];
    // A run longer than the row is clipped to it.
    const uint8_t longrun[] = {0, 200, 0x55};
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(BSP_DecompressRow(m.get(), longrun, sizeof longrun, out), 3);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0xEE);
    // Input that ends early (also between a zero and its count, and with
    // nothing but zero counts) leaves the rest of the row zero.
    const uint8_t cut[] = {0x33, 0};
    memset(out, 0xEE, sizeof out);
    BSP_DecompressRow(m.get(), cut, sizeof cut, out);
    EXPECT_EQ(out[0], 0x33);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    // Thirty-two pairs of zero and count zero: the input runs out without producing a byte, so the
    // row must be filled by the padding.
    std::vector<uint8_t> zeros(64, 0);
    memset(out, 0xEE, sizeof out);
    BSP_DecompressRow(m.get(), zeros.data(), int(zeros.size()), out);
    EXPECT_EQ(out[0] | out[1] | out[2], 0);
    EXPECT_EQ(out[3], 0xEE);
}

TEST(BspVis, DecompressVisStopsAtLumpEnd)
{
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), TwoClusters().Bytes()), 0);
    // Rows are now 4 bytes, while the pointer passed below has a single byte left before the lump
    // ends.
    m->numclusters = 8 * 4; // pretend rows are longer than the lump holds
    uint8_t out[MAX_VIS_ROW];
    const int len = m->counts[LUMP_VISIBILITY];
    m->visibility[len - 1] = 0x77;
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(BSP_DecompressVis(m.get(), m->visibility + len - 1, out), 4);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(out[1] | out[2] | out[3], 0);
    EXPECT_EQ(out[4], 0xEE);
    // Not a row of this map: nothing is read.
    const uint8_t elsewhere[4] = {1, 2, 3, 4};
    // The first byte of out is still 0x77 from the call before, so a zero there shows that the row
    // was cleared.
    BSP_DecompressVis(m.get(), elsewhere, out);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
}

TEST(BspVis, ClusterQueries)
{
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), TwoClusters().Bytes()), 0);
    EXPECT_EQ(BSP_ClusterVisible(m.get(), 0, 1, VIS_PVS), 1);
    // Visibility need not be mutual: cluster 0 sees 1, but the PVS row of cluster 1 is empty.
    EXPECT_EQ(BSP_ClusterVisible(m.get(), 1, 0, VIS_PVS), 0);
    // Own cluster: visible although row 1 lacks its own bit.
    EXPECT_EQ(BSP_ClusterVisible(m.get(), 1, 1, VIS_PVS), 1);
    EXPECT_EQ(BSP_ClusterVisible(m.get(), 1, 0, VIS_PHS), 1);
    // Negative numbers and numbers from the cluster count of 2 upwards answer 0 on either side,
    // even when both are the same -1.
    for (int set : {VIS_PVS, VIS_PHS}) {
        EXPECT_EQ(BSP_ClusterVisible(m.get(), -1, 0, set), 0);
        EXPECT_EQ(BSP_ClusterVisible(m.get(), 0, -1, set), 0);
        EXPECT_EQ(BSP_ClusterVisible(m.get(), -1, -1, set), 0);
        EXPECT_EQ(BSP_ClusterVisible(m.get(), 0, 2, set), 0);
        EXPECT_EQ(BSP_ClusterVisible(m.get(), 0, 70000, set), 0);
        EXPECT_EQ(BSP_ClusterVisible(m.get(), 70000, 0, set), 0);
    }
    // 7 is neither of the two sets, and the answer is 0 although 0 sees and hears 1.
    EXPECT_EQ(BSP_ClusterVisible(m.get(), 0, 1, 7), 0);

    const float front[3] = {5, 0, 0}, back[3] = {-5, 0, 0};
    EXPECT_EQ(BSP_InPVS(m.get(), front, back), 1);
    // The first point is the viewer, so swapping the arguments changes the answer.
    EXPECT_EQ(BSP_InPVS(m.get(), back, front), 0);
    EXPECT_EQ(BSP_InPHS(m.get(), back, front), 1);
}

TEST(BspVis, ClusterRowAgreesWithClusterVisible)
{
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), TwoClusters().Bytes()), 0);
    uint8_t row[MAX_VIS_ROW];
    for (int set : {VIS_PVS, VIS_PHS})
        for (int from = -1; from < 2; ++from) {
            memset(row, 0xEE, sizeof row);
            // For cluster 1 the stored PVS row lacks its own bit while ClusterVisible answers 1,
            // so ClusterRow has to add that bit for the two to agree.
            BSP_ClusterRow(m.get(), from, set, row);
            for (int to = -1; to < 2; ++to)
                EXPECT_EQ(BSP_RowTest(row, to), BSP_ClusterVisible(m.get(), from, to, set))
                    << from << "->" << to << " set " << set;
            // Unlike the decompress calls, which stop at the row's length, ClusterRow is expected
            // to clear the buffer up to MAX_VIS_ROW.
            EXPECT_EQ(row[1], 0);
            EXPECT_EQ(row[MAX_VIS_ROW - 1], 0);
        }
}

TEST(BspVis, OutsidePointSeesNothing)
{
    MapFile f = TwoClusters();
    // Both leafs are rebuilt because the node still refers to leaf 1; just its cluster changes, to
    // -1.
    f.lumps[LUMP_LEAFS].clear();
    f.AddLeaf(0);
    f.AddLeaf(-1);
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), f.Bytes()), 0);
    const float in[3] = {5, 0, 0}, out[3] = {-5, 0, 0};
    EXPECT_EQ(BSP_PointCluster(m.get(), out), -1);
    // The rule that a cluster sees itself does not extend to -1, so a point outside does not even
    // see its own position.
    EXPECT_EQ(BSP_InPVS(m.get(), out, out), 0);
    EXPECT_EQ(BSP_InPVS(m.get(), in, out), 0);
    EXPECT_EQ(BSP_InPHS(m.get(), out, in), 0);
}

// Real maps.

std::vector<uint8_t> ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads raw bytes without skipping whitespace. A file that cannot be opened yields an empty
    // vector, which callers check for.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> ReadFixture(const char* rel) { return ReadWhole(cinetest::FixturePath(rel)); }

// Origins of the entities of one class in the entity string.
std::vector<std::array<float, 3>> SpawnPoints(const BspMap* m, const char* classname)
{
    std::vector<std::array<float, 3>> out;
    // strnlen bounds the scan by the lump's size in case the text has no terminating zero.
    std::string ents(m->entities, strnlen(m->entities, size_t(m->counts[LUMP_ENTITIES])));
    size_t at = 0;
    while ((at = ents.find('{', at)) != std::string::npos) {
        size_t end = ents.find('}', at);
        std::string e = ents.substr(at, end - at);
        // With no closing brace, end is npos: substr takes the rest of the text and the next find
        // ends the loop.
        at = end;
        // The quotes are part of the search, so a longer class name that merely contains this one
        // does not match.
        if (e.find(std::string("\"") + classname + "\"") == std::string::npos)
            continue;
        size_t o = e.find("\"origin\"");
        if (o == std::string::npos)
            continue;
        std::array<float, 3> p;
        // Skips the 8 characters of the quoted key and finds the quote that opens the value. If
        // there is none, npos + 1 wraps to 0, the scan starts at the brace and fails, and the
        // entity is left out.
        if (sscanf(e.c_str() + e.find('"', o + 8) + 1, "%f %f %f", &p[0], &p[1], &p[2]) == 3)
            out.push_back(p);
    }
    return out;
}

// The ASSERT macros return from this helper alone, which is why it is void and is the last call in
// its tests.
void CheckRealMap(const char* rel, int clusters, const char* spawnclass)
{
    auto bytes = ReadFixture(rel);
    ASSERT_FALSE(bytes.empty()) << rel;
    auto m = NewMap();
    ASSERT_EQ(Load(m.get(), bytes), 0) << rel;
    EXPECT_EQ(m->numclusters, clusters);

    auto spawns = SpawnPoints(m.get(), spawnclass);
    ASSERT_GE(spawns.size(), 2u) << rel;
    std::vector<uint8_t> pvs(MAX_VIS_ROW), phs(MAX_VIS_ROW);
    for (const auto& p : spawns) {
        // Just above the floor, as a player's eyes would be.
        const float eye[3] = {p[0], p[1], p[2] + 8};
        int c = BSP_PointCluster(m.get(), eye);
        ASSERT_GE(c, 0) << rel;
        ASSERT_LT(c, clusters);
        EXPECT_EQ(BSP_InPVS(m.get(), eye, eye), 1);
        BSP_ClusterRow(m.get(), c, VIS_PVS, pvs.data());
        BSP_ClusterRow(m.get(), c, VIS_PHS, phs.data());
        // Counts the clusters in the PVS; a total below the cluster count shows the rows are not
        // simply read as all ones.
        int seen = 0;
        for (int to = 0; to < clusters; ++to) {
            int v = BSP_ClusterVisible(m.get(), c, to, VIS_PVS);
            EXPECT_EQ(BSP_RowTest(pvs.data(), to), v);
            EXPECT_EQ(BSP_RowTest(phs.data(), to), BSP_ClusterVisible(m.get(), c, to, VIS_PHS));
            // What can be seen can be heard.
            if (v) {
                EXPECT_EQ(BSP_RowTest(phs.data(), to), 1) << rel << " " << c << "->" << to;
            }
            seen += v;
        }
        EXPECT_LT(seen, clusters) << rel << ": a spawn point that sees the whole map";
    }
    const float outside[3] = {30000, 30000, 30000};
    EXPECT_EQ(BSP_PointCluster(m.get(), outside), -1);
    const float first[3] = {spawns[0][0], spawns[0][1], spawns[0][2] + 8};
    EXPECT_EQ(BSP_InPVS(m.get(), outside, first), 0);
    EXPECT_EQ(BSP_InPHS(m.get(), first, outside), 0);

    // Every stored row survives decompress, compress, decompress.
    std::vector<uint8_t> row(MAX_VIS_ROW), packed(MAX_VIS_ROW * 2), again(MAX_VIS_ROW);
    // Rounded up to whole bytes: 1391 clusters need 174 and 140 need 18.
    const int rowbytes = (clusters + 7) / 8;
    // Steps by 13 to sample the map, which for 1391 clusters means 107 rows.
    for (int c = 0; c < clusters; c += 13) {
        int32_t ofs;
        // Each cluster has two 4-byte offsets after the count, PVS first, so this picks the PVS
        // row. memcpy avoids an unaligned read.
        memcpy(&ofs, m->visibility + 4 + 8 * c, 4);
        ASSERT_EQ(BSP_DecompressVis(m.get(), m->visibility + ofs, row.data()), rowbytes);
        int n = BSP_CompressVis(m.get(), row.data(), packed.data());
        ASSERT_EQ(BSP_DecompressRow(m.get(), packed.data(), n, again.data()), rowbytes);
        // Rows are compared unpacked because one row can be packed in several ways: three zeros
        // may be 0 3 or 0 1 0 2.
        EXPECT_EQ(memcmp(row.data(), again.data(), size_t(rowbytes)), 0) << rel << " cluster " << c;
    }
}

TEST(BspRealMaps, Base1)
{
    CINE_NEED_FIXTURES("maps/base1.bsp");
    CheckRealMap("maps/base1.bsp", 1391, "info_player_start");
}
TEST(BspRealMaps, Backup)
{
    CINE_NEED_FIXTURES("maps/backup.bsp");
    CheckRealMap("maps/backup.bsp", 140, "info_player_deathmatch");
}

void CheckTruncations(const std::string& path)
{
    auto bytes = ReadWhole(path);
    ASSERT_FALSE(bytes.empty()) << path;
    auto m = NewMap();
    // The entity string is the last lump read (the unread lump 16 follows it).
    int32_t ents_ofs, ents_len;
    // The lump table starts at byte 8 and its first entry, offset then length, is the entity
    // string's.
    memcpy(&ents_ofs, bytes.data() + 8, 4);
    memcpy(&ents_len, bytes.data() + 12, 4);
    const size_t ents_end = size_t(ents_ofs) + size_t(ents_len);
    // An empty file, the magic alone, one byte short of the 160-byte header, the header without
    // lumps, half the file, and one byte short of the entity string's end.
    for (size_t len : {size_t(0), size_t(4), size_t(159), size_t(160), bytes.size() / 2, ents_end - 1}) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(len));
        EXPECT_EQ(Load(m.get(), cut), -1) << path << " cut at " << len;
    }
}

// Cutting the file anywhere inside its lumps must be caught as a short read:
// the sample map always, the real one when it is there.
TEST(BspRealMaps, EveryTruncationIsRejectedOrSafe)
{
    CheckTruncations(cinetest::SamplePath("maps/sample.bsp"));
    // Placed after the sample map's check, so that one runs even when the real map is absent.
    CINE_NEED_FIXTURES("maps/backup.bsp");
    CheckTruncations(cinetest::FixturePath("maps/backup.bsp"));
}

} // namespace
