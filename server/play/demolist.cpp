// Listing recordings and reading what they are, with a bounded cache.
#include "server/play/demolist.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/block.h"
#include "common/dm2_header.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/server.h"

namespace {

// Directory walks and DemoList_Collect skip a path that does not fit this size instead of using a
// shortened one.
constexpr int kPathSize = 1100;
// Counted from 0 at the starting directory. Since stat follows links, this bound is also what ends
// a walk through a link that points back up the tree.
constexpr int kMaxDepth = 8;

// The collecting pass: names with where they were found, first finder wins.
struct Found {
    // The caller's table, holding at least max rows; only the first count rows are filled.
    char (*out)[MAX_DEMO_NAME];
    int max, count;
};

bool Seen(const Found& f, const char* name)
{
    for (int i = 0; i < f.count; i++)
        if (strcmp(f.out[i], name) == 0)
            return true;
    return false;
}

void Add(Found& f, const char* name)
{
    // A name too long for a row is left out, because a cut name would no longer open the
    // recording.
    if (f.count >= f.max || strlen(name) >= MAX_DEMO_NAME || Seen(f, name))
        return;
    snprintf(f.out[f.count++], MAX_DEMO_NAME, "%s", name);
}

// Prefix of names under demos/<dir>/ ("demos/" for all).
void Prefix(char (&out)[kPathSize], const char* dir)
{
    // The closing slash keeps a directory apart from longer names: "ctf" and "ctf/" both give
    // "demos/ctf/", which does not match "demos/ctf2/a.dm2".
    if (dir && dir[0])
        snprintf(out, sizeof out, "demos/%s%s", dir, dir[strlen(dir) - 1] == '/' ? "" : "/");
    else
        snprintf(out, sizeof out, "demos/");
}

// Depth-first. rel is the name prefix of fs_dir, empty or ending in a slash. The strings passed to
// found live in this call's buffers, so a callback that keeps them must copy them.
void Walk(const char* fs_dir, const char* rel, DemoFound found, void* user, int depth)
{
    if (depth > kMaxDepth)
        return;
    DIR* d = opendir(fs_dir);
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        // Passes over "." and "..", which would recurse forever, along with hidden files.
        if (e->d_name[0] == '.')
            continue;
        char path[kPathSize], name[kPathSize];
        // name is held one byte shorter than its buffer allows, leaving room for the slash added
        // to a directory's name below.
        if (snprintf(path, sizeof path, "%s/%s", fs_dir, e->d_name) >= int(sizeof path) ||
            snprintf(name, sizeof name, "%s%s", rel, e->d_name) >= int(sizeof name) - 1)
            continue;
        struct stat st;
        if (stat(path, &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const size_t n = strlen(name);
            name[n] = '/';
            name[n + 1] = 0;
            Walk(path, name, found, user, depth + 1);
        } else if (S_ISREG(st.st_mode) && DemoList_IsRecording(e->d_name)) {
            found(name, path, st, user);
        }
    }
    closedir(d);
}

// Finds where the search path opens demos/<name>, as pfopen with "pv" does.
bool Locate(const char* name, PackLocation* src)
{
    char full[kPathSize];
    snprintf(full, sizeof full, "demos/%s", name);
    return Pack_Locate(full, src);
}

struct CacheEntry {
    char name[MAX_DEMO_NAME];
    PackLocation source;
    DemoInfo info;
    uint64_t used; // 0: empty
};
CacheEntry cache[DEMO_INFO_CACHE];
// Raised before each stamp, so a filled entry never carries 0, the mark of an empty one.
uint64_t use_clock;
int64_t reads;

// A recording replaced under the same name, or now found in another directory or archive, differs
// in at least one of these and is read again.
bool SameSource(const PackLocation& a, const PackLocation& b)
{
    return strcmp(a.path, b.path) == 0 && a.offset == b.offset && a.length == b.length && a.mtime_ns == b.mtime_ns;
}

// What the walk collects besides the decoding itself.
struct Tally {
    DemoInfo* info;
    // Can grow past MAX_INFO_NAMES, so whoever indexes player_names with it must clamp it first.
    int count;
};

// Takes the text before the first backslash: "bob\male/grunt" gives "bob". An empty slot adds
// nothing, and a kept name seen again, such as a player back in another slot, is not counted
// twice.
void NoteName(Tally* t, const char* cs)
{
    char name[sizeof t->info->player_names[0]];
    int n = 0;
    while (cs[n] && cs[n] != '\\' && n < int(sizeof name) - 1) {
        name[n] = cs[n];
        n++;
    }
    name[n] = 0;
    if (!name[0])
        return;
    const int kept = t->count < MAX_INFO_NAMES ? t->count : MAX_INFO_NAMES;
    for (int i = 0; i < kept; i++)
        if (strcmp(t->info->player_names[i], name) == 0)
            return;
    if (t->count < MAX_INFO_NAMES)
        memcpy(t->info->player_names[t->count], name, size_t(n) + 1);
    t->count++;
}

// Called for each message of the walk. Names set after the header arrive here, so a player who
// changes name in mid-game adds a second one.
int Count(const DM2Message* m, void* user)
{
    auto* t = static_cast<Tally*>(user);
    if (m->id == SVC_FRAME)
        t->info->frames++;
    else if (m->id == SVC_CONFIGSTRING && m->player < 0 && m->index >= CS_PLAYERSKINS &&
             m->index < CS_PLAYERSKINS + MAX_RELAY_PLAYERS && m->text)
        NoteName(t, m->text);
    return 0;
}

void Read(const char* name, DemoInfo* info)
{
    *info = DemoInfo{};
    // Counted before the open, so a failed attempt counts too. The blank info it leaves, with
    // readable false, is cached like any other.
    reads++;
    char full[kPathSize];
    snprintf(full, sizeof full, "demos/%s", name);
    PackHandle* h = pfopen(full, "pvrb");
    if (!h)
        return;
    DemoList_ReadInfo(h, info);
    pfclose(h);
}

bool Matches(const char* name, const char* pattern)
{
    if (!pattern || !pattern[0])
        return true;
    // A wildcard pattern must fit the whole name, and with no flags its * also crosses slashes:
    // "*.dm2" finds "ctf/a.dm2". A plain pattern may stand anywhere in the name.
    if (strpbrk(pattern, "*?["))
        return fnmatch(pattern, name, 0) == 0;
    return strstr(name, pattern) != nullptr;
}

} // namespace

bool DemoList_IsRecording(const char* name)
{
    // Only the last extension counts, in either case: "a.DM2" is a recording, "a.dm2.gz" is not.
    const char* dot = strrchr(name, '.');
    return dot && (Q_stricmp(dot, ".dm2") == 0 || Q_stricmp(dot, ".rla") == 0);
}

void DemoList_Walk(const char* dir, const char* rel, DemoFound found, void* user) { Walk(dir, rel, found, user, 0); }

void DemoList_SearchPath()
{
    const char* basedir = server.basedir ? server.basedir->string : ".";
    const char* game = server.game ? server.game->string : "";
    char dir[kPathSize];
    // Rebuilt from nothing each time, so a changed basedir or game takes effect at the next call.
    RemoveAllPackDirs();
    snprintf(dir, sizeof dir, "%s/baseq2", basedir);
    AddPackDir(dir, PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    if (game[0] && strcmp(game, "baseq2") != 0) {
        snprintf(dir, sizeof dir, "%s/%s", basedir, game);
        AddPackDir(dir, PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    }
}

// Archives are gathered first, then directories, so when max is reached it is the directories'
// names that go missing. The sort orders only what was kept.
int DemoList_Collect(const char* dir, char (*out)[MAX_DEMO_NAME], int max)
{
    Found f{out, max, 0};
    char prefix[kPathSize];
    Prefix(prefix, dir);
    const size_t skip = strlen("demos/");
    for (const PackFile* p = Pack_Files(); p; p = p->next)
        for (int32_t i = 0; i < p->count; i++) {
            const char* n = p->entries[i].name;
            if (strncmp(n, prefix, strlen(prefix)) == 0 && DemoList_IsRecording(n))
                Add(f, n + skip);
        }
    for (const PackDir* d = Pack_Dirs(); d; d = d->next) {
        char path[kPathSize];
        if (snprintf(path, sizeof path, "%s/%s", d->path, prefix) < int(sizeof path))
            DemoList_Walk(
                path, prefix + skip,
                [](const char* name, const char*, const struct stat&, void* user) { Add(*static_cast<Found*>(user), name); },
                &f);
    }
    qsort(out, size_t(f.count), MAX_DEMO_NAME,
          [](const void* a, const void* b) { return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); });
    return f.count;
}

bool DemoList_IsDirectory(const char* dir)
{
    char prefix[kPathSize];
    Prefix(prefix, dir);
    // An archive is searched by its entry names: a directory exists there if some entry begins
    // with its prefix.
    for (const PackFile* p = Pack_Files(); p; p = p->next)
        for (int32_t i = 0; i < p->count; i++)
            if (strncmp(p->entries[i].name, prefix, strlen(prefix)) == 0)
                return true;
    for (const PackDir* d = Pack_Dirs(); d; d = d->next) {
        char path[kPathSize];
        struct stat st;
        if (snprintf(path, sizeof path, "%s/%s", d->path, prefix) < int(sizeof path) && stat(path, &st) == 0 &&
            S_ISDIR(st.st_mode))
            return true;
    }
    return false;
}

// Reads on from where the handle stands, which must be the recording's start, and leaves closing
// it to the caller.
void DemoList_ReadInfo(PackHandle* h, DemoInfo* info)
{
    *info = DemoInfo{};
    auto ds = std::make_unique<DemoState>();
    auto walk = std::make_unique<DM2Walk>();
    std::vector<uint8_t> data(MAX_DEMO_BLOCK);
    DM2_Init(ds.get());
    Tally tally{info, 0};
    if (DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, h) >= 0) {
        // The header alone decides this. A recording that breaks off later stays readable, with
        // the frames and names counted up to that point.
        info->readable = true;
        char path[CS_SIZE + 1];
        // The length limit is needed because a long path may fill its slot without a terminator
        // and run into the next.
        snprintf(path, sizeof path, "%.*s", CS_SIZE, ds->configstrings[CS_MODELS + 1]);
        char base[CS_SIZE + 1];
        COM_FileBase(path, base);
        snprintf(info->map, sizeof info->map, "%.*s", int(sizeof info->map - 1), base);
        // The header's names come first; the walk then adds those that appear later.
        for (int i = 0; i < MAX_RELAY_PLAYERS && CS_PLAYERSKINS + i < MAX_CONFIGSTRINGS; i++)
            NoteName(&tally, ds->configstrings[CS_PLAYERSKINS + i]);
        DM2_WalkInit(walk.get(), ds.get());
        for (;;) {
            Block b;
            BlockInit(&b, data.data(), MAX_DEMO_BLOCK);
            if (DM2_ReadBlock(&b, h) < 0 || b.length == DM2_END_MARKER)
                break;
            // A block that does not decode ends the walk: playback stops there too.
            if (DM2_WalkBlock(walk.get(), &b, Count, &tally) < 0)
                break;
        }
    }
    info->players = tally.count;
    size_t used = 0;
    for (int i = 0; i < tally.count && i < MAX_INFO_NAMES && used < sizeof info->names; i++) {
        const int n = snprintf(info->names + used, sizeof info->names - used, "%s%s", i ? ", " : "",
                               info->player_names[i]);
        if (n < 0)
            break;
        // snprintf returns the length it wanted, so a list that was cut pushes used to the buffer
        // size or beyond and ends the loop, before the remaining size could wrap below zero.
        used += size_t(n);
    }
}

// The result points into the cache: a later call may overwrite it with another recording, so use
// or copy it first. Null means the name is too long or not found; an unreadable file still gives
// an entry.
const DemoInfo* DemoList_Info(const char* name)
{
    PackLocation src;
    if (!name || strlen(name) >= MAX_DEMO_NAME || !Locate(name, &src))
        return nullptr;
    CacheEntry* slot = &cache[0];
    for (CacheEntry& e : cache) {
        if (e.used && strcmp(e.name, name) == 0) {
            if (SameSource(e.source, src)) {
                e.used = ++use_clock;
                return &e.info;
            }
            slot = &e; // changed since: read again into the same entry
            break;
        }
        // An empty entry has used 0 and so wins over a filled one. The scan goes on after finding
        // one, as the name may still be cached further along.
        if (e.used < slot->used)
            slot = &e; // the one used least recently (or an empty one)
    }
    snprintf(slot->name, sizeof slot->name, "%s", name);
    // Located before the read, so a file that changes while being decoded no longer matches at the
    // next lookup.
    slot->source = src;
    Read(name, &slot->info);
    slot->used = ++use_clock;
    return &slot->info;
}

void DemoList_Print(const char* pattern)
{
    DemoList_SearchPath();
    auto* names = static_cast<char(*)[MAX_DEMO_NAME]>(Z_Malloc(sizeof(char[MAX_DEMO_FILES][MAX_DEMO_NAME])));
    const int n = DemoList_Collect("", names, MAX_DEMO_FILES);
    Com_Printf("%-32s %-12s %7s %s\n", "name", "map", "time", "players");
    Com_Printf("-------------------------------- ------------ ------- -------\n");
    int shown = 0;
    for (int i = 0; i < n; i++) {
        if (!Matches(names[i], pattern))
            continue;
        shown++;
        const DemoInfo* info = DemoList_Info(names[i]);
        if (!info || !info->readable) {
            Com_Printf("%-32s (unreadable)\n", names[i]);
            continue;
        }
        // Ten frames make a second: 754 frames are 75 seconds, shown as 1:15.
        const int64_t secs = info->frames / 10;
        Com_Printf("%-32s %-12s %4lld:%02lld %d %s\n", names[i], info->map, static_cast<long long>(secs / 60),
                   static_cast<long long>(secs % 60), info->players, info->names);
    }
    Com_Printf("%d recordings\n", shown);
    Z_Free(names);
}

int64_t DemoList_Reads() { return reads; }

void DemoList_ClearCache()
{
    for (CacheEntry& e : cache)
        e = CacheEntry{};
    // The clock may restart only because every entry was emptied with it; older stamps left behind
    // would outrank new ones. The count of reads is kept.
    use_clock = 0;
}
