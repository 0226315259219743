// Per-spectator views: the player state built from the recorded one under each
// setting, free flight and the chase camera, following, and entity culling
// with the delta-coded packet entities a client decodes.
#include <gtest/gtest.h>

#include <cmath>

#include "common/menu.h"
#include "common/vecmath.h"
#include "server/play/playback.h"
#include "server/view/view.h"
#include "tests/server/playback_env.h"
#include "tests/server/reference.h"

namespace {

using env::Messages;

// Each test sets a client's flags, has its view built, and compares the result with rec, the
// recorded player state of the current frame. SetUp overwrites parts of rec with values that are
// easy to tell apart, so that a field left at its default cannot pass for a copied one.
class View : public ::testing::Test {
protected:
    Client* cl = nullptr;
    PlayerState* rec = nullptr;

    void SetUp() override
    {
        CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
        env::LoadBase1();
        ASSERT_TRUE(env::OpenDemo(env::kRanger));
        cl = env::MakeClients(2);
        for (int i = 0; i < 40; i++)
            ASSERT_GT(Frame_Parse(), 0);
        env::ClearBlocks(&cl[0]);
        cl[0].player = 0;
        // Recorded states sit in a ring indexed by frame number, so rec belongs to the frame
        // current now. After another Frame_Parse the current state is in a different slot.
        rec = &demostate.players[0].ps[demostate.current_frame & UPDATE_MASK];
        rec->viewangles[0] = 10;
        rec->viewangles[1] = 20;
        rec->fov = 100;
        rec->gunindex = 7;
        rec->stats[1] = 55;
        // Bits 0 and 8 are both set, to show that bit 0 alone gets through to the spectator.
        rec->stats[13] = 0x0101;
        rec->stats[15] = 3;
        rec->blend[3] = 0.5f;
        rec->viewoffset[2] = 22;
        rec->velocity[0] = 80;
    }
    void TearDown() override { env::Reset(); }
    // Recorded origins are integers in eighths of a unit; this gives whole units.
    float RecOrigin(int k) const { return rec->origin[k] * 0.125f; }
};

TEST_F(View, LockedOnThePlayerTakesItsViewAndDictatesTheAngles)
{
    cl[0].flags = SF_DEFAULT;
    // The client's own yaw differs from the recorded 20, so the delta angle must make up the
    // difference.
    cl[0].viewangles[1] = 5;
    BuildClientFrame(&cl[0]);
    const PlayerState& ps = cl[0].ps;
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(cl[0].origin[k], RecOrigin(k));
        EXPECT_EQ(ps.origin[k], int16_t(std::trunc(RecOrigin(k) * 8)));
    }
    EXPECT_EQ(ps.pm_type, 4);
    EXPECT_EQ(ps.viewangles[1], 20.0f);
    // The client adds these deltas to the angles of its own input. With pitch 0 and yaw 5 they are
    // 10 and 15 degrees, sent as 1820 and 2730 in steps of 1/65536 of a turn, and the view lands
    // on the recorded 10 and 20.
    EXPECT_EQ(ps.delta_angles[0], int16_t(10 * 65536.0 / 360));
    EXPECT_EQ(ps.delta_angles[1], int16_t(15 * 65536.0 / 360));
    EXPECT_EQ(ps.fov, 100.0f);
    EXPECT_EQ(ps.velocity[0], 80);
    EXPECT_EQ(ps.viewoffset[2], 22.0f);
    EXPECT_EQ(ps.gunindex, 7);
    EXPECT_EQ(ps.stats[1], 55);
    EXPECT_EQ(ps.stats[13], 1) << "only the layout bit of the recorded stat";
    EXPECT_EQ(ps.stats[15], 3);
    EXPECT_EQ(ps.blend[3], 0.5f);
}

TEST_F(View, EachSettingOffLeavesItsPartOut)
{
    cl[0].flags = SF_LOCKPOS;  // no lock view, status bar, layout or tint
    // Both values are left over in the client's state from before the build: the yaw must survive
    // it, and the layout bit must be cleared by it.
    cl[0].ps.viewangles[1] = 33;
    cl[0].ps.stats[13] = 1;
    BuildClientFrame(&cl[0]);
    const PlayerState& ps = cl[0].ps;
    EXPECT_EQ(ps.pm_type, 1);
    EXPECT_EQ(ps.viewangles[1], 33.0f) << "the client's own angles stay";
    // Without the locked view the recorded 100 is not taken over and the field of view is 90.
    EXPECT_EQ(ps.fov, 90.0f);
    EXPECT_EQ(ps.gunindex, 0);
    EXPECT_EQ(ps.stats[1], 0);
    EXPECT_EQ(ps.stats[15], 0);
    EXPECT_EQ(ps.blend[3], 0.0f);
    EXPECT_EQ(ps.stats[13], 0) << "the recorded scoreboard stays hidden";
}

TEST_F(View, ChaseCameraLooksAtThePlayerFromItsDistance)
{
    cl[0].flags = SF_LOCKVIEW | SF_CHASEVIEW;
    cl[0].chase_distance = 100;
    cl[0].viewangles[1] = 90;
    BuildClientFrame(&cl[0]);
    // The eye is behind the player's eye along the yaw of both angles together.
    vec3_t angles = {10, 110, 0}, forward;
    // Pitch is the recorded 10 plus the client's 0, yaw the recorded 20 plus the client's 90.
    AngleVectors(angles, forward, nullptr, nullptr);
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(cl[0].origin[k], RecOrigin(k) + rec->viewoffset[k] - 100 * forward[k], 0.01f);
    EXPECT_EQ(cl[0].ps.pm_type, 4);
    // The recorded velocity of 80 is not passed on. Nor is the view offset of 22, because the
    // camera's origin already includes it and sending it would raise the eye twice.
    EXPECT_EQ(cl[0].ps.velocity[0], 0);
    EXPECT_EQ(cl[0].ps.viewoffset[2], 0.0f);
    vec3_t dir, want;
    // The camera is placed relative to the player's eye but aims at the player's origin, so the
    // angles to expect are worked out from the finished camera position.
    for (int k = 0; k < 3; k++)
        dir[k] = RecOrigin(k) - cl[0].origin[k];
    VectorNormalize(dir);
    vectoangles(dir, want);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(cl[0].ps.viewangles[k], want[k]);
}

TEST_F(View, FollowingNobodyFliesFreelyWithoutGunOrBlend)
{
    cl[0].flags = SF_DEFAULT;
    // Built once while still following, so that there is a view and a set of status values for the
    // client to keep when it lets go.
    BuildClientFrame(&cl[0]);
    ASSERT_EQ(FollowPlayer(&cl[0], -1), 0);
    std::vector<env::Msg> rel = Messages(cl[0].reliable);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].index, CS_STATUSBAR);
    EXPECT_EQ(rel[0].text, "");
    EXPECT_NEAR(cl[0].origin[2], RecOrigin(2) + 22, 0.001f) << "the eye stays where the view was";
    UserCmd cmd{};
    cmd.msec = 100;
    cmd.angles[1] = 16384;  // yaw 90: forward is +y
    cmd.forwardmove = 400;
    cmd.upmove = 80;
    const float before[3] = {cl[0].origin[0], cl[0].origin[1], cl[0].origin[2]};
    ClientMove(&cl[0], &cmd);
    // Velocity is in eighths of a unit per second: 400 * 8 = 3200. Over 100 ms that is a move of
    // 40 units forward and, from 80 upward, 8 units. The tolerance of 0.25 leaves room for
    // positions rounded to eighths.
    EXPECT_EQ(cl[0].ps.velocity[1], 3200);
    EXPECT_EQ(cl[0].ps.velocity[2], 640);
    EXPECT_NEAR(cl[0].origin[1], before[1] + 40, 0.25f);
    EXPECT_NEAR(cl[0].origin[2], before[2] + 8, 0.25f);
    EXPECT_NEAR(cl[0].origin[0], before[0], 0.25f);
    EXPECT_EQ(cl[0].ps.viewangles[1], 90.0f);
    BuildClientFrame(&cl[0]);
    const PlayerState& ps = cl[0].ps;
    EXPECT_EQ(ps.gunindex, 0);
    EXPECT_EQ(ps.blend[3], 0.0f);
    EXPECT_EQ(ps.stats[1], 55) << "status values stay as last copied";
    EXPECT_EQ(ps.origin[1], int16_t(std::trunc(cl[0].origin[1] * 8)));
}

TEST_F(View, FlyMoveOnlyMovesSpectators)
{
    MoveRecord m{};
    m.pm_type = 4;
    m.cmd.msec = 100;
    m.cmd.forwardmove = 400;
    FlyMove(&m);
    EXPECT_EQ(m.origin[0], 0);
    m.pm_type = 1;
    // Starting from 10 shows that the move is added to the origin. 400 units per second for 0.1 s
    // is 40 units, or 320 in the record's eighths.
    m.origin[0] = 10;
    FlyMove(&m);
    EXPECT_EQ(m.velocity[0], 3200);
    EXPECT_EQ(m.origin[0], 10 + 320);
}

TEST_F(View, ChaseDistanceStartsOnTheEyeAndStaysAtLeast32)
{
    cl[0].flags = SF_LOCKVIEW;
    UserCmd cmd{};
    cmd.msec = 100;
    cmd.forwardmove = -400;  // back: +20 units
    // One step back adds 20, which is below the minimum, so the distance becomes 32; the next step
    // starts from there and gives 52.
    ClientMove(&cl[0], &cmd);
    EXPECT_EQ(cl[0].chase_distance, 32.0f);
    ClientMove(&cl[0], &cmd);
    EXPECT_EQ(cl[0].chase_distance, 52.0f);
    cmd.forwardmove = 400;
    // Five steps of 20 forward would take 52 to -48; the minimum holds it at 32.
    for (int i = 0; i < 5; i++)
        ClientMove(&cl[0], &cmd);
    EXPECT_EQ(cl[0].chase_distance, 32.0f);
    // Locked on the position, moves only turn the head.
    cl[0].flags = SF_LOCKPOS;
    // The command still carries forwardmove 400, so an unchanged origin shows that the position
    // lock ignored it. The pitch of 1000 comes to about 5.5 degrees.
    const float x = cl[0].origin[0];
    cmd.angles[0] = 1000;
    ClientMove(&cl[0], &cmd);
    EXPECT_EQ(cl[0].origin[0], x);
    EXPECT_NEAR(cl[0].viewangles[0], 1000 * 360.0f / 65536, 1e-4);
}

TEST_F(View, FieldOfViewIsClamped)
{
    cl[0].flags = SF_DEFAULT;
    // A width that is too large becomes the usual 90 and not the nearest limit: the 100 used
    // elsewhere passes unchanged, 170 does not. One that is too small is raised to 1.
    rec->fov = 170;
    BuildClientFrame(&cl[0]);
    EXPECT_EQ(cl[0].ps.fov, 90.0f);
    rec->fov = 0.5f;
    BuildClientFrame(&cl[0]);
    EXPECT_EQ(cl[0].ps.fov, 1.0f);
}

TEST_F(View, LayoutWaitsForRoomInTheReliableBlock)
{
    memset(cl[0].layout, 'x', 1000);
    cl[0].layout[1000] = 0;
    cl[0].layout_changed = 1;
    cl[0].inventory_changed = 1;
    // The reliable block is the client's whole queue: nearly full, 600 bytes left.
    std::vector<uint8_t> filler(cl[0].reliable.size - 600, 0);
    BlockWrite(&cl[0].reliable, filler.data(), filler.size());
    BuildClientFrame(&cl[0]);
    EXPECT_EQ(cl[0].layout_changed, 1);
    EXPECT_EQ(cl[0].inventory_changed, 0) << "the inventory fits beside the filler";
    BlockRewind(&cl[0].reliable);
    BuildClientFrame(&cl[0]);
    EXPECT_EQ(cl[0].layout_changed, 0);
    std::vector<env::Msg> rel = Messages(cl[0].reliable);
    // One message and no more: the inventory's mark was cleared when it went out in the first
    // build, so it is not sent twice.
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].id, SVC_LAYOUT);
    EXPECT_EQ(rel[0].text.size(), 1000u);
}

TEST_F(View, AnOpenMenuShowsTheLayout)
{
    Menu m{};
    cl[0].menu = &m;
    // With no flags the recorded layout is hidden, so the layout bit can come from the menu alone.
    cl[0].flags = 0;
    BuildClientFrame(&cl[0]);
    EXPECT_EQ(cl[0].ps.stats[13], 1);
    // The menu lives on this function's stack, so the client must let go of it before the test
    // returns.
    cl[0].menu = nullptr;
}

TEST_F(View, FollowingInAPlainDemoAlwaysMeansTheOneRecordedPlayer)
{
    cl[1].player = -1;
    cl[1].flags = SF_DEFAULT;
    // Index 0 is the player there is; the others are out of range in this demo, above and below.
    // All of them must lead to the same player.
    for (int n : {4, 0, 200, -7}) {
        env::ClearBlocks(&cl[1]);
        // Each round starts again from nobody, because it is the change from nobody to a player
        // that sends the status bar.
        cl[1].player = -1;
        EXPECT_EQ(FollowPlayer(&cl[1], n), 0);
        EXPECT_EQ(cl[1].player, 0);
        // From nobody with the status bar on: the demo's status bar comes back.
        std::vector<env::Msg> rel = Messages(cl[1].reliable);
        ASSERT_EQ(rel.size(), 1u);
        EXPECT_EQ(rel[0].index, CS_STATUSBAR);
        EXPECT_EQ(rel[0].text, demostate.configstrings[CS_STATUSBAR]);
        EXPECT_GT(rel[0].text.size(), 63u) << "the status bar runs across slots";
    }
    EXPECT_EQ(cl[1].layout_changed, 1);
}

// Entities the client can rebuild from what was written, on top of what it had.
void ClientDecode(const uint8_t* data, uint64_t len, DemoFrame* into)
{
    Block b;
    BlockInit(&b, const_cast<uint8_t*>(data), len);
    // BlockInit leaves the block empty for writing. The length is set by hand so that the bytes
    // already there can be read.
    b.length = len;
    ASSERT_EQ(ReadByte(&b), SVC_PACKETENTITIES);
    for (;;) {
        // Changes are applied on top of what the frame already holds, with the baselines for
        // entities it lacks. A negative result is an error and 0 is the end of the list.
        int r = DM2_ReadPacketEntity(&b, into, &demostate.baseline);
        ASSERT_GE(r, 0);
        if (r == 0)
            break;
    }
    // Bytes left over would mean that writer and reader disagree on where the message ends.
    EXPECT_EQ(b.readpos, len);
}

TEST_F(View, PacketEntitiesCarryExactlyTheVisibleSetAndDeltaFromTheLastOne)
{
    cl[0].flags = SF_DEFAULT;
    static DemoFrame seen;
    memset(&seen, 0, sizeof seen);
    seen.entities[0] = demostate.baseline.entities[0];
    uint8_t buf[MAX_MSGLEN * 8];
    // -1 asks for a full message, as for a client that has no frame to build on.
    int64_t delta = -1;
    size_t full = 0, with_delta = 0;
    for (int frame = 0; frame < 30; frame++) {
        BuildClientFrame(&cl[0]);
        Block msg;
        BlockInit(&msg, buf, sizeof buf);
        WritePacketEntities(&msg, &cl[0], delta);
        if (delta < 0) {
            // A full message lists what is visible but not what has gone, so the client forgets
            // its old set first. For a delta the old set must stay, because entities that are
            // unchanged are not written.
            memset(seen.present, 0, sizeof seen.present);
            full = msg.length;
        } else {
            with_delta = msg.length;
        }
        ClientDecode(buf, msg.length, &seen);
        const DemoFrame& cur = demostate.frames[demostate.current_frame & UPDATE_MASK];
        for (int n = 1; n < MAX_EDICTS; n++) {
            ASSERT_EQ(BitTest(seen.present, n), BitTest(cl[0].visible, n)) << n;
            if (BitTest(seen.present, n)) {
                ASSERT_EQ(memcmp(seen.entities[n].origin, cur.entities[n].origin, 12), 0) << n;
                ASSERT_EQ(seen.entities[n].modelindex, cur.entities[n].modelindex) << n;
            }
        }
        // Entity numbers are one above player indexes: entity 1 is the body of player 0.
        EXPECT_FALSE(BitTest(cl[0].visible, 1)) << "the followed body is not sent with lockpos";
        // The next delta is written against the set this client was sent, which is looked up in
        // its own ring by frame number. It has to be stored before Frame_Parse moves current_frame
        // on.
        memcpy(cl[0].frames[demostate.current_frame & UPDATE_MASK].visible, cl[0].visible, sizeof cl[0].visible);
        delta = demostate.current_frame;
        ASSERT_GT(Frame_Parse(), 0);
    }
    // This compares the first message, sent in full, with the last one, sent as a delta.
    EXPECT_LT(with_delta, full);
    // A delta the demo's ring no longer holds is not used.
    Block msg;
    BlockInit(&msg, buf, sizeof buf);
    WritePacketEntities(&msg, &cl[0], demostate.current_frame - 20);
    // The decoder starts from nothing, so the sets can agree only if the message was written in
    // full.
    memset(seen.present, 0, sizeof seen.present);
    ClientDecode(buf, msg.length, &seen);
    for (int n = 1; n < MAX_EDICTS; n++)
        ASSERT_EQ(BitTest(seen.present, n), BitTest(cl[0].visible, n)) << n;
}

TEST_F(View, BrushModelsAndPointsJustInsideTheMapFollowTheirRules)
{
    // Walk from the recorded player diagonally down until the map ends: the
    // point there has no cluster, the one 0.125 back on each axis has one.
    float p[3] = {RecOrigin(0), RecOrigin(1), RecOrigin(2)};
    ASSERT_GE(BSP_PointCluster(&bspmap, p), 0);
    int steps = 0;
    // The step count bounds the walk should the map not end this way. When the loop stops, p is
    // the first point outside and the one before it was still inside.
    while (BSP_PointCluster(&bspmap, p) >= 0 && steps++ < 100000)
        for (float& v : p)
            v -= 0.125f;
    ASSERT_EQ(BSP_PointCluster(&bspmap, p), -1);
    DemoFrame& cur = demostate.frames[demostate.current_frame & UPDATE_MASK];
    // Entities 901 and 902 share this spot and differ in solid, so 902 is the control: it shows
    // that the place itself is out of view.
    const float far[3] = {8000, 8000, 8000};
    BitSet(cur.present, 900);
    cur.entities[900] = demostate.baseline.entities[900];
    memcpy(cur.entities[900].origin, p, sizeof p);
    BitSet(cur.present, 901);
    cur.entities[901] = demostate.baseline.entities[901];
    memcpy(cur.entities[901].origin, far, sizeof far);
    cur.entities[901].solid = 31;
    BitSet(cur.present, 902);
    cur.entities[902] = demostate.baseline.entities[902];
    memcpy(cur.entities[902].origin, far, sizeof far);
    // The entities were put into a frame that was already parsed, so the culling has to start
    // afresh before it can take them into account.
    Cull_NewFrame();

    uint8_t buf[MAX_MSGLEN * 8];
    for (int flags : {SF_DEFAULT, SF_LOCKVIEW}) {
        cl[0].flags = flags;
        cl[0].chase_distance = 0;
        BuildClientFrame(&cl[0]);
        Block msg;
        BlockInit(&msg, buf, sizeof buf);
        WritePacketEntities(&msg, &cl[0], -1);
        EXPECT_TRUE(BitTest(cl[0].visible, 900)) << "seen through the point 0.125 further";
        EXPECT_TRUE(BitTest(cl[0].visible, 901)) << "brush models are always sent";
        EXPECT_FALSE(BitTest(cl[0].visible, 902));
        EXPECT_EQ(BitTest(cl[0].visible, 1), !(flags & SF_LOCKPOS)) << "own body only in the chase view";
    }
}

} // namespace

namespace {

// A free spectator whose client decodes every frame against the one before:
// what it holds must always be the culled set, whatever left or entered.
TEST(ViewDelta, ClientHoldsTheCulledSetFrameAfterFrame)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-2p-short.dm2");
    env::Guard guard;
    env::LoadBase1();
    for (const std::string& path : {env::kServerRec, env::kRanger, env::kShort}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(env::OpenDemo(path));
        Client* cl = env::MakeClients(1);
        // Following nobody from a fixed eye, so the visible set changes through the entities'
        // movement and not the spectator's.
        cl->player = -1;
        const float eye[3] = {-144.125f, 34.125f, 0};
        memcpy(cl->origin, eye, sizeof eye);
        static DemoFrame seen;
        // The frame is static and would otherwise carry the previous recording's entities into
        // this one.
        memset(&seen, 0, sizeof seen);
        static uint8_t buf[65536];
        int64_t delta = -1;
        int frames = 0;
        while (Frame_Parse() > 0) {
            env::ClearBlocks(cl);
            BuildClientFrame(cl);
            Block msg;
            BlockInit(&msg, buf, sizeof buf);
            // Every tenth frame goes out without delta, as after a lost acknowledgement.
            WritePacketEntities(&msg, cl, frames % 10 == 9 ? -1 : delta);
            // The same condition as for the write above: frames 9, 19, 29 and so on are full, and
            // so is the first. The two must agree, or the client would keep entities that have
            // left.
            if (frames % 10 == 9 || delta < 0)
                memset(seen.present, 0, sizeof seen.present);
            ClientDecode(buf, msg.length, &seen);
            for (int n = 1; n < MAX_EDICTS; n++)
                ASSERT_EQ(BitTest(seen.present, n), BitTest(cl->visible, n)) << n << " frame " << demostate.current_frame;
            // Stored for full frames too, since the frame after one is again written as a delta
            // from it.
            memcpy(cl->frames[demostate.current_frame & UPDATE_MASK].visible, cl->visible, sizeof cl->visible);
            delta = demostate.current_frame;
            frames++;
        }
        // Guards against a recording that ends early, when the loop would pass having compared
        // little or nothing.
        EXPECT_GT(frames, 200);
    }
}

} // namespace
