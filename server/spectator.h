// Spectator string commands.
#pragma once
#include "server/server.h"

void SpectatorCommand(Client* cl);
void UseCommand(Client* cl);
