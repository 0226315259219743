// The server's glue around the shared menu pages: a client's menu stack and
// layout text, and how the pages reach a client.
#pragma once
#include "common/menu_pages.h"
#include "server/server.h"

void UpdateLayout(Client* cl);
void OpenMenu(Client* cl, MenuShowFn show);
void CloseMenu(Client* cl);
void CloseAllMenus(Client* cl);
