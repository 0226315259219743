// The spectator menu pages both deliverables show: a Main Menu leading to the
// demo's information, the recorded players to follow and the view settings.
// The pages are the same; what differs around them (the Main Menu's texts,
// where the connected set lives, how a player is followed, how a print or the
// status bar reaches the spectator) comes from the deliverable's MenuPageHost.
#pragma once
#include <cstdint>

#include "common/dm2.h"
#include "common/menu.h"

enum : int { MENU_MAIN = 1, MENU_DEMO = 2, MENU_PLAYERS = 3, MENU_SETTINGS = 4, MENU_LIST = 5, MENU_EXTRA = 6 };
// The help key's page (F1 in a stock client, which sends `help`): not one of
// the Main Menu's.
inline constexpr int MENU_HELP = 16;
// Lines the Help page shows: one screen, as plain lines do not scroll.
inline constexpr int MENU_HELP_LINES = 10;

// The parts of a menu owner that the pages read and change.
struct MenuSpectator {
    Menu** stack;     // the owner's menu stack
    char* layout;     // its layout text, MAX_LAYOUT bytes
    int32_t* flags;   // its spectator settings (SF_*)
    int32_t followed; // recorded player followed, -1 for none
};

// A deliverable that plays a list of recordings shows it on a Demo list page
// (information only: spectators never choose what plays).
struct MenuPlaylist {
    const char* item;             // Main Menu line that opens the page
    int (*count)();
    const char* (*entry)(int i);  // name of entry i
    int (*current)();             // entry playing now, -1 none
};

// A page of the deliverable's own, the last line of the Main Menu while
// `offered` says so (null: always).
struct MenuExtraPage {
    const char* item;
    MenuShowFn show;
    bool (*offered)();
};

struct MenuPageHost {
    const char* demo_item;      // Main Menu line that opens Demo Info
    const char* players_item;   // Main Menu line that opens Players
    const DemoState* demo;
    const uint8_t* connected;   // recorded players present in the latest frame (256 bits)
    MenuSpectator (*spectator)(void* owner);
    int (*follow)(void* owner, int player);           // 0 when followed, -1 when refused
    void (*print)(void* owner, const char* text);     // a level-2 print to the owner
    void (*send_statusbar)(void* owner, const char* text);
    void (*update_layout)(void* owner);               // the owner's layout text is out of date
    const MenuPlaylist* playlist;                     // null (or an empty list): no Demo list page
    const char* const* help;                          // the Help page's lines (MENU_HELP_LINES at most), null-terminated
    // Where spectators watch different moments: the demo state and connected
    // set one spectator's pages show (null: `demo` and `connected` for all).
    const DemoState* (*demo_of)(void* owner) = nullptr;
    const uint8_t* (*connected_of)(void* owner) = nullptr;
    const MenuExtraPage* extra = nullptr;
    // Hands the owner to the director (a recording with several players to
    // follow gets a "Director" line on the Players page); null: no such line.
    void (*direct)(void* owner) = nullptr;
    // The players of a server's recording can be followed (by their bodies).
    bool follows_bodies = false;
};

// Set once by each deliverable before any page opens (the game module at every load).
void MenuPages_Init(const MenuPageHost* host);

void MainMenu_Show(Menu* menu);
void DemoMenu_Show(Menu* menu);
void PlayersMenu_Show(Menu* menu);
void SettingsMenu_Show(Menu* menu);
void DemoListMenu_Show(Menu* menu);
// The spectator commands, one a line, as the deliverable lists them.
void HelpMenu_Show(Menu* menu);
// The help key: opens the Help page over whatever is open, or closes it
// when it is the page on top.
void HelpKey(void* owner);
void Select_OpenMenu(Menu* menu, MenuItem* item, int key, MenuItem* items);
void PlayersMenu_Select(Menu* menu, MenuItem* item, int key, MenuItem* items);
void DirectorItem_Select(Menu* menu, MenuItem* item, int key, MenuItem* items);
void SettingsMenu_Select(Menu* menu, MenuItem* item, int key, MenuItem* items);

// Index of the n-th selectable item (n 1..10) among the ten lines the menu
// shows from its first visible one, as a client's weapon keys number them
// (1 to 9, then 0 for the tenth); -1 when there is no such item.
int Menu_ShownItem(const Menu* menu, int n);
// The name (as the Players page shows it) of recorded player `player`: in a
// relay recording that player's own, in a server's recording that of the
// player in client slot `player`; in any other, the recorder's.
const char* RecordedPlayerName(const DemoState* ds, int player);
// Recorded players below num_players whose bit is set in the connected set.
int ActivePlayers(const DemoState* ds, const uint8_t* connected);
