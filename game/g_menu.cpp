// The module's glue around the shared menu pages: a client's menu stack and
// layout text, and how the pages reach a client through the host.
#include <cstring>
#include <iterator>

#include "common/menu_pages.h"
#include "game/g_local.h"

namespace {

edict_t* Owner(void* owner) { return static_cast<edict_t*>(owner); }

// The menu, layout and flags members point into the client itself, so whatever the pages change
// through them takes effect there at once. The owner must be an edict whose client is set.
MenuSpectator Spectator(void* owner)
{
    gclient_t* cl = Owner(owner)->client;
    return {&cl->menu, cl->layout, &cl->flags, cl->followed};
}

int Follow(void* owner, int player)
{
    G_DirectorLeave(Owner(owner));
    return ChangePlayer(Owner(owner), player);
}

void Direct(void* owner)
{
    G_DirectorEnter(Owner(owner));
    UpdateLayout(Owner(owner));
}

void Print(void* owner, const char* text) { G_ClientPrint(Owner(owner), PRINT_HIGH, "%s", text); }

void SendStatusbar(void* owner, const char* text) { G_SendStatusbar(Owner(owner), text, 0); }

void Update(void* owner) { UpdateLayout(Owner(owner)); }

// The Help page: what a spectator here can type or bind.
constexpr const char* kHelp[] = {
    "player N   follow N (0 fly, auto)",
    "1 to 9     follow player 1-9",
    "lockpos    stay at his place",
    "lockview   look where he looks",
    "chaseview  follow from behind",
    "statusbar  his status bar",
    "tint       his screen tint",
    "layout     print his layout",
    "Tab, menu  the menu ([ ] Enter)",
    "F1         this page; again: close",
    nullptr,
};
static_assert(std::size(kHelp) <= MENU_HELP_LINES + 1);

const MenuPageHost kHost = {
    "Demo info", "Show Players", &dm2in, current_connected, Spectator, Follow, Print, SendStatusbar, Update,
    nullptr, // one recording at a time: no Demo list
    kHelp,
    nullptr, // one moment for every spectator
    nullptr,
    nullptr,
    Direct,
    false,   // a server's recording is watched by nobody's eyes here
};

} // namespace

void G_InitMenus() { MenuPages_Init(&kHost); }

// Only fills cl->layout; ClientEndServerFrame later sends the text if it differs from what was
// last sent. An open menu wins over the followed player's recorded layout, and with neither the
// text becomes empty.
void UpdateLayout(edict_t* ent)
{
    gclient_t* cl = ent->client;
    if (cl->menu)
        Menu_Display(cl->menu, cl->layout, sizeof cl->layout);
    else if (cl->followed != -1 && (cl->flags & SF_LAYOUT) && cl->followed < dm2in.num_players && dm2in.players)
        memcpy(cl->layout, dm2in.players[cl->followed].layout, sizeof cl->layout);
    else
        cl->layout[0] = 0;
}

void OpenMenu(edict_t* ent, MenuShowFn show)
{
    Menu_Open(ent, &ent->client->menu, show, "");
    UpdateLayout(ent);
}

void CloseMenu(edict_t* ent)
{
    Menu_Close(&ent->client->menu);
    UpdateLayout(ent);
}

void CloseAllMenus(edict_t* ent)
{
    Menu_CloseAll(&ent->client->menu);
    UpdateLayout(ent);
}

void UpdateAllMenus(int id)
{
    // G_RunFrame calls this before ClientEndServerFrames, so refreshed text can go out in the same
    // frame.
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* ent = EntityNum(i);
        if (ent->inuse && ent->client)
            Menu_Update(&ent->client->menu, ent->client->layout, sizeof ent->client->layout, id);
    }
}
