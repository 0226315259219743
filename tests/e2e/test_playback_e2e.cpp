// Playback seen from a spectator's client: the recorded view and the entities
// the culling rule lets through, frame after frame; free flight; the end of a
// recording; standing still without spectators; playback speed.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "tests/e2e/playback_ref.h"

namespace e2e {
namespace {

// These tests run a real server process, sign a network client on as a spectator and compare the
// frames it receives with the same recording decoded locally. EachFrame hands over received
// frames, and the frame number is the key that finds the matching reference frame. The expected
// entity list comes from the local map's visibility test, applied to the eye the spectator is
// looking from. The timing tests need no reference and judge by frame numbers alone. The decoded
// recording here is a function-local static, so it is parsed once and then shared by the tests
// that call for it.
const RefDemo& Ranger()
{
    static RefDemo d(FixturePath(std::string("demos/") + kLongDemo));
    return d;
}

TEST(Playback, LockedSpectatorGetsTheRecordedViewAndTheEntitiesItShouldSee)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Base1().Ok());
    const RefDemo& ref = Ranger();
    // Frame numbers in this recording begin at 25, not 0. The 25 + 60 bound in
    // StandsStillWhileNobodyWatches builds on the same number.
    ASSERT_EQ(ref.first, 25);
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("locked"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    int culled = 0;
    int n = EachFrame(c, 50, 20000, [&](const FrameLog& fl, const DemoFrame& f, const PlayerState& ps) {
        const RefFrame* r = ref.At(fl.frame);
        // An ASSERT inside the lambda returns from this callback only, not from the test. That is
        // enough to keep the null pointer from being used below.
        ASSERT_NE(r, nullptr) << fl.frame;
        const PlayerState& rp = r->ps[0];
        for (int k = 0; k < 3; ++k) {
            // Origins are whole eighths of a unit, so they must match exactly. Angles travel as
            // 16-bit steps of about 0.0055 degrees and need the small tolerance.
            EXPECT_EQ(ps.origin[k], rp.origin[k]) << "frame " << fl.frame;
            EXPECT_NEAR(ps.viewangles[k], rp.viewangles[k], 0.01f) << "frame " << fl.frame;
        }
        EXPECT_EQ(ps.pm_type, 4);
        EXPECT_EQ(ps.gunindex, rp.gunindex);
        // A recorded field of view above 160 is expected to arrive as 90, while 160 itself passes
        // unchanged: 170 gives 90, 110 stays 110.
        EXPECT_EQ(ps.fov, rp.fov > 160 ? 90.0f : rp.fov);
        for (int i = 0; i < MAX_STATS; ++i) {
            // Stat 15 goes out only while it is non-zero: its return to 0 is
            // not sent, so only the flashes themselves are compared.
            if (i == 13 || (i == 15 && rp.stats[15] == 0))
                continue;
            EXPECT_EQ(ps.stats[i], rp.stats[i]) << "stat " << i << " frame " << fl.frame;
        }
        // Only the lowest bit of stat 13 has to follow the recording, which is why the loop above
        // leaves this stat out.
        EXPECT_EQ(ps.stats[13] & 1, rp.stats[13] & 1);

        // Eighths become world units here, so a stored 800 is 100 units. The last argument of
        // VisibleSet is 1 when looking from the recorded player's eye and -1 when the eye belongs
        // to nobody.
        const float eye[3] = {rp.origin[0] * 0.125f, rp.origin[1] * 0.125f, rp.origin[2] * 0.125f};
        std::vector<int> want = Base1().VisibleSet(r->present, eye, 1);
        ASSERT_EQ(Held(f), want) << "frame " << fl.frame;
        // Adds up what the reference leaves out, so that the test cannot pass on a stretch where
        // nothing was ever hidden.
        culled += int(r->present.size() - want.size());
        for (const EntityState& e : r->present)
            if (BitTest(f.present, e.number))
                ExpectSameEntity(f.entities[e.number], e, 0.0f, false);
    });
    EXPECT_EQ(n, 50);
    EXPECT_GT(culled, 0) << "some recorded entities are out of sight";
    EXPECT_EQ(c.Got().parse_errors, 0);
}

TEST(Playback, FreeFlightMovesTheEyeAndChangesWhatIsSent)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Base1().Ok());
    const RefDemo& ref = Ranger();
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("flyer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.QueueStringCmd("player 0");
    // Once the command is through, this test alone steers the spectator.
    ASSERT_TRUE(c.RunUntil([&] { return c.ReliableIdle(); }, 5000));
    c.Poll(300);
    // With the client's automatic moves off, the commands sent from the second callback below are
    // the ones that move the eye.
    c.Options().send_moves = false;
    UserCmd cmd;
    cmd.msec = 50;
    cmd.forwardmove = 400;  // yaw 0: along +x, 20 units a move
    uint64_t sent = 0;
    float start[3] = {0, 0, 0}, end[3] = {0, 0, 0};
    bool started = false;
    int differs = 0;
    int n = EachFrame(
        c, 40, 20000,
        [&](const FrameLog& fl, const DemoFrame& f, const PlayerState& ps) {
            const RefFrame* r = ref.At(fl.frame);
            ASSERT_NE(r, nullptr);
            // The eye comes from the received frame, because the spectator's own position is not
            // in the recording. The recording supplies just the entities.
            const float eye[3] = {ps.origin[0] * 0.125f, ps.origin[1] * 0.125f, ps.origin[2] * 0.125f};
            ASSERT_EQ(Held(f), Base1().VisibleSet(r->present, eye, -1)) << "frame " << fl.frame;
            const PlayerState& rp = r->ps[0];
            const float rec_eye[3] = {rp.origin[0] * 0.125f, rp.origin[1] * 0.125f, rp.origin[2] * 0.125f};
            // Counts the frames whose entity list is not what the recorded player would have been
            // sent. Without it, a server that still culled from the player's eye could go
            // unnoticed while both eyes see the same.
            differs += Held(f) != Base1().VisibleSet(r->present, rec_eye, 1);
            if (!started) {
                memcpy(start, eye, sizeof start);
                started = true;
            }
            memcpy(end, eye, sizeof end);
            EXPECT_EQ(ps.gunindex, 0);
            EXPECT_EQ(ps.blend[3], 0.0f);
        },
        [&] {
            // One move goes out for every three calls. At 20 units a move, the 100 units demanded
            // below take more than five moves.
            if (++sent % 3 == 0)
                c.SendMove(cmd);
        });
    EXPECT_EQ(n, 40);
    EXPECT_GT(end[0] - start[0], 100.0f) << "the eye flew along +x";
    EXPECT_NEAR(end[1], start[1], 1.0f);
    EXPECT_GT(differs, 0) << "what is culled follows the free eye, not the player";
}

TEST(Playback, ServerRecordingFramesHoldWhatTheServerRecorded)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    ASSERT_TRUE(Base1().Ok());
    static RefDemo ref(FixturePath(std::string("demos/") + kServerDemo));
    ASSERT_EQ(ref.first, 48);
    Served s;
    // A spectator who follows nobody (no director): the frames as seen from where it stands.
    ASSERT_TRUE(s.Start(kServerDemo, {"+set", "director", "0"})) << s.proc.Output();
    TestClient c(s.port, Named("overseer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    int seen = 0;
    int n = EachFrame(c, 20, 15000, [&](const FrameLog& fl, const DemoFrame& f, const PlayerState& ps) {
        const RefFrame* r = ref.At(fl.frame);
        ASSERT_NE(r, nullptr) << fl.frame;
        const float eye[3] = {ps.origin[0] * 0.125f, ps.origin[1] * 0.125f, ps.origin[2] * 0.125f};
        std::vector<int> held = Held(f), want = Base1().VisibleSet(r->present, eye, -1);
        std::vector<int> extra, missing;
        // set_difference needs both lists in ascending order. Taking the difference both ways lets
        // a failure name the entities that are too many and those that are lacking.
        std::set_difference(held.begin(), held.end(), want.begin(), want.end(), std::back_inserter(extra));
        std::set_difference(want.begin(), want.end(), held.begin(), held.end(), std::back_inserter(missing));
        ASSERT_TRUE(extra.empty() && missing.empty())
            << "frame " << fl.frame << " extra " << ::testing::PrintToString(extra) << " missing "
            << ::testing::PrintToString(missing) << " eye " << eye[0] << " " << eye[1] << " " << eye[2];
        for (const EntityState& e : r->present)
            if (BitTest(f.present, e.number)) {
                ExpectSameEntity(f.entities[e.number], e, 0.0f, false);
                ++seen;
            }
    });
    EXPECT_EQ(n, 20);
    EXPECT_GT(seen, 0);
    // Nobody's view is recorded, but every body is: following player 1 is
    // seeing from the eye of the body of client slot 0, which is not sent.
    c.QueueStringCmd("use Blaster");
    // The print shows that the switch has happened. Frames from before it still carry the old view
    // and would fail the checks below.
    ASSERT_TRUE(c.RunUntil([&] { return GotPrint(c, "Tracking player 1\n"); }, 5000));
    c.Poll(300);
    n = EachFrame(c, 10, 15000, [&](const FrameLog& fl, const DemoFrame& f, const PlayerState& ps) {
        const RefFrame* r = ref.At(fl.frame);
        ASSERT_NE(r, nullptr) << fl.frame;
        const EntityState* body = nullptr;
        for (const EntityState& e : r->present)
            if (e.number == 1)
                body = &e;
        ASSERT_NE(body, nullptr) << "slot 0 has a body in frame " << fl.frame;
        EXPECT_FALSE(BitTest(f.present, 1)) << "the body looked out of is not sent";
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(ps.origin[k] * 0.125f, body->origin[k], 0.2f) << k;
        EXPECT_EQ(ps.gunindex, 0) << "a body has no gun or statistics to show";
    });
    EXPECT_EQ(n, 10);
}

TEST(Playback, EndOfDemoIsAnnouncedAndTheLastFrameStays)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kShortDemo, {"+set", "timescale", "5"})) << s.proc.Output();
    TestClient c(s.port, Named("ender"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return GotPrint(c, "End of demo reached\n"); }, 30000)) << s.proc.Output();
    EXPECT_TRUE(s.proc.WaitFor("End of demo reached", 2000));
    // The count of frames received must go on growing while the frame number stays at 246, the
    // last of the recording.
    size_t frames = c.Got().frames.size();
    c.Poll(500);
    EXPECT_GT(c.Got().frames.size(), frames) << "the spectator keeps getting frames";
    EXPECT_EQ(c.Got().LastFrame(), 246);
    int ends = 0;
    for (const auto& p : c.Got().prints)
        ends += p.text == "End of demo reached\n" && p.level == 2;
    EXPECT_EQ(ends, 1);
}

TEST(Playback, StandsStillWhileNobodyWatches)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo, {"+set", "timescale", "4"})) << s.proc.Output();
    // 3 s at 40 frames a second would be 120 frames, were it playing.
    usleep(3000 * 1000);
    int64_t first = -1, last = -1;
    {
        TestClient c(s.port, Named("early"));
        ASSERT_TRUE(c.SignOn()) << s.proc.Output();
        first = c.Got().frames.front().frame;
        c.Poll(300);
        last = c.Got().LastFrame();
        c.SendDisconnectPacket();
    }
    // Had it played during the sleep, the first frame would be about 25 + 120 = 145. The allowance
    // of 60 frames is 1.5 s at this speed, for the sign-on.
    EXPECT_LT(first, 25 + 60);
    // The second sleep must not begin before the server has dropped the first client, since until
    // then somebody is watching and playback goes on.
    ASSERT_TRUE(s.proc.WaitFor("early disconnected", 3000));
    usleep(3000 * 1000);
    TestClient c(s.port, Named("late"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // Not below the last frame seen means it resumed and did not start over. The upper bound shows
    // that it stood still in between.
    EXPECT_GE(c.Got().frames.front().frame, last);
    EXPECT_LT(c.Got().frames.front().frame, last + 60);
}

// Frames the client sees advance during a wall-clock window.
int64_t Advance(TestClient& c, int ms)
{
    // Takes in what has already arrived, so that a backlog is not counted as progress within the
    // window.
    c.Poll(50);
    int64_t a = c.Got().LastFrame();
    c.Poll(ms);
    return c.Got().LastFrame() - a;
}

TEST(Playback, TimescaleTwoPlaysTwiceAsFast)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("speedy"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    int64_t normal = Advance(c, 2000);
    ASSERT_TRUE(s.Console("timescale 2"));
    // Gives the new speed time to reach the frames before measuring starts.
    c.Poll(200);
    int64_t fast = Advance(c, 2000);
    // Keeps the ratios below meaningful. At ten frames a second, 2 s give about 20, so the fast
    // run has to land between 30 and 50.
    EXPECT_GT(normal, 5);
    EXPECT_GT(double(fast), 1.5 * double(normal)) << normal << " then " << fast;
    EXPECT_LT(double(fast), 2.5 * double(normal)) << normal << " then " << fast;
}

} // namespace
} // namespace e2e
