// Loading a recording and its map; starting, restarting and stopping the server.
#include "server/play/demo.h"

#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
#include "server/net/clients.h"
#include "server/net/download.h"
#include "server/net/master.h"
#include "server/net/net.h"
#include "server/play/demolist.h"
#include "server/play/live.h"
#include "server/play/source.h"
#include "server/view/cull.h"
#include "server/view/keep.h"
#include "server/view/worldmap.h"

namespace {

constexpr int kPathSize = 1100;

// The world model path: the string from slot 33 on, which may run into the
// following slots but never past the table.
void WorldModel(char* out, size_t size)
{
    const char* start = demostate.configstrings[CS_MODELS + 1];
    size_t room = sizeof demostate.configstrings - size_t(start - &demostate.configstrings[0][0]);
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

} // namespace

DemoEvents demo_events;

void LoadDemo(const char* arg)
{
    char name[kPathSize], shown[kPathSize];
    snprintf(name, sizeof name, "%s", arg ? arg : "");
    Source_ShownName(name, shown, sizeof shown);
    Cvar_Force("demoname", shown);
    Keep_NoteNames();

    DemoList_SearchPath();

    if (server.demo) {
        pfclose(server.demo);
        server.demo = nullptr;
    }
    Z_Free(server.demo_text);
    server.demo_text = nullptr;

    char path[kPathSize + 8];
    Source_Path(name, path, sizeof path);
    if (strlen(path) + 1 < sizeof path)
        server.demo = Live_Open(name, path);
    if (!server.demo) {
        ServerError("Unable to open file %s\n", path);
        return;
    }
    if (!Live_HeaderReady(name))
        return;

    // DM2_Init clears the state, the player records' pointer with it.
    ReleasePlayers();
    DM2_Init(&demostate);
    if (DM2_ReadPreFrame(&demostate.serverdata, demostate.configstrings, &demostate.baseline, server.demo) < 0) {
        ServerError("Unable to read pre-frame information from %s\n", path);
        return;
    }
    DM2_FillConfigstrings(demostate.configstrings);
    DemoIndex_Build(server.demo);

    int players = DM2_PlayerCount(&demostate);
    if (players > 0) {
        demostate.players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(players)));
        memset(static_cast<void*>(demostate.players), 0, sizeof(DemoPlayer) * size_t(players));
    }
    demostate.num_players = players;

    char model[kPathSize];
    WorldModel(model, sizeof model);
    // A map the server lacks is no error: the recording plays without it.
    if (WorldMap_Load(model) == WORLDMAP_UNREADABLE) {
        ServerError("Unable to read BSP file %s\n", model);
        return;
    }

    // Answers kept for the old map (eye clusters, rows, culled sets, encoded
    // entity lists) and the old recording's relay players must not outlive it.
    Cull_NewFrame();
    memset(server.connected, 0, sizeof server.connected);

    server.out_serverdata = demostate.serverdata;
    server.out_serverdata.protocol = Cvar_Int(server.protocol, 34);
    server.out_serverdata.attract = 0;
    server.out_serverdata.playernum = -1;
    if (demo_events.loaded)
        demo_events.loaded();

    if (server.state == 1)
        RestartServer();
    else
        StartServer();
    Live_Start();
}

void StartServer()
{
    uint16_t port = uint16_t(Cvar_Int(server.port, 27910));
    int sock = Net_OpenSocket(&port);
    if (sock < 0) {
        ServerError("Unable to open socket\n");
        return;
    }
    server.socket = sock;
    int n = Cvar_Int(server.maxclients_var, 16);
    if (n < 0)
        n = 0;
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
        if (cl->state == CS_FREE)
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
    StopServer(text);
}

void StopServer(const char* message)
{
    // Last words on the socket before it closes: a remote console's output,
    // the masters' notice.
    Print_FlushCapture();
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
    Cvar_Unlatch();
    server.state = 0;
}
