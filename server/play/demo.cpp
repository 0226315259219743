// Loading a recording and its map; starting, restarting and stopping the server.
#include "server/play/ahead.h"
#include "server/play/demo.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/cmd.h"
#include "common/demoindex.h"
#include "common/dm2_header.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/menu.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/net/download.h"
#include "server/net/master.h"
#include "server/net/net.h"
#include "server/play/demolist.h"
#include "server/play/live.h"
#include "server/play/source.h"
#include "server/play/timeline.h"
#include "server/view/cull.h"
#include "server/view/keep.h"
#include "server/view/worldmap.h"

namespace {

constexpr int kPathSize = 1100;

// A recording's header read beside the one playing: what plays is touched
// only once the new one has opened, its header read and its map checked.
struct Header {
    Serverdata serverdata;
    char configstrings[MAX_CONFIGSTRINGS][CS_SIZE];
    DemoFrame baseline;
};
Header incoming;

// As DM2_Init leaves a demo state's header fields.
void ClearIncoming()
{
    memset(static_cast<void*>(&incoming), 0, sizeof incoming);
    for (int n = 1; n < MAX_EDICTS; n++)
        incoming.baseline.entities[n].number = n;
    incoming.baseline.serverframe = -1;
}

// The world model path: the string from slot 33 on, which may run into the
// following slots but never past the table.
void WorldModel(const char (*cs)[CS_SIZE], char* out, size_t size)
{
    const char* start = cs[CS_MODELS + 1];
    size_t room = sizeof(char[MAX_CONFIGSTRINGS][CS_SIZE]) - size_t(start - &cs[0][0]);
    size_t len = strnlen(start, room);
    if (len >= size)
        len = size - 1;
    memcpy(out, start, len);
    out[len] = 0;
}

void ReleasePlayers()
{
    Z_Free(demostate.players);
    demostate.players = nullptr;
    demostate.num_players = 0;
}

void SetWhy(char* why, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void SetWhy(char* why, size_t size, const char* fmt, ...)
{
    if (!why || size == 0)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, size, fmt, ap);
    va_end(ap);
}

// Why demos/<name> did not open, in the words an operator looks for: the
// file is absent from every game directory, is a directory, or is there but
// unreadable (the system's reason).
void OpenFailure(const char* name, char* out, size_t size)
{
    if (const char* own = Live_OpenError()) {
        snprintf(out, size, "%s", own);
        return;
    }
    const char* basedir = server.basedir ? server.basedir->string : ".";
    const char* game = server.game ? server.game->string : "";
    const char* dirs[2] = {game[0] && strcmp(game, "baseq2") != 0 ? game : nullptr, "baseq2"};
    bool any_dir = false;
    for (const char* d : dirs) {
        if (!d)
            continue;
        char path[2 * kPathSize];
        snprintf(path, sizeof path, "%s/%s", basedir, d);
        struct stat st;
        any_dir |= stat(path, &st) == 0 && S_ISDIR(st.st_mode);
        snprintf(path, sizeof path, "%s/%s/demos/%s", basedir, d, name);
        if (stat(path, &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            snprintf(out, size, "is a directory");
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            snprintf(out, size, "not a regular file");
            return;
        }
        if (FILE* f = fopen(path, "rb")) {
            fclose(f);
            snprintf(out, size, "cannot be read");
        } else {
            snprintf(out, size, "%s", strerror(errno));
        }
        return;
    }
    if (!any_dir) {
        snprintf(out, size, "no such file (basedir %s holds no %s directory)", basedir, dirs[0] ? dirs[0] : "baseq2");
        return;
    }
    // A name typed without its extension.
    for (const char* ext : {".dm2", ".rla"}) {
        char path[kPathSize + 16];
        snprintf(path, sizeof path, "demos/%s%s", name, ext);
        if (PackHandle* h = pfopen(path, "pvrb")) {
            pfclose(h);
            snprintf(out, size, "no such file (there is %s%s)", name, ext);
            return;
        }
    }
    snprintf(out, size, "no such file");
}

const char* KindName(uint8_t attract)
{
    switch (attract) {
    case DEMO_NETWORK: return "network recording";
    case DEMO_CLIENT: return "client recording";
    case DEMO_SERVER: return "server recording";
    case DEMO_RELAY: return "relay recording";
    default: return "recording";
    }
}

// What `map` tells the operator once a recording plays.
void SayPlaying(const char* name)
{
    const int64_t blocks = DemoIndex_Blocks();
    const int64_t seconds = blocks / 10;
    char length[32];
    snprintf(length, sizeof length, "%lld:%02lld", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
    const char* map = server.mapname ? server.mapname->string : "";
    Com_Printf("Playing %s: %s of %.32s on %s, %s%s\n", name, KindName(demostate.serverdata.attract),
               demostate.serverdata.levelname, map[0] ? map : "?", length, WorldMap_Missing() ? " (no map file)" : "");
}

} // namespace

DemoEvents demo_events;

int LoadDemo(const char* arg, char* why, size_t why_size)
{
    char local_why[MAX_PRINT];
    if (!why) {
        why = local_why;
        why_size = sizeof local_why;
    }
    why[0] = 0;
    char name[kPathSize];
    snprintf(name, sizeof name, "%s", arg ? arg : "");

    // A server that does not run yet opens its socket first: with nothing to
    // play it still answers browsers and takes the next `map`.
    if (server.state != 1) {
        StartServer();
        if (server.state != 1) {
            SetWhy(why, why_size, "the server has no socket");
            return LOAD_STOPPED;
        }
    }
    DemoList_SearchPath();

    char path[kPathSize + 8];
    Source_Path(name, path, sizeof path);
    PackHandle* h = strlen(path) + 1 < sizeof path ? Live_Open(name, path) : nullptr;
    if (!h) {
        char reason[3 * kPathSize];
        OpenFailure(name, reason, sizeof reason);
        SetWhy(why, why_size, "%s: %s", strcmp(name, "-") == 0 ? "-" : path, reason);
        return LOAD_FAILED;
    }
    if (!Live_HeaderReady(name, h)) {
        pfclose(h);
        // Nothing else playing: browsers are shown no recording until it starts.
        if (!server.demo)
            Cvar_Force("demoname", "");
        return LOAD_WAITING;
    }

    ClearIncoming();
    if (DM2_ReadPreFrame(&incoming.serverdata, incoming.configstrings, &incoming.baseline, h) < 0) {
        pfclose(h);
        SetWhy(why, why_size, "%s: not a recording (its header cannot be read)", path);
        return LOAD_FAILED;
    }
    DM2_FillConfigstrings(incoming.configstrings);
    char model[kPathSize];
    WorldModel(incoming.configstrings, model, sizeof model);
    // A map the server lacks is no error: the recording plays without it.
    if (WorldMap_Prepare(model) == WORLDMAP_UNREADABLE) {
        WorldMap_Cancel();
        pfclose(h);
        SetWhy(why, why_size, "%s: its map %s is not a readable BSP file", path, model);
        return LOAD_FAILED;
    }

    // The new recording starts: from here on it replaces what played.
    Keep_NoteNames();
    char shown[kPathSize];
    Source_ShownName(name, shown, sizeof shown);
    Cvar_Force("demoname", shown);
    if (server.demo)
        pfclose(server.demo);
    server.demo = h;
    Source_Commit();
    Z_Free(server.demo_text);
    server.demo_text = nullptr;

    // DM2_Init clears the state, the player records' pointer with it.
    ReleasePlayers();
    DM2_Init(&demostate);
    demostate.serverdata = incoming.serverdata;
    memcpy(demostate.configstrings, incoming.configstrings, sizeof demostate.configstrings);
    demostate.baseline = incoming.baseline;
    DemoIndex_Build(server.demo);

    int players = DM2_PlayerCount(&demostate);
    if (players > 0) {
        demostate.players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(players)));
        memset(static_cast<void*>(demostate.players), 0, sizeof(DemoPlayer) * size_t(players));
    }
    demostate.num_players = players;
    WorldMap_Commit();

    // Answers kept for the old map (eye clusters, rows, culled sets, encoded
    // entity lists) and the old recording's relay players must not outlive it.
    Cull_NewFrame();
    memset(server.connected, 0, sizeof server.connected);

    server.out_serverdata = demostate.serverdata;
    server.out_serverdata.protocol = Cvar_Int(server.protocol, 34);
    server.out_serverdata.attract = 0;
    server.out_serverdata.playernum = -1;
    server.loaded = true;
    if (demo_events.loaded)
        demo_events.loaded();

    RestartServer();
    SayPlaying(shown);
    Live_Start();
    return LOAD_PLAYING;
}

void StartServer()
{
    uint16_t port = uint16_t(Cvar_Int(server.port, 27910));
    const char* ip = server.ip ? server.ip->string : "";
    int sock = Net_OpenSocket(&port, ip);
    if (sock < 0) {
        Com_Printf("Unable to open socket on %s port %d: %s\n", ip[0] ? ip : "every address",
                   Cvar_Int(server.port, 27910), strerror(errno));
        return;
    }
    Com_Printf("Listening on %s port %d (UDP)\n", ip[0] ? ip : "every address", int(port));
    server.socket = sock;
    int n = Cvar_Int(server.maxclients_var, 16);
    if (n < 1)
        n = 1;
    if (n > MAX_CLIENTS)
        n = MAX_CLIENTS;
    server.maxclients = n;
    const size_t bytes = sizeof(Client) * size_t(n);
    server.clients = static_cast<Client*>(Z_Malloc(bytes));
    // Every turn walks all the slots: large pages spare a page-table walk per slot.
    const uintptr_t page = 2u << 20, lo = (uintptr_t(server.clients) + page - 1) & ~(page - 1),
                    hi = (uintptr_t(server.clients) + bytes) & ~(page - 1);
    if (hi > lo)
        madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    for (int i = 0; i < n; i++)
        ResetClient(&server.clients[i]);
    server.numclients = 0;
    server.spawncount = 1 + rand() % 0x7FFFFFFE;
    server.state = 1;
}

void RestartServer()
{
    uint8_t storage[MAX_PAYLOAD];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    BlockPrintf(&b, 2, "Server restart\n");
    WriteByte(&b, SVC_RECONNECT);
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        // A level change of the shared timeline: spectators on timelines of
        // their own stay where they are (a new recording ends those first).
        if (cl->state == CS_FREE || !OnSharedTimeline(cl))
            continue;
        Chan_SendLast(server.socket, b.data, b.length, &cl->chan);
        Keep_Save(cl);
        // Only the state: the address stays so the client gets this slot back.
        cl->state = CS_FREE;
    }
    server.numclients = 0;
    server.spawncount = server.spawncount % 0x7FFFFFFE + 1;
}

void ServerError(const char* fmt, ...)
{
    char text[MAX_PRINT];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, fmt, ap);
    va_end(ap);
    PrintText(text);
    if (demo_events.error && demo_events.error(text))
        return;
    EndPlayback(text);
}

void EndPlayback(const char* text)
{
    // The spectators stay, on the last frame played, and are told why.
    if (server.demo) {
        pfclose(server.demo);
        server.demo = nullptr;
    }
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state == CS_FREE)
            continue;
        WriteByte(&cl->reliable, SVC_PRINT);
        DM2_WritePrint(&cl->reliable, 2, text);
    }
}

void LevelLost()
{
    server.loaded = false;
    RestartServer();
}

void StopServer(const char* message)
{
    // Last words on the socket before it closes: a remote console's output,
    // the masters' notice.
    Print_FlushCapture();
    Timeline_DropAll();
    Live_Stop();
    Master_Shutdown();
    Download_FreeAll();
    if (server.clients) {
        uint8_t storage[MAX_PAYLOAD];
        Block b;
        BlockInit(&b, storage, sizeof storage);
        WriteByte(&b, SVC_PRINT);
        DM2_WritePrint(&b, 2, message ? message : "");
        if (WriteOverflow(&b))
            BlockRewind(&b); // too long for a packet: the disconnect alone
        WriteByte(&b, SVC_DISCONNECT);
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state != CS_FREE)
                Chan_SendLast(server.socket, b.data, b.length, &server.clients[i].chan);
        for (int i = 0; i < server.maxclients; i++)
            Menu_CloseAll(&server.clients[i].menu);
        Z_Free(server.clients);
        server.clients = nullptr;
    }
    server.maxclients = 0;
    server.numclients = 0;
    if (server.socket >= 0) {
        Net_CloseSocket(server.socket);
        server.socket = -1;
    }
    if (server.demo) {
        pfclose(server.demo);
        server.demo = nullptr;
    }
    ClearChallenges();
    Keep_Clear();
    Ahead_Free();
    Cvar_Unlatch();
    server.loaded = false;
    server.state = 0;
}
