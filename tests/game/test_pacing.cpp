// Demo pacing by demospeed, only while somebody watches, and the end of the demo.
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

// Measures which recorded blocks come out in a host frame. Numbered gives the blocks prints with
// their numbers, and FrameBlocks clears the messages, plays one frame and reads those numbers
// back. StartNumbered has to come first and Join second, because the prints are read from the
// joined slot and, outside fixed player mode, the demo advances just while somebody watches.
class Pacing : public GameTest {
protected:
    int slot = -1;

    // An assert in a helper leaves just the helper, so a failed start does not end the calling
    // test.
    void StartNumbered(const std::vector<std::pair<std::string, std::string>>& vars = {})
    {
        ASSERT_TRUE(tree.Write("demos/numbered.dm2", Numbered(kShort).File()));
        ASSERT_TRUE(Start("numbered.dm2", vars));
    }
    // The blocks played in one host frame, by the prints they carry.
    std::vector<int> FrameBlocks()
    {
        ClearMessages(slot);
        host->Frame();
        return BlockNumbers(PrintsTo(slot));
    }
};

TEST_F(Pacing, OneBlockPerFrameFromTheThirdOn)
{
    StartNumbered();
    slot = Join();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(host->FrameNum(), 0) << "the spawn's two frames count on the module's side";
    for (int i = 1; i <= 150; i++)
        ASSERT_EQ(FrameBlocks(), std::vector<int>{i}) << "host frame " << i;
}

TEST_F(Pacing, DemospeedScalesThePlaybackAndZeroPauses)
{
    StartNumbered();
    slot = Join();
    EXPECT_EQ(FrameBlocks(), std::vector<int>{1});
    host->Console("set demospeed 2");
    EXPECT_EQ(FrameBlocks(), (std::vector<int>{2, 3}));
    EXPECT_EQ(FrameBlocks(), (std::vector<int>{4, 5}));
    host->Console("set demospeed 0.5");
    // At half speed six frames play three blocks. They are collected first, which leaves open
    // which frame of a pair has the block.
    std::vector<int> half;
    for (int i = 0; i < 6; i++) {
        auto b = FrameBlocks();
        EXPECT_LE(b.size(), 1u);
        half.insert(half.end(), b.begin(), b.end());
    }
    EXPECT_EQ(half, (std::vector<int>{6, 7, 8}));
    host->Console("set demospeed 0");
    for (int i = 0; i < 30; i++)
        EXPECT_TRUE(FrameBlocks().empty());
    host->Console("set demospeed 1");
    EXPECT_EQ(FrameBlocks(), std::vector<int>{9}) << "no burst after the pause";
    EXPECT_EQ(FrameBlocks(), std::vector<int>{10});
}

TEST_F(Pacing, NobodyWatchingStopsTheDemoWithoutABacklog)
{
    StartNumbered();
    host->Frames(50);
    slot = Join();
    EXPECT_EQ(FrameBlocks(), std::vector<int>{1}) << "the demo waited at its first block";
    EXPECT_EQ(FrameBlocks(), std::vector<int>{2});
    host->Disconnect(slot);
    host->Frames(40);
    slot = Join();
    EXPECT_EQ(FrameBlocks(), std::vector<int>{3});
}

TEST_F(Pacing, EndOfDemoIsAnnouncedAndTheLastFrameStays)
{
    ASSERT_TRUE(Start(kShort));
    slot = Join();
    // The recording's blocks run out within these 202 frames, so the next frame is the one that
    // announces the end.
    host->Frames(202);
    const std::vector<int> sent = host->SentEntities();
    ClearMessages(slot);
    host->Frame();
    auto prints = PrintsTo(slot);
    ASSERT_EQ(prints.size(), 1u);
    EXPECT_EQ(prints[0].text, "End of demo reached\n");
    EXPECT_EQ(prints[0].level, 2);
    host->Frames(10);
    EXPECT_TRUE(host->Running());
    EXPECT_EQ(host->Client(slot).state, gamehost::SLOT_SPAWNED) << "spectators stay";
    EXPECT_EQ(host->SentEntities(), sent) << "the last frame stays on view";
}

TEST_F(Pacing, FixedPlayerModeEndsWithKillserver)
{
    ASSERT_TRUE(Start(kShort, {{"player", "0"}}));
    slot = Join();
    // The bound keeps the loop finite should the module not end the game.
    for (int i = 0; i < 400 && host->Running(); i++)
        host->Frame();
    EXPECT_FALSE(host->Running());
    EXPECT_EQ(host->Executed().back(), "killserver");
    EXPECT_EQ(host->LiveBlocks(), 0u);
}

TEST_F(Pacing, FixedPlayerModeWithOtherSlotsPlaysWithoutClients)
{
    StartNumbered({{"player", "0"}});
    host->Frames(5);
    // The spawn marks the other client entities in use, so the demo runs alone.
    slot = Join();
    auto b = FrameBlocks();
    ASSERT_EQ(b.size(), 1u);
    // Five frames passed before the join; a demo that waits for a spectator would be at block 1
    // here.
    EXPECT_GT(b[0], 4);
}

} // namespace
} // namespace gametest
