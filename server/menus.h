// The spectator menu pages and their glue.
#pragma once
#include "common/menu.h"
#include "server/server.h"

enum : int { MENU_MAIN = 1, MENU_DEMO = 2, MENU_PLAYERS = 3, MENU_SETTINGS = 4 };

void UpdateLayout(Client* cl);
void OpenMenu(Client* cl, MenuShowFn show);
void CloseMenu(Client* cl);
void CloseAllMenus(Client* cl);
void Select_OpenMenu(Menu* menu, MenuItem* item, int key, MenuItem* items);
void PlayersMenu_Select(Menu* menu, MenuItem* item, int key, MenuItem* items);
void SettingsMenu_Select(Menu* menu, MenuItem* item, int key, MenuItem* items);
void MainMenu_Show(Menu* menu);
void DemoMenu_Show(Menu* menu);
void PlayersMenu_Show(Menu* menu);
void SettingsMenu_Show(Menu* menu);
