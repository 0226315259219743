// The sample map that mksample writes: the server loads it, and its tree and
// visibility give the intended layout of rooms A-B-C-D chained by corridors,
// A seeing its corridor and B but not C.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/block.h"
#include "common/bsp.h"

namespace {

// Clusters in chain order, with a point well inside each space.
enum { ROOM_A, HALL_AB, ROOM_B, HALL_BC, ROOM_C, HALL_CD, ROOM_D, kSpaces };
// Indexed by the enum above. Room points lie 640 units apart in x from 192, and corridor points
// halfway between them, from 512. The corridors alternate between y 304 and y 80.
constexpr float kInside[kSpaces][3] = {
    {192, 192, 60}, {512, 304, 60}, {832, 192, 60}, {1152, 80, 60},
    {1472, 192, 60}, {1792, 304, 60}, {2112, 192, 60},
};
const char* const kNames[kSpaces] = {"room A", "corridor A-B", "room B", "corridor B-C",
                                     "room C", "corridor C-D", "room D"};

// The tool runs once for the whole suite and the tests share the loaded map, so they must only
// read it. How far the setup got is kept in two values: a null dir skips the tests, and a loaded
// other than 0 fails them.
class SampleMap : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char* tool = CINE_BIN_DIR "/mksample";
        // Returning before dir is set is what turns into a skip in SetUp.
        if (access(tool, X_OK) != 0)
            return;
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char tmpl[] = "/tmp/cine-samplemap-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        // Set before the tool runs: from here on a failure leaves loaded at -1 and the tests fail
        // instead of being skipped, and the teardown knows which directory to remove.
        dir = new std::string(tmpl);
        std::string cmd = std::string(tool) + " " + *dir + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            return;
        std::vector<uint8_t> bytes;
        if (FILE* f = fopen((*dir + "/baseq2/maps/sample.bsp").c_str(), "rb")) {
            uint8_t buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                bytes.insert(bytes.end(), buf, buf + n);
            fclose(f);
        }
        map = new BspMap;
        Block file;
        BlockInit(&file, bytes.data(), bytes.size());
        // The buffer already holds the whole file, so the length is set by hand to all of it.
        file.length = bytes.size();
        loaded = LoadBSP(map, &file);
    }
    static void TearDownTestSuite()
    {
        // The error code overload keeps a failed removal from throwing out of the teardown.
        if (dir) {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
        }
        delete dir;
        delete map;
        dir = nullptr;
        map = nullptr;
    }
    void SetUp() override
    {
        if (!dir)
            GTEST_SKIP() << "mksample is not built";
        // A fatal failure in SetUp keeps the test body from running, which is why the tests use
        // the map without checking that it loaded.
        ASSERT_EQ(loaded, 0);
    }

    static std::string* dir;
    static BspMap* map;
    static int loaded;
};
std::string* SampleMap::dir;
BspMap* SampleMap::map;
int SampleMap::loaded = -1;

TEST_F(SampleMap, LoadsAsAWellFormedMapWithAllLumps)
{
    EXPECT_EQ(map->version, 38);
    EXPECT_EQ(map->numclusters, kSpaces);
    EXPECT_EQ(map->counts[LUMP_MODELS], 1) << "the world model";
    EXPECT_GE(map->counts[LUMP_PLANES], 2);
    EXPECT_GE(map->counts[LUMP_NODES], kSpaces);
    // One more than the spaces, for the solid leaf 0 that belongs to no cluster.
    EXPECT_GE(map->counts[LUMP_LEAFS], kSpaces + 1);
    EXPECT_GE(map->counts[LUMP_TEXINFO], 1) << "clients refuse a map without surfaces";
    EXPECT_GE(map->counts[LUMP_LEAFBRUSHES], 1) << "clients refuse a map without leaf brushes";
    EXPECT_GT(map->counts[LUMP_ENTITIES], 0);
    EXPECT_NE(strstr(map->entities, "info_player_deathmatch"), nullptr);
    EXPECT_EQ(map->leafs[0].cluster, -1) << "leaf 0 is the solid outside";
    EXPECT_EQ(map->leafs[0].contents, 1);
    EXPECT_EQ(map->models[0].headnode, 0);
}

TEST_F(SampleMap, EveryRoomAndCorridorIsItsOwnCluster)
{
    // Cluster numbers must equal the enum values, not merely differ from each other: the sight
    // test below takes its distances from them.
    for (int s = 0; s < kSpaces; s++)
        EXPECT_EQ(BSP_PointCluster(map, kInside[s]), s) << kNames[s];
    // Walls, the space between rooms, below the floor and above the ceiling are outside.
    const float outside[][3] = {{512, 100, 60}, {1152, 300, 60}, {192, 192, -32}, {192, 192, 230},
                                {-40, 192, 60}, {2340, 192, 60}, {1792, 200, 60}, {512, 304, 150}};
    // Three of these points have a corridor's x but miss its y, such as (512, 100), where corridor
    // A-B runs at y 304. The last is inside that corridor's outline but above its ceiling.
    for (const auto& p : outside)
        EXPECT_EQ(BSP_PointCluster(map, p), -1) << p[0] << " " << p[1] << " " << p[2];
}

TEST_F(SampleMap, SightReachesTheNextRoomAndHearingOneFurther)
{
    for (int from = 0; from < kSpaces; from++)
        for (int to = 0; to < kSpaces; to++) {
            // Clusters are numbered along the chain, so the difference is the number of steps
            // between them. Room A to room B is 2 steps: seen and heard. A to C is 4: heard but
            // not seen. A to D is 6: neither.
            int hops = std::abs(from - to);
            EXPECT_EQ(BSP_ClusterVisible(map, from, to, VIS_PVS), hops <= 2 ? 1 : 0)
                << kNames[from] << " sees " << kNames[to];
            EXPECT_EQ(BSP_ClusterVisible(map, from, to, VIS_PHS), hops <= 4 ? 1 : 0)
                << kNames[from] << " hears " << kNames[to];
        }
    // The same limits asked by position, which adds the step from a point to its cluster.
    EXPECT_EQ(BSP_InPVS(map, kInside[ROOM_A], kInside[HALL_AB]), 1);
    EXPECT_EQ(BSP_InPVS(map, kInside[ROOM_A], kInside[ROOM_B]), 1);
    EXPECT_EQ(BSP_InPVS(map, kInside[ROOM_A], kInside[ROOM_C]), 0) << "room C is culled from room A";
    EXPECT_EQ(BSP_InPHS(map, kInside[ROOM_A], kInside[ROOM_C]), 1);
    EXPECT_EQ(BSP_InPHS(map, kInside[ROOM_A], kInside[ROOM_D]), 0);
    EXPECT_EQ(BSP_InPVS(map, kInside[ROOM_D], kInside[ROOM_A]), 0);
}

TEST_F(SampleMap, RowsDecodeToTheSameSetsAsTheClusterQueries)
{
    // One buffer serves every row, so a decode that left old bits standing would show up as a
    // wrong answer for a later cluster.
    uint8_t row[MAX_VIS_ROW];
    for (int set : {VIS_PVS, VIS_PHS})
        for (int from = 0; from < kSpaces; from++) {
            BSP_ClusterRow(map, from, set, row);
            for (int to = 0; to < kSpaces; to++)
                EXPECT_EQ(BSP_RowTest(row, to), BSP_ClusterVisible(map, from, to, set)) << from << "->" << to;
            // Seven clusters use bits 0 to 6 of the row's single byte, so this checks bit 7 alone.
            // It guards against a row written with its spare bit set.
            for (int to = kSpaces; to < 8; to++)
                EXPECT_EQ(BSP_RowTest(row, to), 0) << "padding bit " << to;
        }
}

// Clients draw the world from faces: each lies on its node's plane, is wound
// clockwise seen from the room it faces (the normal of the corners p0, p1, p2
// is (p0 - p1) x (p2 - p1)), is listed by that room's leaf, has no light data
// (drawn full-bright) and stays within the 512-texel surface limit.
TEST_F(SampleMap, FacesLieOnTheirPlanesAndLookIntoTheRooms)
{
    const int faces = map->counts[LUMP_FACES];
    ASSERT_GT(faces, 6 * 4) << "four rooms and three corridors need walls";
    EXPECT_EQ(map->counts[LUMP_LIGHTING], 0);
    // Counts how often each face is claimed. A face must belong to exactly one node, the one whose
    // plane it lies on, but more than one leaf may list it.
    std::vector<int> owner_nodes(size_t(faces), 0), owner_leafs(size_t(faces), 0);
    for (int n = 0; n < map->counts[LUMP_NODES]; n++)
        for (int k = 0; k < map->nodes[n].numfaces; k++) {
            int f = map->nodes[n].firstface + k;
            // Fatal, because the number is used as an index right after.
            ASSERT_LT(f, faces);
            owner_nodes[size_t(f)]++;
            EXPECT_EQ(map->faces[f].planenum, map->nodes[n].planenum) << "face " << f;
        }
    for (int l = 0; l < map->counts[LUMP_LEAFS]; l++)
        for (int k = 0; k < map->leafs[l].numleaffaces; k++) {
            // Nodes name a run of faces directly; leafs name a run in the leaffaces table, which
            // then holds the face numbers.
            int f = map->leaffaces[map->leafs[l].firstleafface + k];
            ASSERT_LT(f, faces);
            owner_leafs[size_t(f)]++;
        }
    for (int f = 0; f < faces; f++) {
        const BspFace& face = map->faces[f];
        EXPECT_EQ(owner_nodes[size_t(f)], 1) << "face " << f;
        EXPECT_GE(owner_leafs[size_t(f)], 1) << "face " << f;
        EXPECT_EQ(face.lightofs, -1);
        ASSERT_LT(face.texinfo, map->counts[LUMP_TEXINFO]);
        // The winding check below needs three corners.
        ASSERT_GE(face.numedges, 3);
        const BspPlane& plane = map->planes[face.planenum];
        float facing[3], p[8][3], center[3] = {0, 0, 0};
        // A face with side set looks against its plane's normal, so the normal is turned round to
        // point into the room.
        for (int k = 0; k < 3; k++)
            facing[k] = face.side ? -plane.normal[k] : plane.normal[k];
        for (int e = 0; e < face.numedges && e < 8; e++) {
            // A negative surfedge walks its edge backwards: 5 starts at v[0] of edge 5, -5 at v[1]
            // of the same edge.
            int se = map->surfedges[face.firstedge + e];
            const BspEdge& edge = map->edges[se >= 0 ? se : -se];
            const float* v = map->vertexes[se >= 0 ? edge.v[0] : edge.v[1]].point;
            float d = 0;
            for (int k = 0; k < 3; k++) {
                p[e][k] = v[k];
                center[k] += v[k] / float(face.numedges);
                // Uses the plane's own normal and not the turned one, since dist is measured along
                // it.
                d += plane.normal[k] * v[k];
            }
            EXPECT_FLOAT_EQ(d, plane.dist) << "face " << f << " corner " << e;
        }
        float a[3], b[3];
        for (int k = 0; k < 3; k++) {
            a[k] = p[0][k] - p[1][k];
            b[k] = p[2][k] - p[1][k];
        }
        // For a floor with corners (0,0), (0,64), (64,64), clockwise from above, a is (0,-64,0)
        // and b is (64,0,0), so z comes to 4096 and points up. Only the sign matters, so the
        // length is left as it is.
        float normal[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        EXPECT_GT(normal[0] * facing[0] + normal[1] * facing[1] + normal[2] * facing[2], 0) << "face " << f;
        // Just in front of the face is inside a room or corridor, just behind it is solid.
        float front[3], behind[3];
        // The normal has length 1, so each point is one unit off the face, clear of the plane
        // itself, where the side would be ambiguous.
        for (int k = 0; k < 3; k++) {
            front[k] = center[k] + facing[k];
            behind[k] = center[k] - facing[k];
        }
        EXPECT_GE(BSP_PointCluster(map, front), 0) << "face " << f;
        EXPECT_EQ(BSP_PointCluster(map, behind), -1) << "face " << f;
        // Two rows of four, one per texture axis: three factors for x, y and z, then an offset.
        const float* s = map->texinfo[face.texinfo].vecs;
        for (int axis = 0; axis < 2; axis++) {
            float lo = 1e9f, hi = -1e9f;
            for (int e = 0; e < face.numedges; e++) {
                float t = s[4 * axis] * p[e][0] + s[4 * axis + 1] * p[e][1] + s[4 * axis + 2] * p[e][2] + s[4 * axis + 3];
                lo = std::min(lo, t);
                hi = std::max(hi, t);
            }
            // The span is widened to whole steps of 16 before it is compared. Texels -10 to 500
            // are only 510 apart, but they round out to -16 and 512, which makes 528 and fails.
            EXPECT_LE((std::ceil(hi / 16) - std::floor(lo / 16)) * 16, 512) << "face " << f;
        }
    }
}

} // namespace
