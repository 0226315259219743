// Playlists: building the list, moving along it, skipping what cannot play.
#include "server/play/playlist.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/block.h"
#include "common/cmd.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/menu_pages.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/net/clients.h"
#include "server/play/demo.h"
#include "server/play/live.h"
#include "server/play/playback.h"
#include "server/play/source.h"
#include "server/view/keep.h"

namespace {

// A playlist file is read whole; one this long is no list of recordings.
constexpr int64_t kMaxListFile = 1 << 20;

struct Playlist {
    char names[MAX_PLAYLIST][MAX_DEMO_NAME];
    int count;
    bool full;        // names were left out (said once)
    int current;      // entry loaded last, -1 none
    bool finished;    // the last entry played out and nothing follows
    bool catching;    // a recording of this playlist is being loaded or read
    bool skipped;     // ... and it failed (Playlist_Skip took the error)
    int64_t played;   // blocks of the current entry played
    int failures;     // entries in a row that failed or played nothing
    char notice[MAX_PRINT]; // what was skipped since a recording last played
};
Playlist list;
Playlist building; // the list a `map` command names, until it holds something
Cvar* loop_var;

bool Looping() { return Cvar_Int(loop_var, 0) != 0; }

// An entry as the console and the spectators see it: a URL without what may
// be secret in it. Good until the next call but one.
const char* Shown(const char* name)
{
    static char text[2][MAX_DEMO_NAME];
    static int turn;
    turn ^= 1;
    Source_ShownName(name, text[turn], sizeof text[turn]);
    return text[turn];
}

bool EndsWith(const char* s, const char* tail)
{
    const size_t n = strlen(s), m = strlen(tail);
    return n >= m && Q_stricmp(s + n - m, tail) == 0;
}

void AddName(Playlist& p, const char* name)
{
    if (p.count >= MAX_PLAYLIST) {
        if (!p.full)
            Com_Printf("map: more than %d recordings, %s and the rest left out\n", MAX_PLAYLIST, name);
        p.full = true;
        return;
    }
    if (strlen(name) >= MAX_DEMO_NAME) {
        Com_Printf("map: name too long, left out: %.64s...\n", name);
        return;
    }
    snprintf(p.names[p.count++], MAX_DEMO_NAME, "%s", name);
}

void AddDirectory(Playlist& p, const char* dir)
{
    auto* names = static_cast<char(*)[MAX_DEMO_NAME]>(Z_Malloc(sizeof(char[MAX_DEMO_FILES][MAX_DEMO_NAME])));
    const int n = DemoList_Collect(dir, names, MAX_DEMO_FILES);
    if (n == 0)
        Com_Printf("map: no recordings in demos/%s\n", dir);
    for (int i = 0; i < n; i++)
        AddName(p, names[i]);
    Z_Free(names);
}

// One argument, or one line of a playlist file (which may not name another list).
void AddArgument(Playlist& p, const char* arg, bool from_list)
{
    if (Source_KindOf(arg) == SOURCE_HTTP) {
        AddName(p, arg); // fetched, not looked up under demos/
        return;
    }
    if (!Playlist_SafeName(arg)) {
        Com_Printf("map: %s is outside demos/, refused\n", arg);
        return;
    }
    if (DemoList_IsDirectory(arg)) {
        AddDirectory(p, arg);
        return;
    }
    if (!from_list && EndsWith(arg, ".txt")) {
        char path[MAX_DEMO_NAME + 8];
        snprintf(path, sizeof path, "demos/%s", arg);
        PackHandle* h = pfopen(path, "pvrb");
        Block file{};
        const int64_t size = h && int64_t(h->length) <= kMaxListFile ? Pack_ReadAll(h, &file) : -1;
        if (h)
            pfclose(h);
        if (size < 0) {
            Com_Printf("map: unable to read playlist %s\n", path);
            return;
        }
        // Lines end at a newline; blanks around a name and lines from '#' on are not part of it.
        const char* text = reinterpret_cast<const char*>(file.data);
        for (int64_t at = 0; at < size;) {
            int64_t end = at;
            while (end < size && text[end] != '\n')
                end++;
            char line[MAX_DEMO_NAME * 2];
            int64_t len = end - at < int64_t(sizeof line) - 1 ? end - at : int64_t(sizeof line) - 1;
            memcpy(line, text + at, size_t(len));
            line[len] = 0;
            if (char* hash = strchr(line, '#'))
                *hash = 0;
            char* s = line;
            while (*s && isspace(static_cast<unsigned char>(*s)))
                s++;
            for (char* e = s + strlen(s); e > s && isspace(static_cast<unsigned char>(e[-1]));)
                *--e = 0;
            if (*s)
                AddArgument(p, s, true);
            at = end + 1;
        }
        Z_Free(file.data);
        return;
    }
    AddName(p, arg);
}

// Loads entry i; true when it plays. Errors of a running server's load are
// taken by Playlist_Skip (when the list has more than one entry), so the
// spectators stay connected while the next one is tried.
bool Load(int i)
{
    list.current = i;
    list.played = 0;
    list.skipped = false;
    list.catching = list.count > 1 && server.state == 1;
    LoadDemo(list.names[i]);
    list.catching = false;
    return !list.skipped && ((server.state == 1 && server.demo) || Live_Waiting());
}

void StopAll()
{
    list.finished = true;
    const char* text = "Playlist: no recording could be played\n";
    if (server.state == 1) {
        PrintText(text);
        StopServer(text);
    } else if (list.count > 1) {
        Com_Printf("%s", text); // (a single recording's own error says it all)
    }
}

// Plays the first entry from `from` on (moving by `step`) that loads; every
// entry failing in a row, whatever the loop setting, stops the playlist.
void PlayFrom(int from, int step)
{
    list.finished = false;
    for (int tries = 0; tries < list.count; tries++) {
        int i = from;
        if (i < 0 || i >= list.count) {
            if (!Looping()) {
                list.finished = true;
                Com_Printf("Playlist: end of the playlist\n");
                return;
            }
            i = (i % list.count + list.count) % list.count;
        }
        Keep_SetNotice(list.notice);
        if (Load(i)) {
            if (list.count > 1)
                Com_Printf("Playlist: playing %s (%d of %d)\n", Shown(list.names[i]), i + 1, list.count);
            return;
        }
        if (++list.failures >= list.count) {
            StopAll();
            return;
        }
        from = i + step;
    }
    StopAll();
}

} // namespace

void Playlist_RegisterCvars() { loop_var = Cvar_Lookup("loop", "0", 0); }

bool Playlist_SafeName(const char* name)
{
    if (!name || !name[0] || name[0] == '/' || name[0] == '\\')
        return false;
    // Either separator: the archive layer and some clients take a backslash for one.
    for (const char* c = name; *c;) {
        const char* end = c;
        while (*end && *end != '/' && *end != '\\')
            end++;
        if (end - c == 2 && c[0] == '.' && c[1] == '.')
            return false;
        c = *end ? end + 1 : end;
    }
    return true;
}

int Playlist_MapCommand()
{
    if (Cmd_Argc() < 2) {
        Com_Printf("Usage: map <demofile>[.rla]\n");
        return 1;
    }
    // Loading tokenizes the demo's stuffed text, which replaces the argument list.
    const int argc = Cmd_Argc() < MAX_PLAYLIST + 1 ? Cmd_Argc() : MAX_PLAYLIST + 1;
    auto* args = static_cast<char(*)[MAX_DEMO_NAME * 2]>(Z_Malloc(size_t(argc) * MAX_DEMO_NAME * 2));
    for (int i = 1; i < argc; i++)
        snprintf(args[i], MAX_DEMO_NAME * 2, "%s", Cmd_Argv(i));
    // Built apart, so that a command naming nothing playable leaves what plays as it is.
    DemoList_SearchPath();
    building.count = 0;
    building.full = false;
    for (int i = 1; i < argc; i++)
        AddArgument(building, args[i], false);
    Z_Free(args);
    if (building.count == 0) {
        Com_Printf("map: nothing to play\n");
        return 1;
    }
    memcpy(list.names, building.names, sizeof(list.names[0]) * size_t(building.count));
    list.count = building.count;
    list.current = -1;
    list.failures = 0;
    if (list.count > 1)
        Com_Printf("Playlist: %d recordings\n", list.count);
    PlayFrom(0, 1);
    return 1;
}

int Playlist_NextCommand()
{
    if (list.count == 0 || server.state != 1) {
        Com_Printf("No playlist running.\n");
        return 1;
    }
    if (list.current + 1 >= list.count && !Looping()) {
        Com_Printf("Playlist: %s is the last recording\n", Shown(list.names[list.current]));
        return 1;
    }
    list.failures = 0;
    PlayFrom(list.current + 1, 1);
    return 1;
}

int Playlist_PrevCommand()
{
    if (list.count == 0 || server.state != 1) {
        Com_Printf("No playlist running.\n");
        return 1;
    }
    int from = list.current - 1;
    if (from < 0 && !Looping())
        from = 0; // the first one again
    list.failures = 0;
    PlayFrom(from, -1);
    return 1;
}

int Playlist_DemosCommand()
{
    DemoList_Print(Cmd_Argc() >= 2 ? Cmd_Argv(1) : "");
    return 1;
}

bool Playlist_Frame()
{
    if (list.count == 0 || list.finished || list.current < 0 || server.state != 1 || server.demo || Live_Waiting())
        return false;
    if (list.current + 1 >= list.count && !Looping()) {
        list.finished = true;
        if (list.count > 1)
            Com_Printf("Playlist: end of the playlist\n");
        return false;
    }
    // A recording that ended without a block played counts as a failure, so a
    // list of such never turns over without a pause.
    if (list.played == 0 && ++list.failures >= list.count) {
        StopAll();
        return true;
    }
    PlayFrom(list.current + 1, 1);
    return true;
}

int Playlist_Parse()
{
    list.catching = list.count > 1 || Looping();
    list.skipped = false;
    const int r = Frame_Parse();
    list.catching = false;
    if (r > 0) {
        // What was skipped on the way here has been told at the begins.
        if (list.played++ == 0)
            list.notice[0] = 0;
        list.failures = 0;
    }
    return r;
}

bool Playlist_Skip(const char* text)
{
    if (!list.catching || server.state != 1 || list.current < 0)
        return false;
    list.skipped = true;
    if (server.demo) {
        pfclose(server.demo);
        server.demo = nullptr;
    }
    BroadcastPrint(1, 2, "Skipping %s: %s", Shown(list.names[list.current]), text);
    strcatf(list.notice, sizeof list.notice, "Skipped %s: %s", Shown(list.names[list.current]), text);
    return true;
}

int Playlist_Count() { return list.count; }
const char* Playlist_Entry(int i) { return i >= 0 && i < list.count ? Shown(list.names[i]) : nullptr; }
int Playlist_Current() { return list.current; }

void Playlist_Clear()
{
    list.count = 0;
    list.current = -1;
    list.finished = false;
    list.failures = 0;
}

const MenuPlaylist* Playlist_Menu()
{
    static const MenuPlaylist list = {"Demo list", Playlist_Count, Playlist_Entry, Playlist_Current};
    return &list;
}
