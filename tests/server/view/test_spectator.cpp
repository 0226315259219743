// Spectator commands as a client's keys send them, with the exact replies.
#include <gtest/gtest.h>

#include "common/cmd.h"
#include "common/info.h"
#include "common/menu.h"
#include "server/play/playback.h"
#include "server/view/directed.h"
#include "server/view/menus.h"
#include "server/view/replay.h"
#include "server/view/spectator.h"
#include "tests/server/playback_env.h"

namespace {

using env::Messages;

// Every test here drives one client that already follows the recorded player, 20 frames into the
// sample demo. Commands go in through Say, which returns the prints from the datagram; status bar
// changes and the director's line are read from the reliable block instead.
class Spectator : public ::testing::Test {
protected:
    Client* cl = nullptr;

    void SetUp() override
    {
        // No timelines here (the menus have no Replay page), whatever a test
        // of the whole server run before in this process wired in.
        replay_available = nullptr;
        env::LoadSampleMap();
        ASSERT_TRUE(env::OpenDemo(env::kSample));
        cl = env::MakeClients(1);
        cl->player = 0;
        for (int i = 0; i < 20; i++)
            ASSERT_GT(Frame_Parse(), 0);
        env::ClearBlocks(cl);
    }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT in SetUp failed, so cl may still be null. Some tests
        // end with a menu open, and it is closed while the client still exists.
        if (cl)
            Menu_CloseAll(&cl->menu);
        env::Reset();
    }

    // Runs one command line; the replies it put in the datagram, as (level, text).
    std::vector<std::pair<int, std::string>> Say(const std::string& line)
    {
        // Emptied before each command, so that both blocks hold what this line wrote and nothing
        // from an earlier one.
        env::ClearBlocks(cl);
        // SpectatorCommand takes no text: it reads the words the tokenizer left behind, so this
        // call has to come first.
        Cmd_TokenizeString(line.c_str());
        SpectatorCommand(cl);
        std::vector<std::pair<int, std::string>> out;
        // Other message kinds are passed over. An empty result means that nothing was printed, not
        // that the command did nothing.
        for (const env::Msg& m : Messages(cl->datagram))
            if (m.id == SVC_PRINT)
                out.emplace_back(m.level, m.text);
        return out;
    }
    using Replies = std::vector<std::pair<int, std::string>>;
};

TEST_F(Spectator, TogglesReplyWithTheNewState)
{
    // The rows depend on their order: each toggles the flags the row before left. From SF_DEFAULT,
    // lockpos first goes off and LOCKPOS turns it on again, which also shows that case does not
    // matter.
    struct Case {
        const char* line;
        int flag;
        const char* reply;
    } table[] = {
        {"lockpos", SF_LOCKPOS, "Lockpos off\n"},   {"LOCKPOS", SF_LOCKPOS, "Lockpos on\n"},
        {"lockview", SF_LOCKVIEW, "Lockview off\n"}, {"LockView", SF_LOCKVIEW, "Lockview on\n"},
        {"chaseview", SF_CHASEVIEW, "Chaseview on\n"}, {"chaseview", SF_CHASEVIEW, "Chaseview off\n"},
    };
    cl->flags = SF_DEFAULT;
    for (const Case& c : table) {
        SCOPED_TRACE(c.line);
        const int before = cl->flags;
        EXPECT_EQ(Say(c.line), (Replies{{1, c.reply}}));
        // The exclusive or demands that this one flag flipped and that the others kept their
        // value.
        EXPECT_EQ(cl->flags, before ^ c.flag);
    }
}

TEST_F(Spectator, LockviewLevelsTheRoll)
{
    // A roll of 30 is planted, since a roll already at zero would pass without any work being
    // done.
    cl->ps.viewangles[2] = 30;
    Say("lockview");
    EXPECT_EQ(cl->ps.viewangles[2], 0.0f);
}

TEST_F(Spectator, StatusbarSendsTheDemosBarOrNone)
{
    cl->flags = SF_DEFAULT;
    // The change is silent: the bar goes out as a configstring in the reliable block, so Say has
    // no print to return.
    EXPECT_TRUE(Say("statusbar").empty());
    EXPECT_FALSE(cl->flags & SF_STATUSBAR);
    std::vector<env::Msg> rel = Messages(cl->reliable);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].index, CS_STATUSBAR);
    EXPECT_EQ(rel[0].text, "");
    Say("statusbar");
    rel = Messages(cl->reliable);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].text, demostate.configstrings[CS_STATUSBAR]);
}

TEST_F(Spectator, PlayerNumbersCountFromOne)
{
    cl->flags = SF_DEFAULT;
    Say("player 0");
    EXPECT_EQ(cl->player, -1);
    std::vector<env::Msg> rel = Messages(cl->reliable);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].text, "") << "following nobody sends the empty status bar";
    // Number 5 would be index 4, but a plain demo holds one player, so the client ends on index 0.
    Say("player 5");
    EXPECT_EQ(cl->player, 0) << "a plain demo has its one recorded player";
    // A missing number counts as 0, and so does a word that is no number: both mean following
    // nobody.
    Say("player");
    EXPECT_EQ(cl->player, -1);
    Say("player x");
    EXPECT_EQ(cl->player, -1);
    EXPECT_TRUE(Say("player 1").empty());
    EXPECT_EQ(cl->player, 0);
    // Back to nobody first, so that the 0 expected next comes from the huge number and not from
    // the command before it. The lowest int is a case of its own, as taking one from it to get an
    // index would overflow.
    Say("player 0");
    Say("player -2147483648");
    EXPECT_EQ(cl->player, 0) << "any number but 0 follows the one recorded player";
    Say("player 0");
    Say("player 99999999999999999999");
    EXPECT_EQ(cl->player, 0);
}

TEST_F(Spectator, WeaponKeysPickPlayers)
{
    // The reply names the key's number, 2, while the client follows index 0, the one player of a
    // plain demo.
    EXPECT_EQ(Say("use Shotgun"), (Replies{{2, "Tracking player 2\n"}}));
    EXPECT_EQ(cl->player, 0);
    // The BFG stands for number 0, which is following nobody, as with "player 0".
    EXPECT_TRUE(Say("use BFG10K").empty());
    EXPECT_EQ(cl->player, -1);
    EXPECT_EQ(Say("use super shotgun"), (Replies{{2, "Tracking player 3\n"}}));
    // An unknown weapon and a bare "use" print nothing and leave the followed player alone.
    EXPECT_TRUE(Say("use Plasma Rifle").empty());
    EXPECT_TRUE(Say("use").empty());
    EXPECT_EQ(cl->player, 0);
}

TEST_F(Spectator, WeaponKeysInARelayRecordingRefuseMissingPlayers)
{
    demostate.serverdata.attract = DEMO_RELAY;
    memset(server.connected, 0, sizeof server.connected);
    // In a relay recording this bitmap decides who can be followed. With bit 0 alone set, the
    // Blaster (player 1, index 0) works, while the Shotgun (player 2, index 1) is refused and the
    // client stays where it was.
    BitSet(server.connected, 0);
    EXPECT_EQ(Say("use Blaster"), (Replies{{2, "Tracking player 1\n"}}));
    EXPECT_EQ(Say("use Shotgun"), (Replies{{2, "2 is not a valid player\n"}}));
    EXPECT_EQ(cl->player, 0);
    demostate.serverdata.attract = DEMO_CLIENT;
}

// A spectator that begins after the director's cut (its sign-on took a while
// as others watched) is told why it is shown whom it is shown, as those
// watching were told at the cut.
TEST_F(Spectator, BeginningAfterTheDirectorsCutIsToldWhy)
{
    demostate.serverdata.attract = DEMO_RELAY;
    memset(server.connected, 0, sizeof server.connected);
    BitSet(server.connected, 0);
    // The cut is made while the client is not yet active, so it misses the line that active
    // spectators get.
    cl->state = CS_CONNECTED;
    Directed_Pick(0, "Director: runner0 - the test's cut");
    // Say cannot be used here: the director's line travels in the reliable block, not in the
    // datagram.
    auto prints = [&] {
        std::vector<std::pair<int, std::string>> out;
        for (const env::Msg& m : Messages(cl->reliable))
            if (m.id == SVC_PRINT)
                out.emplace_back(m.level, m.text);
        return out;
    };
    EXPECT_TRUE(prints().empty()) << "not told before it begins";
    cl->state = CS_ACTIVE;
    Spectator_Begin(cl);
    EXPECT_TRUE(cl->flags & SF_DIRECTOR);
    EXPECT_EQ(cl->player, 0);
    EXPECT_EQ(prints(), (Replies{{1, "Director: runner0 - the test's cut\n"}}));
    // The pick is not tied to this client, so it is taken back before the test ends.
    Directed_Pick(-1, "");
    demostate.serverdata.attract = DEMO_CLIENT;
}

TEST_F(Spectator, InventoryKeysDriveTheMenus)
{
    EXPECT_TRUE(Say("invnext").empty());
    EXPECT_EQ(cl->menu, nullptr);
    EXPECT_EQ(cl->layout_changed, 0) << "no menu: nothing to redraw";
    Say("inven");
    ASSERT_NE(cl->menu, nullptr);
    EXPECT_EQ(cl->menu->id, MENU_MAIN);
    EXPECT_NE(std::string(cl->layout).find("Main Menu"), std::string::npos);
    EXPECT_EQ(cl->menu->cursor, 0);
    Say("invnext");
    EXPECT_EQ(cl->menu->cursor, 1);
    Say("invprev");
    Say("invprev");
    EXPECT_EQ(cl->menu->cursor, 2) << "wraps to the last line";
    Say("invuse");
    ASSERT_NE(cl->menu, nullptr);
    EXPECT_EQ(cl->menu->id, MENU_SETTINGS);
    // Going back returns to the menu underneath, whereas "inven" with a menu open closes it.
    Say("invdrop");
    ASSERT_NE(cl->menu, nullptr);
    EXPECT_EQ(cl->menu->id, MENU_MAIN);
    Say("inven");
    EXPECT_EQ(cl->menu, nullptr);
    Say("inven");
    // With a menu open, a weapon key picks the line of its number instead of a player.
    Say("use Shotgun");
    ASSERT_NE(cl->menu, nullptr);
    EXPECT_EQ(cl->menu->id, MENU_PLAYERS) << "the second line of the Main Menu";
    Say("putaway");
    EXPECT_EQ(cl->menu, nullptr);
    EXPECT_EQ(cl->layout_changed, 1);
}

TEST_F(Spectator, BfgKeyOnTheMainMenuDoesNothing)
{
    Say("inven");
    Menu* m = cl->menu;
    // The key means the tenth line, which a menu of three lines lacks. It must not fall back to
    // its meaning without a menu, so the client still follows player 0.
    EXPECT_TRUE(Say("use BFG10K").empty());
    EXPECT_EQ(cl->menu, m);
    EXPECT_EQ(cl->player, 0);
}

// A long menu scrolled so that its first shown line is item 10.
void LongMenu_Show(Menu* menu)
{
    Menu_Start(menu);
    // Selecting a line writes 1000 plus its index into the menu's id, so that a test can tell
    // which of the 25 was picked.
    for (int i = 0; i < 25; i++)
        Menu_AddItem(va("line %d", i), "S1", static_cast<MenuSelectFn>([](Menu* m, MenuItem* item, int, MenuItem*) {
                         m->id = 1000 + item->values[0];
                     }),
                     i);
    Menu_Finish(menu);
}

TEST_F(Spectator, WeaponKeysCountTheLinesShown)
{
    OpenMenu(cl, LongMenu_Show);
    cl->menu->cursor = 19;
    UpdateLayout(cl);
    ASSERT_EQ(cl->menu->top, 10);
    Say("use Blaster");
    EXPECT_EQ(cl->menu->id, 1010);
    Say("use BFG10K");
    EXPECT_EQ(cl->menu->id, 1019) << "the tenth line shown, numbered 0";
    EXPECT_EQ(cl->menu->cursor, 19);
}

TEST_F(Spectator, AnythingElseIsUnknown)
{
    // The reply repeats the command word without its arguments.
    EXPECT_EQ(Say("score 1 2"), (Replies{{1, "Unknown command: score\n"}}));
    EXPECT_TRUE(Say("help").empty()) << "the help key opens its page, without a word";
}

} // namespace
