// What a spectator should see, worked out in the test process from the files
// alone: a small reader of the map's tree and visibility rows (one row
// decompressed per question, as plainly as possible) and a decode of the whole
// recording, frame by frame, with the codec's walker.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2_header.h"
#include "common/dm2_walk.h"
#include "common/pack.h"
#include "tests/e2e/e2e.h"

namespace e2e {

// Answers which cluster a point lies in and which clusters see or hear each other. The lumps stay
// as raw bytes, and each lookup copies its fields out with memcpy at fixed record offsets. Ask
// only when Ok() is true.
class RefMap {
public:
    explicit RefMap(const std::string& path)
    {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f)
            return;
        std::vector<uint8_t> d;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            d.insert(d.end(), buf, buf + n);
        fclose(f);
        // The table of offset and length pairs starts at byte 8, eight bytes an entry: lump 4 has
        // its offset at byte 40 and its length at 44. A trailing part record is cut off, so 70
        // bytes of 28-byte nodes come back as 56.
        auto lump = [&](int i, size_t elem) {
            int32_t ofs, len;
            memcpy(&ofs, &d[8 + 8 * size_t(i)], 4);
            memcpy(&len, &d[12 + 8 * size_t(i)], 4);
            return std::vector<uint8_t>(d.begin() + ofs, d.begin() + ofs + len - len % long(elem));
        };
        planes_ = lump(1, 20);
        nodes_ = lump(4, 28);
        leafs_ = lump(8, 28);
        vis_ = lump(3, 1);
        if (vis_.size() >= 4)
            memcpy(&clusters_, vis_.data(), 4);
        ok_ = !planes_.empty() && !nodes_.empty() && !leafs_.empty();
    }
    bool Ok() const { return ok_; }

    int Cluster(const float p[3]) const
    {
        int node = 0;
        for (int guard = 0; guard < 100000; guard++) {
            int32_t plane, child[2];
            memcpy(&plane, &nodes_[size_t(node) * 28], 4);
            memcpy(child, &nodes_[size_t(node) * 28 + 4], 8);
            float nd[4];
            memcpy(nd, &planes_[size_t(plane) * 20], 16);
            float dot = nd[0] * p[0] + nd[1] * p[1] + nd[2] * p[2];
            // A point exactly on the plane goes to the back child, the same rule as in
            // BoxClusters. A negative child is a leaf, stored as -1 minus its index: -5 means leaf
            // 4.
            int next = dot > nd[3] ? child[0] : child[1];
            if (next < 0) {
                int16_t cluster;
                memcpy(&cluster, &leafs_[size_t(-1 - next) * 28 + 4], 2);
                return cluster;
            }
            node = next;
        }
        return -1;
    }

    // set 0: can see, 1: can hear.
    bool Visible(int from, int to, int set) const
    {
        if (from < 0 || to < 0)
            return false;
        if (from == to)
            return true;
        int32_t ofs;
        // After the 4-byte cluster count come two offsets per cluster, sight then hearing: the
        // hearing row of cluster 3 has its offset at 4 + 24 + 4 = 32.
        memcpy(&ofs, &vis_[4 + 8 * size_t(from) + 4 * size_t(set)], 4);
        const int row = (clusters_ + 7) / 8;
        std::vector<uint8_t> out;
        // A nonzero byte stands for itself, and a zero byte is followed by the number of zeros it
        // stands for: 05 00 03 unpacks to 05 00 00 00. Unpacking stops once the row has a bit for
        // every cluster, 3 bytes for 20 clusters.
        for (size_t i = size_t(ofs); int(out.size()) < row && i < vis_.size(); i++) {
            if (vis_[i]) {
                out.push_back(vis_[i]);
            } else if (i + 1 < vis_.size()) {
                out.insert(out.end(), vis_[++i], 0);
            }
        }
        // A run of zeros can overshoot the row, and a lump that ends early leaves it short;
        // missing bytes become zeros, that is, not visible. Cluster 10 is bit 2 of byte 1.
        out.resize(size_t(row));
        return (out[size_t(to) / 8] >> (to % 8)) & 1;
    }

    // The clusters of the leaves a box touches (on a plane counts as behind it).
    void BoxClusters(int node, const float lo[3], const float hi[3], std::vector<int>& out) const
    {
        if (node < 0) {
            int16_t cluster;
            memcpy(&cluster, &leafs_[size_t(-1 - node) * 28 + 4], 2);
            if (cluster >= 0 && std::find(out.begin(), out.end(), cluster) == out.end())
                out.push_back(cluster);
            return;
        }
        int32_t plane, child[2];
        memcpy(&plane, &nodes_[size_t(node) * 28], 4);
        memcpy(child, &nodes_[size_t(node) * 28 + 4], 8);
        float nd[4];
        memcpy(nd, &planes_[size_t(plane) * 20], 16);
        float near = 0, far = 0;
        // near and far become the smallest and largest dot product of the box with the normal.
        // Choosing per axis handles negative normals: -1 with a side from 2 to 5 adds -5 to near
        // and -2 to far. A box across the plane then takes both branches.
        for (int k = 0; k < 3; k++) {
            const float a = nd[k] * lo[k], b = nd[k] * hi[k];
            near += std::min(a, b);
            far += std::max(a, b);
        }
        if (far > nd[3])
            BoxClusters(child[0], lo, hi, out);
        if (near <= nd[3])
            BoxClusters(child[1], lo, hi, out);
    }

    // The entities of a frame that a spectator's eye should be sent: what a
    // player there would be sent, the visible sets of every cluster a box of
    // 8 units each way around the eye touches.
    std::vector<int> VisibleSet(const std::vector<EntityState>& present, const float eye[3], int own_body) const
    {
        std::vector<int> out;
        int v = Cluster(eye);
        const float lo[3] = {eye[0] - 8, eye[1] - 8, eye[2] - 8}, hi[3] = {eye[0] + 8, eye[1] + 8, eye[2] + 8};
        std::vector<int> box;
        BoxClusters(0, lo, hi, box);
        auto sees = [&](int c) {
            // This comes first, or an eye in no cluster (v is -1) would match every entity that is
            // in none either.
            if (c < 0)
                return false;
            if (c == v)
                return true;
            for (int b : box)
                if (Visible(b, c, 0))
                    return true;
            return false;
        };
        for (const EntityState& e : present) {
            if (e.number == own_body)
                continue;
            // Entities with solid 31 are kept wherever they are. Sight is judged from all the
            // clusters in box, hearing only from the eye's own.
            bool keep = e.solid == 31;
            int c = Cluster(e.origin);
            keep = keep || sees(c) || (e.sound && Visible(v, c, 1));
            if (!keep) {
                // An origin resting on a plane counts as behind it, though the cluster in front
                // may be the visible one. A second look an eighth of a unit further along each
                // axis can catch that; it matters only if it lands in another cluster.
                const float o2[3] = {e.origin[0] + 0.125f, e.origin[1] + 0.125f, e.origin[2] + 0.125f};
                int c2 = Cluster(o2);
                keep = c2 != c && (sees(c2) || (e.sound && Visible(v, c2, 1)));
            }
            if (keep)
                out.push_back(e.number);
        }
        return out;
    }

private:
    std::vector<uint8_t> planes_, nodes_, leafs_, vis_;
    int32_t clusters_ = 0;
    bool ok_ = false;
};

inline const RefMap& Base1()
{
    static RefMap m(FixturePath("maps/base1.bsp"));
    return m;
}

// One recorded frame: every player's view and the entities present.
struct RefFrame {
    std::vector<PlayerState> ps;
    std::vector<EntityState> present;
    uint8_t connected[32];
};

// Decodes a recording whole in the constructor and keeps a copy of each frame by its number. first
// stays -1 when no frame was kept, which BuildRelay tests before using the rest.
struct RefDemo {
    std::unique_ptr<DemoState> ds = std::make_unique<DemoState>();
    std::vector<DemoPlayer> players;
    std::map<int64_t, RefFrame> frames;
    int64_t first = -1, last = -1;

    explicit RefDemo(const std::string& path)
    {
        DM2_Init(ds.get());
        PackHandle* f = pfopen(path.c_str(), "rb");
        if (!f)
            return;
        if (DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, f) > 0) {
            DM2_FillConfigstrings(ds->configstrings);
            int n = ds->serverdata.attract == DEMO_RELAY ? atoi(ds->configstrings[CS_MAXCLIENTS]) : 1;
            players.resize(size_t(n > 0 ? n : 0));
            // The decoder fills the views through this pointer, so players must not change size
            // from here on.
            ds->players = players.empty() ? nullptr : players.data();
            ds->num_players = int(players.size());
            DM2Walk w;
            DM2_WalkInit(&w, ds.get());
            std::vector<uint8_t> storage(MAX_DEMO_BLOCK);
            for (;;) {
                Block b;
                BlockInit(&b, storage.data(), storage.size());
                // The end marker, a read error and a block that fails to decode all end the loop;
                // the frames kept up to there remain.
                if (DM2_ReadBlock(&b, f) < 0 || b.length == DM2_END_MARKER || DM2_WalkBlock(&w, &b, nullptr, nullptr) < 0)
                    break;
                Keep();
            }
        }
        pfclose(f);
    }

    void Keep()
    {
        // The decoder holds frames in a ring indexed by the low bits of their number, so each is
        // copied out before a later one takes its slot. A block that leaves the number unchanged
        // replaces the entry already kept.
        const int64_t n = ds->current_frame;
        const DemoFrame& fr = ds->frames[n & UPDATE_MASK];
        RefFrame r;
        for (const DemoPlayer& p : players)
            r.ps.push_back(p.ps[n & UPDATE_MASK]);
        for (int e = 1; e < MAX_EDICTS; e++)
            if (BitTest(fr.present, e))
                r.present.push_back(fr.entities[e]);
        memcpy(r.connected, fr.connected, 32);
        frames[n] = std::move(r);
        if (first < 0)
            first = n;
        last = n;
    }
    const RefFrame* At(int64_t n) const
    {
        auto it = frames.find(n);
        return it == frames.end() ? nullptr : &it->second;
    }
};

// Numbers of the entities a client holds for a frame.
inline std::vector<int> Held(const DemoFrame& f)
{
    std::vector<int> out;
    for (int e = 1; e < MAX_EDICTS; e++)
        if (BitTest(f.present, e))
            out.push_back(e);
    return out;
}

// Calls check(frame log, held frame, player state) for every frame that
// arrives whole, until `count` frames were checked or the time is up.
inline int EachFrame(TestClient& c, int count, int timeout_ms,
              const std::function<void(const FrameLog&, const DemoFrame&, const PlayerState&)>& check,
              const std::function<void()>& between = nullptr)
{
    // Frames received before the call are passed over. next lives outside the condition, so no
    // frame is looked at twice.
    size_t next = c.Got().frames.size();
    int checked = 0;
    c.RunUntil(
        [&] {
            const Received& rx = c.Got();
            for (; next < rx.frames.size(); ++next) {
                const FrameLog& fl = rx.frames[next];
                const DemoFrame* f = rx.Frame(fl.frame);
                if (!f || !fl.delta_ok || !fl.playerinfo || !fl.packetentities)
                    continue;
                check(fl, *f, rx.ps[fl.frame & UPDATE_MASK]);
                ++checked;
            }
            if (between)
                between();
            // The whole backlog is worked through first, so the result can exceed count. A failed
            // ASSERT inside check only leaves check, hence the test here to end the wait.
            return checked >= count || ::testing::Test::HasFatalFailure();
        },
        timeout_ms);
    return checked;
}

} // namespace e2e
