// Spectators the director shows the action to. A spectator in director mode
// (SF_DIRECTOR) follows whom the director picks for the shared timeline;
// `player auto` and the Players page's "Director" line put it in that mode,
// choosing a player (`player N`, a weapon key, the page) takes it out. A new
// spectator starts in it wherever the recording has several players to
// follow (relay and server recordings), unless `director` is 0. The director
// picks for the shared timeline: a spectator replaying on a timeline of its
// own keeps the player it was shown, and follows the picks again once it is
// back on the shared one.
#pragma once
#include "server/core/server.h"

// director, director_say.
void Directed_RegisterCvars();
// Whether a new spectator starts in director mode.
bool Directed_Default();
// The director's pick (a client slot of the recording, -1 for none) and, at
// a cut, the line that says why (null when there was no cut): every
// spectator in director mode follows it, and those who want it are told why.
void Directed_Pick(int slot, const char* line);
// The pick and its line as they stand.
int Directed_Current();
const char* Directed_Line();
// Puts the client in director mode and shows it the current pick at once.
void Directed_Enter(Client* cl);
// Tells the client why the director shows whom it shows (the line of the last
// cut), as those who want it were told at the cut: for a spectator that
// begins after the cut (a slow sign-on while others watch).
void Directed_Tell(Client* cl);
// Takes the client out of director mode (it chose for itself).
void Directed_Leave(Client* cl);
