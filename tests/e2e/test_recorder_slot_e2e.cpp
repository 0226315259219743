// A client demo recorded by a player slot other than 0, watched from a real
// client: the recording client's own body is entity playernum + 1, and every
// other player, entity 1 included, is an opponent to be shown.
#include <fstream>
#include <iterator>

#include "tests/e2e/playback_ref.h"
#include "tests/support/renumber.h"

namespace e2e {
namespace {

constexpr int kSlot = 3;
constexpr int kRecorder = kSlot + 1;
constexpr int kOpponent = 1;  // entity 4 of the original recording

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RecorderSlot, LockedSpectatorSeesEveryOpponentAndNeverTheRecordersBody)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Base1().Ok());
    const std::vector<uint8_t> original = ReadBytes(FixturePath(std::string("demos/") + kLongDemo));
    const std::vector<uint8_t> slot3 = RecordedBySlot(original, kSlot);
    ASSERT_FALSE(slot3.empty());
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/slot3.dm2", std::string(slot3.begin(), slot3.end())));
    const RefDemo ref(s.tree.Path("demos/slot3.dm2"));
    ASSERT_EQ(ref.ds->serverdata.playernum, kSlot);
    ASSERT_EQ(ref.first, 25);

    ASSERT_TRUE(s.Start("slot3.dm2")) << s.proc.Output();
    TestClient c(s.port, Named("locked"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    int opponent_shown = 0, recorder_recorded = 0;
    const int checked = EachFrame(c, 80, 30000, [&](const FrameLog& fl, const DemoFrame& f, const PlayerState& ps) {
        const RefFrame* r = ref.At(fl.frame);
        ASSERT_NE(r, nullptr) << fl.frame;
        const PlayerState& rp = r->ps[0];
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(ps.origin[k], rp.origin[k]) << "frame " << fl.frame;
        const float eye[3] = {rp.origin[0] * 0.125f, rp.origin[1] * 0.125f, rp.origin[2] * 0.125f};
        EXPECT_EQ(Held(f), Base1().VisibleSet(r->present, eye, kRecorder)) << "frame " << fl.frame;
        EXPECT_FALSE(BitTest(f.present, kRecorder)) << "the camera is inside entity 4, frame " << fl.frame;
        opponent_shown += BitTest(f.present, kOpponent);
        for (const EntityState& e : r->present)
            recorder_recorded += e.number == kRecorder;
    });
    EXPECT_EQ(checked, 80);
    EXPECT_GT(recorder_recorded, 0) << "the recording holds the recorder's body";
    EXPECT_GT(opponent_shown, 10) << "entity 1 is an opponent in sight";
    EXPECT_EQ(c.Got().parse_errors, 0);
}

// Behind the recorder instead of inside it, a spectator sees the recorder's
// body: the server data hides no entity, whatever slot made the recording.
// Every sound arrives placed, so none depends on the client holding the
// entity it comes from.
TEST(RecorderSlot, ChasingSpectatorSeesTheRecordersBodyAndHearsPlacedSounds)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Base1().Ok());
    const std::vector<uint8_t> slot3 = RecordedBySlot(ReadBytes(FixturePath(std::string("demos/") + kLongDemo)), kSlot);
    ASSERT_FALSE(slot3.empty());
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/slot3.dm2", std::string(slot3.begin(), slot3.end())));
    ASSERT_TRUE(s.Start("slot3.dm2")) << s.proc.Output();
    TestClient c(s.port, Named("chaser"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    EXPECT_EQ(c.Got().state->serverdata.playernum, MAX_EDICTS - 1);
    c.QueueStringCmd("lockpos");
    int recorder_shown = 0;
    EachFrame(c, 30, 10000, [](const FrameLog&, const DemoFrame&, const PlayerState&) {});
    const size_t sounds_before = c.Got().sounds.size();
    const int checked = EachFrame(c, 100, 30000, [&](const FrameLog&, const DemoFrame& f, const PlayerState&) {
        recorder_shown += BitTest(f.present, kRecorder);
    });
    EXPECT_EQ(checked, 100);
    EXPECT_GT(recorder_shown, 50) << "the chase camera stays behind the recorder";
    ASSERT_GT(c.Got().sounds.size(), sounds_before) << "the match makes sounds";
    for (const Sound& snd : c.Got().sounds)
        EXPECT_TRUE(snd.has_pos) << "sound " << snd.index << " of entity " << snd.entity;
    EXPECT_EQ(c.Got().parse_errors, 0);
}

} // namespace
} // namespace e2e
