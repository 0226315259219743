/*
 * Carries out the string commands a spectator sends and sets up a client that enters the game.
 * SpectatorCommand compares argument 0 with each name in turn; Replay_Command and Chat_Command
 * stand in that chain as conditions, so either can claim a command before the unknown-command
 * reply. The handlers work on the client's flags, followed player and menu, which BuildClientFrame
 * later turns into a view. Short replies go into the client's datagram, while status bar changes
 * go through its reliable block.
 */
#include "server/view/spectator.h"

#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/info.h"
#include "common/menu_pages.h"
#include "common/spectate.h"
#include "server/net/clients.h"
#include "server/view/chat.h"
#include "server/view/directed.h"
#include "server/view/keep.h"
#include "server/core/timeline.h"
#include "server/view/menus.h"
#include "server/view/replay.h"
#include "server/view/view.h"

namespace {

const char* OnOff(int on) { return on ? "on" : "off"; }

void Toggle(Client* cl, int flag, const char* format)
{
    // Flipped before the reply is formatted, so the text names the new state.
    cl->flags ^= flag;
    BlockPrintf(&cl->datagram, 1, format, OnOff(cl->flags & flag));
}

// Picks the a-th selectable line among those the menu shows, as the client's
// weapon keys number them (1 to 9, then 0 for the tenth).
void PickShownLine(Client* cl, int a)
{
    const int i = Menu_ShownItem(cl->menu, a);
    if (i < 0)
        return;
    // Menu_Select is not told the line, so the cursor has to be on it first.
    cl->menu->cursor = i;
    UpdateLayout(cl);
    Menu_Select(cl->menu, 0);
}

} // namespace

void SpectatorCommand(Client* cl)
{
    const char* cmd = Cmd_Argv(0);
    if (Q_stricmp(cmd, "player") == 0) {
        if (Q_stricmp(Cmd_Argv(1), "auto") == 0) {
            Directed_Enter(cl);
            BlockPrintf(&cl->datagram, 2, "%s\n", Directed_Line()[0] ? Directed_Line() : "Director: on");
            return;
        }
        // Decimal, as atoi reads it, but kept in a range where n - 1 cannot overflow.
        long n = strtol(Cmd_Argv(1), nullptr, 10);
        n = n < -MAX_RELAY_PLAYERS ? -MAX_RELAY_PLAYERS : n > MAX_RELAY_PLAYERS ? MAX_RELAY_PLAYERS + 1 : n;
        Directed_Leave(cl);
        // Players are numbered from 1 here and from 0 in FollowPlayer: "player 3" passes 2, while
        // "player 0" or text without a leading number passes -1, which follows nobody.
        FollowPlayer(cl, int(n) - 1);
    } else if (Q_stricmp(cmd, "lockpos") == 0) {
        Toggle(cl, SF_LOCKPOS, "Lockpos %s\n");
    } else if (Q_stricmp(cmd, "lockview") == 0) {
        cl->ps.viewangles[2] = 0;
        Toggle(cl, SF_LOCKVIEW, "Lockview %s\n");
    } else if (Q_stricmp(cmd, "chaseview") == 0) {
        Toggle(cl, SF_CHASEVIEW, "Chaseview %s\n");
    } else if (Q_stricmp(cmd, "statusbar") == 0) {
        // SendStatusbar reads this flag, so the flip comes first; with the bar off it sends an
        // empty program in place of the recorded one.
        cl->flags ^= SF_STATUSBAR;
        SendStatusbar(cl);
    } else if (Replay_Command(cl)) {
        // back, ahead, hold, golive
    } else if (Q_stricmp(cmd, "use") == 0) {
        UseCommand(cl);
    } else if (Q_stricmp(cmd, "inven") == 0) {
        if (cl->menu)
            CloseAllMenus(cl);
        else
            OpenMenu(cl, MainMenu_Show);
    } else if (Q_stricmp(cmd, "invprev") == 0) {
        if (cl->menu) {
            Menu_Prev(cl->menu);
            UpdateLayout(cl);
        }
    } else if (Q_stricmp(cmd, "invnext") == 0) {
        if (cl->menu) {
            Menu_Next(cl->menu);
            UpdateLayout(cl);
        }
    } else if (Q_stricmp(cmd, "invuse") == 0) {
        if (cl->menu)
            Menu_Select(cl->menu, 0);
    } else if (Q_stricmp(cmd, "invdrop") == 0) {
        if (cl->menu)
            CloseMenu(cl);
    } else if (Q_stricmp(cmd, "putaway") == 0) {
        CloseAllMenus(cl);
    } else if (Q_stricmp(cmd, "help") == 0) {
        HelpCommand(cl);
    } else if (Chat_Command(cl)) {
        // say, say_team, ignore, unignore
    } else {
        BlockPrintf(&cl->datagram, 1, "Unknown command: %s\n", cmd);
    }
}

void UseCommand(Client* cl)
{
    const int a = WeaponNumber(Cmd_Args());
    if (a == 0)
        return;
    // An open menu takes the number keys, so the followed player stays as it is.
    if (cl->menu) {
        PickShownLine(cl, a);
        return;
    }
    Directed_Leave(cl);
    // Ten stops following; 1 to 9 become player indexes 0 to 8.
    if (a == 10) {
        FollowPlayer(cl, -1);
        return;
    }
    if (FollowPlayer(cl, a - 1) == 0)
        BlockPrintf(&cl->datagram, 2, "Tracking player %d\n", a);
    else
        BlockPrintf(&cl->datagram, 2, "%d is not a valid player\n", a);
}

void Spectator_Begin(Client* cl)
{
    uint8_t attract = DemoOf(cl)->serverdata.attract;
    cl->flags = SF_DEFAULT | SF_DIRECTOR_LINE | (Directed_Default() ? SF_DIRECTOR : 0);
    // These recordings are followed through index 0, the same one FollowPlayer forces for them.
    if (attract == DEMO_NETWORK || attract == DEMO_CLIENT)
        cl->player = 0;
    // Back from a restart: the settings and player from before it.
    Keep_Restore(cl);
    // Tested after Keep_Restore, since the restored flags may differ from the defaults set above.
    if (cl->flags & SF_DIRECTOR) {
        Directed_Enter(cl);
        Directed_Tell(cl);
    }
    // The case left out is a followed player with the bar on and the shared timeline, where the
    // recorded program applies unchanged.
    if (cl->player == -1 || !(cl->flags & SF_STATUSBAR) || !OnSharedTimeline(cl))
        SendStatusbar(cl);
    if (!OnSharedTimeline(cl))
        SendReplayLine(cl);
    // Signed on again to another level with a menu open: the page comes back.
    if (cl->menu)
        UpdateLayout(cl);
    // Comes last because the frame is made from the flags, player and menu settled above.
    BuildClientFrame(cl);
}
