// Temp entities 37 (force wall) and 50 (widow beam-out) travel from a
// recording to a spectator as stock clients read them: 37 with a Byte colour,
// 50 with an entity number and a position.
#include "tests/e2e/playback_ref.h"
#include "tests/game/demo_edit.h"

namespace e2e {
namespace {

TEST(TempEntities, ForceWallAndBeamOutReachTheSpectatorAsRecorded)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    constexpr size_t kBlock = 40;
    const std::string path = FixturePath(std::string("demos/") + kShortDemo);
    const RefDemo ref(path);
    const RefFrame* r = ref.At(ref.first + int64_t(kBlock));
    ASSERT_NE(r, nullptr);
    // Where the recorded player stands: in view of a spectator locked on it.
    const float at[3] = {r->ps[0].origin[0] * 0.125f, r->ps[0].origin[1] * 0.125f, r->ps[0].origin[2] * 0.125f};

    TempEntity wall{};
    wall.type = 37;
    memcpy(wall.pos1, at, sizeof at);
    wall.pos2[0] = at[0] + 64;
    wall.pos2[1] = at[1];
    wall.pos2[2] = at[2] + 32;
    wall.color = 0xD0;
    TempEntity beam{};
    beam.type = 50;
    beam.entity = 300;
    memcpy(beam.pos1, at, sizeof at);

    gametest::DemoFile d = gametest::DemoFile::LoadPath(path);
    ASSERT_GT(d.frames.size(), kBlock);
    for (const TempEntity* te : {&wall, &beam})
        gametest::Append(&d.frames[kBlock], gametest::Msg([&](Block* b) {
                             WriteByte(b, SVC_TEMP_ENTITY);
                             DM2_WriteTempEntity(b, &ref.ds->serverdata, te);
                         }));

    Served s;
    ASSERT_TRUE(s.tree.Write("demos/effects.dm2", d.File()));
    ASSERT_TRUE(s.Start("effects.dm2")) << s.proc.Output();
    TestClient c(s.port, Named("watcher"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    const TempEntity* got_wall = nullptr;
    const TempEntity* got_beam = nullptr;
    c.RunUntil(
        [&] {
            got_wall = got_beam = nullptr; // the log may have moved
            for (const TempEntity& te : c.Got().temp_entities) {
                got_wall = te.type == 37 ? &te : got_wall;
                got_beam = te.type == 50 ? &te : got_beam;
            }
            return got_wall && got_beam;
        },
        15000);
    EXPECT_EQ(c.Got().parse_errors, 0);
    ASSERT_NE(got_wall, nullptr);
    ASSERT_NE(got_beam, nullptr);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(got_wall->pos1[k], wall.pos1[k]);
        EXPECT_EQ(got_wall->pos2[k], wall.pos2[k]);
        EXPECT_EQ(got_beam->pos1[k], beam.pos1[k]);
    }
    EXPECT_EQ(got_wall->color, 0xD0) << "one byte of colour";
    EXPECT_EQ(got_beam->entity, 300);
}

} // namespace
} // namespace e2e
