// Frame parsing against an independent decode of the real base1 recordings:
// the demo state after every block, and the exact bytes every kind of
// spectator is handed, must match what the straightforward rules give.
#include <gtest/gtest.h>

#include "common/menu.h"
#include "server/play/playback.h"
#include "server/view/view.h"
#include "tests/server/playback_env.h"
#include "tests/server/reference.h"

namespace {

using env::Count;
using env::Messages;

Menu g_dummy_menu;

// Roles of the spectators watching in lockstep.
enum Role { kLocked, kFree, kLoading, kOutside, kChase, kMenu, kRoles };

const float kOutsidePoint[3] = {8000.0f, 8000.0f, 8000.0f};

struct LockstepResult {
    int blocks = 0;
    int frames = 0;
    int events_checked = 0;
    int entity_sets_checked = 0;
    int prints_to_loading = 0;
    int layouts_to_locked = 0;
    int sounds_outside = 0;
    int events_culled = 0;
    int own_body_sent = 0;   // frames in which the locked spectator was sent the recording client's model
    int others_sent = 0;     // frames in which it was sent entity 1 while that is another player
};

void PlaceSpectators(Client* cl, bool plain)
{
    for (int i = 0; i < kRoles; i++) {
        cl[i].flags = SF_DEFAULT;
        cl[i].player = plain ? 0 : -1;
    }
    cl[kFree].player = -1;
    cl[kLoading].state = CS_SERVERDATA;
    cl[kOutside].player = -1;
    memcpy(cl[kOutside].origin, kOutsidePoint, sizeof kOutsidePoint);
    cl[kChase].flags = SF_LOCKVIEW | SF_STATUSBAR;
    cl[kChase].chase_distance = 96;
    cl[kMenu].menu = &g_dummy_menu;
}

// Plays a whole recording and checks every block against the decoder.
void PlayInLockstep(const std::string& path, LockstepResult& res)
{
    env::LoadBase1();
    EXPECT_TRUE(env::OpenDemo(path));
    ref::Decoder dec(path);
    const bool plain = demostate.serverdata.attract != DEMO_RELAY && demostate.serverdata.attract != DEMO_SERVER;
    Client* cl = env::MakeClients(kRoles);
    PlaceSpectators(cl, plain);
    EXPECT_EQ(BSP_PointCluster(&bspmap, kOutsidePoint), -1);

    static uint8_t scratch[MAX_MSGLEN * 4];
    for (;;) {
        float eyes[kRoles][3];
        for (int i = 0; i < kRoles; i++)
            memcpy(eyes[i], cl[i].origin, sizeof eyes[i]);
        const int got = Frame_Parse();
        const int want = dec.Next();
        EXPECT_EQ(got, want) << "block " << res.blocks;
        if (got <= 0 || want <= 0)
            break;
        res.blocks++;

        EXPECT_EQ(demostate.current_frame, dec.ds->current_frame);
        const DemoFrame& mine = demostate.frames[demostate.current_frame & UPDATE_MASK];
        const DemoFrame& theirs = dec.Current();
        EXPECT_EQ(memcmp(mine.present, theirs.present, sizeof mine.present), 0) << "frame " << demostate.current_frame;
        for (int n = 1; n < MAX_EDICTS; n++) {
            if (!BitTest(theirs.present, n))
                continue;
            ASSERT_EQ(memcmp(&mine.entities[n], &theirs.entities[n], sizeof(EntityState)), 0)
                << "entity " << n << " frame " << demostate.current_frame;
        }
        for (int p = 0; p < demostate.num_players; p++)
            EXPECT_EQ(memcmp(&demostate.players[p].ps[demostate.current_frame & UPDATE_MASK],
                             &dec.players[size_t(p)].ps[demostate.current_frame & UPDATE_MASK], sizeof(PlayerState)),
                      0);

        for (int i = 0; i < kRoles; i++) {
            ref::Expected x = ref::ExpectedFor(dec.events, cl[i], eyes[i]);
            EXPECT_EQ(ref::Bytes(cl[i].reliable), x.reliable) << "role " << i << " frame " << demostate.current_frame;
            EXPECT_EQ(ref::Bytes(cl[i].datagram), x.datagram) << "role " << i << " frame " << demostate.current_frame;
            res.events_checked += int(dec.events.size());
            if (i == kLoading)
                res.prints_to_loading += Count(Messages(cl[i].reliable), SVC_PRINT);
            if (i == kLocked)
                res.layouts_to_locked += Count(Messages(cl[i].reliable), SVC_LAYOUT);
            if (i == kOutside)
                res.sounds_outside += Count(Messages(cl[i].datagram), SVC_SOUND);
            if (i == kFree)
                for (const ref::Event& e : dec.events)
                    res.events_culled += e.kind && !ref::EventReaches(eyes[i], e.origin, e.kind);
            env::ClearBlocks(&cl[i]);
        }

        if (res.blocks == 2) {
            // The free spectator stays where the first recorded player started.
            const PlayerState& start = demostate.players ? demostate.players[0].ps[demostate.current_frame & UPDATE_MASK]
                                                         : PlayerState{};
            for (int k = 0; k < 3; k++)
                cl[kFree].origin[k] = plain ? start.origin[k] * 0.125f : mine.entities[1].origin[k];
        }
        for (int i = 0; i < kRoles; i++) {
            if (cl[i].state != CS_ACTIVE)
                continue;
            BuildClientFrame(&cl[i]);
            Block msg;
            BlockInit(&msg, scratch, sizeof scratch);
            WritePacketEntities(&msg, &cl[i], -1);
            EXPECT_FALSE(msg.write_overflow);
            // Locked on the recorded player, its own body is hidden: entity
            // playernum + 1 of a client demo, player + 1 of a relay recording.
            const int body = plain ? demostate.serverdata.playernum + 1 : cl[i].player + 1;
            const int own = (cl[i].flags & SF_LOCKPOS) && cl[i].player >= 0 && body > 0 ? body : -1;
            std::vector<bool> want_set = ref::VisibleSet(mine, cl[i].origin, own);
            for (int n = 1; n < MAX_EDICTS; n++)
                ASSERT_EQ(BitTest(cl[i].visible, n), bool(want_set[size_t(n)]))
                    << "role " << i << " entity " << n << " frame " << demostate.current_frame;
            res.entity_sets_checked++;
            if (i == kLocked && body > 0) {
                res.own_body_sent += BitTest(cl[i].visible, body);
                res.others_sent += body != 1 && BitTest(cl[i].visible, 1);
            }
        }
        res.frames++;
    }
}

TEST(FrameParse, ClientDemoMatchesIndependentDecodeForEverySpectator)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    LockstepResult r;
    PlayInLockstep(env::kRanger, r);
    EXPECT_EQ(r.blocks, 638);
    EXPECT_EQ(demostate.current_frame, 662);
    // No print of the recording (57 of them) reaches a client that is still
    // loading: its sign-on holds what stock servers send, nothing more.
    EXPECT_EQ(r.prints_to_loading, 0);
    EXPECT_EQ(r.layouts_to_locked, 17);
    EXPECT_EQ(r.sounds_outside, 0);
    EXPECT_GT(r.events_culled, 10) << "the free spectator should miss events far away";
    EXPECT_GT(r.entity_sets_checked, 3000);
    // The end is announced to every occupied slot, loading or not.
    for (int i = 0; i < kRoles; i++) {
        std::vector<std::string> p = env::Prints(server.clients[i].reliable);
        ASSERT_EQ(p.size(), 1u) << i;
        EXPECT_EQ(p[0], "End of demo reached\n");
    }
    EXPECT_EQ(server.demo, nullptr);
    EXPECT_EQ(Frame_Parse(), 0);
}

TEST(FrameParse, ServerRecordingKeepsEachFramesEntitiesInItsOwnSlot)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    env::Guard guard;
    LockstepResult r;
    PlayInLockstep(env::kServerRec, r);
    EXPECT_EQ(r.blocks, 587);
    EXPECT_EQ(demostate.current_frame, 634);
    // The recording's entities never leak into the baselines the sign-on sends.
    for (int n = 1; n < MAX_EDICTS; n++)
        ASSERT_EQ(demostate.baseline.entities[n].modelindex, 0) << n;
    // Each frame slot is labelled with its own frame and holds the listed entities.
    const DemoFrame& last = demostate.frames[634 & UPDATE_MASK];
    EXPECT_EQ(last.serverframe, 634);
    int present = 0;
    for (int n = 1; n < MAX_EDICTS; n++)
        present += BitTest(last.present, n);
    EXPECT_GT(present, 8);
    // The file has no end marker: its end is the end of the demo all the same.
    std::vector<std::string> p = env::Prints(server.clients[kFree].reliable);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], "End of demo reached\n");
}

TEST(FrameParse, ShortClientDemoPlaysToItsEndMarker)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    env::Guard guard;
    LockstepResult r;
    PlayInLockstep(env::kShort, r);
    EXPECT_EQ(r.blocks, 202);
    EXPECT_EQ(demostate.current_frame, 246);
    // Recorded by client 1: its own model (entity 2) is never sent to the
    // spectator locked in its view, the other player (entity 1) is.
    EXPECT_EQ(demostate.serverdata.playernum, 1);
    EXPECT_EQ(r.own_body_sent, 0);
    EXPECT_GT(r.others_sent, 20);
}

TEST(FrameParse, NoDemoOpenPlaysNothing)
{
    env::Guard guard;
    env::CloseDemo();
    EXPECT_EQ(Frame_Parse(), 0);
}

} // namespace
