#include "server/view/menus.h"

#include <cstring>
#include <iterator>

#include "common/block.h"
#include "server/net/clients.h"
#include "server/view/view.h"

namespace {

Client* Owner(void* owner) { return static_cast<Client*>(owner); }

MenuSpectator Spectator(void* owner)
{
    Client* cl = Owner(owner);
    return {&cl->menu, cl->layout, &cl->flags, cl->player};
}

int Follow(void* owner, int player) { return FollowPlayer(Owner(owner), player); }

void Print(void* owner, const char* text) { BlockPrintf(&Owner(owner)->datagram, 2, "%s", text); }

void SendStatusbar(void* owner, const char* text)
{
    Client* cl = Owner(owner);
    WriteByte(&cl->reliable, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR, text);
}

void Update(void* owner) { UpdateLayout(Owner(owner)); }

// The Help page: what a spectator of this server can type or bind.
constexpr const char* kHelp[] = {
    "player N   follow player N (0: fly)",
    "1 to 9     follow player 1-9",
    "lockpos    stay at his place",
    "lockview   look where he looks",
    "chaseview  follow from behind",
    "statusbar  his status bar",
    "Tab        the menu",
    "[ ] Enter  move, choose",
    "F1         this page; again: close",
    nullptr,
};
static_assert(std::size(kHelp) <= MENU_HELP_LINES + 1);

MenuPageHost host = {
    "Demo Info", "Players", &demostate, server.connected, Spectator, Follow, Print, SendStatusbar, Update, nullptr,
    kHelp,
};

} // namespace

void Menus_SetPlaylist(const MenuPlaylist* list) { host.playlist = list; }

void UpdateLayout(Client* cl)
{
    if (cl->menu) {
        Menu_Display(cl->menu, cl->layout, sizeof cl->layout);
    } else if (cl->player >= 0 && (cl->flags & SF_LAYOUT) && demostate.players && cl->player < demostate.num_players) {
        memcpy(cl->layout, demostate.players[cl->player].layout, sizeof cl->layout);
        cl->layout[sizeof cl->layout - 1] = 0;
    } else {
        cl->layout[0] = 0;
    }
    cl->layout_changed = 1;
}

// Every page a client sees is opened here first, so this is where the shared
// pages learn that they serve this server.
void OpenMenu(Client* cl, MenuShowFn show)
{
    MenuPages_Init(&host);
    Menu_Open(cl, &cl->menu, show, "");
    UpdateLayout(cl);
}

void HelpCommand(Client* cl)
{
    MenuPages_Init(&host);
    HelpKey(cl);
}

void CloseMenu(Client* cl)
{
    Menu_Close(&cl->menu);
    UpdateLayout(cl);
}

void CloseAllMenus(Client* cl)
{
    Menu_CloseAll(&cl->menu);
    UpdateLayout(cl);
}
