#include "server/spectator.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/cmd.h"
#include "common/info.h"
#include "common/menu.h"
#include "server/clients.h"
#include "server/menus.h"
#include "server/view.h"

namespace {

constexpr int kShownLines = 10;

// The weapon names a stock client's weapon keys send with "use", in key order.
constexpr const char* kWeapons[] = {
    "Blaster", "Shotgun", "Super Shotgun", "Machinegun", "Chaingun",
    "Grenade Launcher", "Rocket Launcher", "Hyperblaster", "Railgun", "BFG10K",
};

const char* OnOff(int on) { return on ? "on" : "off"; }

void Toggle(Client* cl, int flag, const char* format)
{
    // Flipped first, so the reply names the new state. OnOff receives the masked bit itself, and
    // any nonzero value reads as on.
    cl->flags ^= flag;
    BlockPrintf(&cl->datagram, 1, format, OnOff(cl->flags & flag));
}

// Number 1..10 of a weapon name, 0 for anything else. Trailing blanks and one
// pair of enclosing quotes, which a typed command may carry, are not part of it.
int WeaponNumber(const char* args)
{
    char text[64];
    size_t n = strnlen(args, sizeof text);
    if (n >= sizeof text)
        return 0;
    memcpy(text, args, n);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    text[n] = 0;
    const char* word = text;
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        text[n - 1] = 0;
        word = text + 1;
    }
    for (int i = 0; i < int(std::size(kWeapons)); i++)
        if (Q_stricmp(word, kWeapons[i]) == 0)
            return i + 1;
    return 0;
}

// Picks the a-th selectable line among those the menu shows, as the client's
// weapon keys number them (1 to 9, then 0 for the tenth).
void PickShownLine(Client* cl, int a)
{
    Menu* m = cl->menu;
    int seen = 0;
    const int top = m->top < 0 ? 0 : m->top;
    for (int i = top; i < m->count && i < top + kShownLines; i++) {
        if (!m->items[i].select)
            continue;
        if (++seen == a) {
            m->cursor = i;
            UpdateLayout(cl);
            Menu_Select(m, 0);
            return;
        }
    }
}

} // namespace

void SpectatorCommand(Client* cl)
{
    const char* cmd = Cmd_Argv(0);
    if (Q_stricmp(cmd, "player") == 0) {
        // Decimal, as atoi reads it, but kept in a range where n - 1 cannot overflow.
        long n = strtol(Cmd_Argv(1), nullptr, 10);
        // Users count players from 1: "player 3" follows index 2, and 0 or text without digits
        // gives -1, free flight. A number above the limit becomes index MAX_RELAY_PLAYERS, which
        // FollowPlayer refuses in a relay.
        n = n < -MAX_RELAY_PLAYERS ? -MAX_RELAY_PLAYERS : n > MAX_RELAY_PLAYERS ? MAX_RELAY_PLAYERS + 1 : n;
        FollowPlayer(cl, int(n) - 1);
    } else if (Q_stricmp(cmd, "lockpos") == 0) {
        Toggle(cl, SF_LOCKPOS, "Lockpos %s\n");
    } else if (Q_stricmp(cmd, "lockview") == 0) {
        // Drops the roll a locked view copied from the recording, so it does not linger once the
        // lock is off.
        cl->ps.viewangles[2] = 0;
        Toggle(cl, SF_LOCKVIEW, "Lockview %s\n");
    } else if (Q_stricmp(cmd, "chaseview") == 0) {
        Toggle(cl, SF_CHASEVIEW, "Chaseview %s\n");
    } else if (Q_stricmp(cmd, "statusbar") == 0) {
        cl->flags ^= SF_STATUSBAR;
        WriteByte(&cl->reliable, SVC_CONFIGSTRING);
        DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR,
                              (cl->flags & SF_STATUSBAR) ? demostate.configstrings[CS_STATUSBAR] : "");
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
    } else {
        BlockPrintf(&cl->datagram, 1, "Unknown command: %s\n", cmd);
    }
}

void UseCommand(Client* cl)
{
    const int a = WeaponNumber(Cmd_Args());
    if (a == 0)
        return;
    // An open menu takes the number first: 10 then picks its tenth line instead of switching to
    // free flight.
    if (cl->menu) {
        PickShownLine(cl, a);
        return;
    }
    if (a == 10) {
        FollowPlayer(cl, -1);
        return;
    }
    if (FollowPlayer(cl, a - 1) == 0)
        BlockPrintf(&cl->datagram, 2, "Tracking player %d\n", a);
    else
        BlockPrintf(&cl->datagram, 2, "%d is not a valid player\n", a);
}
