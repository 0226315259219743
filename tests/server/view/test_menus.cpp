// The menu pages as the layout strings a client draws, and their actions.
#include <gtest/gtest.h>

#include "common/info.h"
#include "common/menu.h"
#include "common/zone.h"
#include "server/play/playback.h"
#include "server/view/menus.h"
#include "server/view/view.h"
#include "tests/server/playback_env.h"

namespace {

using env::Messages;

// Builds the plain form of a layout entry, so Line("2 Players") gives string "2 Players" with its
// quotes. The closing quote makes a match cover the end of the text too, which matters where a
// test checks that a value is cut off.
std::string Line(const char* text) { return std::string("string \"") + text + "\""; }

// Each test gets the sample demo opened, a few frames parsed and one client following player 0
// with the default flags. The tests change the global demostate and server directly, then read the
// result from the client's layout and message blocks.
class Menus : public ::testing::Test {
protected:
    Client* cl = nullptr;

    void SetUp() override
    {
        env::LoadSampleMap();
        ASSERT_TRUE(env::OpenDemo(env::kSample));
        cl = env::MakeClients(1);
        cl->player = 0;
        cl->flags = SF_DEFAULT;
        // The players, configstrings and layouts the menus read come from parsed demo data, so
        // every one of these frames must parse before a page is opened.
        for (int i = 0; i < 5; i++)
            ASSERT_GT(Frame_Parse(), 0);
        // Drops what setup left in the client's blocks, so that later checks on messages see only
        // what the test itself caused.
        env::ClearBlocks(cl);
    }
    void TearDown() override
    {
        // cl is still null when OpenDemo fails in SetUp, because the fatal assertion returns
        // before the client is made and TearDown runs all the same.
        if (cl)
            Menu_CloseAll(&cl->menu);
        env::Reset();
    }
    std::string Layout() const { return cl->layout; }
    // Finds unhighlighted entries only: the highlighted one is written with string2, which this
    // search text does not match.
    bool Shows(const char* text) const { return Layout().find(Line(text)) != std::string::npos; }

    // Four recorded players of whom the given ones are connected.
    void MakeRelay(std::initializer_list<int> connected)
    {
        // The old player array has to go before demostate.players is pointed at the new one below.
        env::FreePlayers();
        demostate.serverdata.attract = DEMO_RELAY;
        demostate.num_players = 4;
        demostate.players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * 4));
        memset(demostate.players, 0, sizeof(DemoPlayer) * 4);
        // The name is the part before the backslash, so slot 2 is listed as gamer2.
        for (int i = 0; i < 4; i++)
            snprintf(demostate.configstrings[CS_PLAYERSKINS + i], CS_SIZE, "gamer%d\\female/athena", i);
        // Connection state is one bit per player number. Clearing the whole array first leaves
        // exactly the listed players connected.
        memset(server.connected, 0, sizeof server.connected);
        for (int p : connected)
            BitSet(server.connected, p);
        // The client starts out following nobody; a test that needs a followed player calls
        // FollowPlayer itself.
        cl->player = -1;
    }
};

TEST_F(Menus, MainMenuLeadsToThreePages)
{
    OpenMenu(cl, MainMenu_Show);
    EXPECT_EQ(cl->layout_changed, 1);
    EXPECT_NE(Layout().find("string2 \"Main Menu\""), std::string::npos);
    EXPECT_NE(Layout().find("string2 \"1 Demo Info\""), std::string::npos) << Layout();
    EXPECT_NE(Layout().find("string \"2 Players\""), std::string::npos) << Layout();
    EXPECT_NE(Layout().find("string \"3 Settings\""), std::string::npos) << Layout();
    const int pages[] = {MENU_DEMO, MENU_PLAYERS, MENU_SETTINGS};
    for (int i = 0; i < 3; i++) {
        cl->menu->cursor = i;
        Menu_Select(cl->menu, 0);
        ASSERT_NE(cl->menu, nullptr);
        EXPECT_EQ(cl->menu->id, pages[i]);
        // Closing the sub page must uncover the main menu again, since the next pass sets the
        // cursor on it.
        CloseMenu(cl);
        EXPECT_EQ(cl->menu->id, MENU_MAIN);
    }
}

TEST_F(Menus, DemoInfoOfAPlainClientRecording)
{
    OpenMenu(cl, DemoMenu_Show);
    EXPECT_NE(Layout().find("string2 \"Demo Info\""), std::string::npos);
    for (const char* text : {"Type:           Client", "Game:           baseq2", "Map:            sample",
                             "Desc:           cinehall sample hall", "Maxclients:     1", "Active players: 0"})
        EXPECT_TRUE(Shows(text)) << text << "\n" << Layout();
    EXPECT_EQ(cl->menu->cursor, -1) << "nothing to choose on this page";
}

TEST_F(Menus, DemoInfoNamesEveryTypeAndCutsTheLevelName)
{
    struct {
        uint8_t attract;
        const char* text;
    } types[] = {{0, "Type:           Network"}, {2, "Type:           Server"},
                 {0x80, "Type:           Relay"}, {7, "Type:           Unknown"}};
    // The text is 40 characters long and the page is expected to keep 32 of them, ending in "forty
    // ch".
    snprintf(demostate.serverdata.levelname, 64, "%s", "A level name of exactly forty characters");
    snprintf(demostate.serverdata.gamedir, 64, "%s", "ctf");
    for (auto& t : types) {
        demostate.serverdata.attract = t.attract;
        OpenMenu(cl, DemoMenu_Show);
        EXPECT_TRUE(Shows(t.text)) << Layout();
        EXPECT_TRUE(Shows("Desc:           A level name of exactly forty ch")) << Layout();
        EXPECT_TRUE(Shows("Game:           ctf"));
        // The next pass needs a newly opened page, drawn from the next attract value.
        CloseAllMenus(cl);
    }
}

TEST_F(Menus, PlayersPageOfAPlainRecording)
{
    OpenMenu(cl, PlayersMenu_Show);
    const std::string name = PlayerName(demostate.configstrings[CS_PLAYERSKINS]);
    ASSERT_FALSE(name.empty());
    // Searched without the string or string2 keyword, so the check holds whether or not the row is
    // highlighted.
    EXPECT_NE(Layout().find("\"1 No player\""), std::string::npos) << Layout();
    EXPECT_NE(Layout().find("\"2 " + name + "\""), std::string::npos) << Layout();
    cl->menu->cursor = 0;
    Menu_Select(cl->menu, 0);
    EXPECT_EQ(cl->player, -1);
    ASSERT_NE(cl->menu, nullptr) << "the page stays open";
    cl->menu->cursor = 1;
    Menu_Select(cl->menu, 0);
    // The result is player index 0, not the row number: row 1 is "No player" and the recorder
    // comes after it.
    EXPECT_EQ(cl->player, 0);
}

TEST_F(Menus, PlayersPageOfAPlainRecordingNamesTheRecorderBySlot)
{
    // A recording made by the client in slot 2 names that client, not slot 0's.
    demostate.serverdata.playernum = 2;
    snprintf(demostate.configstrings[CS_PLAYERSKINS], CS_SIZE, "%s", "someone\\male/grunt");
    snprintf(demostate.configstrings[CS_PLAYERSKINS + 2], CS_SIZE, "%s", "recorder\\female/athena");
    OpenMenu(cl, PlayersMenu_Show);
    EXPECT_NE(Layout().find("\"2 recorder\""), std::string::npos) << Layout();
    EXPECT_EQ(Layout().find("someone"), std::string::npos);
    CloseAllMenus(cl);
    // A server's own recording has no recorder: slot 0 it is.
    demostate.serverdata.playernum = -1;
    OpenMenu(cl, PlayersMenu_Show);
    EXPECT_NE(Layout().find("\"2 someone\""), std::string::npos) << Layout();
    demostate.serverdata.playernum = 0;
}

TEST_F(Menus, RelayPlayersPageListsConnectedPlayersAndKeepsTheCursor)
{
    // With player 1 absent the page has five rows: Director, No player, gamer0, gamer2 and gamer3.
    // Row numbers follow the list rather than the player number, so gamer2 is "4 gamer2" at cursor
    // 3.
    MakeRelay({0, 2, 3});
    ASSERT_EQ(FollowPlayer(cl, 2), 0);
    OpenMenu(cl, PlayersMenu_Show);
    EXPECT_NE(Layout().find("\"1 Director\""), std::string::npos) << "several players: the director can choose";
    EXPECT_NE(Layout().find("\"3 gamer0\""), std::string::npos) << Layout();
    EXPECT_EQ(Layout().find("gamer1"), std::string::npos);
    EXPECT_NE(Layout().find("string2 \"4 gamer2\""), std::string::npos) << "the followed player is highlighted";
    EXPECT_EQ(cl->menu->count, 5);
    // Reopening must put the highlight on the followed player again.
    CloseMenu(cl);
    OpenMenu(cl, PlayersMenu_Show);
    EXPECT_NE(Layout().find("string2 \"4 gamer2\""), std::string::npos) << Layout();

    // gamer3 leaves after the page was drawn.
    BitClear(server.connected, 3);
    // Cursor 4 is the fifth row, gamer3, which the drawn page still lists. Choosing it must leave
    // the client on player 2 and print one message.
    cl->menu->cursor = 4;
    env::ClearBlocks(cl);
    Menu_Select(cl->menu, 0);
    EXPECT_EQ(cl->player, 2);
    EXPECT_EQ(env::Prints(cl->datagram), std::vector<std::string>{"Unable to switch to player gamer3\n"});
    demostate.serverdata.attract = DEMO_CLIENT;
}

TEST_F(Menus, APlayersPageLongerThanTheBuilderKeepsItsFirstLines)
{
    env::FreePlayers();
    demostate.serverdata.attract = DEMO_RELAY;
    demostate.num_players = MAX_RELAY_PLAYERS;
    demostate.players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * MAX_RELAY_PLAYERS));
    memset(demostate.players, 0, sizeof(DemoPlayer) * MAX_RELAY_PLAYERS);
    // Sets every bit, so all recorded slots count as connected and the list overflows the menu.
    memset(server.connected, 0xFF, sizeof server.connected);
    cl->player = 200;  // beyond what the page can list
    OpenMenu(cl, PlayersMenu_Show);
    EXPECT_EQ(cl->menu->count, MAX_MENU_ITEMS);
    // Two rows come before the players, so item i holds player i - 2 and the last item,
    // MAX_MENU_ITEMS - 1, holds player MAX_MENU_ITEMS - 3.
    EXPECT_EQ(cl->menu->items[MAX_MENU_ITEMS - 1].values[0], MAX_MENU_ITEMS - 3) << "after Director and No player";
    demostate.serverdata.attract = DEMO_CLIENT;
}

TEST_F(Menus, DemoInfoCountsActiveRelayPlayers)
{
    MakeRelay({1, 3});
    OpenMenu(cl, DemoMenu_Show);
    EXPECT_TRUE(Shows("Maxclients:     4"));
    // Maxclients covers all four recorded slots, while only the two with their connected bit set
    // are active.
    EXPECT_TRUE(Shows("Active players: 2"));
    demostate.serverdata.attract = DEMO_CLIENT;
}

TEST_F(Menus, SettingsShowAndToggleTheFlags)
{
    cl->flags = SF_LOCKPOS | SF_LAYOUT;
    OpenMenu(cl, SettingsMenu_Show);
    for (const char* text : {"1 Lock position: On", "2 Lock view:     Off", "3 Chase view:    Off", "4 Statusbar:     Off",
                             "5 Layout:        On", "6 Tinting:       Off"})
        EXPECT_NE(Layout().find(text), std::string::npos) << text << "\n" << Layout();
    cl->menu->cursor = 1;
    // Opening the page may already have set this mark, so it is cleared to show that the toggle
    // itself sets it again.
    cl->layout_changed = 0;
    Menu_Select(cl->menu, 0);
    EXPECT_EQ(cl->flags, SF_LOCKPOS | SF_LAYOUT | SF_LOCKVIEW);
    EXPECT_NE(Layout().find("2 Lock view:     On"), std::string::npos) << "redrawn at once";
    EXPECT_EQ(cl->layout_changed, 1);
}

TEST_F(Menus, StatusbarSettingWhileFollowingNobodyWaitsForAPlayer)
{
    cl->flags = SF_DEFAULT & ~SF_STATUSBAR;
    FollowPlayer(cl, -1);
    OpenMenu(cl, SettingsMenu_Show);
    env::ClearBlocks(cl);
    cl->menu->cursor = 3;
    Menu_Select(cl->menu, 0);
    EXPECT_TRUE(cl->flags & SF_STATUSBAR);
    // With no player followed there is no bar to send; only the flag changes. The bar's text goes
    // out when FollowPlayer picks player 0.
    EXPECT_EQ(cl->reliable.length, 0u);
    FollowPlayer(cl, 0);
    std::vector<env::Msg> rel = Messages(cl->reliable);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].text, demostate.configstrings[CS_STATUSBAR]);
    // Off again while following: the bar is cleared.
    env::ClearBlocks(cl);
    // The cursor is still on the Statusbar row, so selecting again switches it off. An empty
    // CS_STATUSBAR string is what clears the bar on the client.
    Menu_Select(cl->menu, 0);
    rel = Messages(cl->reliable);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].index, CS_STATUSBAR);
    EXPECT_EQ(rel[0].text, "");
}

TEST_F(Menus, ClosingTheLastPageBringsBackThePlayersLayout)
{
    snprintf(demostate.players[0].layout, MAX_LAYOUT_TEXT, "xv 0 yv 0 string scores");
    OpenMenu(cl, MainMenu_Show);
    CloseAllMenus(cl);
    EXPECT_EQ(Layout(), "xv 0 yv 0 string scores");
    cl->flags &= ~SF_LAYOUT;
    UpdateLayout(cl);
    EXPECT_EQ(Layout(), "");
    // The flag is put back so that the empty layout below can only come from following nobody.
    cl->flags |= SF_LAYOUT;
    cl->player = -1;
    UpdateLayout(cl);
    EXPECT_EQ(Layout(), "");
}

} // namespace
