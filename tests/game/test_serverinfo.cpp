// What the module puts in the host's server info, which a stock host hands to
// server browsers: the recording, its position and its players.
#include "tests/game/game_env.h"

namespace gametest {
namespace {

using ServerInfo = GameTest;

TEST_F(ServerInfo, NamesTheRecordingItsPositionAndItsPlayers)
{
    ASSERT_TRUE(Start(kShort));
    for (const char* key : {"demo", "demotime", "demoplayers"}) {
        gamehost::HostCvar* v = host->FindCvar(key);
        ASSERT_NE(v, nullptr) << key;
        EXPECT_TRUE(v->c.flags & CVAR_SERVERINFO) << key << " must reach the browsers";
        EXPECT_TRUE(v->c.flags & CVAR_NOSET) << key << " is the module's to set";
    }
    EXPECT_EQ(host->CvarString("demo"), kShort);
    EXPECT_EQ(host->CvarString("demotime"), "0:00/0:20") << "202 frames of 100 ms";
    EXPECT_EQ(host->CvarString("demoplayers"), "Grunt,Ranger");

    ASSERT_GE(Join(), 0);
    host->Frames(150);
    EXPECT_EQ(host->CvarString("demotime"), "0:14/0:20") << "a second behind at most";
    host->Frames(100);
    EXPECT_EQ(host->CvarString("demotime"), "0:20/0:20") << "played out";
}

TEST_F(ServerInfo, TheDefaultExtensionIsPartOfTheName)
{
    ASSERT_TRUE(tree.Link("demos/match.rla", cinetest::FixturePath(std::string("demos/") + kShort)));
    ASSERT_TRUE(Start("match"));
    EXPECT_EQ(host->CvarString("demo"), "match.rla");
}

} // namespace
} // namespace gametest
