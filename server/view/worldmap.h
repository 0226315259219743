// The map a recording is played on: loaded for visibility, or, when the
// server does not have it, playback without one.
#pragma once
#include "common/bsp.h"

enum : int { WORLDMAP_LOADED = 0, WORLDMAP_MISSING = 1, WORLDMAP_UNREADABLE = -1 };

// Loads the BSP file at `path` (looked up as recordings are) for visibility and
// sets mapname to its base name. A file nowhere to be found is no error: a
// warning is printed once and playback goes on without a map, every entity and
// sound reaching every spectator. A file that is there but is no readable map
// gives WORLDMAP_UNREADABLE (mapname unchanged).
int WorldMap_Load(const char* path);
// The same in two steps, so that a recording about to start can be refused
// with the map in use untouched: Prepare reads and checks the file beside it
// (WORLDMAP_UNREADABLE: nothing changes), Commit puts it in use (or playback
// without a map, with its warning), Cancel forgets it.
int WorldMap_Prepare(const char* path);
void WorldMap_Commit();
void WorldMap_Cancel();
// Playback without a map, as for a missing one (a level change whose map is
// damaged): the warning names the file and `why`.
void WorldMap_PlayWithout(const char* path, const char* why);
// The map file playback goes without, or null while a map is loaded.
const char* WorldMap_Missing();

// The loaded map: the shared timeline's, asked every visibility question of
// its spectators.
extern BspMap bspmap;

// Maps held for timelines on another level than the shared one's (spectators
// who went back across a level change, or stayed behind one): one entry per
// map file, used by every timeline on it, read once. The loaded map may be one
// of them; when it is replaced, the timelines still on it keep a copy.
inline constexpr int MAX_HELD_MAPS = 8;
// One use of the map at `path`: an entry's number, or -1 when there is none
// (not found, unreadable, or no room left: that timeline plays without one,
// every place seeing every other). Each use is given back by WorldMap_Release.
int WorldMap_Hold(const char* path);
void WorldMap_Release(int entry);
// The map of an entry; null for -1.
const BspMap* WorldMap_Held(int entry);
// Bytes of maps held apart from the loaded one.
uint64_t WorldMap_HeldBytes();
