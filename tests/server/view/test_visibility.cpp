// Visibility against the stock server's own culling: the same match recorded
// by the server (every entity of every frame) and by one of its players (what
// the stock server chose to send that player). A spectator locked in that
// player's view, culled from the server's recording, should get everything
// the player got, as a stock server decides it: the visible sets of every
// cluster a small box around the eye touches.
#include <gtest/gtest.h>

#include "tests/server/playback_env.h"
#include "tests/server/reference.h"

namespace {

struct Misses {
    int frames = 0;
    int sent = 0;        // entities the stock server sent the player, its own body left out
    int box = 0;         // of those, culled from a spectator in the player's view
    int point = 0;       // ... culled by the eye's own cluster alone
    int origin = 0;      // ... culled by the cluster of the player's origin (below the eye)
    int players = 0;     // bodies of other players among the box's misses
};

// Plays the server's recording and the player's side by side, frame by frame.
Misses Compare()
{
    Misses m;
    ref::Decoder all(env::kServerRec), seen(env::kRanger);
    Client* cl = env::MakeClients(1);
    cl->flags = SF_DEFAULT;
    cl->player = 0;
    const int own = seen.ds->serverdata.playernum + 1;
    int want = all.Next();
    int got = seen.Next();
    while (want > 0 && got > 0) {
        const int64_t a = all.ds->current_frame, b = seen.ds->current_frame;
        if (a < b) {
            want = all.Next();
            continue;
        }
        if (b < a) {
            got = seen.Next();
            continue;
        }
        m.frames++;
        const PlayerState& ps = seen.players[0].ps[b & UPDATE_MASK];
        for (int k = 0; k < 3; k++)
            cl->origin[k] = ps.origin[k] * 0.125f;
        memcpy(cl->ps.viewoffset, ps.viewoffset, sizeof ps.viewoffset);
        const DemoFrame& everything = all.Current();
        const DemoFrame& sent = seen.Current();
        Cull_NewFrame();
        const uint8_t* ours = Cull_VisibleSet(&everything, Cull_ClientView(cl), own);
        const std::array<float, 3> eye = ref::Eye(*cl);
        const int eye_cluster = BSP_PointCluster(&bspmap, eye.data());
        const int origin_cluster = BSP_PointCluster(&bspmap, cl->origin);
        for (int n = 1; n < MAX_EDICTS; n++) {
            if (n == own || !BitTest(sent.present, n) || !BitTest(everything.present, n))
                continue;
            m.sent++;
            const EntityState& e = everything.entities[n];
            if (!BitTest(ours, n)) {
                m.box++;
                m.players += n <= 8 && e.modelindex == 255;
            }
            // The eye's own cluster only (the origin and the point just past it).
            const float o2[3] = {e.origin[0] + 0.125f, e.origin[1] + 0.125f, e.origin[2] + 0.125f};
            const int c = BSP_PointCluster(&bspmap, e.origin), c2 = BSP_PointCluster(&bspmap, o2);
            auto from = [&](int v) {
                return e.solid == 31 || BSP_ClusterVisible(&bspmap, v, c, VIS_PVS) ||
                       BSP_ClusterVisible(&bspmap, v, c2, VIS_PVS) ||
                       (e.sound && (BSP_ClusterVisible(&bspmap, v, c, VIS_PHS) || BSP_ClusterVisible(&bspmap, v, c2, VIS_PHS)));
            };
            m.point += !from(eye_cluster);
            m.origin += !from(origin_cluster);
        }
        want = all.Next();
        got = seen.Next();
    }
    return m;
}

TEST(StockVisibility, ASpectatorInAPlayersViewGetsWhatTheStockServerSentThePlayer)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    const Misses m = Compare();
    RecordProperty("frames", m.frames);
    RecordProperty("sent", m.sent);
    RecordProperty("missed_by_box", m.box);
    RecordProperty("missed_by_eye_cluster", m.point);
    RecordProperty("missed_by_origin_cluster", m.origin);
    ASSERT_GT(m.frames, 500) << "the two recordings share the match's frames";
    ASSERT_GT(m.sent, 5000);
    // The eye's own cluster misses entities the stock server sent (gibs and
    // items just beyond it); the box catches those.
    EXPECT_GT(m.point, m.box) << m.point << " missed by the eye's cluster, " << m.box << " by the box";
    EXPECT_GT(m.origin, m.box) << m.origin << " missed by the origin's cluster";
    // What the box still misses is what the stock server sees of an entity's
    // whole bounding box, not its origin: a rare few, never a player.
    EXPECT_LT(m.box * 200, m.sent) << m.box << " of " << m.sent;
    EXPECT_EQ(m.players, 0);
}

} // namespace
