// A spectator that joins in the middle of a crowded match: its first frame
// has to be full (no delta) and cannot carry every entity in one packet, yet
// a picture arrives on every tick and the rest of the view follows within a
// few frames.
#include <algorithm>

#include "common/dm2_entity.h"
#include "tests/e2e/playback_ref.h"

namespace e2e {
namespace {

constexpr size_t kPacketRoom = 1400;  // the server's packet size, header excluded

const RefDemo& Ranger()
{
    static RefDemo d(FixturePath(std::string("demos/") + kLongDemo));
    return d;
}

// Entities a spectator locked on player 0 should see in a recorded frame.
std::vector<int> WantedAt(const RefFrame& r)
{
    const PlayerState& rp = r.ps[0];
    const float eye[3] = {rp.origin[0] * 0.125f, rp.origin[1] * 0.125f, rp.origin[2] * 0.125f};
    return Base1().VisibleSet(r.present, eye, 1);
}

// Bytes of that view's entity list when coded from the baselines alone.
size_t FullListBytes(const RefDemo& ref, const RefFrame& r)
{
    static uint8_t buf[1 << 16];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    const std::vector<int> want = WantedAt(r);
    for (const EntityState& e : r.present)
        if (std::binary_search(want.begin(), want.end(), e.number))
            DM2_WriteEntity(&b, &e, &ref.ds->baseline.entities[e.number], 1, 0);
    return b.length + 3;
}

TEST(LateJoin, CrowdedMatchGivesAPictureOnEveryTick)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Base1().Ok());
    const RefDemo& ref = Ranger();
    ASSERT_GT(ref.last, ref.first);
    // The longest stretch of frames whose full list cannot fit beside a frame header.
    int64_t best_start = -1, best_len = 0, run_start = -1;
    for (int64_t n = ref.first; n <= ref.last; n++) {
        const RefFrame* r = ref.At(n);
        const bool crowded = r && FullListBytes(ref, *r) > kPacketRoom;
        if (crowded && run_start < 0)
            run_start = n;
        if (!crowded && run_start >= 0) {
            if (n - run_start > best_len) {
                best_len = n - run_start;
                best_start = run_start;
            }
            run_start = -1;
        }
    }
    ASSERT_GE(best_len, 20) << "the recording has no crowded stretch to join in";

    Served s;
    ASSERT_TRUE(s.Start(kLongDemo, {"+set", "timescale", "4"})) << s.proc.Output();
    TestClient early(s.port, Named("early"));
    ASSERT_TRUE(early.SignOn()) << s.proc.Output();
    // Joins so that its first frame falls inside the stretch.
    ASSERT_TRUE(early.RunUntil([&] { return early.Got().LastFrame() >= best_start; }, 60000));

    TestClient late(s.port, Named("late"));
    ASSERT_TRUE(late.SignOn()) << s.proc.Output();
    // Each frame is checked as it arrives, while the client still holds it.
    const std::vector<FrameLog>& frames = late.Got().frames;
    size_t next = 0;
    int complete_at = -1;
    int64_t first = -1;
    ASSERT_TRUE(late.RunUntil(
        [&] {
            for (; next < frames.size() && next < 30; next++) {
                const FrameLog& fl = frames[next];
                SCOPED_TRACE("frame " + std::to_string(fl.frame));
                if (next == 0) {
                    first = fl.frame;
                    EXPECT_EQ(fl.delta, -1);
                }
                EXPECT_EQ(fl.frame, first + int64_t(next)) << "a frame on every tick";
                EXPECT_TRUE(fl.delta_ok && fl.playerinfo && fl.packetentities);
                EXPECT_LE(late.Got().packets[fl.packet].size, kPacketRoom + 8);
                const DemoFrame* held = late.Got().Frame(fl.frame);
                const RefFrame* r = ref.At(fl.frame);
                EXPECT_TRUE(held && r);
                if (!held || !r)
                    continue;
                std::vector<int> got = Held(*held), want = WantedAt(*r);
                EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end())) << "only entities it may see";
                if (got == want && complete_at < 0)
                    complete_at = int(next);
                if (complete_at >= 0) {
                    EXPECT_EQ(got, want) << "once complete, the view stays complete";
                }
            }
            early.Poll(0);
            return next >= 30 || ::testing::Test::HasFailure();
        },
        20000));
    ASSERT_LT(first, best_start + best_len) << "signed on too late to meet the crowd";
    ASSERT_NE(ref.At(first), nullptr);
    EXPECT_GT(FullListBytes(ref, *ref.At(first)), kPacketRoom) << "the first frame could not be sent whole";
    EXPECT_GE(complete_at, 1) << "so the first frame left entities for later";
    EXPECT_GE(complete_at, 0);
    EXPECT_LE(complete_at, 4) << "every entity within a few frames";
    EXPECT_EQ(late.Got().parse_errors, 0);
    // Only the frames that were still catching up can have left out the datagram.
    int overflowed = 0;
    for (const std::string& line : s.proc.Lines())
        overflowed += line.rfind("late overflowed unreliable", 0) == 0;
    EXPECT_LE(overflowed, 4) << s.proc.Output();
}

} // namespace
} // namespace e2e
