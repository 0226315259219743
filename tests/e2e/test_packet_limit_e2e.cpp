// Datagrams at the size limit: a stock client throws away any datagram of 1400
// bytes or more, so reliable data, a crowded frame and the unreliable messages
// of one tick must travel in datagrams below that, and nothing may be lost.
#include <algorithm>

#include "tests/e2e/relay_builder.h"

namespace e2e {
namespace {

// The largest datagram a stock client takes.
constexpr size_t kLargestDatagram = 1399;

bool Has(const PacketLog& p, int id) { return std::find(p.ids.begin(), p.ids.end(), id) != p.ids.end(); }

// A relay recording whose frames are crowded (a hundred and twenty entities in
// sight, all moving) and whose recorded layouts are long: a layout and a frame
// of one tick do not fit one datagram together. The crowd is large enough that
// the updates of all it holds overflow a packet while the client catches up:
// frames must keep coming all the same.
TEST(PacketLimit, ReliableDataBesideAFullFrameNeverMakesAnOversizeDatagram)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    RelayPlan plan;
    plan.frames = 200;
    plan.leave_at = 1000;
    plan.crowd = 120;
    plan.layout_pad = 640;
    static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
    int16_t base[3];
    memcpy(base, real.At(real.first)->ps[0].origin, sizeof base);
    const std::vector<uint8_t> bytes = BuildRelay(real, plan, base);

    Served s;
    ASSERT_TRUE(s.tree.Write("demos/crowd.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("crowd.rla")) << s.proc.Output();
    TestClient c(s.port, Named("crowded"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.QueueStringCmd("player 2");
    const size_t from_packet = c.Got().packets.size();
    const size_t from_frame = c.Got().frames.size();
    // Two seconds of play: layouts every tenth frame.
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= from_frame + 20; }, 10000))
        << (s.Console("status"), s.proc.Output()) << c.Got().frames.size() << " frames, " << c.Got().packets.size() << " packets, "
        << c.Got().oversize << " oversize, " << c.datagrams_in << " datagrams";
    c.Poll(300);

    const Received& rx = c.Got();
    EXPECT_EQ(rx.oversize, 0) << "datagrams a stock client throws away";
    EXPECT_EQ(rx.parse_errors, 0);
    // Every frame made it: consecutive numbers, each with its entities.
    for (size_t k = from_frame + 1; k < rx.frames.size(); ++k) {
        EXPECT_EQ(rx.frames[k].frame, rx.frames[k - 1].frame + 1) << "a frame went missing";
        EXPECT_TRUE(rx.frames[k].packetentities);
    }
    int layouts = 0, split = 0, crowded = 0;
    for (size_t p = from_packet; p < rx.packets.size(); ++p) {
        const PacketLog& log = rx.packets[p];
        EXPECT_LE(log.size, kLargestDatagram);
        layouts += Has(log, SVC_LAYOUT);
        crowded += Has(log, SVC_FRAME) && log.size > 1000;
        // A layout that travelled alone, the frame of its tick right after it,
        // and the two together larger than one datagram may be.
        if (Has(log, SVC_LAYOUT) && !Has(log, SVC_FRAME) && p + 1 < rx.packets.size() &&
            Has(rx.packets[p + 1], SVC_FRAME) && log.size + rx.packets[p + 1].size - 8 > kLargestDatagram)
            split++;
    }
    EXPECT_GE(crowded, 10) << "the frames are not crowded: the test does not reach the limit";
    EXPECT_GE(layouts, 2);
    EXPECT_GE(split, 1) << "no tick needed two datagrams";
    ASSERT_FALSE(rx.layouts.empty());
    EXPECT_NE(rx.layouts.back().find("board of runner1"), std::string::npos);
    EXPECT_EQ(s.proc.Output().find("overflowed"), std::string::npos) << s.proc.Output();
}

} // namespace
} // namespace e2e
