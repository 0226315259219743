// The spectator's own view: clamped fields of view and the screen tint.
#include "common/bsp.h"
#include "common/dm2_frame.h"
#include "tests/e2e/playback_ref.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"
#include "tests/support/renumber.h"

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

// In fixed-player mode the watching client (slot 0) hides entity 1 and hears
// its sounds as its own: in a recording made by slot 3 that entity must carry
// the recorder's body, and the opponent recorded as entity 1 must be shown
// under another number.
TEST_F(View, FixedPlayerOfAnotherSlotIsTheViewersOwnEntity)
{
    const Bytes original = ReadFile(cinetest::FixturePath(std::string("demos/") + kRanger));
    const std::vector<uint8_t> slot3 = cinetest::RecordedBySlot(original, 3);
    ASSERT_FALSE(slot3.empty());
    ASSERT_TRUE(tree.Write("demos/slot3.dm2", std::string(slot3.begin(), slot3.end())));
    const e2e::RefDemo ref(tree.Path("demos/slot3.dm2"));
    ASSERT_EQ(ref.ds->serverdata.playernum, 3);
    ASSERT_TRUE(Start("slot3.dm2", {{"player", "0"}, {"maxclients", "1"}}));
    const int slot = Join();
    ASSERT_EQ(slot, 0);
    int checked = 0, apart = 0;
    for (int i = 0; i < 200; i++) {
        host->Frame();
        const gamehost::ClientView& v = host->Client(slot).view;
        const float eye[3] = {v.ps.origin[0] * 0.125f, v.ps.origin[1] * 0.125f, v.ps.origin[2] * 0.125f};
        const edict_t* own = Ent(1);
        const edict_t* moved = Ent(4);
        if (!own->inuse || !moved->inuse || !own->s.modelindex || !moved->s.modelindex)
            continue;
        float d_own = 0, d_moved = 0;
        for (int k = 0; k < 3; k++) {
            d_own += (own->s.origin[k] - eye[k]) * (own->s.origin[k] - eye[k]);
            d_moved += (moved->s.origin[k] - eye[k]) * (moved->s.origin[k] - eye[k]);
        }
        EXPECT_LT(d_own, 64.0f * 64.0f) << "entity 1 is the recorder's body, at the eye (frame " << i << ")";
        apart += d_moved > 128.0f * 128.0f;
        checked++;
    }
    EXPECT_GT(checked, 100);
    EXPECT_GT(apart, checked / 2) << "entity 4 is the opponent recorded as 1, mostly away from the eye";
}

} // namespace
} // namespace gametest
