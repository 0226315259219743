// Map outlines and match pictures as SVG text.
#include "common/picture.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "common/block.h"
#include "common/bsp.h"
#include "common/match_trace.h"

namespace {

// Surface flags of the texture info.
constexpr int32_t kSurfSky = 0x4, kSurfWarp = 0x8, kSurfNodraw = 0x80;
// A face this steep or flatter faces up: a floor, a step, the top of a pool.
constexpr float kFloorNormal = 0.7f;
// A face with more edges than this is left out whole, never cut down to a polygon of fewer
// corners.
constexpr int kMaxFaceEdges = 64;
constexpr float kMargin = 64;

// The entries are string literals, which live as long as the program, so rows and callers can keep
// the bare pointer.
constexpr const char* kPalette[] = {
    "#e6194b", "#3cb44b", "#ffe119", "#4363d8", "#f58231", "#911eb4",
    "#46f0f0", "#f032e6", "#bcf60c", "#fabebe", "#008080", "#e6beff",
};

struct Box {
    float x, y, w, h; // in SVG user units of the map: x, -y
};

// SVG's y grows downward, so the top edge comes from the largest map y, negated. Mins (0, 0) and
// maxs (100, 200) give x -64, y -264, width 228 and height 328, the margin counted on both sides.
Box BoxOf(const float mins[3], const float maxs[3])
{
    return {mins[0] - kMargin, -maxs[1] - kMargin, maxs[0] - mins[0] + 2 * kMargin, maxs[1] - mins[1] + 2 * kMargin};
}

// The area a picture shows: where the players went and died, with room
// around it, within the outline's; the outline's whole when the action
// covers most of it; without an outline, just the action.
Box PictureBox(const MatchTrace& t, const MapOutline* o)
{
    // The bounds start inside out, so the first point sets both ends. If no point is added, mins
    // stays above maxs, which is how the test for action below tells that nothing happened.
    float mins[3] = {1e30f, 1e30f, 0}, maxs[3] = {-1e30f, -1e30f, 0};
    auto add = [&](float x, float y) {
        mins[0] = std::min(mins[0], x);
        mins[1] = std::min(mins[1], y);
        maxs[0] = std::max(maxs[0], x);
        maxs[1] = std::max(maxs[1], y);
    };
    for (const TracePlayer& p : t.players)
        for (const TracePoint& q : p.path)
            add(q.x, q.y);
    // A frag without a known place must not count, or its unset position would stretch the area.
    for (const TraceFrag& f : t.frags)
        if (f.placed)
            add(f.pos[0], f.pos[1]);
    const bool action = mins[0] <= maxs[0];
    const bool map = o && !o->Empty();
    if (!action)
        return map ? BoxOf(o->mins, o->maxs) : Box{-1024, -1024, 2048, 2048};
    // The padding is a quarter of the longer side, but at least 384 units. A spread of 1000 by 400
    // gets 384, one of 4000 gets 1000, and a single point still becomes an area of 768 by 768.
    const float pad = std::max(384.0f, 0.25f * std::max(maxs[0] - mins[0], maxs[1] - mins[1]));
    for (int k = 0; k < 2; k++) {
        mins[k] -= pad;
        maxs[k] += pad;
        if (map) {
            mins[k] = std::max(mins[k], o->mins[k]);
            maxs[k] = std::min(maxs[k], o->maxs[k]);
        }
    }
    // Both areas are compared without their margins. With an outline of 2000 by 2000, an action
    // area of 1500 by 1500 is more than half of it, so the whole outline is shown.
    if (map && (maxs[0] - mins[0]) * (maxs[1] - mins[1]) >
                   0.5f * (o->maxs[0] - o->mins[0]) * (o->maxs[1] - o->mins[1]))
        return BoxOf(o->mins, o->maxs);
    return BoxOf(mins, maxs);
}

// The attribute lets the compiler check the arguments from the third on against the format, which
// is the second.
void Append(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& s, const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have needed, even when it cut it. The
    // minimum keeps the append within the 511 characters the buffer can hold, and a negative
    // result, an error, adds nothing.
    if (n > 0)
        s.append(text, size_t(std::min(n, int(sizeof text) - 1)));
}

// Takes tenths of a second and drops the fraction: 754 is 75 seconds, written 1:15. Hours are not
// split off, so 36000 reads 60:00.
std::string Clock(int64_t blocks)
{
    const int64_t s = blocks / 10;
    char text[32];
    snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return text;
}

// The outline's polygons, lowest first, shaded by height.
void OutlinePolygons(std::string& s, const MapOutline& o)
{
    // At least 1, so that a map with all its floors at one height does not divide by zero below.
    const float range = std::max(1.0f, o.maxs[2] - o.mins[2]);
    s += "<g class=\"outline\" stroke=\"#15181d\" stroke-width=\"1\" stroke-linejoin=\"round\">\n";
    // SVG paints later elements over earlier ones, so the outline's order from low to high lets an
    // upper floor cover what lies under it.
    for (const OutlinePoly& p : o.polys) {
        char fill[8];
        if (p.liquid) {
            snprintf(fill, sizeof fill, "#2f5d8a");
        } else {
            // The bounds hold the same mean heights as the polygons, so t stays within 0 to 1 and
            // g within 58 to 188. Even g + 12 then fits two hex digits, and the colour with its
            // NUL fills the 8 bytes of fill exactly.
            const float t = (p.z - o.mins[2]) / range;
            const int g = int(58 + t * 130);
            snprintf(fill, sizeof fill, "#%02x%02x%02x", g, g + 4, g + 12);
        }
        s += "<polygon points=\"";
        for (size_t i = 0; i + 1 < p.xy.size(); i += 2)
            Append(s, "%s%.0f,%.0f", i ? " " : "", p.xy[i], -p.xy[i + 1]);
        Append(s, "\" fill=\"%s\"/>\n", fill);
    }
    s += "</g>\n";
}

void Header(std::string& s, const char* view_box, int width, int height)
{
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\"";
    // A width of 0 leaves the size out, so the picture scales to wherever it is placed. The map
    // background is written that way.
    if (width)
        Append(s, " width=\"%d\" height=\"%d\"", width, height);
    Append(s, " viewBox=\"%s\">\n", view_box);
}

// Each player's path: a new stroke where the samples are a second or more
// apart (out of sight, dead) or far apart (a respawn, a teleporter).
void Track(std::string& s, const TracePlayer& p, const char* colour)
{
    s += "<path class=\"track\" data-slot=\"";
    Append(s, "%d\" stroke=\"%s\" vector-effect=\"non-scaling-stroke\" d=\"", p.slot, colour);
    // The last point written, not the last sample seen. A skipped sample leaves it alone.
    const TracePoint* last = nullptr;
    for (const TracePoint& q : p.path) {
        // Distance here is the sum of the x and y differences, not the straight line: a move of
        // 200 by 100 counts as 300 and starts a new stroke, though it is about 224 units long.
        const bool jump = !last || q.at - last->at > 10 || std::fabs(q.x - last->x) + std::fabs(q.y - last->y) > 256;
        // Steps under 4 units are dropped to keep the path short. As they are measured from the
        // last written point, slow movement adds up: after a point at x 0, a sample at 3 is
        // skipped and one at 6 is written.
        if (!jump && std::fabs(q.x - last->x) + std::fabs(q.y - last->y) < 4)
            continue;
        Append(s, "%s%.0f,%.0f", jump ? (last ? " M" : "M") : " L", q.x, -q.y);
        last = &q;
    }
    // A path of one point still draws: a dot.
    if (last && last == &p.path.front())
        Append(s, " L%.0f,%.0f", last->x + 1, -last->y);
    s += "\"/>\n";
}

// Ties a colour to a player's place in the trace, so that sorting a copy of the rows for the
// legend does not change who has which colour.
struct Row {
    size_t index; // into trace.players
    const char* colour;
};

} // namespace

// Works byte by byte. The bytes of a multi-byte UTF-8 character match none of the cases and pass
// through whole. Text that is already escaped gets escaped again, so call it once, on the raw
// text.
std::string Picture_Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    return out;
}

// The palette has 12 colours, so n = 12 gives the first one again.
const char* Picture_Colour(size_t n) { return kPalette[n % (sizeof kPalette / sizeof kPalette[0])]; }

void Picture_Outline(const BspMap* m, MapOutline* out)
{
    *out = MapOutline{};
    if (m->counts[LUMP_MODELS] < 1)
        return;
    // Model 0 is the world itself. Faces of the other models, such as doors and lifts, are not
    // part of the outline.
    const BspModel& world = m->models[0];
    // Held in 64 bits so that the sum in the range check cannot overflow on values from a damaged
    // file.
    const int64_t first = world.firstface, count = world.numfaces;
    if (first < 0 || count < 0 || first + count > m->counts[LUMP_FACES])
        return;
    for (int64_t f = first; f < first + count; f++) {
        const BspFace& face = m->faces[f];
        // Each index is checked before a table is read with it, and the edge range is added in 64
        // bits for the same reason as above. Fewer than 3 edges make no polygon.
        if (face.planenum < 0 || face.planenum >= m->counts[LUMP_PLANES] || face.texinfo < 0 ||
            face.texinfo >= m->counts[LUMP_TEXINFO] || face.numedges < 3 || face.numedges > kMaxFaceEdges ||
            face.firstedge < 0 || int64_t(face.firstedge) + face.numedges > m->counts[LUMP_SURFEDGES])
            continue;
        const int32_t flags = m->texinfo[face.texinfo].flags;
        if (flags & (kSurfSky | kSurfNodraw))
            continue;
        // A face on the back side of its plane looks the opposite way, so its normal is flipped: a
        // plane normal of -1 with side set is a floor.
        const float nz = m->planes[face.planenum].normal[2] * (face.side ? -1.0f : 1.0f);
        // Written as a negated comparison so that a NaN normal, for which every comparison is
        // false, is skipped too.
        if (!(nz > kFloorNormal))
            continue;
        OutlinePoly poly;
        poly.liquid = (flags & kSurfWarp) != 0;
        // Gathers the sum of the vertex heights first and becomes their mean after the loop.
        poly.z = 0;
        bool ok = true;
        for (int e = 0; e < face.numedges && ok; e++) {
            // A negative entry means the edge is walked backward: -7 stands for edge 7 starting
            // from its second vertex. In 64 bits even the lowest 32-bit value can be negated.
            const int64_t se = m->surfedges[face.firstedge + e];
            const int64_t edge = se < 0 ? -se : se;
            if (edge >= m->counts[LUMP_EDGES]) {
                ok = false;
                break;
            }
            // Read as unsigned, so vertex numbers above 32767 do not turn negative and slip under
            // the range check.
            const int v = uint16_t(m->edges[edge].v[se < 0 ? 1 : 0]);
            if (v >= m->counts[LUMP_VERTEXES]) {
                ok = false;
                break;
            }
            const float* p = m->vertexes[v].point;
            // Besides NaN and infinity this drops coordinates beyond a million, which keeps every
            // accepted point well inside the 1e30 starting values of the bounds.
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]) || std::fabs(p[0]) > 1e6f ||
                std::fabs(p[1]) > 1e6f || std::fabs(p[2]) > 1e6f) {
                ok = false;
                break;
            }
            poly.xy.push_back(p[0]);
            poly.xy.push_back(p[1]);
            poly.z += p[2];
        }
        // One bad edge or vertex drops the whole face. The half-filled polygon is never stored.
        if (!ok)
            continue;
        poly.z /= float(face.numedges);
        out->polys.push_back(std::move(poly));
    }
    if (out->polys.empty())
        return;
    // A stable sort keeps faces of equal height in file order, so the same map gives the same
    // picture.
    std::stable_sort(out->polys.begin(), out->polys.end(),
                     [](const OutlinePoly& a, const OutlinePoly& b) { return a.z < b.z; });
    for (int k = 0; k < 3; k++) {
        out->mins[k] = 1e30f;
        out->maxs[k] = -1e30f;
    }
    for (const OutlinePoly& p : out->polys) {
        for (size_t i = 0; i + 1 < p.xy.size(); i += 2) {
            out->mins[0] = std::min(out->mins[0], p.xy[i]);
            out->maxs[0] = std::max(out->maxs[0], p.xy[i]);
            out->mins[1] = std::min(out->mins[1], p.xy[i + 1]);
            out->maxs[1] = std::max(out->maxs[1], p.xy[i + 1]);
        }
        // The height bounds come from the polygons' means, not from their vertices, because the
        // shading compares those means with them.
        out->mins[2] = std::min(out->mins[2], p.z);
        out->maxs[2] = std::max(out->maxs[2], p.z);
    }
}

bool Picture_OutlineFromFile(const uint8_t* data, size_t size, MapOutline* out)
{
    *out = MapOutline{};
    // The map's tables are large: one reader's copy on the heap, not zeroed
    // (the reader sets what it fills).
    std::unique_ptr<BspMap> map(new BspMap);
    Block b;
    BlockInit(&b, const_cast<uint8_t*>(data), size);
    b.length = size;
    // The outline was emptied before loading, so a caller who gets false finds no remains of an
    // earlier map in it.
    if (LoadBSP(map.get(), &b) < 0)
        return false;
    Picture_Outline(map.get(), out);
    return true;
}

// Picture_MapSvg takes its viewBox from here, so positions placed by this box line up with that
// picture. An empty outline gives a square of 2048 units around the origin.
std::string Picture_RadarBox(const MapOutline& o)
{
    const Box box = o.Empty() ? Box{-1024, -1024, 2048, 2048} : BoxOf(o.mins, o.maxs);
    char text[128];
    snprintf(text, sizeof text, "%.0f %.0f %.0f %.0f", box.x, box.y, box.w, box.h);
    return text;
}

std::string Picture_MapSvg(const MapOutline& o)
{
    std::string s;
    Header(s, Picture_RadarBox(o).c_str(), 0, 0);
    OutlinePolygons(s, o);
    s += "</svg>\n";
    return s;
}

std::string Picture_MatchSvg(const MatchTrace& t, const MapOutline* o)
{
    // The map square spans x 16 to 664 and y 56 to 704. The panel spans x 690 to 1184, which
    // leaves 16 units at the right edge as at the left.
    constexpr int kWidth = 1200, kHeight = 720, kMapX = 16, kMapY = 56, kMapSize = 648;
    constexpr int kPanelX = 690, kPanelW = 494;
    std::string s;
    char box[160];
    Header(s, "0 0 1200 720", kWidth, kHeight);
    s += "<rect width=\"1200\" height=\"720\" fill=\"#101317\"/>\n";
    s += "<g font-family=\"DejaVu Sans, Verdana, sans-serif\" fill=\"#e8eaed\">\n";
    std::string title = t.map;
    if (!t.levelname.empty())
        title += " \xC2\xB7 " + t.levelname;
    title += " \xC2\xB7 " + Clock(t.blocks);
    Append(s, "<text x=\"16\" y=\"34\" font-size=\"22\">%s</text>\n", Picture_Escape(title).c_str());
    Append(s, "<text x=\"1184\" y=\"34\" font-size=\"14\" text-anchor=\"end\" fill=\"#9aa0a6\">%zu frags</text>\n",
           t.frags.size());
    s += "</g>\n";

    // The map and what happened on it, in map units.
    const Box b = PictureBox(t, o);
    snprintf(box, sizeof box, "%.0f %.0f %.0f %.0f", b.x, b.y, b.w, b.h);
    // A nested svg with its own viewBox lets everything inside be written in map units. By SVG's
    // default the box keeps its proportions and is centred, so one twice as wide as high fills 648
    // by 324.
    Append(s, "<svg x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" viewBox=\"%s\">\n", kMapX, kMapY, kMapSize, kMapSize,
           box);
    Append(s, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"#1b1f25\"/>\n", b.x, b.y, b.w, b.h);
    if (o && !o->Empty())
        OutlinePolygons(s, *o);
    std::vector<Row> rows;
    for (size_t i = 0; i < t.players.size(); i++)
        rows.push_back({i, Picture_Colour(i)});
    s += "<g class=\"tracks\" fill=\"none\" stroke-width=\"2\" stroke-opacity=\"0.85\" stroke-linejoin=\"round\">\n";
    for (const Row& r : rows)
        if (!t.players[r.index].path.empty())
            Track(s, t.players[r.index], r.colour);
    s += "</g>\n";
    // Frags name players by slot, which need not equal their index in the trace, hence the search.
    // A slot that is not in the trace gets grey.
    auto colour_of = [&](int slot) -> const char* {
        for (const Row& r : rows)
            if (t.players[r.index].slot == slot)
                return r.colour;
        return "#9aa0a6";
    };
    auto name_of = [&](int slot) -> std::string {
        for (const TracePlayer& p : t.players)
            if (p.slot == slot)
                return p.name;
        return "world";
    };
    // A share of the longer side, which fills the 648 units of the square, so a marker has a
    // radius of about 5.9 on the page however large the area is.
    const float marker = std::max(b.w, b.h) / 110;
    Append(s, "<g class=\"frags\" stroke=\"#ffffff\" stroke-width=\"%.1f\">\n", marker / 4);
    for (const TraceFrag& f : t.frags) {
        if (!f.placed)
            continue;
        // A death without a killer takes the victim's colour, since no other player is behind it.
        const int killer = f.ob.killer >= 0 ? f.ob.killer : f.ob.victim;
        std::string how = f.ob.killer < 0 || f.ob.killer == f.ob.victim
                              ? name_of(f.ob.victim) + " died"
                              : name_of(f.ob.killer) + " killed " + name_of(f.ob.victim);
        how += " (" + std::string(Obituary_ModName(f.ob.mod)) + ") at " + Clock(f.at);
        Append(s, "<circle class=\"frag\" cx=\"%.0f\" cy=\"%.0f\" r=\"%.1f\" fill=\"%s\"><title>", f.pos[0], -f.pos[1],
               marker, colour_of(killer));
        // Added directly rather than through Append, whose buffer limits the length.
        s += Picture_Escape(how) + "</title></circle>\n";
    }
    s += "</g>\n</svg>\n";

    // The legend: most frags first.
    std::vector<Row> legend = rows;
    // Only the copy is sorted. Players with equal frags stay in trace order.
    std::stable_sort(legend.begin(), legend.end(), [&](const Row& x, const Row& y) {
        return t.players[x.index].frags > t.players[y.index].frags;
    });
    s += "<g class=\"legend\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"15\" fill=\"#e8eaed\">\n";
    Append(s, "<text x=\"%d\" y=\"70\" fill=\"#9aa0a6\">player</text>", kPanelX + 24);
    Append(s, "<text x=\"%d\" y=\"70\" fill=\"#9aa0a6\" text-anchor=\"end\">frags</text>", kPanelX + kPanelW - 70);
    Append(s, "<text x=\"%d\" y=\"70\" fill=\"#9aa0a6\" text-anchor=\"end\">deaths</text>\n", kPanelX + kPanelW);
    // Baseline of the next row. Its final value also places the chart, which starts 24 below it
    // but never above 200.
    int y = 94;
    for (const Row& r : legend) {
        const TracePlayer& p = t.players[r.index];
        Append(s, "<rect x=\"%d\" y=\"%d\" width=\"14\" height=\"14\" fill=\"%s\"/>", kPanelX, y - 12, r.colour);
        Append(s, "<text x=\"%d\" y=\"%d\">%s</text>", kPanelX + 24, y, Picture_Escape(p.name).c_str());
        Append(s, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%d</text>", kPanelX + kPanelW - 70, y, p.frags);
        Append(s, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%d</text>\n", kPanelX + kPanelW, y, p.deaths);
        y += 22;
        // Rows are 22 apart from 94 on, so the fifteenth moves y to 424 and ends the list. Players
        // after that still have their line in the chart.
        if (y > 420)
            break; // the chart keeps its room
    }
    s += "</g>\n";

    // Frags over time: a step line per player.
    const int cx = kPanelX + 30, cy = std::max(y + 24, 200), cw = kPanelW - 30, ch = kMapY + kMapSize - 24 - cy;
    // For each player, by index in the trace, the times at which the score changed and the score
    // after each change.
    std::vector<std::vector<std::pair<int64_t, int>>> steps(t.players.size());
    // Starting from 0 and 1 keeps zero on the chart and the range at least 1, so py never divides
    // by zero.
    int lo = 0, hi = 1;
    {
        std::vector<int> now(t.players.size(), 0);
        auto at_slot = [&](int slot) -> long {
            for (size_t i = 0; i < t.players.size(); i++)
                if (t.players[i].slot == slot)
                    return long(i);
            return -1;
        };
        for (const TraceFrag& f : t.frags) {
            // A kill adds one to the killer, and a death by one's own hand or without a killer
            // takes one from the victim. Two kills and then a fall give 1, 2, 1.
            const bool kill = f.ob.killer >= 0 && f.ob.killer != f.ob.victim;
            const long i = at_slot(kill ? f.ob.killer : f.ob.victim);
            if (i < 0)
                continue;
            now[size_t(i)] += kill ? 1 : -1;
            steps[size_t(i)].push_back({f.at, now[size_t(i)]});
            lo = std::min(lo, now[size_t(i)]);
            hi = std::max(hi, now[size_t(i)]);
        }
    }
    // At least 1, so that a recording of no length does not divide by zero in px.
    const double span = double(std::max<int64_t>(t.blocks, 1));
    // With 6000 blocks, block 3000 falls at 720 + 464 / 2 = 952, the middle of the chart.
    auto px = [&](int64_t at) { return cx + double(cw) * double(at) / span; };
    // More frags mean a smaller y: lo lies on the bottom edge and hi on the top one.
    auto py = [&](int frags) { return cy + ch - double(ch) * double(frags - lo) / double(hi - lo); };
    s += "<g class=\"chart\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"12\" fill=\"#9aa0a6\">\n";
    Append(s, "<text x=\"%d\" y=\"%d\" font-size=\"14\" fill=\"#e8eaed\">frags over time</text>\n", kPanelX, cy - 10);
    Append(s, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#1b1f25\"/>\n", cx, cy, cw, ch);
    // A tick a minute (every ten seconds for a short recording), about eight at most.
    int64_t tick = t.blocks > 6000 ? 600 * ((t.blocks + 4799) / 4800) : t.blocks > 600 ? 600 : 100;
    // Twenty minutes are 12000 blocks, and 16799 / 4800 rounds down to 3, so the ticks stand three
    // minutes apart, at 0:00 to 18:00.
    for (int64_t at = 0; at <= t.blocks; at += tick) {
        Append(s, "<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#2c323a\"/>", px(at), cy, px(at), cy + ch);
        Append(s, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>\n", px(at), cy + ch + 16,
               Clock(at).c_str());
    }
    // Rounded up, so the range is covered in at most eight steps: scores from -5 to 17 give 29 / 8
    // = 3.
    const int fstep = std::max(1, (hi - lo + 7) / 8);
    // The remainder of a negative number is negative or zero, so the start is rounded toward zero
    // to a multiple of the step: -5 with step 3 starts at -3. Zero therefore always gets its own,
    // brighter line.
    for (int f = lo - lo % fstep; f <= hi; f += fstep) {
        if (f < lo)
            continue;
        Append(s, "<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" stroke=\"%s\"/>", cx, py(f), cx + cw, py(f),
               f == 0 ? "#4a525c" : "#2c323a");
        Append(s, "<text x=\"%d\" y=\"%.1f\" text-anchor=\"end\">%d</text>\n", cx - 6, py(f) + 4, f);
    }
    for (const Row& r : rows) {
        Append(s, "<polyline class=\"frags\" data-slot=\"%d\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"",
               t.players[r.index].slot, r.colour);
        // The score before the next change. Each change adds two points at the same time, the old
        // level and the new one, which makes a step instead of a slope.
        int level = 0;
        Append(s, "%.1f,%.1f", px(0), py(0));
        for (const auto& [at, frags] : steps[r.index]) {
            Append(s, " %.1f,%.1f %.1f,%.1f", px(at), py(level), px(at), py(frags));
            level = frags;
        }
        // Carries the last score on to the end of the recording. A player with no changes gets a
        // flat line at zero.
        Append(s, " %.1f,%.1f\"/>\n", px(t.blocks), py(level));
    }
    s += "</g>\n</svg>\n";
    return s;
}
