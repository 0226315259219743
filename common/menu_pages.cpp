/*
 * Fills the spectator menu's pages and acts on the lines chosen there. A page's show function
 * rebuilds its menu from the host's current data: Begin empties it, Menu_AddItem collects the
 * lines and Menu_Finish hands them over. Lines that can be chosen carry one number, which the
 * select functions read back through ItemValue as a page id, a recorded player or a settings bit.
 * Opening a page pushes it on the owner's stack, while a changed setting rebuilds its page in
 * place. The shared `host` is read without a null check, so MenuPages_Init has to come first.
 */
#include "common/menu_pages.h"

#include <cstring>
#include <iterator>

#include "common/info.h"
#include "common/spectate.h"
#include "common/zone.h"

namespace {

// Kept by pointer, not copied, so the host's struct must outlive the pages that read it.
const MenuPageHost* host;

// A Main Menu item's value is the id of the page it opens; the id indexes this table.
// (The deliverable's own page, MENU_EXTRA, comes from its host.)
constexpr MenuShowFn kPageShow[] = {nullptr,          MainMenu_Show,     DemoMenu_Show,
                                    PlayersMenu_Show, SettingsMenu_Show, DemoListMenu_Show};
// Ties the table's length to the last page id it covers: a page id added after MENU_LIST needs its
// entry here in the same order.
static_assert(std::size(kPageShow) == MENU_LIST + 1);

const DemoState* Demo(void* owner) { return host->demo_of ? host->demo_of(owner) : host->demo; }
const uint8_t* Connected(void* owner) { return host->connected_of ? host->connected_of(owner) : host->connected; }

// Entries of the Demo list page, besides its two lines of what plays and which stretch is shown.
constexpr int kListLines = MAX_MENU_ITEMS - 2;

// Entries are lines the cursor moves over, so a long list pages like the
// Players page; choosing one changes nothing.
void DemoList_Select(Menu*, MenuItem*, int, MenuItem*) {}

// Must agree with Menu_Display, which draws ten lines (y 56 to 128 in steps of 8); otherwise the
// number keys would pick lines other than those numbered on screen.
constexpr int kShownLines = 10;

// Titles and ids are set only once, so a page keeps them across rebuilds.
void Begin(Menu* menu, int id, const char* title)
{
    // The copy belongs to the menu and Menu_Close frees it. It skips the quote replacement
    // Menu_Open gives its titles, so a title passed here must hold no double quote.
    if (!menu->title)
        menu->title = Z_Strdup(title);
    // Menu_Open zeroes the menu, so 0 means no id yet; page ids start at 1. Menu_Update finds a
    // page to rebuild by this id.
    if (menu->id == 0)
        menu->id = id;
    // Frees the old items, so whatever a page wants to know about its previous lines has to be
    // read before Begin.
    Menu_Start(menu);
}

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

// `format` takes one %s for On or Off. `flag` is both the bit tested for that word and the item's
// value, which SettingsMenu_Select toggles.
struct SettingLine {
    const char* format;
    int flag;
};
constexpr SettingLine kSettings[] = {
    {"Lock position: %s", SF_LOCKPOS}, {"Lock view:     %s", SF_LOCKVIEW}, {"Chase view:    %s", SF_CHASEVIEW},
    {"Statusbar:     %s", SF_STATUSBAR}, {"Layout:        %s", SF_LAYOUT}, {"Tinting:       %s", SF_TINT},
};

} // namespace

void MenuPages_Init(const MenuPageHost* h) { host = h; }

const char* RecordedPlayerName(const DemoState* ds, int player)
{
    const int slot = ds->serverdata.attract == DEMO_SERVER ? player : DM2_PlayerSlot(ds, player);
    // A slot out of range falls back to slot 0, which keeps the index within the player skins.
    return PlayerName(ds->configstrings[CS_PLAYERSKINS + (slot < 0 || slot >= MAX_RELAY_PLAYERS ? 0 : slot)]);
}

int ActivePlayers(const DemoState* ds, const uint8_t* connected)
{
    int n = 0;
    for (int p = 0; p < ds->num_players && p < MAX_RELAY_PLAYERS; p++)
        n += BitTest(connected, p);
    return n;
}

int Menu_ShownItem(const Menu* m, int n)
{
    if (!m || n < 1)
        return -1;
    int seen = 0;
    const int top = m->top < 0 ? 0 : m->top;
    for (int i = top; i < m->count && i < top + kShownLines; i++)
        if (m->items[i].select && ++seen == n)
            return i;
    return -1;
}

void Select_OpenMenu(Menu* menu, MenuItem* item, int, MenuItem*)
{
    const int page = ItemValue(item);
    MenuShowFn show = page > 0 && page < int(std::size(kPageShow)) ? kPageShow[page] : nullptr;
    // MENU_EXTRA lies just past the table, so the lookup above gives null for it and the host's
    // page fills in.
    if (page == MENU_EXTRA && host->extra)
        show = host->extra->show;
    if (!show)
        return;
    Menu_Open(menu->owner, host->spectator(menu->owner).stack, show, "");
    host->update_layout(menu->owner);
}

void PlayersMenu_Select(Menu* menu, MenuItem* item, int, MenuItem*)
{
    void* owner = menu->owner;
    // The value is -1 for "No player", else the recorded player's number. Only a refusal is
    // printed.
    if (host->follow(owner, ItemValue(item)) < 0)
        host->print(owner, va("Unable to switch to player %s\n", item->text ? item->text : ""));
}

// The item's value is not used. PlayersMenu_Show recognises the Director line by this function's
// address, so that line must keep it as its select function.
void DirectorItem_Select(Menu* menu, MenuItem*, int, MenuItem*)
{
    if (host->direct)
        host->direct(menu->owner);
}

void SettingsMenu_Select(Menu* menu, MenuItem* item, int, MenuItem*)
{
    void* owner = menu->owner;
    MenuSpectator s = host->spectator(owner);
    const int flag = ItemValue(item);
    *s.flags ^= flag;
    // The bit is already toggled here. Hiding sends an empty status bar; showing sends the
    // recorded one only while a player is followed, as otherwise there is no one whose figures it
    // could show.
    if (flag == SF_STATUSBAR) {
        if (!(*s.flags & SF_STATUSBAR))
            host->send_statusbar(owner, "");
        else if (s.followed != -1)
            host->send_statusbar(owner, Demo(owner)->configstrings[CS_STATUSBAR]);
    }
    // Rebuilds the page so the line reads its new On or Off. This frees the items, `item` among
    // them, so nothing may read it from here on.
    Menu_Update(s.stack, s.layout, MAX_LAYOUT, MENU_SETTINGS);
    host->update_layout(owner);
}

void MainMenu_Show(Menu* menu)
{
    Begin(menu, MENU_MAIN, "Main Menu");
    // The arguments follow the option letters: S takes the select function, then 1 announces one
    // int. The list is variadic, so a missing or wider argument would be misread.
    Menu_AddItem(host->demo_item, "S1", Select_OpenMenu, int(MENU_DEMO));
    Menu_AddItem(host->players_item, "S1", Select_OpenMenu, int(MENU_PLAYERS));
    Menu_AddItem("Settings", "S1", Select_OpenMenu, int(MENU_SETTINGS));
    if (host->playlist && host->playlist->count() > 0)
        Menu_AddItem(host->playlist->item, "S1", Select_OpenMenu, int(MENU_LIST));
    if (host->extra && (!host->extra->offered || host->extra->offered()))
        Menu_AddItem(host->extra->item, "S1", Select_OpenMenu, int(MENU_EXTRA));
    Menu_Finish(menu);
}

void DemoMenu_Show(Menu* menu)
{
    const DemoState* ds = Demo(menu->owner);
    const Serverdata& sd = ds->serverdata;
    // The world model's path may run across slots: only a bounded copy is cut.
    char path[256], map[256];
    const char* world = ds->configstrings[CS_MODELS + 1];
    // At most 255 bytes are taken, which leaves room for the terminator.
    size_t n = strnlen(world, sizeof path - 1);
    memcpy(path, world, n);
    path[n] = 0;
    COM_FileBase(path, map);
    Begin(menu, MENU_DEMO, "Demo Info");
    Menu_AddItem(TypeLine(sd.attract), "");
    Menu_AddItem(va("Game:           %s", sd.gamedir[0] ? sd.gamedir : "baseq2"), "");
    Menu_AddItem(va("Map:            %s", map), "");
    Menu_AddItem(va("Desc:           %.32s", sd.levelname), "");
    Menu_AddItem(va("Maxclients:     %d", ds->num_players), "");
    Menu_AddItem(va("Active players: %d", ActivePlayers(ds, Connected(menu->owner))), "");
    Menu_Finish(menu);
}

void PlayersMenu_Show(Menu* menu)
{
    const DemoState* ds = Demo(menu->owner);
    const uint8_t* connected = Connected(menu->owner);
    const MenuSpectator owner = host->spectator(menu->owner);
    // The cursor is an index, and indexes shift as players come and go, so the highlighted player
    // is remembered by number and looked up again. With players 1 and 5 after "No player", 5 is at
    // index 2; when player 2 joins, the cursor moves to 3. On first opening there is no cursor
    // yet, and the followed player or the director setting decides.
    int highlight = owner.followed;
    bool highlight_director = (*owner.flags & SF_DIRECTOR) != 0;
    if (menu->cursor >= 0 && menu->items && menu->cursor < menu->count) {
        highlight = ItemValue(&menu->items[menu->cursor]);
        highlight_director = menu->items[menu->cursor].select == DirectorItem_Select;
    }
    // The Director item carries the value 0, which would otherwise match player 0 in the loop
    // below; -2 matches nobody.
    if (highlight_director)
        highlight = -2;
    Begin(menu, MENU_PLAYERS, "Players");
    // Several players to choose from: the director can choose for the spectator.
    const bool bodies = ds->serverdata.attract == DEMO_SERVER && host->follows_bodies;
    const bool several = ds->serverdata.attract == DEMO_RELAY || bodies;
    if (several && host->direct) {
        const int index = Menu_AddItem("Director", "S1", DirectorItem_Select, 0);
        if (highlight_director && index >= 0)
            menu->cursor = index;
    }
    Menu_AddItem("No player", "S1", PlayersMenu_Select, -1);
    if (several) {
        // A server's recording names its players by client slot.
        const int count = bodies ? MAX_RELAY_PLAYERS : ds->num_players;
        for (int i = 0; i < count && i < MAX_RELAY_PLAYERS; i++) {
            if (!BitTest(connected, i))
                continue;
            // The index is -1 once the builder is full, and the cursor then stays as it was.
            int index = Menu_AddItem(RecordedPlayerName(ds, i), "S1", PlayersMenu_Select, i);
            if (i == highlight && index >= 0)
                menu->cursor = index;
        }
    } else {
        // Here the recording has one viewpoint, listed without asking the connected set.
        Menu_AddItem(RecordedPlayerName(ds, 0), "S1", PlayersMenu_Select, 0);
    }
    Menu_Finish(menu);
}

void SettingsMenu_Show(Menu* menu)
{
    const int flags = *host->spectator(menu->owner).flags;
    Begin(menu, MENU_SETTINGS, "Settings");
    for (const SettingLine& s : kSettings)
        Menu_AddItem(va(s.format, (flags & s.flag) ? "On" : "Off"), "S1", SettingsMenu_Select, s.flag);
    // Whether the director says why it cut, where there is a director.
    if (host->direct)
        Menu_AddItem(va("Director line: %s", (flags & SF_DIRECTOR_LINE) ? "On" : "Off"), "S1", SettingsMenu_Select,
                     SF_DIRECTOR_LINE);
    Menu_Finish(menu);
}

void DemoListMenu_Show(Menu* menu)
{
    const MenuPlaylist* list = host->playlist;
    // Items are null only before the first fill, so the cursor goes to the playing entry on
    // opening and later rebuilds leave it where the spectator moved it. Begin frees the items,
    // hence the test before it.
    const bool first = !menu->items;
    Begin(menu, MENU_LIST, "Demo list");
    const int count = list ? list->count() : 0;
    const int now = list ? list->current() : -1;
    if (now >= 0 && now < count)
        Menu_AddItem(va("Playing %d of %d", now + 1, count), "");
    else
        Menu_AddItem(va("%d recordings", count), "");
    // A list longer than the page can hold shows the stretch around what plays.
    int from = 0;
    // kListLines is 126. Of 300 entries with index 200 playing, from is 200 - 63 = 137, shown as
    // "Entries 138 to 263". Index 290 gives 227, held to 174 so the last stretch is full; index 10
    // gives -53, raised to 0.
    if (count > kListLines) {
        from = now - kListLines / 2;
        from = from > count - kListLines ? count - kListLines : from;
        from = from < 0 ? 0 : from;
        Menu_AddItem(va("Entries %d to %d", from + 1, from + kListLines), "");
    }
    for (int i = from; i < count && i < from + kListLines; i++) {
        const int index = Menu_AddItem(va(i == now ? "%.28s (now)" : "%.28s", list->entry(i)), "S1", DemoList_Select, i);
        if (first && i == now && index >= 0)
            menu->cursor = index;
    }
    Menu_Finish(menu);
}

void HelpMenu_Show(Menu* menu)
{
    Begin(menu, MENU_HELP, "Help");
    // Plain lines: nothing on it is numbered, so no key chooses one.
    int n = 0;
    // Stops at the null that ends the list or at the line limit, whichever comes first; a null
    // list gives an empty page.
    for (const char* const* line = host->help; line && *line && n < MENU_HELP_LINES; line++, n++)
        Menu_AddItem(*line, "");
    Menu_Finish(menu);
}

void HelpKey(void* owner)
{
    Menu** stack = host->spectator(owner).stack;
    // Only the top page counts: with Help lying under another page, the key opens a second one
    // above it. Closing brings back the page beneath.
    if (*stack && (*stack)->id == MENU_HELP)
        Menu_Close(stack);
    else
        Menu_Open(owner, stack, HelpMenu_Show, "");
    host->update_layout(owner);
}
