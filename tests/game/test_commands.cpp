// Spectator commands and menu pages as a client sends and sees them.
#include "common/dm2_events.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

// Drives one spectator through typed commands and menu keys and checks what its client receives:
// printed replies, the layout text, the status bar string and the layout stat. SetUp starts the
// kRanger recording, joins the spectator, lets three frames pass and drops the messages from
// joining. Say clears the client's messages before sending, so it returns only that command's
// replies, while a plain host Command leaves earlier messages in place. Shown runs three frames
// before reading the layout, since menu pages do not arrive with the command itself. Tests needing
// another recording or setting call NewHost and must join again, because slot belongs to the old
// host.
class Commands : public GameTest {
protected:
    int slot = -1;
    void SetUp() override
    {
        GameTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(Start(kRanger));
        slot = Join();
        host->Frames(3);
        ClearMessages(slot);
    }
    // Replies to one command, as (level, text).
    std::vector<std::pair<int, std::string>> Say(const std::string& cmd)
    {
        ClearMessages(slot);
        host->Command(slot, cmd);
        std::vector<std::pair<int, std::string>> out;
        for (const auto& p : PrintsTo(slot))
            out.push_back({p.level, p.text});
        return out;
    }
    // The layout a client would be shown after this frame.
    std::string Shown()
    {
        host->Frames(3);
        return Layout(slot);
    }
    bool Has(const std::string& layout, const std::string& line) { return layout.find(line) != std::string::npos; }
};

using Replies = std::vector<std::pair<int, std::string>>;

// The first reply of each toggle also pins its starting state: lockpos and lockview begin on,
// chaseview and tint begin off.
TEST_F(Commands, TogglesReplyAtLevelZeroInAnyCase)
{
    EXPECT_EQ(Say("lockpos"), (Replies{{0, "lockpos off\n"}}));
    EXPECT_EQ(Say("LOCKPOS"), (Replies{{0, "lockpos on\n"}}));
    EXPECT_EQ(Say("lockview"), (Replies{{0, "lockview off\n"}}));
    EXPECT_EQ(Say("ChaseView"), (Replies{{0, "chaseview on\n"}}));
    EXPECT_EQ(Say("tint"), (Replies{{0, "tinting on\n"}}));
    EXPECT_EQ(Say("tint"), (Replies{{0, "tinting off\n"}}));
    EXPECT_TRUE(Say("nosuchcommand").empty()) << "other commands get no reply";
}

// Say clears the messages, so each count covers only what was sent since the last command.
TEST_F(Commands, StatusbarSendsTheBarOnlyWhileFollowing)
{
    // The bar goes out with the client's next datagram, unreliably.
    auto bars_after_frame = [&] {
        // One frame is enough, and more would hide a bar that comes late.
        host->Frame();
        std::vector<ParsedConfigstring> bars;
        for (const auto& c : Configstrings(host->Client(slot).messages))
            if (c.index == CS_STATUSBAR)
                bars.push_back(c);
        return bars;
    };
    EXPECT_EQ(Say("statusbar"), (Replies{{0, "statusbar off\n"}}));
    auto bars = bars_after_frame();
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].text, "");
    // Looks at the first configstring message since the command, which is the bar just counted.
    EXPECT_FALSE(OfId(host->Client(slot).messages, SVC_CONFIGSTRING)[0]->reliable);
    EXPECT_EQ(Say("statusbar"), (Replies{{0, "statusbar on\n"}}));
    bars = bars_after_frame();
    ASSERT_EQ(bars.size(), 1u);
    // The full bar is recognised by its length; turning the bar off sends an empty string instead.
    EXPECT_EQ(bars[0].text.size(), 408u);
    // Toggled twice before it went out: the client keeps the bar it has.
    Say("statusbar");
    // Off and on again within one frame leaves nothing to send.
    Say("statusbar");
    EXPECT_TRUE(bars_after_frame().empty());
    ClearMessages(slot);
    // Not following anybody clears the bar even though the statusbar setting is still on.
    host->Command(slot, "player 0");
    bars = bars_after_frame();
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].text, "") << "nobody followed: no bar";
    Say("statusbar");
    // The setting still toggles and replies with nobody followed; only the sending is held back.
    EXPECT_EQ(Say("statusbar"), (Replies{{0, "statusbar on\n"}}));
    EXPECT_TRUE(bars_after_frame().empty()) << "nobody followed: no bar";
}

// Tells the forms of reply apart: `player` alone reports the state, `player N` changes it
// silently, and a weapon key names the player it switched to.
TEST_F(Commands, PlayerInAPlainRecordingAlwaysMeansTheRecordingPlayer)
{
    EXPECT_EQ(Say("player"), (Replies{{2, "Tracking player 1\n"}}));
    EXPECT_TRUE(Say("player 0").empty());
    EXPECT_EQ(Say("player"), (Replies{{2, "Not tracking any player\n"}}));
    EXPECT_TRUE(Say("player 7").empty()) << "any number follows the one recorded player";
    EXPECT_EQ(Say("player"), (Replies{{2, "Tracking player 1\n"}}));
    EXPECT_EQ(Say("use Shotgun"), (Replies{{2, "Tracking player: Ranger\n"}}));
    // Here the BFG10K key stops following, as `player 0` does, and also without a reply.
    EXPECT_TRUE(Say("use BFG10K").empty());
    EXPECT_EQ(Say("player"), (Replies{{2, "Not tracking any player\n"}}));
    // The weapon name may be quoted and in lower case.
    EXPECT_EQ(Say("use \"rocket launcher\""), (Replies{{2, "Tracking player: Ranger\n"}}));
    // A name that is no weapon gets no reply.
    EXPECT_TRUE(Say("use Plasma Rifle").empty());
}

// Lines drawn with string2 are highlighted, so looking for string or string2 in front of a line
// checks the cursor as well as the text.
TEST_F(Commands, MenusOpenMoveChooseAndClose)
{
    host->Command(slot, "inven");
    std::string page = Shown();
    EXPECT_TRUE(Has(page, "string2 \"Main Menu\"")) << page;
    EXPECT_TRUE(Has(page, "string2 \"1 Demo info\"")) << "the cursor on the first line";
    EXPECT_TRUE(Has(page, "string \"2 Show Players\""));
    EXPECT_TRUE(Has(page, "string \"3 Settings\""));
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS], 1) << "an open menu is shown";
    // invuse chooses the line under the cursor, here the first.
    host->Command(slot, "invuse");
    page = Shown();
    for (const char* line : {"Demo Info", "Type:           Client", "Game:           baseq2", "Map:            base1",
                             "Desc:           Outer Base", "Maxclients:     1", "Active players: 1"})
        EXPECT_TRUE(Has(page, line)) << line << "\n" << page;
    host->Command(slot, "invdrop");
    EXPECT_TRUE(Has(Shown(), "Main Menu")) << "closing the page shows the Main Menu again";
    host->Command(slot, "invnext");
    EXPECT_TRUE(Has(Shown(), "string2 \"2 Show Players\""));
    host->Command(slot, "invprev");
    // From the second line, one step back reaches the first and the next wraps to the third.
    host->Command(slot, "invprev");
    EXPECT_TRUE(Has(Shown(), "string2 \"3 Settings\"")) << "the cursor wraps";
    // With a menu open, the key that opened it closes it.
    host->Command(slot, "inven");
    host->Frames(3);
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS] & 1, 0) << "menus closed";
    // An unknown page gives the client no reply; the complaint goes to the server's console.
    EXPECT_EQ(Say("menu nosuchpage"), Replies{});
    EXPECT_NE(host->ConsoleText().find("Unknown menu: nosuchpage\n"), std::string::npos);
    // Page names are matched in any case, and a page can be opened directly without passing
    // through the Main Menu.
    host->Command(slot, "menu SETTINGS");
    EXPECT_TRUE(Has(Shown(), "Settings"));
    host->Command(slot, "menu close");
    host->Frames(3);
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS] & 1, 0);
}

// F1 (`help`) opens the page of the spectator commands over whatever is
// open; the key again closes it, and what was under it is shown again.
TEST_F(Commands, TheHelpKeyOpensAndClosesTheHelpPage)
{
    host->Command(slot, "help");
    std::string page = Shown();
    EXPECT_TRUE(Has(page, "string2 \"Help\"")) << page;
    for (const char* line : {"string \"player N   follow N (0 fly, auto)\"", "string \"tint       his screen tint\"",
                             "string \"F1         this page; again: close\""})
        EXPECT_TRUE(Has(page, line)) << line << "\n" << page;
    // No menu was open under the help page, so closing it has to clear the layout bit as well.
    host->Command(slot, "help");
    host->Frames(3);
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS] & 1, 0) << "closed";
    host->Command(slot, "inven");
    // Help now opens on top of the Main Menu, which must survive underneath.
    host->Command(slot, "help");
    EXPECT_TRUE(Has(Shown(), "Help"));
    host->Command(slot, "help");
    EXPECT_TRUE(Has(Shown(), "Main Menu")) << "the menu under it is back";
}

// The page must show the same settings the typed commands change, and redraw after each key.
TEST_F(Commands, SettingsPageTogglesAndRedraws)
{
    host->Command(slot, "menu settings");
    std::string page = Shown();
    // The page as it stands before any toggle; these are the states the first toggle commands
    // start from.
    for (const char* line : {"1 Lock position: On", "2 Lock view:     On", "3 Chase view:    Off", "4 Statusbar:     On",
                             "5 Layout:        On", "6 Tinting:       Off"})
        EXPECT_TRUE(Has(page, line)) << line << "\n" << page;
    // Weapon keys pick the shown lines: the Shotgun key is the second, lock view.
    host->Command(slot, "use Shotgun");
    EXPECT_TRUE(Has(Shown(), "2 Lock view:     Off"));
    // The key turned lock view off, so the typed command must report on. It also puts the setting
    // back.
    EXPECT_EQ(Say("lockview"), (Replies{{0, "lockview on\n"}})) << "the flag really changed";
    // These three keys pick lines four, five and six: statusbar, layout and tinting.
    host->Command(slot, "use Machinegun");
    host->Command(slot, "use Chaingun");
    host->Command(slot, "use Grenade Launcher");
    EXPECT_TRUE(Has(Shown(), "6 Tinting:       On"));
    host->Command(slot, "use Rocket Launcher");
    EXPECT_TRUE(Has(Shown(), "6 Tinting:       On")) << "no seventh line: nothing happens";
    // The statusbar line (turned off above) sends the bar again, then clears it.
    ClearMessages(slot);
    // Plain commands are used so that both bars stay among the messages to be counted.
    host->Command(slot, "use Machinegun");
    // The frame between the two presses is needed: two toggles before a send cancel out and
    // nothing would go out.
    host->Frame();
    host->Command(slot, "use Machinegun");
    host->Frame();
    auto bars = Configstrings(host->Client(slot).messages);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].text.size(), 408u);
    EXPECT_EQ(bars[1].text, "");
}

TEST_F(Commands, PlayersPageFollowsAndStopsFollowing)
{
    host->Command(slot, "menu players");
    std::string page = Shown();
    EXPECT_TRUE(Has(page, "\"1 No player\"")) << page;
    EXPECT_TRUE(Has(page, "2 Ranger")) << "the recording player, by the recorder's slot";
    // The cursor starts on the first line, so this picks No player.
    host->Command(slot, "invuse");
    EXPECT_EQ(Say("player"), (Replies{{2, "Not tracking any player\n"}}));
    // With the page open, the second weapon key picks its second line, the recorded player.
    host->Command(slot, "use Shotgun");
    EXPECT_EQ(Say("player"), (Replies{{2, "Tracking player 1\n"}}));
}

TEST_F(Commands, PutawayHidesTheRecordedLayoutUntilTheNextOne)
{
    // Play on to the first recorded layout (the scoreboard at the match's end has several).
    for (int i = 0; i < 700 && Layout(slot).empty(); i++)
        host->Frame();
    // The loop gives up after 700 frames, so a recording with no layout fails here instead of
    // passing the checks below unseen.
    ASSERT_FALSE(Layout(slot).empty());
    host->Frame();
    host->Command(slot, "putaway");
    host->Frame();
    // Only the lowest bit is tested, as that is the one for the layout; other bits of the stat may
    // be set.
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS] & 1, 0);
    // Hiding the layout does not stop the command from answering.
    EXPECT_EQ(Say("layout").size(), 1u) << "the layout command prints the current text";
}

// A server recording has no single recorded view, so following is refused by each of the three
// ways in: command, weapon key and menu, each with its own message.
TEST_F(Commands, ServerRecordingHasNoPlayerToFollow)
{
    NewHost();
    ASSERT_TRUE(Start(kServer));
    slot = Join();
    host->Frames(3);
    // The host was replaced, so this is the first command the new spectator sends.
    EXPECT_EQ(Say("player 1"), (Replies{{2, "Cannot track players in serverrecord demos\n"}}));
    EXPECT_EQ(Say("use Blaster"), (Replies{{2, "1 is not a valid player\n"}}));
    host->Command(slot, "menu players");
    host->Frames(2);
    // Moves off the line for nobody, which would not try to follow anyone.
    host->Command(slot, "invnext");
    auto replies = Say("invuse");
    ASSERT_EQ(replies.size(), 1u);
    // rfind from position 0 checks that the reply begins with this text; what follows it is left
    // open.
    EXPECT_EQ(replies[0].second.rfind("Unable to switch to player ", 0), 0u) << replies[0].second;
}

TEST_F(Commands, FixedPlayerModeIgnoresPlayer)
{
    NewHost();
    // The player setting is given at start, before the spectator joins.
    ASSERT_TRUE(Start(kRanger, {{"player", "0"}}));
    slot = Join();
    host->Frames(3);
    // Both forms stay silent, also the bare one that otherwise reports who is followed.
    EXPECT_TRUE(Say("player 0").empty());
    EXPECT_TRUE(Say("player").empty());
    host->Frame();
    // The cast relies on the movement state being the first member of the player state.
    const auto* pm = reinterpret_cast<const pmove_state_t*>(&host->Client(slot).view.ps);
    EXPECT_EQ(pm->pm_type, PM_FREEZE) << "the fixed player's view, frozen";
}

// A recorded layout and inventory in the same frame: the layout first, the
// inventory 0.2 s later; neither over an open menu.
TEST_F(Commands, LayoutsAndInventoriesKeepTheirPace)
{
    // This test edits a recording in memory and plays the result, so the host from SetUp is not
    // used.
    NewHost();
    DemoFile d = DemoFile::Load(kShort);
    int16_t items[MAX_ITEMS] = {};
    // One item with a count is enough to make an inventory; the second message below carries 4
    // instead of 3.
    items[7] = 3;
    // Layout and inventory are put into one recorded frame, so any gap between them at the client
    // comes from the game and not from the recording.
    Append(&d.frames[10], Msg([&](Block* b) {
        WriteByte(b, SVC_LAYOUT);
        WriteString(b, "xv 0 yv 0 string \"scores\"");
        WriteByte(b, SVC_INVENTORY);
        DM2_WriteInventory(b, items);
    }));
    items[7] = 4;
    Append(&d.frames[30], Msg([&](Block* b) {
        WriteByte(b, SVC_LAYOUT);
        WriteString(b, "xv 0 yv 0 string \"later\"");
        WriteByte(b, SVC_INVENTORY);
        DM2_WriteInventory(b, items);
    }));
    ASSERT_TRUE(tree.Write("demos/layout.dm2", d.File()));
    ASSERT_TRUE(Start("layout.dm2"));
    slot = Join();
    // Stops short of the edited frame, so that the six frames watched below take in both messages.
    host->Frames(10);
    std::vector<std::pair<int, int>> sent; // (frame, id)
    for (int i = 0; i < 6; i++) {
        // Cleared before each frame so that a message is counted once, with the frame it arrived
        // in.
        ClearMessages(slot);
        host->Frame();
        for (const auto& m : host->Client(slot).messages)
            if (m.id() == SVC_LAYOUT || m.id() == SVC_INVENTORY)
                sent.push_back({m.frame, m.id()});
    }
    // Exactly two, so neither message is lost or repeated within the six frames.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, SVC_LAYOUT);
    EXPECT_EQ(sent[1].second, SVC_INVENTORY);
    // Frames are 0.1 s long, so two frames make the 0.2 s.
    EXPECT_EQ(sent[1].first - sent[0].first, 2) << "0.2 s apart";
    // Receiving the layout text does not display it: the edit added no stat, so the bit stays
    // clear.
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS] & 1, 0) << "the recorded stat decides";
    // A menu open when the next layout arrives keeps its own text.
    host->Command(slot, "inven");
    // Long enough to pass the second edited frame, 20 frames after the first, while the menu is
    // still open.
    host->Frames(25);
    EXPECT_NE(Layout(slot).find("Main Menu"), std::string::npos);
    host->Command(slot, "inven");
    host->Frames(3);
    // The second layout arrived under the menu and was kept, not dropped, so it appears without
    // being sent again by the recording.
    EXPECT_NE(Layout(slot).find("later"), std::string::npos) << "the player's layout is back once the menu closes";
}

} // namespace
} // namespace gametest
