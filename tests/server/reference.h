// The straightforward visibility rules (one decompressed row per question) and
// an independent decode of a recording, block by block, with the codec's
// walker: what every spectator should receive is computed from these and
// compared with what the server's cached culling and frame parsing produce.
#pragma once
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/dm2_walk.h"
#include "server/view/worldmap.h"
#include "tests/server/playback_env.h"

namespace ref {

inline bool EventReaches(const float eye[3], const float o[3], int kind)
{
    if (kind == 0)
        return true;
    int v = BSP_PointCluster(&bspmap, eye);
    if (v == -1)
        return false;
    const float o2[3] = {o[0] + 0.125f, o[1] + 0.125f, o[2] + 0.125f};
    int c1 = BSP_PointCluster(&bspmap, o), c2 = BSP_PointCluster(&bspmap, o2);
    if (kind == 2 && !BSP_ClusterVisible(&bspmap, v, c1, VIS_PVS) && !BSP_ClusterVisible(&bspmap, v, c2, VIS_PVS))
        return false;
    return BSP_ClusterVisible(&bspmap, v, c1, VIS_PHS) || BSP_ClusterVisible(&bspmap, v, c2, VIS_PHS);
}

// The clusters of the leaves an axial box touches: every node the box
// reaches on either side of its plane is walked (on the plane counts as
// behind, as for a point).
inline void BoxClusters(int node, const float mins[3], const float maxs[3], std::vector<int>& out)
{
    if (node < 0) {
        const int c = bspmap.leafs[-1 - node].cluster;
        if (c >= 0 && std::find(out.begin(), out.end(), c) == out.end())
            out.push_back(c);
        return;
    }
    const BspNode& n = bspmap.nodes[node];
    const BspPlane& p = bspmap.planes[n.planenum];
    float lo = 0, hi = 0;
    for (int k = 0; k < 3; k++) {
        const float a = p.normal[k] * mins[k], b = p.normal[k] * maxs[k];
        lo += std::min(a, b);
        hi += std::max(a, b);
    }
    if (hi > p.dist)
        BoxClusters(n.children[0], mins, maxs, out);
    if (lo <= p.dist)
        BoxClusters(n.children[1], mins, maxs, out);
}

// Whether a player's eye there would see cluster c: c is in the visible set
// of a cluster that a box of 8 units each way around the eye touches.
inline bool EyeSees(const float eye[3], int c)
{
    if (c < 0)
        return false;
    const float mins[3] = {eye[0] - 8, eye[1] - 8, eye[2] - 8}, maxs[3] = {eye[0] + 8, eye[1] + 8, eye[2] + 8};
    std::vector<int> clusters;
    BoxClusters(0, mins, maxs, clusters);
    for (int v : clusters)
        if (BSP_ClusterVisible(&bspmap, v, c, VIS_PVS))
            return true;
    return c == BSP_PointCluster(&bspmap, eye);
}

// Entities of the frame that a spectator with this eye should be sent.
inline std::vector<bool> VisibleSet(const DemoFrame& f, const float eye[3], int own_body)
{
    std::vector<bool> out(MAX_EDICTS, false);
    int v = BSP_PointCluster(&bspmap, eye);
    for (int n = 1; n < MAX_EDICTS; n++) {
        if (!BitTest(f.present, n))
            continue;
        const EntityState& e = f.entities[n];
        if (e.number == own_body)
            continue;
        if (e.solid == 31) {
            out[n] = true;
            continue;
        }
        int c = BSP_PointCluster(&bspmap, e.origin);
        if (EyeSees(eye, c) || (e.sound && BSP_ClusterVisible(&bspmap, v, c, VIS_PHS))) {
            out[n] = true;
            continue;
        }
        const float o2[3] = {e.origin[0] + 0.125f, e.origin[1] + 0.125f, e.origin[2] + 0.125f};
        int c2 = BSP_PointCluster(&bspmap, o2);
        if (c2 == c)
            continue;
        out[n] = EyeSees(eye, c2) || (e.sound && BSP_ClusterVisible(&bspmap, v, c2, VIS_PHS));
    }
    return out;
}

// The eye a spectator is culled from: its origin raised by its view offset.
inline std::array<float, 3> Eye(const Client& cl)
{
    return {cl.origin[0] + cl.ps.viewoffset[0], cl.origin[1] + cl.ps.viewoffset[1], cl.origin[2] + cl.ps.viewoffset[2]};
}

// One recorded event with what decides who gets it.
struct Event {
    int id;
    int target;
    std::vector<uint8_t> bytes;  // id byte and recorded body
    int kind;                    // 0 everyone, 1 hearing, 2 sight and hearing
    float origin[3];
    bool reliable;
};

// A second, independent reading of the same recording.
struct Decoder {
    std::unique_ptr<DemoState> ds = std::make_unique<DemoState>();
    std::vector<DemoPlayer> players;
    PackHandle* f = nullptr;
    DM2Walk walk{};
    std::vector<uint8_t> storage = std::vector<uint8_t>(MAX_DEMO_BLOCK);
    Block block{};
    std::vector<Event> events;

    explicit Decoder(const std::string& path)
    {
        DM2_Init(ds.get());
        f = pfopen(path.c_str(), "pvrb");
        EXPECT_NE(f, nullptr);
        EXPECT_GT(DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, f), 0);
        DM2_FillConfigstrings(ds->configstrings);
        int n = ds->serverdata.attract == DEMO_RELAY ? atoi(ds->configstrings[CS_MAXCLIENTS]) : 1;
        players.resize(size_t(n > 0 ? n : 0));
        ds->players = players.empty() ? nullptr : players.data();
        ds->num_players = int(players.size());
        DM2_WalkInit(&walk, ds.get());
    }
    ~Decoder()
    {
        if (f)
            pfclose(f);
    }

    static int OnMessage(const DM2Message* m, void* user)
    {
        auto* d = static_cast<Decoder*>(user);
        DemoState* ds = d->ds.get();
        Event e{m->id, m->player, {}, 0, {0, 0, 0}, false};
        e.bytes.push_back(uint8_t(m->id));
        e.bytes.insert(e.bytes.end(), d->block.data + m->body, d->block.data + m->end);
        switch (m->id) {
        case SVC_MUZZLEFLASH:
        case SVC_MUZZLEFLASH2:
            e.kind = 2;
            memcpy(e.origin, DM2_EntityOrigin(ds, m->entity), sizeof e.origin);
            break;
        case SVC_TEMP_ENTITY:
            e.kind = 2;
            memcpy(e.origin, m->te.pos1, sizeof e.origin);
            break;
        case SVC_SOUND: {
            e.kind = 1;
            if (m->has_pos) {
                memcpy(e.origin, m->pos, sizeof e.origin);
            } else {
                // Entity 0: the recorded player's own body. The sound goes out
                // placed where that entity is.
                int n = m->entity ? m->entity : DM2_PlayerEntity(ds, m->player < 0 ? 0 : m->player);
                if (n < 0 || n >= MAX_EDICTS)
                    return 0;
                memcpy(e.origin, DM2_EntityOrigin(ds, n), sizeof e.origin);
                e.bytes[1] |= SOUND_POSITION;
                for (float v : e.origin) {
                    const int16_t c = int16_t(int(v * 8.0f));
                    e.bytes.push_back(uint8_t(c & 0xFF));
                    e.bytes.push_back(uint8_t((c >> 8) & 0xFF));
                }
            }
            break;
        }
        case SVC_PRINT:
        case SVC_LAYOUT:
        case SVC_INVENTORY:
            e.reliable = true;
            break;
        case SVC_CONFIGSTRING:
            if (m->index < 0 || m->index >= MAX_CONFIGSTRINGS)
                return 0;
            e.reliable = true;
            break;
        case SVC_STUFFTEXT:
            if (m->player != 128)
                return 0;
            e.reliable = true;
            break;
        case SVC_CENTERPRINT:
            break;
        default:
            return 0;
        }
        d->events.push_back(std::move(e));
        return 0;
    }

    // Next block: its length, 0 at the end, -1 on a fault.
    int Next()
    {
        events.clear();
        BlockInit(&block, storage.data(), storage.size());
        if (DM2_ReadBlock(&block, f) < 0)
            return -1;
        if (block.length == DM2_END_MARKER)
            return 0;
        if (DM2_WalkBlock(&walk, &block, OnMessage, this) < 0)
            return -1;
        return int(block.length);
    }
    const DemoFrame& Current() const { return *DM2_CurrentFrame(ds.get()); }
};

// Bytes a client's reliable and datagram blocks should hold after one block.
struct Expected {
    std::vector<uint8_t> reliable, datagram;
};

inline Expected ExpectedFor(const std::vector<Event>& events, const Client& cl, const float eye[3])
{
    Expected x;
    for (const Event& e : events) {
        // Only spectators in the game get messages queued; one signing on has
        // the configstrings noted for its next sign-on piece (HeldFor).
        if (cl.state != CS_ACTIVE)
            continue;
        if (e.target != -1 && cl.player != e.target)
            continue;
        if (e.id == SVC_LAYOUT && cl.menu)
            continue;
        if (!EventReaches(eye, e.origin, e.kind))
            continue;
        std::vector<uint8_t>& dst = e.reliable ? x.reliable : x.datagram;
        if (dst.size() + e.bytes.size() <= size_t(MAX_MSGLEN))
            dst.insert(dst.end(), e.bytes.begin(), e.bytes.end());
    }
    return x;
}

// The configstrings a client signing on should have noted after one block:
// those of the block not addressed to one recorded player.
inline std::vector<int> HeldFor(const std::vector<Event>& events, const Client& cl)
{
    std::vector<int> held;
    if (cl.state < CS_SERVERDATA || cl.state > CS_BASELINES)
        return held;
    for (const Event& e : events)
        if (e.id == SVC_CONFIGSTRING && e.target == -1 && e.bytes.size() >= 3)
            held.push_back(e.bytes[1] | e.bytes[2] << 8);
    return held;
}

inline std::vector<uint8_t> Bytes(const Block& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

} // namespace ref
