// Recordings that go on to another level, as a client records when its
// server changes map: the module sends the host to the next level's map, and
// the spawn there plays on from that level's first frame, with the spectators
// still watching.
#include <algorithm>


#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"
#include "tests/game/relay.h"

namespace gametest {
namespace {

// Every frame block of the recording prints "<tag> N", N from 1.
DemoFile Tagged(DemoFile d, const std::string& tag)
{
    for (size_t i = 0; i < d.frames.size(); i++)
        Append(&d.frames[i], PrintMsg(2, tag + " " + std::to_string(i + 1) + "\n"));
    return d;
}

struct Levels : GameTest {
    void SetUp() override
    {
        GameTest::SetUp();
        ASSERT_TRUE(tree.Link("maps/sample.bsp", cinetest::SamplePath("maps/sample.bsp")));
    }

    DemoFile Load(const std::string& demo)
    {
        if (demo == "relay")
            return RelayFile();
        if (demo.rfind("sample.", 0) == 0)
            return DemoFile::LoadPath(cinetest::SamplePath("demos/" + demo));
        return DemoFile::Load(demo);
    }

    DemoFile RelayFile()
    {
        e2e::RelayPlan plan;
        plan.frames = 60;
        EXPECT_TRUE(tree.Write("demos/plain.rla", RelayDemo(plan)));
        return DemoFile::LoadPath(tree.Path("demos/plain.rla"));
    }

    // The numbers printed with the tag, in the order the spectator got them.
    std::vector<int> Numbers(int slot, const std::string& tag)
    {
        std::vector<int> out;
        for (const auto& p : PrintsTo(slot))
            if (p.text.rfind(tag + " ", 0) == 0)
                out.push_back(std::stoi(p.text.substr(tag.size() + 1)));
        return out;
    }

    static std::vector<int> Count(int n)
    {
        std::vector<int> out;
        for (int i = 1; i <= n; i++)
            out.push_back(i);
        return out;
    }
};

TEST_F(Levels, TheNextLevelIsFollowedOnItsOwnMap)
{
    struct Case {
        const char* first;
        const char* second;
        const char* map; // the second level's
    } cases[] = {
        {kShort, kRanger, "base1"},        // the same map again
        {kShort, "sample.dm2", "sample"},  // another map
        {kServer, kShort, "base1"},        // a server's recording, then a client's
        {kRanger, kServer, "base1"},
        {"relay", "sample.rla", "sample"}, // relay recordings
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        NewHost();
        const DemoFile first = Tagged(Load(c.first), "first");
        const DemoFile second = Tagged(Load(c.second), "second");
        const std::string map = c.map;
        const DemoFile both = Spliced(first, second);
        ASSERT_TRUE(tree.Write("demos/levels.dm2", both.File()));
        ASSERT_TRUE(Start("levels.dm2", {{"demospeed", "4"}})) << host->LastError();
        const int slot = Join();
        ASSERT_GE(slot, 0);
        const int first_blocks = int(first.frames.size());
        const int second_blocks = int(second.frames.size());
        int frames = 0;
        while (host->Running() && frames < (first_blocks + second_blocks) / 4 + 50 &&
               Numbers(slot, "second").size() < size_t(second_blocks)) {
            host->Frame();
            frames++;
        }
        ASSERT_TRUE(host->Running()) << host->LastError();
        EXPECT_EQ(host->Loads(), 1) << "the module stays loaded";
        EXPECT_NE(std::find(host->Executed().begin(), host->Executed().end(), "gamemap " + map), host->Executed().end());
        EXPECT_EQ(std::string(host->Configstring(CS_MODELS + 1)), "maps/" + map + ".bsp");
        // Every block of both levels reached the spectator once, in order, and
        // the second level started at its first frame.
        EXPECT_EQ(Numbers(slot, "first"), Count(first_blocks));
        EXPECT_EQ(Numbers(slot, "second"), Count(second_blocks));
        EXPECT_EQ(host->Client(slot).state, gamehost::SLOT_SPAWNED);
        host->Frames(4);
        int ends = 0;
        for (const auto& p : PrintsTo(slot))
            ends += p.text == "End of demo reached\n";
        EXPECT_EQ(ends, 1);
        if (HasFailure())
            return;
    }
}

TEST_F(Levels, TheSecondLevelShowsItsOwnEntitiesAndPlayers)
{
    const DemoFile both = Spliced(DemoFile::Load(kShort), DemoFile::Load(kRanger));
    ASSERT_TRUE(tree.Write("demos/levels.dm2", both.File()));
    ASSERT_TRUE(Start("levels.dm2", {{"demospeed", "8"}}));
    const int slot = Join();
    auto ranger = cinetest::ReadDemoHeader(cinetest::FixturePath(std::string("demos/") + kRanger));
    // The first level's recording player is client 1, the second level's client 0.
    int frames = 0;
    while (frames++ < 60 && std::string(host->Configstring(CS_PLAYERSKINS)) != ranger.state->configstrings[CS_PLAYERSKINS])
        host->Frame();
    ASSERT_EQ(std::string(host->Configstring(CS_PLAYERSKINS)), ranger.state->configstrings[CS_PLAYERSKINS]);
    host->Frames(20);
    ASSERT_TRUE(host->Running()) << host->LastError();
    // The spectator follows the second level's recording player: its view is
    // that player's, and the host has the recorded entities of that level.
    const gamehost::ClientView& view = host->Client(slot).view;
    const auto* pm = reinterpret_cast<const pmove_state_t*>(&view.ps);
    EXPECT_EQ(pm->pm_type, PM_FREEZE);
    EXPECT_FALSE(view.entities.empty());
    host->Command(slot, "menu players");
    host->Frames(3);
    EXPECT_NE(Layout(slot).find("Ranger"), std::string::npos) << Layout(slot);
}

TEST_F(Levels, AFixedPlayerFollowsTheRecordingToTheNextLevel)
{
    const DemoFile second = Tagged(Load("sample.dm2"), "second");
    const DemoFile both = Spliced(Tagged(DemoFile::Load(kShort), "first"), second);
    ASSERT_TRUE(tree.Write("demos/levels.dm2", both.File()));
    ASSERT_TRUE(Start("levels.dm2", {{"player", "0"}, {"demospeed", "4"}}));
    const int slot = Join();
    for (int i = 0; i < 200 && host->Running() && Numbers(slot, "second").size() < 20; i++)
        host->Frame();
    ASSERT_TRUE(host->Running()) << host->LastError();
    EXPECT_EQ(std::string(host->Configstring(CS_MODELS + 1)), "maps/sample.bsp");
    EXPECT_EQ(Numbers(slot, "first"), Count(int(DemoFile::Load(kShort).frames.size())));
    EXPECT_FALSE(Numbers(slot, "second").empty());
    EXPECT_EQ(Numbers(slot, "second").front(), 1);
}

TEST_F(Levels, ABrokenNextLevelHeaderIsAnError)
{
    DemoFile second = DemoFile::Load(kRanger);
    second.header.resize(2); // cut before its "precache"
    DemoFile both = Spliced(DemoFile::Load(kShort), second);
    both.frames.resize(DemoFile::Load(kShort).frames.size() + 2);
    ASSERT_TRUE(tree.Write("demos/levels.dm2", both.File()));
    ASSERT_TRUE(Start("levels.dm2", {{"demospeed", "8"}}));
    Join();
    for (int i = 0; i < 60 && host->Running(); i++)
        host->Frame();
    EXPECT_FALSE(host->Running());
    EXPECT_EQ(host->LastError(), "Frame_Parse: Error reading the next level's header\n");
}

} // namespace
} // namespace gametest
