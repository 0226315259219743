// Pictures of maps and matches as SVG: a map's outline seen from above (its
// floors and pools, lower ones darker), and the match picture of a recording
// on it (each player's path in its own colour, a marker where each frag
// happened, a legend with the final frags, and the frags over time beside
// it). The server's web side serves both; `dm2info --svg` writes the match
// picture. Keeps no state and uses only the heap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BspMap;
struct MatchTrace;

struct OutlinePoly {
    float z;                 // mean height
    bool liquid;             // water, slime or lava
    std::vector<float> xy;   // x0, y0, x1, y1, ... in map units
};

struct MapOutline {
    std::vector<OutlinePoly> polys;  // lowest first
    float mins[3] = {0, 0, 0}, maxs[3] = {0, 0, 0};
    bool Empty() const { return polys.empty(); }
};

// The world's upward-facing surfaces (floors and the tops of liquids), sky
// and invisible surfaces left out, lowest first. A face whose edges or
// vertices lie outside the map's tables is skipped.
void Picture_Outline(const BspMap* map, MapOutline* out);
// The same from the bytes of a BSP file; false when they are no map.
bool Picture_OutlineFromFile(const uint8_t* data, size_t size, MapOutline* out);

// The outline alone, in map units (x to the right, y up, so SVG's y is the
// map's -y), with a margin: the radar's background. The viewBox is the one
// Picture_RadarBox gives.
std::string Picture_MapSvg(const MapOutline& outline);
// "minx miny width height" of that viewBox.
std::string Picture_RadarBox(const MapOutline& outline);

// The match picture: the outline (when not null and not empty, else just the
// area the paths cover), one <path class="track"> per player that has a
// path, frag markers, the legend and the chart.
std::string Picture_MatchSvg(const MatchTrace& trace, const MapOutline* outline);

// Text as SVG and HTML take it in an element or an attribute.
std::string Picture_Escape(const std::string& text);
// The colour of the n-th player of a picture (a palette that repeats).
const char* Picture_Colour(size_t n);
