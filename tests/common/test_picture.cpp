// Map outlines, recordings read into traces, and match pictures, against the
// real map and recordings and against maps and recordings that lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/bsp.h"
#include "common/match_trace.h"
#include "common/pack.h"
#include "common/picture.h"
#include "tests/support/fixtures.h"

namespace {

std::string Fixture(const std::string& rel) { return cinetest::FixturePath(rel); }

// Reads in 64 KB pieces. A file that cannot be opened gives an empty vector and no failure of its
// own, so the caller's check of the parsed result has to catch it.
std::vector<uint8_t> Bytes(const std::string& path)
{
    std::vector<uint8_t> out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    return out;
}

// A cut other than 0 overwrites the handle's length before reading, so the reader meets the end of
// the file early without a shortened copy on disk. False means either that the file did not open
// or that the reader refused it.
bool Trace(const std::string& path, MatchTrace* t, uint64_t cut = 0)
{
    PackHandle* f = pfopen(path.c_str(), "rb");
    if (!f)
        return false;
    if (cut)
        f->length = cut;
    const bool ok = MatchTrace_Read(f, t);
    pfclose(f);
    return ok;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

TEST(Picture, OutlineOfARealMapAndOfMapsThatLie)
{
    CINE_NEED_FIXTURES("maps/base1.bsp");
    const std::vector<uint8_t> base1 = Bytes(Fixture("maps/base1.bsp"));
    MapOutline o;
    ASSERT_TRUE(Picture_OutlineFromFile(base1.data(), base1.size(), &o));
    ASSERT_GT(o.polys.size(), 500u);
    for (size_t i = 0; i < o.polys.size(); i++) {
        ASSERT_GE(o.polys[i].xy.size(), 6u);
        if (i) {
            ASSERT_LE(o.polys[i - 1].z, o.polys[i].z) << "lowest first";
        }
    }
    EXPECT_LT(o.mins[0], o.maxs[0]);
    EXPECT_LT(o.mins[1], o.maxs[1]);
    EXPECT_LT(o.maxs[0] - o.mins[0], 8192.0f);
    EXPECT_TRUE(std::any_of(o.polys.begin(), o.polys.end(), [](const OutlinePoly& p) { return p.liquid; }))
        << "base1's pools";

    // No map, a cut map: nothing, no crash.
    MapOutline none;
    // A Quake II map header takes 160 bytes (8, then 19 lump entries of 8), so with 100 bytes not
    // even the lump table is whole.
    EXPECT_FALSE(Picture_OutlineFromFile(base1.data(), 100, &none));
    // The magic and the version (0x26 is 38, little-endian) are right here, so it is the text
    // after them, read as lump offsets and lengths, that has to be refused.
    const uint8_t junk[] = "IBSP\x26\0\0\0 not a map at all";
    EXPECT_FALSE(Picture_OutlineFromFile(junk, sizeof junk, &none));
    // The same outline went through both failed calls, so this also shows that neither left
    // polygons behind.
    EXPECT_TRUE(none.Empty());

    // A map whose faces point outside its tables: those faces are left out.
    auto map = std::make_unique<BspMap>();
    memset(map->counts, 0, sizeof map->counts);
    map->counts[LUMP_MODELS] = 1;
    map->models[0].firstface = 0;
    map->models[0].numfaces = 3;
    map->counts[LUMP_FACES] = 3;
    map->counts[LUMP_PLANES] = 1;
    map->planes[0] = {{0, 0, 1}, 0, 2};
    map->counts[LUMP_TEXINFO] = 1;
    map->texinfo[0].flags = 0;
    map->counts[LUMP_VERTEXES] = 3;
    map->vertexes[0] = {{0, 0, 0}};
    map->vertexes[1] = {{64, 0, 0}};
    map->vertexes[2] = {{0, 64, 0}};
    // Four edges for a triangle, because edge 0 stays unused: a surfedge's sign gives the
    // direction an edge is walked in, and 0 has no sign. Edges 1, 2 and 3 run 0-1, 1-2 and 2-0,
    // which closes the loop.
    map->counts[LUMP_EDGES] = 4;
    map->edges[1] = {{0, 1}};
    map->edges[2] = {{1, 2}};
    map->edges[3] = {{2, 0}};
    map->counts[LUMP_SURFEDGES] = 3;
    map->surfedges[0] = 1;
    map->surfedges[1] = 2;
    map->surfedges[2] = 3;
    // The fields run plane, side, first surfedge, edge count, texture info, styles, light offset.
    // The second face starts at surfedge 1 and wants three, so it reaches index 3 of a table that
    // ends at 2; the third asks for texture info 5 where there is one entry.
    map->faces[0] = {0, 0, 0, 3, 0, {0, 0, 0, 0}, 0};         // a floor
    map->faces[1] = {0, 0, 1, 3, 0, {0, 0, 0, 0}, 0};         // its edges run past the table
    map->faces[2] = {0, 0, 0, 3, 5, {0, 0, 0, 0}, 0};         // no such texture info
    map->surfedges[1] = 2;
    MapOutline made;
    Picture_Outline(map.get(), &made);
    ASSERT_EQ(made.polys.size(), 1u);
    // Written as a subtraction because 2147483648 does not fit an int. Negating this value to get
    // an edge index would overflow, so it must be caught before the sign is dropped. It sits in
    // the good floor's own range, so that face has to go as well.
    map->surfedges[2] = -2147483647 - 1; // an edge number with no positive form
    // The outline still holds the floor from the call before; a count of 0 afterwards shows that
    // each call starts afresh and does not append.
    Picture_Outline(map.get(), &made);
    EXPECT_EQ(made.polys.size(), 0u);
    EXPECT_NE(Picture_MapSvg(made).find("<svg"), std::string::npos);
}

TEST(Picture, TracesOfRealRecordings)
{
    // The map is listed for the last check: a missing file would also make Trace return false, and
    // the refusal would prove nothing.
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-4p-server.dm2");
    MatchTrace t;
    ASSERT_TRUE(Trace(Fixture("demos/base1-dm-4p-60s-Ranger.dm2"), &t));
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(t.map, "maps/base1.bsp");
    EXPECT_EQ(t.levelname, "Outer Base");
    EXPECT_EQ(t.blocks, 638);
    EXPECT_EQ(t.players.size(), 5u);
    EXPECT_GE(t.frags.size(), 45u);
    // The final counts are the frags' sum, by the deathmatch rules.
    MatchScore score;
    Score_Clear(&score);
    for (size_t i = 0; i < t.frags.size(); i++) {
        // Replaying the list rebuilds each slot's total apart from the players' own counts, so a
        // frag that is lost or credited to the wrong slot shows up in the comparison below.
        Score_Apply(&score, &t.frags[i].ob);
        if (i) {
            EXPECT_LE(t.frags[i - 1].at, t.frags[i].at);
        }
    }
    int with_path = 0;
    for (const TracePlayer& p : t.players) {
        EXPECT_EQ(p.frags, score.frags[p.slot]) << p.name;
        with_path += !p.path.empty();
        // Stricter than the frags above: two frags may share a time, but a path holds at most one
        // point per moment.
        for (size_t i = 1; i < p.path.size(); i++)
            ASSERT_LT(p.path[i - 1].at, p.path[i].at);
    }
    EXPECT_GE(with_path, 4);

    // A server's own recording: no prints, every player's body in the frames.
    MatchTrace server;
    ASSERT_TRUE(Trace(Fixture("demos/base1-dm-4p-server.dm2"), &server));
    EXPECT_TRUE(server.complete) << "it has no end marker: its end is the file's";
    EXPECT_TRUE(server.frags.empty());
    int moving = 0;
    for (const TracePlayer& p : server.players)
        moving += p.path.size() > 100;
    EXPECT_GE(moving, 4);

    // Cut short: what there is, and no claim to be whole.
    MatchTrace cut;
    // Reading a cut recording still succeeds; the complete flag is what tells it from a whole one,
    // so callers must look at both.
    ASSERT_TRUE(Trace(Fixture("demos/base1-dm-4p-60s-Ranger.dm2"), &cut, 90000));
    EXPECT_FALSE(cut.complete);
    EXPECT_GT(cut.blocks, 100);
    EXPECT_LT(cut.blocks, t.blocks);
    EXPECT_LT(cut.frags.size(), t.frags.size());
    // Not a recording.
    MatchTrace none;
    EXPECT_FALSE(Trace(Fixture("maps/base1.bsp"), &none));
}

TEST(Picture, MatchPictureDrawsEveryPlayerAndEscapesNames)
{
    MatchTrace t;
    t.map = "maps/x.bsp";
    t.levelname = "Quotes \" & <tags>";
    t.blocks = 900;
    // Slot 0 is an ordinary player, slot 1 has markup for a name, and slot 2 has a name but no
    // path.
    for (int slot = 0; slot < 3; slot++) {
        TracePlayer p;
        p.slot = slot;
        p.name = slot == 1 ? "<script>alert(1)</script>" : "P" + std::to_string(slot);
        for (int i = 0; i < 50; i++)
            p.path.push_back({int64_t(i * 2 + 1), float(slot * 100 + i * 10), float(i * 5), 0});
        if (slot == 2)
            p.path.clear(); // never seen
        t.players.push_back(p);
    }
    TraceFrag f{};
    // Times count tenths of a second: 300 comes out as 0:30 in the caption checked below. The
    // victim's slot stands before the killer's, so {2, 0} reads "P0 killed P2".
    f.at = 300;
    f.ob = {2, 0, MOD_RAILGUN};
    f.placed = true;
    t.frags.push_back(f);
    t.players[0].frags = 1;
    t.players[2].deaths = 1;
    const std::string svg = Picture_MatchSvg(t, nullptr);
    EXPECT_EQ(Count(svg, "<path class=\"track\""), 2u) << "one track per player seen";
    EXPECT_EQ(Count(svg, "<polyline class=\"frags\""), 3u) << "every player in the chart";
    EXPECT_EQ(Count(svg, "<circle class=\"frag\""), 1u);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_NE(svg.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(svg.find("Quotes &quot; &amp; &lt;tags&gt;"), std::string::npos);
    EXPECT_NE(svg.find("P0 killed P2 (railgun) at 0:30"), std::string::npos);
    // Nothing at all: still a picture.
    EXPECT_NE(Picture_MatchSvg(MatchTrace{}, nullptr).find("</svg>"), std::string::npos);
}

} // namespace
