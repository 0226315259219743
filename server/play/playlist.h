// Playlists: `map` with several recordings, a directory under demos/ or a
// playlist file; the next recording starting at the end of one (`loop` to
// start over), `next` and `prev`, and bad recordings skipped.
#pragma once
#include "server/play/demolist.h"

inline constexpr int MAX_PLAYLIST = MAX_DEMO_FILES;

// Registers `loop` (start-up, with the other console variables).
void Playlist_RegisterCvars();

// Console commands: `map <recording|directory|list.txt> ...`, `next`, `prev`, `demos [pattern]`.
int Playlist_MapCommand();
int Playlist_NextCommand();
int Playlist_PrevCommand();
int Playlist_DemosCommand();

// Whether a name stays under demos/: not absolute, no ".." component.
bool Playlist_SafeName(const char* name);

// Frame tick, before the block is read: when the recording has ended (or was
// given up) and the playlist goes on, loads the next one and returns true
// (its spectators are reconnecting: nothing else is due this tick).
bool Playlist_Frame();
// Frame_Parse, with errors of the recording taken as a reason to skip it.
int Playlist_Parse();
// A followed recording whose header was not whole is tried again (the name
// Live_Poll returned); when it now cannot play, the playlist goes on.
void Playlist_Retry(const char* name);
// ServerError's question: true when the error belongs to a recording of a
// playlist that goes on without it (the recording is closed, the spectators
// told); false when the server must stop.
bool Playlist_Skip(const char* text);

int Playlist_Count();
const char* Playlist_Entry(int i);
// Entry playing now (or last played), -1 before the first.
int Playlist_Current();
void Playlist_Clear();
// The list as the spectators' Demo list page shows it.
const struct MenuPlaylist* Playlist_Menu();
