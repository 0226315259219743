// Spectator string commands.
#pragma once
#include "server/core/server.h"

void SpectatorCommand(Client* cl);
void UseCommand(Client* cl);
// A client enters the game ("begin"): a new spectator's settings (those kept
// from before a restart when it is back from one) and its first view.
void Spectator_Begin(Client* cl);
