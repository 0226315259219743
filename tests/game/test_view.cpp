// The spectator's own view: clamped fields of view and the screen tint.
#include "common/dm2_frame.h"
#include "server/bsp.h"
#include "tests/e2e/playback_ref.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

class View : public GameTest {};

TEST_F(View, RecordedFieldsOfViewAreClamped)
{
    const e2e::RefDemo ref(cinetest::FixturePath(std::string("demos/") + kShort));
    DemoFile d = DemoFile::Load(kShort);
    // Frames 5 and 6 carry a second player state that changes only the fov.
    const float fovs[] = {0, 170};
    auto it = ref.frames.begin();
    std::advance(it, 4);
    for (int i = 0; i < 2; i++, ++it) {
        PlayerState from = it->second.ps[0];
        PlayerState to = from;
        to.fov = fovs[i];
        Append(&d.frames[size_t(4 + i)], Msg([&](Block* b) {
            WriteByte(b, SVC_PLAYERINFO);
            DM2_WritePS(b, &to, &from);
        }));
    }
    ASSERT_TRUE(tree.Write("demos/fov.dm2", d.File()));
    ASSERT_TRUE(Start("fov.dm2"));
    const int slot = Join();
    host->Frames(4);
    EXPECT_EQ(host->Client(slot).view.ps.fov, 90);
    host->Frame();
    EXPECT_EQ(host->Client(slot).view.ps.fov, 1) << "a recorded 0";
    host->Frame();
    EXPECT_EQ(host->Client(slot).view.ps.fov, 90) << "a recorded 170";
}

TEST_F(View, TintFollowsThePlayerOrTheSpectatorsOwnWater)
{
    ASSERT_TRUE(Start(kRanger));
    const int slot = Join();
    host->Command(slot, "tint");
    host->Frames(5);
    // Following: the player's own blend and flash stat (none at the start of this match).
    EXPECT_EQ(host->Client(slot).view.ps.blend[3], 0);
    host->Command(slot, "player 0");
    // Somewhere in base1's water.
    const BspMap* map = host->World();
    float water[3] = {0, 0, 0};
    bool found = false;
    for (int l = 0; l < map->counts[LUMP_LEAFS] && !found; l++) {
        const BspLeaf& leaf = map->leafs[l];
        if (!(leaf.contents & CONTENTS_WATER) || (leaf.contents & CONTENTS_SOLID))
            continue;
        for (int k = 0; k < 3; k++)
            water[k] = (leaf.mins[k] + leaf.maxs[k]) * 0.5f;
        found = host->PointContents(water) & CONTENTS_WATER;
    }
    ASSERT_TRUE(found) << "base1 has water";
    memcpy(Ent(slot + 1)->s.origin, water, sizeof water);
    host->Frame();
    const auto& ps = host->Client(slot).view.ps;
    EXPECT_FLOAT_EQ(ps.blend[0], 0.5f);
    EXPECT_FLOAT_EQ(ps.blend[1], 0.3f);
    EXPECT_FLOAT_EQ(ps.blend[2], 0.2f);
    EXPECT_FLOAT_EQ(ps.blend[3], 0.4f);
    EXPECT_EQ(ps.rdflags & 1, 1) << "the underwater view";
    host->Command(slot, "tint");
    host->Frame();
    EXPECT_EQ(host->Client(slot).view.ps.blend[3], 0) << "no tint, no blend";
    EXPECT_EQ(host->Client(slot).view.ps.rdflags & 1, 1) << "the view flag is left as it was";
}

} // namespace
} // namespace gametest
