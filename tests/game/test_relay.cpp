// Relay recordings: several recorded players, messages addressed to one of
// them, players leaving, and the Players page that follows the connected set.
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"
#include "tests/game/relay.h"

namespace gametest {
namespace {

// Plays a generated relay recording in the host and checks what each spectator gets for the player
// it follows. SetUp writes the recording and starts the host on it, then a test joins spectators,
// steers them with console commands and runs frames. Results are read back from what the host
// collected for each client: prints, layouts, configstrings and the view. Those messages pile up,
// so a test calls ClearMessages at the point from which it wants to count.
class Relay : public GameTest {
protected:
    e2e::RelayPlan plan;
    void SetUp() override
    {
        GameTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be asked for
        // again here before the tree is used.
        if (IsSkipped())
            return;
        ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo(plan)));
        // Without the director: the spectators choose for themselves.
        ASSERT_TRUE(Start("relay.rla", {{"director", "0"}}));
    }
};

TEST_F(Relay, SpectatorsStartFollowingNobodyAndPickPlayersByNumber)
{
    const int slot = Join();
    auto bars = Configstrings(host->Client(slot).messages);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].index, CS_STATUSBAR);
    EXPECT_EQ(bars[0].text, "") << "nobody followed: no status bar";
    EXPECT_TRUE(host->Client(slot).messages[0].reliable);
    host->Frames(3);
    // Four commands follow but only three prints: "player 2" succeeds silently, and the "player"
    // after it reports the choice. Numbers start at 1, so 2 is runner1 and 5 is one past the four
    // runners.
    ClearMessages(slot);
    host->Command(slot, "player");
    host->Command(slot, "player 5");
    host->Command(slot, "player 2");
    host->Command(slot, "player");
    auto p = PrintsTo(slot);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text, "Not tracking any player\n");
    EXPECT_EQ(p[1].text, "5 is not a valid player index\n");
    EXPECT_EQ(p[2].text, "Tracking player 2\n");
    EXPECT_EQ(p[2].level, 2);
    // Following runner1: its view, at its position. The bar comes once a
    // datagram has room for it: not with the first frame from the new place.
    host->Frames(2);
    // runner0 has 100 in the same stat, so 101 can only come from the right player's state.
    const auto& ps = host->Client(slot).view.ps;
    EXPECT_NEAR(ps.viewangles[1], 90.0f, 0.01f);
    EXPECT_EQ(ps.stats[1], 101) << "runner1's health on the status bar";
    bars = Configstrings(host->Client(slot).messages);
    ASSERT_FALSE(bars.empty());
    EXPECT_EQ(bars.back().text.size(), 408u) << "the demo's status bar once a player is followed";
}

TEST_F(Relay, MessagesForOnePlayerReachOnlyItsFollowers)
{
    // A follows runner3, B follows runner0, and C never chooses, which covers the addressed
    // player, a different one and nobody.
    const int a = Join("A"), b = Join("B"), c = Join("C");
    host->Command(a, "player 4");
    host->Command(b, "player 1");
    host->Frames(2);
    host->Command(a, "player 4");
    host->Command(b, "player 1");
    ClearMessages(a);
    ClearMessages(b);
    ClearMessages(c);
    host->Frames(20);
    // Compares the whole text, newline included, so other prints in the same frames do not disturb
    // the count.
    auto only = [](const std::vector<gamehost::Print>& ps) {
        int n = 0;
        for (const auto& p : ps)
            n += p.text == "only for runner3\n";
        return n;
    };
    EXPECT_EQ(only(PrintsTo(a)), 4);
    EXPECT_EQ(only(PrintsTo(b)), 0);
    EXPECT_EQ(only(PrintsTo(c)), 0) << "followers of nobody get no addressed message";
    // Each follower gets its own player's layout.
    EXPECT_NE(Layout(a).find("board of runner3"), std::string::npos) << Layout(a);
    EXPECT_NE(Layout(b).find("board of runner0"), std::string::npos) << Layout(b);
}

TEST_F(Relay, AFollowedPlayerWhoLeavesIsDropped)
{
    const int slot = Join();
    host->Frames(2);
    host->Command(slot, "player 3");
    // A refused number would have printed an error, so silence means that player 3 was accepted.
    ASSERT_TRUE(PrintsTo(slot).empty());
    // The departure is bracketed: the player is still there after 142 frames and gone 20 frames
    // later. A change to when the recording lets runner2 leave must move these counts too.
    host->Frames(140);
    ClearMessages(slot);
    host->Command(slot, "player");
    ASSERT_EQ(PrintsTo(slot).back().text, "Tracking player 3\n");
    for (int i = 0; i < 20; i++)
        host->Frame();
    host->Command(slot, "player");
    EXPECT_EQ(PrintsTo(slot).back().text, "Not tracking any player\n");
    // Reads only what came after the clear above, so the bar sent when following began cannot be
    // taken for the clearing one.
    auto bars = Configstrings(host->Client(slot).messages);
    ASSERT_FALSE(bars.empty());
    EXPECT_EQ(bars.back().text, "") << "the status bar is cleared";
    EXPECT_EQ(host->Client(slot).view.ps.gunindex, 0);
}

TEST_F(Relay, PlayersPageListsTheConnectedAndIsRebuiltWhenOneLeaves)
{
    const int slot = Join();
    host->Frames(2);
    host->Command(slot, "menu players");
    host->Frames(2);
    std::string page = Layout(slot);
    for (const char* name : {"No player", "runner0", "runner1", "runner2", "runner3"})
        EXPECT_NE(page.find(name), std::string::npos) << name << "\n" << page;
    // No command is sent between the two readings, so the open page has to refresh by itself.
    host->Frames(150);
    page = Layout(slot);
    EXPECT_EQ(page.find("runner2"), std::string::npos) << "rebuilt without the leaver\n" << page;
    // Guards the check above, which an empty page would pass as well.
    EXPECT_NE(page.find("runner3"), std::string::npos);
}

TEST_F(Relay, ServerInfoOfTheRecordingOnTheDemoInfoPage)
{
    const int slot = Join();
    host->Frames(3);
    host->Command(slot, "inven");
    host->Command(slot, "invuse");
    host->Frame();
    const std::string page = Layout(slot);
    // The padding is part of each match, so a change to the page's column widths shows up here.
    for (const char* line : {"Demo Info", "Type:           Relay", "Game:           baseq2", "Map:            base1",
                             "Desc:           Outer Base", "Maxclients:     4", "Active players: 4"})
        EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
}

// Messages for a player index the recording does not have are read and dropped.
TEST_F(Relay, PlayerIndexesBeyondTheRecordedPlayersAreDropped)
{
    DemoFile d = DemoFile::LoadPath(tree.Path("demos/relay.rla"));
    const PlayerState none{};
    PlayerState ps{};
    ps.fov = 45;
    ps.stats[1] = 77;
    int16_t items[MAX_ITEMS] = {};
    items[3] = 9;
    for (int f = 10; f < 20; f++)
        Append(&d.frames[size_t(f)], Msg([&](Block* b) {
            // With four players the valid indexes are 0 to 3: 4 is the first one beyond them and
            // 255 the largest a byte holds.
            for (int p : {4, 200, 255}) {
                // Each message is id, player index, then its payload. The stream carries no
                // message lengths, so even a dropped payload must be read to its end or the next
                // id is taken from the wrong place.
                WriteByte(b, SVC_PLAYERINFO | RELAY_FLAG);
                WriteByte(b, p);
                DM2_WritePS(b, &ps, &none);
                WriteByte(b, SVC_LAYOUT | RELAY_FLAG);
                WriteByte(b, p);
                WriteString(b, "nobody's layout");
                WriteByte(b, SVC_INVENTORY | RELAY_FLAG);
                WriteByte(b, p);
                DM2_WriteInventory(b, items);
            }
        }));
    ASSERT_TRUE(tree.Write("demos/beyond.rla", d.File()));
    // SetUp already has a host running the unedited recording.
    NewHost();
    ASSERT_TRUE(Start("beyond.rla"));
    const int slot = Join();
    host->Frames(2);
    host->Command(slot, "player 1");
    // Together with the two frames above this runs past all ten edited blocks, 10 to 19.
    host->Frames(30);
    EXPECT_TRUE(host->Running()) << host->LastError();
    EXPECT_EQ(Layout(slot).find("nobody"), std::string::npos);
    EXPECT_TRUE(OfId(host->Client(slot).messages, SVC_INVENTORY).empty());
    EXPECT_EQ(host->Client(slot).view.ps.stats[1], 100) << "runner0's own state";
}

} // namespace
} // namespace gametest
