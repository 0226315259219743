/*
 * Binds the shared menu pages to this server's clients. The pages hold a client as an untyped
 * owner pointer; the callbacks in the host table cast it back and act on that client. Opening or
 * closing a page changes the client's menu stack first and then calls UpdateLayout, which rebuilds
 * the layout text from what the stack now holds.
 */
#include "server/view/menus.h"

#include <cstring>
#include <iterator>

#include "common/block.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/view/directed.h"
#include "server/view/replay.h"
#include "server/view/view.h"

namespace {

Client* Owner(void* owner) { return static_cast<Client*>(owner); }

MenuSpectator Spectator(void* owner)
{
    Client* cl = Owner(owner);
    return {&cl->menu, cl->layout, &cl->flags, cl->player};
}

// Directed mode is left before the chosen player is followed; the page gets FollowPlayer's result.
int Follow(void* owner, int player)
{
    Directed_Leave(Owner(owner));
    return FollowPlayer(Owner(owner), player);
}

void Direct(void* owner)
{
    Directed_Enter(Owner(owner));
    UpdateLayout(Owner(owner));
}

void Print(void* owner, const char* text) { BlockPrintf(&Owner(owner)->datagram, 2, "%s", text); }

// The pages say which text; the client's settings and timeline say it too.
void Statusbar(void* owner, const char*) { SendStatusbar(Owner(owner)); }

void Update(void* owner) { UpdateLayout(Owner(owner)); }

const DemoState* DemoFor(void* owner) { return DemoOf(Owner(owner)); }
const uint8_t* ConnectedFor(void* owner) { return TimelineOf(Owner(owner))->connected; }

// The Help page: what a spectator of this server can type or bind.
constexpr const char* kHelp[] = {
    "player N   follow N (0 fly, auto)",
    "1 to 9     follow player 1-9",
    "lockpos    stay at his place",
    "lockview   look where he looks",
    "chaseview  follow from behind",
    "statusbar  his status bar",
    "back N     replay; hold, golive",
    "Tab        the menu ([ ] Enter)",
    "F1         this page; again: close",
    "say text   talk to everyone",
    nullptr,
};
// The closing null counts in std::size, hence the + 1: ten lines and the null make eleven.
static_assert(std::size(kHelp) <= MENU_HELP_LINES + 1);

const MenuExtraPage replay_page = {"Replay", ReplayMenu_Show, Replay_Offered};

// Not const, because Menus_SetPlaylist fills in the playlist later. The values are positional and
// must keep the order of MenuPageHost's fields.
MenuPageHost host = {
    "Demo Info", "Players", &demostate, server.connected, Spectator, Follow, Print, Statusbar, Update, nullptr,
    kHelp,       DemoFor,   ConnectedFor,     &replay_page, Direct, true,
};

} // namespace

void Menus_SetPlaylist(const MenuPlaylist* list) { host.playlist = list; }

// An open menu wins over the followed player's recorded layout, which needs SF_LAYOUT and a valid
// player index; failing both, the text is emptied.
void UpdateLayout(Client* cl)
{
    if (cl->menu) {
        Menu_Display(cl->menu, cl->layout, sizeof cl->layout);
    } else if (const DemoState* ds = DemoOf(cl);
               cl->player >= 0 && (cl->flags & SF_LAYOUT) && ds->players && cl->player < ds->num_players) {
        memcpy(cl->layout, ds->players[cl->player].layout, sizeof cl->layout);
        // The recorded bytes may fill the buffer without a terminator, so the last one is forced
        // to zero.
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
