// The server's glue around the shared menu pages: a client's menu stack and
// layout text, and how the pages reach a client.
#pragma once
#include "common/menu_pages.h"
#include "server/core/server.h"

// The Demo list page's source (the playlist, which sits above the menus),
// wired at start-up; null: no Demo list page.
void Menus_SetPlaylist(const MenuPlaylist* list);
void UpdateLayout(Client* cl);
void OpenMenu(Client* cl, MenuShowFn show);
void CloseMenu(Client* cl);
// The help key (`help`, F1 in a stock client): the Help page, or closes it.
void HelpCommand(Client* cl);
void CloseAllMenus(Client* cl);
