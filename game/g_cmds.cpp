// Spectator commands a client sends: choosing the recorded player to follow,
// toggling the view settings, and driving the menus with the inventory and
// weapon keys.
#include <cstdlib>
#include <cstring>

#include "common/info.h"
#include "common/menu_pages.h"
#include "game/g_local.h"

namespace {

const char* OnOff(int on) { return on ? "on" : "off"; }

// `flag` is a single SF_ bit; the message tells its state after the flip.
void Toggle(edict_t* ent, int flag, const char* name)
{
    gclient_t* cl = ent->client;
    cl->flags ^= flag;
    G_ClientPrint(ent, PRINT_LOW, "%s %s\n", name, OnOff(cl->flags & flag));
}

// Toggle runs first, so the test below sees the new setting. With reliable 0, G_SendStatusbar only
// notes which bar is wanted, and G_SendPendingStatusbar sends it once it fits.
void Cmd_Statusbar_f(edict_t* ent)
{
    gclient_t* cl = ent->client;
    Toggle(ent, SF_STATUSBAR, "statusbar");
    if (!(cl->flags & SF_STATUSBAR))
        G_SendStatusbar(ent, "", 0);
    else if (cl->followed != -1)
        G_SendStatusbar(ent, DemoStatusbar(), 0);
}

// A number typed by a client, kept where arithmetic on it cannot overflow.
int Number(const char* text)
{
    // Text that is no number gives 0. A huge one is held at 100000, so the callers' n - 1 cannot
    // overflow.
    long n = strtol(text, nullptr, 10);
    return n < -100000 ? -100000 : n > 100000 ? 100000 : int(n);
}

// The menu pointer is handed on as it is, null when no menu is open. The layout is rebuilt after
// the move so that it shows the new cursor.
void Cmd_InvMove_f(edict_t* ent, void (*move)(Menu*))
{
    move(ent->client->menu);
    UpdateLayout(ent);
}

void Cmd_Layout_f(edict_t* ent) { G_ClientPrint(ent, PRINT_HIGH, "%s\n", ent->client->layout); }

struct Command {
    const char* name;
    void (*run)(edict_t* ent);
};

// Names are matched without regard to case and the first match runs. Lambdas here must not capture
// anything, or they would not convert to the plain function pointer.
const Command kCommands[] = {
    {"player", Cmd_Player_f},
    {"lockpos", [](edict_t* e) { Toggle(e, SF_LOCKPOS, "lockpos"); }},
    {"lockview", [](edict_t* e) { Toggle(e, SF_LOCKVIEW, "lockview"); }},
    {"chaseview", [](edict_t* e) { Toggle(e, SF_CHASEVIEW, "chaseview"); }},
    {"statusbar", Cmd_Statusbar_f},
    {"tint", [](edict_t* e) { Toggle(e, SF_TINT, "tinting"); }},
    {"menu", Cmd_Menu_f},
    {"inven", Cmd_Inven_f},
    {"invprev", [](edict_t* e) { Cmd_InvMove_f(e, Menu_Prev); }},
    {"invnext", [](edict_t* e) { Cmd_InvMove_f(e, Menu_Next); }},
    {"invuse", [](edict_t* e) { Menu_Select(e->client->menu, 0); }},
    {"help", [](edict_t* e) { HelpKey(e); }}, // F1: the Help page
    {"invdrop", CloseMenu},
    {"use", Cmd_Use_f},
    {"putaway", Cmd_Putaway_f},
    {"layout", Cmd_Layout_f},
};

} // namespace

void ClientCommand(edict_t* ent)
{
    if (!ent->client)
        return;
    const char* cmd = gi.argv(0);
    for (const Command& c : kCommands) {
        if (Q_stricmp(cmd, c.name) == 0) {
            c.run(ent);
            return;
        }
    }
    // What is in neither table nor chat is dropped without a reply, since the result is not looked
    // at.
    G_ChatCommand(ent);
}

// Recorded players are numbered from 1 here; 0 stops following.
void Cmd_Player_f(edict_t* ent)
{
    gclient_t* cl = ent->client;
    if (FixedPlayerMode())
        return;
    // Tested ahead of `auto`, so the director cannot be started on such a recording either.
    if (dm2in.serverdata.attract == DEMO_SERVER) {
        G_ClientPrint(ent, PRINT_HIGH, "Cannot track players in serverrecord demos\n");
        return;
    }
    // This has to come before Number, which would read "auto" as 0 and stop following.
    if (Q_stricmp(gi.argv(1), "auto") == 0) {
        G_DirectorEnter(ent);
        G_ClientPrint(ent, PRINT_HIGH, "%s\n", G_DirectorLine()[0] ? G_DirectorLine() : "Director: on");
        return;
    }
    if (gi.argc() < 2) {
        if (cl->followed == -1)
            G_ClientPrint(ent, PRINT_HIGH, "Not tracking any player\n");
        else
            G_ClientPrint(ent, PRINT_HIGH, "Tracking player %d\n", cl->followed + 1);
        return;
    }
    const int n = Number(gi.argv(1));
    // A choice by hand ends the director's, even if the number then proves invalid. `player 3`
    // asks ChangePlayer for index 2.
    G_DirectorLeave(ent);
    if (n == 0) {
        ChangePlayer(ent, -1);
        return;
    }
    if (ChangePlayer(ent, n - 1) < 0) {
        G_ClientPrint(ent, PRINT_HIGH, "%d is not a valid player index\n", n);
        return;
    }
    // Reached only after ChangePlayer has accepted the player, so cl->followed is not -1 and can
    // serve as an index.
    if (cl->flags & SF_STATUSBAR)
        memcpy(cl->inventory, dm2in.players[cl->followed].inventory, sizeof cl->inventory);
}

void Cmd_Menu_f(edict_t* ent)
{
    if (gi.argc() < 2)
        return;
    const char* page = gi.argv(1);
    MenuShowFn show = nullptr;
    if (Q_stricmp(page, "close") == 0) {
        CloseMenu(ent);
        return;
    }
    if (Q_stricmp(page, "main") == 0)
        show = MainMenu_Show;
    else if (Q_stricmp(page, "players") == 0)
        show = PlayersMenu_Show;
    else if (Q_stricmp(page, "settings") == 0)
        show = SettingsMenu_Show;
    // An unknown page returns before CloseAllMenus, so the menus already open stay.
    if (!show) {
        G_Print("Unknown menu: %s\n", page);
        return;
    }
    CloseAllMenus(ent);
    OpenMenu(ent, show);
}

void Cmd_Use_f(edict_t* ent)
{
    gclient_t* cl = ent->client;
    const int n = WeaponNumber(gi.args());
    if (n == 0)
        return;
    // With a menu open the weapon keys pick from it: key n stands for its nth shown item, and the
    // followed player is left alone.
    if (cl->menu) {
        const int i = Menu_ShownItem(cl->menu, n);
        if (i < 0)
            return;
        // Menu_Select is told no item, so the cursor must be on the chosen one first.
        cl->menu->cursor = i;
        UpdateLayout(ent);
        Menu_Select(cl->menu, 0);
        return;
    }
    G_DirectorLeave(ent);
    // Weapons 1 to 9 follow players 0 to 8; the tenth stops following.
    if (n == 10) {
        ChangePlayer(ent, -1);
        return;
    }
    if (ChangePlayer(ent, n - 1) < 0)
        G_ClientPrint(ent, PRINT_HIGH, "%d is not a valid player\n", n);
    else
        G_ClientPrint(ent, PRINT_HIGH, "Tracking player: %s\n", RecordedPlayerName(&dm2in, cl->followed));
}

void Cmd_Inven_f(edict_t* ent)
{
    if (ent->client->menu)
        CloseAllMenus(ent);
    else
        OpenMenu(ent, MainMenu_Show);
}

// With no menu open, this only marks the layout as not visible and sends nothing itself.
void Cmd_Putaway_f(edict_t* ent)
{
    if (ent->client->menu)
        CloseAllMenus(ent);
    else
        ent->client->layout_visible = 0;
}
