// The test host's world: the real map's tree, clusters, areas and portals,
// entity links, line traces and contents, as a stock server answers them.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/block.h"
#include "common/bsp.h"
#include "tests/game/host/host.h"

namespace gamehost {

namespace {

// Loads a Quake II map and answers a game's questions about it: where lines stop, what a point
// lies in, which places see or hear each other, which leafs an entity touches. LoadMap must
// succeed first, because the queries read world_ directly. The BSP tree is walked in two ways:
// RecursiveLine follows a line through it, and BoxLeafs gathers the leafs under a box for
// LinkEntity and FatPVS. Portal changes go through SetPortal, which refloods the areas at once so
// that AreasConnected, InPVS and InPHS only compare numbers.
constexpr int kMaxEntityClusters = 16;
// A box in more leafs than this gets no cluster list at all; LinkEntity sets num_clusters to -1
// instead.
constexpr int kMaxTotalEntityLeafs = 128;
// In map units: Trace stops a blocked line this far short of the surface, measured along the line.
constexpr float kDistEpsilon = 0.03125f;

float PlaneDist(const BspPlane& p, const float* v) { return p.normal[0] * v[0] + p.normal[1] * v[1] + p.normal[2] * v[2]; }

// Any leaf number outside the map's leaf array becomes leaf 0, so callers can index leafs with the
// result unchecked.
int LeafOf(const BspMap* map, const float* p)
{
    int leaf = BSP_PointLeaf(map, p);
    return leaf >= 0 && leaf < map->counts[LUMP_LEAFS] ? leaf : 0;
}

// State of one trace, shared by the whole recursion. tr.fraction is the nearest hit so far and
// must start at 1, since RecursiveLine gives up on a piece that begins at or beyond it.
struct LineTrace {
    const BspMap* map;
    int mask;
    float start[3], end[3];
    trace_t tr;
};

// Follows the piece p1 to p2, which covers fractions p1f to p2f of the whole line, nearer half
// first. A negative num is a leaf, stored as -1 - index: -1 is leaf 0, -3 is leaf 2.
void RecursiveLine(LineTrace* t, int num, float p1f, float p2f, const float* p1, const float* p2)
{
    if (t->tr.fraction <= p1f)
        return;
    if (num < 0) {
        const BspLeaf& leaf = t->map->leafs[-1 - num];
        if (leaf.contents & t->mask) {
            // Only a piece that begins at the line's own start has p1f 0, so blocking contents
            // here mean the trace began inside them.
            if (p1f == 0)
                t->tr.startsolid = 1;
            t->tr.fraction = p1f;
            t->tr.contents = leaf.contents;
        }
        return;
    }
    const BspNode& node = t->map->nodes[num];
    const BspPlane& plane = t->map->planes[node.planenum];
    const float d1 = PlaneDist(plane, p1) - plane.dist;
    const float d2 = PlaneDist(plane, p2) - plane.dist;
    // An end exactly on the plane counts as in front, here and in the split below.
    if (d1 >= 0 && d2 >= 0) {
        RecursiveLine(t, node.children[0], p1f, p2f, p1, p2);
        return;
    }
    if (d1 < 0 && d2 < 0) {
        RecursiveLine(t, node.children[1], p1f, p2f, p1, p2);
        return;
    }
    const int side = d1 < 0;
    // The ends lie on different sides, so d1 - d2 cannot be zero. With d1 = 48 and d2 = -16, frac
    // is 48 / 64 = 0.75.
    const float frac = d1 / (d1 - d2);
    float mid[3];
    for (int k = 0; k < 3; k++)
        mid[k] = p1[k] + frac * (p2[k] - p1[k]);
    const float midf = p1f + (p2f - p1f) * frac;
    const float before = t->tr.fraction;
    RecursiveLine(t, node.children[side], p1f, midf, p1, mid);
    if (t->tr.fraction < before) {
        memcpy(t->tr.plane.normal, plane.normal, sizeof plane.normal);
        if (side)
            for (float& n : t->tr.plane.normal)
                n = -n;
        // A hit in the near half is closer than anything past the plane, so the far half need not
        // be walked.
        return;
    }
    RecursiveLine(t, node.children[!side], midf, p2f, mid, p2);
    // The leaf stores the p1f it was handed, and midf is passed down unchanged, so exact equality
    // tells that the line was stopped right at this plane and not deeper in the far half.
    if (t->tr.fraction < before && t->tr.fraction == midf) {
        memcpy(t->tr.plane.normal, plane.normal, sizeof plane.normal);
        if (side)
            for (float& n : t->tr.plane.normal)
                n = -n;
        t->tr.plane.dist = plane.dist;
    }
}

// Zero-initialised and shared by the traces, so a result's surface pointer is never null.
csurface_t g_nosurface;

} // namespace

// Tries the mod's directory before baseq2 and uses the first file that opens. A file that opens
// but does not parse ends the search with false; it does not fall through to the next one.
bool Host::LoadMap(const std::string& map)
{
    std::string game = CvarString("game");
    std::vector<std::string> candidates;
    if (!game.empty() && game != "baseq2")
        candidates.push_back(basedir_ + "/" + game + "/maps/" + map + ".bsp");
    candidates.push_back(basedir_ + "/baseq2/maps/" + map + ".bsp");
    for (const std::string& path : candidates) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            continue;
        // The same map again is not read again (the fuzz target starts many games).
        if (path != world_path_) {
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            Block b;
            BlockInit(&b, bytes.data(), bytes.size());
            b.length = bytes.size();
            // Forgotten before parsing, so that after a failed load the next call reads the file
            // again instead of trusting a half-filled world_. The cached visibility rows belong to
            // the old map and go too.
            world_path_.clear();
            rows_[0].clear();
            rows_[1].clear();
            if (LoadBSP(world_, &b) < 0)
                return false;
            uint32_t sum = 0;
            for (uint8_t c : bytes)
                sum = sum * 31 + c;
            // The top bit is dropped so the sum is never negative as an int. Bytes 1 and 2 give 1
            // * 31 + 2 = 33.
            checksum_ = int(sum & 0x7FFFFFFF);
            world_path_ = path;
        }
        // Portals start closed on each load, also when the map was already in memory. The extra
        // entry is there because SetPortal accepts numbers up to and including the portal count.
        portal_open_.assign(size_t(world_->counts[LUMP_AREAPORTALS] + 1), 0);
        FloodAreas();
        return true;
    }
    return false;
}

// Sizes linked_ for the later link calls and restarts the portal call count. Portal states are
// left alone; LoadMap resets those.
void Host::ClearWorld()
{
    linked_.assign(MAX_EDICTS, 0);
    portal_calls_ = 0;
}

void Host::SetPortal(int portal, int open)
{
    // Counted before the range check, so a rejected call is included.
    portal_calls_++;
    if (portal < 0 || portal > world_->counts[LUMP_AREAPORTALS])
        Error("areaportal > numareaportals");
    portal_open_[size_t(portal)] = open ? 1 : 0;
    FloodAreas();
}

// A number out of range reads as closed.
bool Host::PortalOpen(int portal) const
{
    return portal >= 0 && size_t(portal) < portal_open_.size() && portal_open_[size_t(portal)];
}

// Areas joined by open portals share a flood number; area 0 is no area.
void Host::FloodAreas()
{
    const int n = world_->counts[LUMP_AREAS];
    // At least one entry even for a map without areas, so that area 0 can still be looked up.
    area_flood_.assign(size_t(n > 0 ? n : 1), 0);
    int flood = 0;
    for (int a = 1; a < n; a++) {
        if (area_flood_[size_t(a)])
            continue;
        // Each area not reached yet starts a new group. With areas 1 to 3 and only the portal
        // between 1 and 2 open, the numbers are 1, 1, 2.
        flood++;
        std::vector<int> stack = {a};
        area_flood_[size_t(a)] = flood;
        while (!stack.empty()) {
            int cur = stack.back();
            stack.pop_back();
            const BspArea& area = world_->areas[cur];
            for (int j = 0; j < area.numareaportals; j++) {
                const int idx = area.firstareaportal + j;
                if (idx < 0 || idx >= world_->counts[LUMP_AREAPORTALS])
                    continue;
                const BspAreaPortal& p = world_->areaportals[idx];
                if (p.portalnum < 0 || size_t(p.portalnum) >= portal_open_.size() || !portal_open_[size_t(p.portalnum)])
                    continue;
                if (p.otherarea > 0 && p.otherarea < n && !area_flood_[size_t(p.otherarea)]) {
                    // Numbered when pushed, not when popped, so an area reached through two
                    // portals enters the stack once and loops end.
                    area_flood_[size_t(p.otherarea)] = flood;
                    stack.push_back(p.otherarea);
                }
            }
        }
    }
}

// Area 0 keeps flood number 0, which no other area has, so it connects only to itself.
bool Host::AreasConnected(int a, int b) const
{
    const int n = int(area_flood_.size());
    if (a < 0 || b < 0 || a >= n || b >= n)
        return false;
    return area_flood_[size_t(a)] == area_flood_[size_t(b)];
}

// Appends to leafs without clearing it. A map with no nodes yields just leaf 0.
void Host::BoxLeafs(const float* mins, const float* maxs, std::vector<int>* leafs) const
{
    if (world_->counts[LUMP_NODES] <= 0) {
        leafs->push_back(0);
        return;
    }
    std::vector<int> stack = {0};
    while (!stack.empty()) {
        int num = stack.back();
        stack.pop_back();
        if (num < 0) {
            leafs->push_back(-1 - num);
            continue;
        }
        const BspNode& node = world_->nodes[num];
        const BspPlane& p = world_->planes[node.planenum];
        float lo = 0, hi = 0;
        for (int k = 0; k < 3; k++) {
            // lo and hi are the smallest and largest plane distances over the box's corners,
            // picked by the sign of each normal component. For normal (-1, 0, 0) and x from 10 to
            // 20, lo is -20 and hi is -10.
            lo += p.normal[k] * (p.normal[k] < 0 ? maxs[k] : mins[k]);
            hi += p.normal[k] * (p.normal[k] < 0 ? mins[k] : maxs[k]);
        }
        // A box that only touches the plane from the front goes to the front child alone; one that
        // touches it from behind goes to both.
        if (lo >= p.dist)
            stack.push_back(node.children[0]);
        else if (hi < p.dist)
            stack.push_back(node.children[1]);
        else {
            stack.push_back(node.children[0]);
            stack.push_back(node.children[1]);
        }
    }
}

// Joins the visible sets of the clusters within 8 units of org on each axis, so an eye close to a
// leaf border also gets what the neighbour sees. The area is that of org's own leaf.
void Host::FatPVS(const float* org, std::vector<uint8_t>* row, int* area) const
{
    float mins[3], maxs[3];
    for (int k = 0; k < 3; k++) {
        mins[k] = org[k] - 8;
        maxs[k] = org[k] + 8;
    }
    std::vector<int> leafs;
    BoxLeafs(mins, maxs, &leafs);
    // One bit for each cluster, rounded up to whole bytes: 10 clusters need 2.
    const size_t bytes = size_t(world_->numclusters + 7) / 8;
    row->assign(bytes, 0);
    for (int leaf : leafs) {
        const int cluster = world_->leafs[leaf].cluster;
        // A leaf without a cluster has no row, and Row does not check its index.
        if (cluster < 0)
            continue;
        const std::vector<uint8_t>& one = Row(cluster, VIS_PVS);
        for (size_t i = 0; i < bytes; i++)
            (*row)[i] |= one[i];
    }
    *area = world_->leafs[LeafOf(world_, org)].area;
}

// Unpacks a cluster's row on first use and keeps it. The reference lasts until the rows are
// resized or LoadMap clears them.
const std::vector<uint8_t>& Host::Row(int cluster, int set) const
{
    auto& rows = rows_[set];
    if (rows.size() != size_t(world_->numclusters))
        rows.assign(size_t(world_->numclusters), {});
    std::vector<uint8_t>& row = rows[size_t(cluster)];
    // A filled row has MAX_VIS_ROW bytes, so empty means not unpacked yet.
    if (row.empty()) {
        row.resize(MAX_VIS_ROW);
        BSP_ClusterRow(world_, cluster, set, row.data());
    }
    return row;
}

// Works out an entity's size, packed solid, absolute box, areas and clusters from its current
// fields, so it has to be called again after a move. Unlinking first makes repeated calls
// harmless, and an entity no longer in use simply stays unlinked.
void Host::LinkEntity(edict_t* ent)
{
    UnlinkEntity(ent);
    const int n = SlotOf(ent) + 1;
    if (n == 0 || !ent->inuse)
        return;
    for (int k = 0; k < 3; k++)
        ent->size[k] = ent->maxs[k] - ent->mins[k];
    if (ent->solid == SOLID_BBOX && !(ent->svflags & 2)) {
        auto clamp = [](int v, int hi) { return v < 1 ? 1 : v > hi ? hi : v; };
        const int i = clamp(int(ent->maxs[0] / 8), 31);
        const int j = clamp(int(-ent->mins[2] / 8), 31);
        const int k = clamp(int((ent->maxs[2] + 32) / 8), 63);
        // Five bits for i, five for j, the rest for k. A box from (-16, -16, -24) to (16, 16, 32)
        // gives i = 2, j = 3, k = 8, packed as 8192 + 96 + 2 = 8290.
        ent->s.solid = (k << 10) | (j << 5) | i;
    } else if (ent->solid == SOLID_BSP) {
        // No box packs to 31, because j and k are clamped to at least 1 and the smallest box code
        // is 1057.
        ent->s.solid = 31;
    } else {
        ent->s.solid = 0;
    }
    // A turned brush model gets a cube around its origin instead, reaching as far as its largest
    // extent: -10 to 64 on one axis can become -64 to 64 on all three.
    const bool rotated = ent->solid == SOLID_BSP && (ent->s.angles[0] || ent->s.angles[1] || ent->s.angles[2]);
    float max = 0;
    for (int k = 0; k < 3; k++)
        max = std::fmax(max, std::fmax(std::fabs(ent->mins[k]), std::fabs(ent->maxs[k])));
    for (int k = 0; k < 3; k++) {
        ent->absmin[k] = ent->s.origin[k] + (rotated ? -max : ent->mins[k]) - 1;
        ent->absmax[k] = ent->s.origin[k] + (rotated ? max : ent->maxs[k]) + 1;
    }
    std::vector<int> leafs;
    BoxLeafs(ent->absmin, ent->absmax, &leafs);
    ent->num_clusters = 0;
    ent->areanum = ent->areanum2 = 0;
    for (int leaf : leafs) {
        const int area = world_->leafs[leaf].area;
        // Area 0 is skipped. Leaf areas 0, 3, 3, 5 set areanum to 3 and areanum2 to 5.
        if (area && area != ent->areanum && area != ent->areanum2) {
            if (!ent->areanum)
                ent->areanum = area;
            else
                ent->areanum2 = area;
        }
    }
    if (int(leafs.size()) > kMaxTotalEntityLeafs) {
        // -1 says the list is unusable, and headnode 0 names the tree's root in its place.
        ent->num_clusters = -1;
        ent->headnode = 0;
    } else {
        for (int leaf : leafs) {
            const int cluster = world_->leafs[leaf].cluster;
            if (cluster == -1)
                continue;
            // Several leafs can share a cluster; repeats must not use up the 16 places.
            bool seen = false;
            for (int i = 0; i < ent->num_clusters && !seen; i++)
                seen = ent->clusternums[i] == cluster;
            if (seen)
                continue;
            // A seventeenth distinct cluster gives up the list, as too many leafs do.
            if (ent->num_clusters == kMaxEntityClusters) {
                ent->num_clusters = -1;
                ent->headnode = 0;
                break;
            }
            ent->clusternums[ent->num_clusters++] = cluster;
        }
    }
    // On the very first link there is no earlier position, so old_origin starts at the current
    // one.
    if (!ent->linkcount)
        memcpy(ent->s.old_origin, ent->s.origin, sizeof ent->s.old_origin);
    ent->linkcount++;
    // Non-solid entities leave with areas and clusters filled in but are not marked as linked.
    if (ent->solid == SOLID_NOT)
        return;
    // The host's own list link: anything but null marks the record as linked.
    ent->area.prev = ent->area.next = &ent->area;
    linked_[size_t(n)] = 1;
}

// Does nothing for a record whose prev is null, which covers entities never linked and those
// already unlinked.
void Host::UnlinkEntity(edict_t* ent)
{
    if (!ent->area.prev)
        return;
    ent->area.prev = ent->area.next = nullptr;
    const int n = SlotOf(ent) + 1;
    if (n >= 0 && n < MAX_EDICTS)
        linked_[size_t(n)] = 0;
}

// Looks at the world only; entities at the point are not considered.
int Host::PointContents(const float* p) const { return world_->leafs[LeafOf(world_, p)].contents; }

// Needs both a visible cluster and connected areas, so a closed portal hides what the stored
// visibility alone would show.
bool Host::InPVS(const float* a, const float* b) const
{
    const BspLeaf& la = world_->leafs[LeafOf(world_, a)];
    const BspLeaf& lb = world_->leafs[LeafOf(world_, b)];
    return BSP_ClusterVisible(world_, la.cluster, lb.cluster, VIS_PVS) && AreasConnected(la.area, lb.area);
}

// Same test as InPVS with the hearing set; closed portals block this one too.
bool Host::InPHS(const float* a, const float* b) const
{
    const BspLeaf& la = world_->leafs[LeafOf(world_, a)];
    const BspLeaf& lb = world_->leafs[LeafOf(world_, b)];
    return BSP_ClusterVisible(world_, la.cluster, lb.cluster, VIS_PHS) && AreasConnected(la.area, lb.area);
}

// A line through the world's tree (boxes are traced as their centre line).
trace_t Host::Trace(const float* start, const float* end, int mask) const
{
    LineTrace t{};
    t.map = world_;
    t.mask = mask;
    memcpy(t.start, start, sizeof t.start);
    memcpy(t.end, end, sizeof t.end);
    // Must be set before the walk: at the zero it was initialised to, RecursiveLine would return
    // at once.
    t.tr.fraction = 1;
    if (world_->counts[LUMP_NODES] > 0)
        RecursiveLine(&t, 0, 0, 1, start, end);
    float len = 0;
    for (int k = 0; k < 3; k++)
        len += (end[k] - start[k]) * (end[k] - start[k]);
    len = std::sqrt(len);
    float f = t.tr.fraction;
    if (f < 1 && len > 0)
        f = std::fmax(0.0f, f - kDistEpsilon / len);
    t.tr.fraction = f;
    for (int k = 0; k < 3; k++)
        t.tr.endpos[k] = start[k] + f * (end[k] - start[k]);
    t.tr.surface = &g_nosurface;
    // The first entity stands for the world and is reported even when nothing was hit; without a
    // loaded game it is null.
    t.tr.ent = ge_ ? ge_->edicts : nullptr;
    return t.tr;
}

} // namespace gamehost
