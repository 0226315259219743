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

// The loaded map every visibility question of the server is asked of.
extern BspMap bspmap;
