// Virtual file layer: files from PACK archives, search directories or plain
// paths. Demos and maps are opened with the mode letters "pvrb".
#pragma once
#include <cstdint>
#include <cstdio>

struct Block;

struct PackEntry {
    char name[56];   // NUL-terminated, at most 55 characters
    uint64_t offset;
    uint64_t length;
};

struct PackFile {
    char* path;
    PackEntry* entries;
    int32_t count;
    PackFile* next;
};

struct PackDir {
    char* path;
    PackDir* next;
};

enum : uint32_t { PF_READ = 1, PF_WRITE = 2, PF_APPEND = 8, PF_TEXT = 16 };
enum : int { PACKDIR_SEARCH = 1, PACKDIR_ARCHIVES = 2 };

struct PackHandle {
    FILE* file;
    uint64_t start;
    uint64_t length;
    uint32_t mode;
};

int AddPackFile(const char* path);
void RemovePackFile(const char* path);
void RemoveAllPackFiles();
void AddPackDir(const char* dir, int flags);
void RemovePackDir(const char* dir, int flags);
void RemoveAllPackDirs();

PackHandle* pfopen(const char* name, const char* mode);
void pfclose(PackHandle* h);
int pfseek(PackHandle* h, int64_t offset, int origin);
int64_t pftell(PackHandle* h);
size_t pfread(void* dst, size_t size, size_t count, PackHandle* h);
size_t pfwrite(const void* src, size_t size, size_t count, PackHandle* h);

// dst must hold basedir + "/" + gamedir (or "baseq2") and a NUL.
char* GamePath(char* dst, const char* basedir, const char* gamedir);
int FileExists(const char* path);
// Whole file into a zone buffer that the caller frees with Z_Free(block->data).
int64_t LoadFile(const char* path, Block* block);
int64_t Pack_LoadFile(const char* name, Block* block);
// A file the search path holds (archives first, then search directories),
// never a plain path of the process: what may be handed out to clients.
PackHandle* Pack_OpenSearch(const char* name);
// Where the search path finds a file, as pfopen with "pv" opens it (the
// archives first, then the search directories): the file that holds it, the
// offset and length of its bytes there, and that file's modification time.
// The lookup reads the registered lists; the answer is plain data that
// another thread may use to open the bytes itself.
struct PackLocation {
    char path[1100];
    uint64_t offset, length;
    int64_t mtime_ns;
    bool archived;
};
bool Pack_Locate(const char* name, PackLocation* out);
// The whole file of an open read handle into a zone buffer, as LoadFile; the
// handle stays open.
int64_t Pack_ReadAll(PackHandle* h, Block* block);

// Registered lists, for inspection.
// Whether a name looked up under a directory (demos/, a game directory)
// stays under it: not empty, not absolute, no ".." component (either slash
// separates, as archives and some clients take a backslash for one).
bool Pack_SafeName(const char* name);

const PackFile* Pack_Files();
const PackDir* Pack_Dirs();
