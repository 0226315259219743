// What a spectator keeps across a restart (the next recording of a playlist,
// or a level change inside one): its settings, its chase distance and the
// recorded player it followed, looked up by name in the new recording.
#pragma once
#include "server/core/server.h"

// Before a new recording's header replaces the demo state: notes the name of
// the player each occupied slot follows, so the new recording can be searched
// for it. A level change inside a recording skips this and keeps the index.
void Keep_NoteNames();
// A slot about to be sent away to reconnect (RestartServer): its settings are
// kept for the client at its address. A client caught still signing on keeps
// what it had kept from the restart before.
void Keep_Save(const Client* cl);
// At the client's "begin", after the defaults: settings and followed player
// from before the restart, when this client (same address and qport) was
// sent away by it; and the notice of the recordings skipped meanwhile.
void Keep_Restore(Client* cl);
// A line every returning client is told once at its begin (cleared by the
// next Keep_SetNotice).
void Keep_SetNotice(const char* text);
// Forgets every kept slot (the server stopped).
void Keep_Clear();
