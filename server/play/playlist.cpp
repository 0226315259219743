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
// Playlists naming playlists: this many deep at most.
constexpr int kMaxListDepth = 8;

struct Playlist {
    char names[MAX_PLAYLIST][MAX_DEMO_NAME];
    int count;
    bool full;        // names were left out (said once)
    int current;      // entry loaded last, -1 none
    bool finished;    // the last entry played out and nothing follows
    int64_t played;   // blocks of the current entry played
    int failures;     // entries in a row that failed or played nothing
    char notice[MAX_PRINT]; // what was skipped since a recording last played
};
Playlist list;
// The list a `map` command names: it replaces `list` only once one of its
// recordings starts, so a command that plays nothing leaves what plays as it is.
Playlist building;
Cvar* loop_var;
// While a block of the playlist's recording is parsed: its errors skip it.
bool catching;

// The playlists being read, outermost first: one naming itself, directly or
// through others, is left out.
struct ListChain {
    const char* names[kMaxListDepth];
    int depth;
};

bool Looping() { return Cvar_Int(loop_var, 0) != 0; }

bool EndsWith(const char* s, const char* tail)
{
    const size_t n = strlen(s), m = strlen(tail);
    return n >= m && Q_stricmp(s + n - m, tail) == 0;
}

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

// A load that did not start, said with what plays on (browsers are told the
// same: with nothing playing they no longer show the last recording).
void SayNotStarted(const char* what)
{
    if (server.demo) {
        Com_Printf("%s; still playing %s\n", what, server.demoname ? server.demoname->string : "");
        return;
    }
    if (!Live_Waiting())
        Cvar_Force("demoname", "");
    Com_Printf("%s; nothing is playing\n", what);
}

void AddName(Playlist& p, const char* name)
{
    if (p.count >= MAX_PLAYLIST) {
        if (!p.full)
            Com_Printf("map: more than %d recordings, %s and the rest left out\n", MAX_PLAYLIST, Shown(name));
        p.full = true;
        return;
    }
    if (strlen(name) >= MAX_DEMO_NAME) {
        Com_Printf("map: name too long, left out: %.64s...\n", Shown(name));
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

void AddArgument(Playlist& p, const char* arg, ListChain& chain);

// The recordings and directories a playlist file names, one a line.
void AddListFile(Playlist& p, const char* arg, ListChain& chain)
{
    if (chain.depth >= kMaxListDepth) {
        Com_Printf("map: playlist %s is nested more than %d deep, left out\n", arg, kMaxListDepth);
        return;
    }
    for (int i = 0; i < chain.depth; i++)
        if (Q_stricmp(chain.names[i], arg) == 0) {
            Com_Printf("map: playlist %s names itself (through %s), left out\n", arg,
                       chain.names[chain.depth - 1]);
            return;
        }
    char path[MAX_DEMO_NAME * 2 + 8];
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
    chain.names[chain.depth++] = arg;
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
            AddArgument(p, s, chain);
        at = end + 1;
    }
    chain.depth--;
    Z_Free(file.data);
}

// One argument, or one line of a playlist file.
void AddArgument(Playlist& p, const char* arg, ListChain& chain)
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
    if (EndsWith(arg, ".txt")) {
        AddListFile(p, arg, chain);
        return;
    }
    AddName(p, arg);
}

// Loads entry i of p; a recording that starts (or is awaited) makes p the
// playlist. Nothing changes when it cannot play.
int Load(Playlist& p, int i, char* why, size_t size)
{
    const int r = LoadDemo(p.names[i], why, size);
    if (r != LOAD_PLAYING && r != LOAD_WAITING)
        return r;
    if (&p != &list)
        list = p;
    list.current = i;
    list.played = 0;
    list.finished = false;
    return r;
}

void StopAll()
{
    list.finished = true;
    SayNotStarted("Playlist: no recording could be played");
}

// Plays the first entry of p from `from` on (moving by `step`) that loads.
// Entries that cannot play are skipped with a line (and the spectators are
// told); when none plays, what played plays on. The loop's turn past the
// end (`wrapped`) plays recordings being written from their start: they have
// been followed to their end already.
bool PlayFrom(Playlist& p, int from, int step)
{
    const bool own = &p == &list;
    if (!own)
        p.notice[0] = 0;
    for (int tries = 0; tries < p.count; tries++) {
        int i = from;
        const bool wrapped = i < 0 || i >= p.count;
        if (wrapped) {
            if (!Looping()) {
                if (own) {
                    list.finished = true;
                    Com_Printf("Playlist: end of the playlist\n");
                }
                return false;
            }
            i = (i % p.count + p.count) % p.count;
        }
        if (wrapped || (own && list.current == i && p.count == 1))
            Live_NextFromStart();
        Keep_SetNotice(p.notice);
        char why[MAX_PRINT];
        const int r = Load(p, i, why, sizeof why);
        if (r == LOAD_PLAYING || r == LOAD_WAITING) {
            if (list.count > 1)
                Com_Printf("Playlist: playing %s (%d of %d)\n", Shown(list.names[i]), i + 1, list.count);
            return true;
        }
        if (r == LOAD_STOPPED)
            return false;
        if (p.count == 1) {
            char what[MAX_PRINT + 8];
            snprintf(what, sizeof what, "map: %s", why);
            SayNotStarted(what);
            return false;
        }
        BroadcastPrint(1, 2, "Skipping %s: %s\n", Shown(p.names[i]), why);
        strcatf(p.notice, sizeof p.notice, "Skipped %s: %s\n", Shown(p.names[i]), why);
        if (own && ++list.failures >= list.count)
            break;
        from = i + step;
    }
    if (own)
        StopAll();
    else
        SayNotStarted("Playlist: no recording could be played");
    return false;
}

// A name typed with a space and no quotes arrives as several arguments.
void HintQuotes(int argc, const char (*args)[MAX_DEMO_NAME * 2])
{
    if (argc < 3)
        return;
    char joined[MAX_DEMO_NAME * 2 + 8] = "demos/";
    for (int i = 1; i < argc; i++)
        strcatf(joined, sizeof joined, "%s%s", i > 1 ? " " : "", args[i]);
    if (PackHandle* h = pfopen(joined, "pvrb")) {
        pfclose(h);
        Com_Printf("map: a name with spaces needs quotes: map \"%s\"\n", joined + 6);
    }
}

} // namespace

void Playlist_RegisterCvars() { loop_var = Cvar_Lookup("loop", "0", 0); }

bool Playlist_SafeName(const char* name) { return Pack_SafeName(name); }

int Playlist_MapCommand()
{
    if (Cmd_Argc() < 2) {
        Com_Printf("Usage: map <recording | directory | playlist.txt> ...\n");
        return 1;
    }
    // Loading tokenizes the demo's stuffed text, which replaces the argument list.
    const int argc = Cmd_Argc() < MAX_PLAYLIST + 1 ? Cmd_Argc() : MAX_PLAYLIST + 1;
    auto* args = static_cast<char(*)[MAX_DEMO_NAME * 2]>(Z_Malloc(size_t(argc) * MAX_DEMO_NAME * 2));
    for (int i = 1; i < argc; i++)
        snprintf(args[i], MAX_DEMO_NAME * 2, "%s", Cmd_Argv(i));
    DemoList_SearchPath();
    building.count = 0;
    building.full = false;
    building.current = -1;
    building.failures = 0;
    building.finished = false;
    for (int i = 1; i < argc; i++) {
        ListChain chain{};
        AddArgument(building, args[i], chain);
    }
    if (building.count == 0) {
        SayNotStarted("map: nothing to play");
    } else {
        if (building.count > 1)
            Com_Printf("Playlist: %d recordings\n", building.count);
        if (!PlayFrom(building, 0, 1))
            HintQuotes(argc, args);
    }
    Z_Free(args);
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
    PlayFrom(list, list.current + 1, 1);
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
    PlayFrom(list, from, -1);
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
    PlayFrom(list, list.current + 1, 1);
    return true;
}

void Playlist_Retry(const char* name)
{
    char why[MAX_PRINT];
    if (LoadDemo(name, why, sizeof why) != LOAD_FAILED)
        return;
    const bool ours = list.current >= 0 && list.current < list.count && strcmp(list.names[list.current], name) == 0;
    if (!ours || list.count == 1) {
        char what[MAX_PRINT + 8];
        snprintf(what, sizeof what, "map: %s", why);
        SayNotStarted(what);
        return;
    }
    BroadcastPrint(1, 2, "Skipping %s: %s\n", Shown(name), why);
    strcatf(list.notice, sizeof list.notice, "Skipped %s: %s\n", Shown(name), why);
    if (++list.failures >= list.count)
        StopAll();
    else
        PlayFrom(list, list.current + 1, 1);
}

int Playlist_Parse()
{
    catching = list.count > 1 || Looping();
    const int r = Frame_Parse();
    catching = false;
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
    if (!catching || server.state != 1 || list.current < 0)
        return false;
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
    list.notice[0] = 0;
}

const MenuPlaylist* Playlist_Menu()
{
    static const MenuPlaylist list = {"Demo list", Playlist_Count, Playlist_Entry, Playlist_Current};
    return &list;
}
