// The recordings the search path holds under demos/ (archives included) and
// what each one is: its map, length and players, read once and cached.
#pragma once
#include <sys/stat.h>

#include <cstdint>

inline constexpr int MAX_DEMO_NAME = 128;   // a name under demos/, terminator included
inline constexpr int MAX_DEMO_FILES = 1024; // names one listing or directory yields
inline constexpr int DEMO_INFO_CACHE = 256; // recordings whose information is kept

// Registers the game directories the way a load does (archives first, then the
// game directory, then baseq2), so a listing sees what `map` would open.
void DemoList_SearchPath();

// Names (relative to demos/) of the recordings (.dm2, .rla) under demos/<dir>
// ("" for all of demos/), subdirectories included: each name once, as the
// search path would open it, sorted. Returns how many were stored.
int DemoList_Collect(const char* dir, char (*out)[MAX_DEMO_NAME], int max);
// Whether the name is a recording's (.dm2, .rla, either case).
bool DemoList_IsRecording(const char* name);
// Every recording in a directory of the file system and below it (eight
// levels at most; names starting with '.' are left out), each handed over
// with its name (rel followed by its path below dir), its file's path and
// status. Keeps no state, so another thread may walk.
using DemoFound = void (*)(const char* name, const char* path, const struct stat& st, void* user);
void DemoList_Walk(const char* dir, const char* rel, DemoFound found, void* user);
// Whether demos/<dir> is a directory in a search directory or in an archive.
bool DemoList_IsDirectory(const char* dir);

inline constexpr int MAX_INFO_NAMES = 32;   // player names a recording's information keeps

struct DemoInfo {
    bool readable;
    char map[64];         // base name of the first level's map
    int64_t frames;       // frame blocks: tenths of a second of play
    int players;          // distinct names the player configstrings carried
    char names[96];       // the first of them, comma separated (cut to fit)
    char player_names[MAX_INFO_NAMES][16]; // the first of them, each cut to 15 characters
};
struct PackHandle;
// The information of the recording an open handle stands at the start of.
// Uses the heap only and keeps no state, so a thread of its own may read
// recordings while playback goes on.
void DemoList_ReadInfo(PackHandle* h, DemoInfo* info);
// Information of one recording (by its name under demos/), from the cache when
// the file is unchanged (same place, size and modification time); null when
// the search path has no such file.
const DemoInfo* DemoList_Info(const char* name);
// The `demos [pattern]` table: every recording whose name matches (a shell
// pattern, or a part of the name when it holds no wildcard).
void DemoList_Print(const char* pattern);
// Recordings whose information was read from the file (not the cache) so far.
int64_t DemoList_Reads();
void DemoList_ClearCache();
