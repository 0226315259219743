// Seek and pause seen from a spectator's client: after a jump either way the
// first frame is coded from the baselines and every frame holds what straight
// playback would show at that frame, nothing more; pause freezes the view and
// leaves no backlog behind.
#include <algorithm>

#include "tests/e2e/playback_ref.h"

namespace e2e {
namespace {

const RefDemo& Ranger()
{
    static RefDemo d(FixturePath(std::string("demos/") + kLongDemo));
    return d;
}

// The locked spectator's frame against the recording's frame of the same
// number. A frame from the baselines brings what fits a packet and the next
// ones the rest, so only `whole` frames must hold every entity in sight.
void ExpectRecordedFrame(const RefDemo& ref, const FrameLog& fl, const DemoFrame& f, const PlayerState& ps, bool whole)
{
    const RefFrame* r = ref.At(fl.frame);
    ASSERT_NE(r, nullptr) << fl.frame;
    const PlayerState& rp = r->ps[0];
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(ps.origin[k], rp.origin[k]) << "frame " << fl.frame;
    EXPECT_EQ(ps.gunindex, rp.gunindex) << "frame " << fl.frame;
    const float eye[3] = {rp.origin[0] * 0.125f, rp.origin[1] * 0.125f, rp.origin[2] * 0.125f};
    // The entities of that moment the spectator may see: none left over.
    const std::vector<int> held = Held(f), want = Base1().VisibleSet(r->present, eye, 1);
    if (whole) {
        ASSERT_EQ(held, want) << "frame " << fl.frame;
    } else {
        ASSERT_TRUE(std::includes(want.begin(), want.end(), held.begin(), held.end())) << "frame " << fl.frame;
    }
    for (const EntityState& e : r->present)
        if (BitTest(f.present, e.number))
            ExpectSameEntity(f.entities[e.number], e, 0.0f, false);
}

// Seeks with the console and checks the frames that follow: the first one of
// the new moment is not delta-coded and lies near the target.
void SeekAndCheck(Served& s, TestClient& c, const RefDemo& ref, const std::string& line, int64_t want_first)
{
    c.Poll(100);
    const size_t before = c.Got().frames.size();
    ASSERT_TRUE(s.Console(line)) << s.proc.Output();
    int64_t first = -1;
    bool checked_first = false;
    const int n = EachFrame(c, 30, 15000, [&](const FrameLog& fl, const DemoFrame& f, const PlayerState& ps) {
        if (first < 0) {
            // Frames already on their way when the seek ran are of the old moment.
            if (fl.frame < want_first || fl.frame > want_first + 40)
                return;
            first = fl.frame;
        }
        if (!checked_first) {
            checked_first = true;
            EXPECT_EQ(fl.delta, -1) << "first frame after " << line << " is " << fl.frame;
        }
        ExpectRecordedFrame(ref, fl, f, ps, fl.frame >= first + 5);
    });
    EXPECT_GE(n, 20) << line;
    EXPECT_GE(first, want_first) << line;
    EXPECT_GT(c.Got().frames.size(), before);
}

TEST(Seek, SpectatorsSeeTheRecordingAtTheNewMomentBothWays)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Base1().Ok());
    const RefDemo& ref = Ranger();
    ASSERT_EQ(ref.first, 25);
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo, {"+set", "timescale", "4"})) << s.proc.Output();
    TestClient c(s.port, Named("seeker"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() >= 25 + 300; }, 20000)) << s.proc.Output();
    // Frame numbers run from 25, one a block: after P blocks the frame is 24 + P.
    SeekAndCheck(s, c, ref, "seek 0:05", 24 + 50);
    SeekAndCheck(s, c, ref, "seek +40", c.Got().LastFrame() + 390);
    SeekAndCheck(s, c, ref, "seek -30", c.Got().LastFrame() - 310);
    SeekAndCheck(s, c, ref, "seek 0", 25);
    EXPECT_EQ(c.Got().parse_errors, 0);
    EXPECT_NE(s.proc.Output().find("Playback at 0:00 of 1:03"), std::string::npos) << s.proc.Output();
}

TEST(Seek, PastTheEndTheRecordingEndsAndCanBeSoughtBackInto)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kShortDemo)) << s.proc.Output();
    TestClient c(s.port, Named("ender"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(s.Console("seek 10:00")) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return GotPrint(c, "End of demo reached\n"); }, 5000)) << s.proc.Output();
    EXPECT_EQ(c.Got().LastFrame(), 246) << "the last frame stays";
    ASSERT_TRUE(s.Console("seek 0:02")) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() >= 45 + 20 && c.Got().LastFrame() < 45 + 40; }, 5000))
        << s.proc.Output();
    EXPECT_EQ(c.Got().parse_errors, 0);
}

TEST(Seek, PauseFreezesTheViewAndUnpauseGoesOnWithoutABacklog)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("pauser"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.Poll(500);
    ASSERT_TRUE(s.Console("pause")) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return !c.Got().centerprints.empty(); }, 3000));
    EXPECT_EQ(c.Got().centerprints.back(), "Paused");
    c.Poll(200);
    const int64_t frozen = c.Got().LastFrame();
    ASSERT_NE(frozen, 24 + 100);
    const size_t packets = c.Got().packets.size();
    c.Poll(2000);
    EXPECT_EQ(c.Got().LastFrame(), frozen) << "no frame advances while paused";
    EXPECT_GT(c.Got().packets.size(), packets + 5) << "packets still come";
    // A seek while paused shows the new moment at once, and holds it (after
    // 100 blocks the frame is the 100th, numbered from 25).
    ASSERT_TRUE(s.Console("seek 0:10")) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() == 24 + 100; }, 3000)) << c.Got().LastFrame();
    c.Poll(500);
    EXPECT_EQ(c.Got().LastFrame(), 24 + 100);
    const int64_t sought = c.Got().LastFrame();
    ASSERT_TRUE(s.Console("unpause")) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().centerprints.size() >= 2; }, 3000));
    EXPECT_EQ(c.Got().centerprints.back(), "Playing");
    c.Poll(1000);
    // Ten frames a second from where it stopped: the paused time is not made up.
    const int64_t advanced = c.Got().LastFrame() - sought;
    EXPECT_GE(advanced, 6);
    EXPECT_LE(advanced, 14);
}

TEST(Seek, WorksThroughTheRemoteConsole)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo, {"+set", "rcon_password", "s3cret"})) << s.proc.Output();
    TestClient c(s.port, Named("watcher"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    TestClient admin(s.port);
    admin.SendConnectionless("rcon s3cret pause\n");
    EXPECT_EQ(admin.WaitConnectionless(2000).value_or(""), "print\nPaused at 0:00\n");
    // The seek sends the new frame from inside the remote console's request.
    admin.SendConnectionless("rcon s3cret seek 0:30\n");
    EXPECT_EQ(admin.WaitConnectionless(2000).value_or(""), "print\nPlayback at 0:30 of 1:03\n");
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() == 24 + 300; }, 3000)) << c.Got().LastFrame();
    admin.SendConnectionless("rcon s3cret unpause\n");
    EXPECT_EQ(admin.WaitConnectionless(2000).value_or(""), "print\nUnpaused\n");
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() > 24 + 305; }, 3000)) << c.Got().LastFrame();
    EXPECT_EQ(c.Got().parse_errors, 0);
    const std::vector<std::string> want = {"Paused", "Playing"};
    EXPECT_EQ(c.Got().centerprints, want);
}

} // namespace
} // namespace e2e
