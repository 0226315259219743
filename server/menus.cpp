/*
 * Builds a client's in-game menu pages and the layout text that displays them. A page's Show
 * function fills a Menu between Begin and Menu_Finish, reading demostate, server and the owning
 * client as they stand at that moment. Selectable items carry a callback and one number, which the
 * callback reads back through ItemValue as a page id, a player number or a flag bit. Opening and
 * closing menus and toggling a setting end in UpdateLayout, which refreshes cl->layout and marks
 * it changed.
 */
#include "server/menus.h"

#include <cstring>
#include <iterator>

#include "common/block.h"
#include "common/info.h"
#include "common/zone.h"
#include "server/clients.h"
#include "server/view.h"

namespace {

// A Main Menu item's value is the id of the page it opens; the id indexes this table.
constexpr MenuShowFn kPageShow[] = {nullptr, MainMenu_Show, DemoMenu_Show, PlayersMenu_Show, SettingsMenu_Show};
// Catches a page added to the ids but not here, or the reverse. It compares sizes only, so the
// rows must still be kept in the order of the ids.
static_assert(std::size(kPageShow) == MENU_SETTINGS + 1);

Client* Owner(Menu* menu) { return static_cast<Client*>(menu->owner); }

// Title and id are set only while unset: a page shown again keeps its first title, whose pointer a
// second Z_Strdup would overwrite.
void Begin(Menu* menu, int id, const char* title)
{
    if (!menu->title)
        menu->title = Z_Strdup(title);
    if (menu->id == 0)
        menu->id = id;
    Menu_Start(menu);
}

// An item without values reads as 0, the null row of kPageShow, so Select_OpenMenu ignores it.
int ItemValue(const MenuItem* item) { return item && item->value_count > 0 && item->values ? item->values[0] : 0; }

const char* TypeLine(uint8_t attract)
{
    switch (attract) {
    case DEMO_NETWORK: return "Type:           Network";
    case DEMO_CLIENT: return "Type:           Client";
    case DEMO_SERVER: return "Type:           Server";
    case DEMO_RELAY: return "Type:           Relay";
    default: return "Type:           Unknown";
    }
}

// Bounded like the loop in PlayersMenu_Show, so a relay's count agrees with the rows listed there.
int ActivePlayers()
{
    int n = 0;
    for (int p = 0; p < demostate.num_players && p < MAX_RELAY_PLAYERS; p++)
        n += BitTest(server.connected, p);
    return n;
}

struct SettingLine {
    const char* format;
    int flag;
};
// Rows appear on the page in this order. A new row toggles its bit without further code; only a
// flag that must send something at once needs a case in SettingsMenu_Select.
constexpr SettingLine kSettings[] = {
    {"Lock position: %s", SF_LOCKPOS}, {"Lock view:     %s", SF_LOCKVIEW}, {"Chase view:    %s", SF_CHASEVIEW},
    {"Statusbar:     %s", SF_STATUSBAR}, {"Layout:        %s", SF_LAYOUT}, {"Tinting:       %s", SF_TINT},
};

void SendStatusbar(Client* cl, const char* text)
{
    WriteByte(&cl->reliable, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR, text);
}

} // namespace

// An open menu wins over the recorded layout, which shows only with SF_LAYOUT set and a valid
// player followed. Otherwise the text is emptied, so a closed menu does not linger.
void UpdateLayout(Client* cl)
{
    if (cl->menu) {
        Menu_Display(cl->menu, cl->layout, sizeof cl->layout);
    } else if (cl->player >= 0 && (cl->flags & SF_LAYOUT) && demostate.players && cl->player < demostate.num_players) {
        memcpy(cl->layout, demostate.players[cl->player].layout, sizeof cl->layout);
        // The copy takes the whole array, so the last byte is forced to zero in case the recorded
        // text fills it.
        cl->layout[sizeof cl->layout - 1] = 0;
    } else {
        cl->layout[0] = 0;
    }
    cl->layout_changed = 1;
}

void OpenMenu(Client* cl, MenuShowFn show)
{
    Menu_Open(cl, &cl->menu, show, "");
    UpdateLayout(cl);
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

void Select_OpenMenu(Menu* menu, MenuItem* item, int, MenuItem*)
{
    const int page = ItemValue(item);
    if (page <= 0 || page >= int(std::size(kPageShow)))
        return;
    Client* cl = Owner(menu);
    OpenMenu(cl, kPageShow[page]);
    UpdateLayout(cl);
}

void PlayersMenu_Select(Menu* menu, MenuItem* item, int, MenuItem*)
{
    Client* cl = Owner(menu);
    // The value is a player number, or -1 from the "No player" row; a negative result means the
    // view could not be switched.
    if (FollowPlayer(cl, ItemValue(item)) < 0)
        BlockPrintf(&cl->datagram, 2, "Unable to switch to player %s\n", item->text ? item->text : "");
}

void SettingsMenu_Select(Menu* menu, MenuItem* item, int, MenuItem*)
{
    Client* cl = Owner(menu);
    const int flag = ItemValue(item);
    // Flipped first, so the tests below see the new state: a bar that was on is now off and gets
    // the empty string.
    cl->flags ^= flag;
    if (flag == SF_STATUSBAR) {
        if (!(cl->flags & SF_STATUSBAR))
            SendStatusbar(cl, "");
        else if (cl->player != -1)
            SendStatusbar(cl, demostate.configstrings[CS_STATUSBAR]);
    }
    Menu_Update(&cl->menu, cl->layout, sizeof cl->layout, MENU_SETTINGS);
    UpdateLayout(cl);
}

void MainMenu_Show(Menu* menu)
{
    Begin(menu, MENU_MAIN, "Main Menu");
    Menu_AddItem("Demo Info", "S1", Select_OpenMenu, int(MENU_DEMO));
    Menu_AddItem("Players", "S1", Select_OpenMenu, int(MENU_PLAYERS));
    Menu_AddItem("Settings", "S1", Select_OpenMenu, int(MENU_SETTINGS));
    Menu_Finish(menu);
}

void DemoMenu_Show(Menu* menu)
{
    const Serverdata& sd = demostate.serverdata;
    // The world model's path may run across slots: only a bounded copy is cut.
    char path[256], map[256];
    const char* world = demostate.configstrings[CS_MODELS + 1];
    size_t n = strnlen(world, sizeof path - 1);
    memcpy(path, world, n);
    path[n] = 0;
    COM_FileBase(path, map);
    Begin(menu, MENU_DEMO, "Demo Info");
    Menu_AddItem(TypeLine(sd.attract), "");
    Menu_AddItem(va("Game:           %s", sd.gamedir[0] ? sd.gamedir : "baseq2"), "");
    Menu_AddItem(va("Map:            %s", map), "");
    Menu_AddItem(va("Desc:           %.32s", sd.levelname), "");
    Menu_AddItem(va("Maxclients:     %d", demostate.num_players), "");
    Menu_AddItem(va("Active players: %d", ActivePlayers()), "");
    Menu_Finish(menu);
}

void PlayersMenu_Show(Menu* menu)
{
    Client* cl = Owner(menu);
    int highlight = cl->player;
    // On a page shown before, the cursor follows the player and not the row. With players 0, 2 and
    // 5 listed, 5 is on row 3; if 2 leaves, 5 moves to row 2 and the cursor with it.
    if (menu->cursor >= 0 && menu->items && menu->cursor < menu->count)
        highlight = ItemValue(&menu->items[menu->cursor]);
    Begin(menu, MENU_PLAYERS, "Players");
    Menu_AddItem("No player", "S1", PlayersMenu_Select, -1);
    if (demostate.serverdata.attract == DEMO_RELAY) {
        for (int i = 0; i < demostate.num_players && i < MAX_RELAY_PLAYERS; i++) {
            if (!BitTest(server.connected, i))
                continue;
            int index = Menu_AddItem(PlayerName(demostate.configstrings[CS_PLAYERSKINS + i]), "S1", PlayersMenu_Select, i);
            if (i == highlight && index >= 0)
                menu->cursor = index;
        }
    } else {
        Menu_AddItem(PlayerName(DM2_PlayerConfigstring(&demostate, 0)), "S1", PlayersMenu_Select, 0);
    }
    Menu_Finish(menu);
}

void SettingsMenu_Show(Menu* menu)
{
    const int flags = Owner(menu)->flags;
    Begin(menu, MENU_SETTINGS, "Settings");
    // The flag itself is the item's value, which is how SettingsMenu_Select knows which bit to
    // flip.
    for (const SettingLine& s : kSettings)
        Menu_AddItem(va(s.format, (flags & s.flag) ? "On" : "Off"), "S1", SettingsMenu_Select, s.flag);
    Menu_Finish(menu);
}
