// What real hosts do between games: `map` unloads and reloads the module,
// `gamemap` keeps it loaded and spawns again; neither may leak or carry over.
#include <dirent.h>

#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

// One host is taken through map, gamemap and killserver, and the tests compare module loads, open
// files and live memory blocks before and after. OpenFiles counts the entries of /proc/self/fd,
// which include the dot entries and the directory's own descriptor, so its result means something
// only next to another one. Numbered demos show through their prints which frame blocks have
// played, and so whether a demo began again.
int OpenFiles()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

class Reload : public GameTest {
protected:
    std::vector<int> Blocks(int slot) { return BlockNumbers(PrintsTo(slot)); }
};

TEST_F(Reload, MapTwiceReloadsTheModuleAndPlaysAgain)
{
    ASSERT_TRUE(tree.Write("demos/numbered.dm2", Numbered(kShort).File()));
    ASSERT_TRUE(Start("numbered.dm2"));
    // Taken with the demo open, so an equal count after the reload means one demo file was closed
    // and one opened.
    const int files = OpenFiles();
    int slot = Join();
    host->Frames(30);
    host->Command(slot, "inven");
    host->Console("map base1");
    EXPECT_EQ(host->Loads(), 2);
    EXPECT_TRUE(host->Running());
    EXPECT_EQ(OpenFiles(), files) << "the first game's demo was closed";
    // The client reconnected: a fresh record, the demo from its start.
    ASSERT_EQ(host->Client(slot).state, gamehost::SLOT_SPAWNED);
    ClearMessages(slot);
    host->Frames(3);
    EXPECT_EQ(Blocks(slot), (std::vector<int>{1, 2, 3}));
    host->Console("killserver");
    EXPECT_EQ(host->LiveBlocks(), 0u);
    EXPECT_LT(OpenFiles(), files) << "nothing stays open once the module is gone";
}

TEST_F(Reload, GamemapKeepsTheModuleAndStartsTheDemoAtOnce)
{
    ASSERT_TRUE(tree.Write("demos/numbered.dm2", Numbered(kShort).File()));
    ASSERT_TRUE(Start("numbered.dm2"));
    const int slot = Join();
    host->Frames(100);
    // The baseline comes after a join and 100 frames, so blocks that piled up with each spawn
    // would show as a higher count.
    const size_t level_blocks = host->LiveBlocks(TAG_LEVEL);
    host->Console("gamemap base1");
    EXPECT_EQ(host->Loads(), 1) << "gamemap keeps the module";
    ASSERT_TRUE(host->Running());
    EXPECT_EQ(host->LiveBlocks(TAG_LEVEL), level_blocks) << "the last map's blocks were freed at the spawn";
    ASSERT_EQ(host->Client(slot).state, gamehost::SLOT_SPAWNED) << "ClientBegin again, without ClientConnect";
    ClearMessages(slot);
    host->Frame();
    EXPECT_EQ(Blocks(slot), std::vector<int>{1}) << "level time starts again, and so does the demo clock";
    // Messages are not cleared between the two frames, so the list grows from 1 to 1, 2.
    host->Frame();
    EXPECT_EQ(Blocks(slot), (std::vector<int>{1, 2}));
    // A gamemap to the map of another demo, kept loaded too.
    host->Console(std::string("set demofile ") + kRanger);
    host->Console("gamemap base1");
    EXPECT_EQ(host->Loads(), 1);
    host->Frames(5);
    EXPECT_TRUE(host->Running());
}

TEST_F(Reload, WrongMapSecondTimeRoundInOneHost)
{
    ASSERT_TRUE(Start(kRanger));
    Join();
    host->Frames(10);
    host->Console("map backup");
    EXPECT_FALSE(host->Running());
    EXPECT_EQ(host->LiveBlocks(), 0u);
    host->RunQueued();
    EXPECT_TRUE(host->Running());
    // Start is the first load and "map backup" the second. The fatal error then unloads the
    // module, and the queued command loads it a third time.
    EXPECT_EQ(host->Loads(), 3);
    const int slot = Join();
    host->Frames(5);
    EXPECT_EQ(host->Client(slot).state, gamehost::SLOT_SPAWNED);
}

} // namespace
} // namespace gametest
