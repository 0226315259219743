// Game module entry point: the export table, start-up and shutdown, the frame
// loop with its demo pacing, and the output hooks of the common library.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hooks.h"
#include "common/info.h"
#include "common/menu_pages.h"
#include "common/pack.h"
#include "common/zone.h"
#include "game/g_local.h"

namespace {

constexpr int kMaxClients = 256; // what hosts allow; entities 1..maxclients are clients

// Level time and the demo clock are compared in double precision and with a
// tenth of a millisecond of slack, so float rounding never decides whether a
// block is due: at demospeed 1 exactly one block plays per host frame.
constexpr double kTimeSlack = 1e-4;

void WriteGame(const char*, qboolean) { G_Print("=== WriteGame ===\n"); }
void ReadGame(const char*) { G_Print("=== ReadGame ===\n"); }
void WriteLevel(const char*) { G_Print("=== WriteLevel ===\n"); }
void ReadLevel(const char*) { G_Print("=== ReadLevel ===\n"); }

void AddGameDir(const char* basedir, const char* dir)
{
    char path[128];
    snprintf(path, sizeof path, "%s/%s", basedir, dir);
    AddPackDir(path, PACKDIR_SEARCH | PACKDIR_ARCHIVES);
}

void InitGame()
{
    G_ResetGlobals();
    G_Print("==== InitGame ====\n");
    dedicated = gi.cvar("dedicated", "0", CVAR_NOSET);
    maxclients = gi.cvar("maxclients", "4", CVAR_SERVERINFO | CVAR_LATCH);
    maxspectators = gi.cvar("maxspectators", "4", CVAR_SERVERINFO);
    password = gi.cvar("password", "", CVAR_USERINFO);
    spectator_password = gi.cvar("spectator_password", "", CVAR_USERINFO);
    needpass = gi.cvar("needpass", "0", CVAR_SERVERINFO);
    filterban = gi.cvar("filterban", "1", 0);
    flood_msgs = gi.cvar("flood_msgs", "4", 0);
    flood_persecond = gi.cvar("flood_persecond", "4", 0);
    flood_waitdelay = gi.cvar("flood_waitdelay", "10", 0);
    demospeed = gi.cvar("demospeed", "1", 0);
    fixedplayer = gi.cvar("player", "", CVAR_LATCH);
    G_InitDemoInfo();
    G_DirectorInit();

    // -1 is spectator mode too; other negative indexes are refused at the spawn.
    if (fixedplayer->string[0]) {
        long p = strtol(fixedplayer->string, nullptr, 10);
        game.player = p < INT32_MIN ? INT32_MIN : p > INT32_MAX ? INT32_MAX : int(p);
    }

    game.maxentities = MAX_EDICTS;
    g_edicts = static_cast<edict_t*>(gi.TagMalloc(int(sizeof(edict_t)) * MAX_EDICTS, TAG_GAME));
    globals.edicts = g_edicts;
    globals.max_edicts = MAX_EDICTS;

    const float n = maxclients->value;
    game.maxclients = n < 1 ? 1 : n > kMaxClients ? kMaxClients : int(n);
    game.clients = static_cast<gclient_t*>(gi.TagMalloc(int(sizeof(gclient_t)) * game.maxclients, TAG_GAME));

    cvar_t* basedir = gi.cvar("basedir", ".", CVAR_NOSET);
    cvar_t* gamedir = gi.cvar("game", "", CVAR_SERVERINFO | CVAR_LATCH);
    AddGameDir(basedir->string, "baseq2");
    // Added last, so searched first.
    if (gamedir->string[0] && strcmp(gamedir->string, "baseq2") != 0)
        AddGameDir(basedir->string, gamedir->string);
}

void ShutdownGame()
{
    G_Print("==== ShutdownGame ====\n");
    if (infile) {
        pfclose(infile);
        infile = nullptr;
    }
    if (dm2in.players) {
        gi.TagFree(dm2in.players);
        dm2in.players = nullptr;
    }
    G_FreeDemoInfo();
    G_DirectorFree();
    RemoveAllPackDirs();
    Z_FreeAll();
    gi.FreeTags(TAG_LEVEL);
    gi.FreeTags(TAG_GAME);
    g_edicts = nullptr;
    globals.edicts = nullptr;
    game.clients = nullptr;
}

bool ClientPresent()
{
    for (int i = 1; i <= game.maxclients; i++)
        if (EntityNum(i)->inuse)
            return true;
    return false;
}

// Plays the demo blocks that are due: demospeed blocks per host frame of 0.1 s.
// While nothing plays (paused, or nobody watches) the demo clock stands with
// the level's, so no backlog builds up to be played in one burst later.
// Returns false when a block could not be played.
bool PaceDemo()
{
    const double now = level.framenum * 0.1;
    if (demospeed->value <= 0 || !ClientPresent()) {
        nextframe_time = now;
        return true;
    }
    while (infile && !G_LevelPending() && demospeed->value > 0 && now > nextframe_time + kTimeSlack) {
        if (AdvanceFrame() != 0)
            return false;
        nextframe_time += (1.0 / double(demospeed->value)) * 0.1;
    }
    return true;
}

void RunFrame()
{
    level.framenum++;
    level.time = float(level.framenum * 0.1);
    // The first two frames of a level let the host settle; the demo clock
    // stands with the level's meanwhile, so the third plays one block.
    if (level.framenum <= 2) {
        nextframe_time = level.framenum * 0.1;
        return;
    }
    if (infile) {
        if (!PaceDemo())
            return;
        if (dm2in.serverdata.attract == DEMO_RELAY && memcmp(current_connected, old_connected, CONNECTED_BYTES) != 0)
            UpdateAllMenus(MENU_PLAYERS);
        memcpy(old_connected, current_connected, CONNECTED_BYTES);
        G_DirectorFrame();
    }
    for (int i = 1; i < globals.num_edicts && i <= game.maxclients; i++)
        if (EntityNum(i)->inuse)
            ClientBeginServerFrame(EntityNum(i));
    CheckNeedPass();
    if (level.framenum % 10 == 0)
        G_DemoInfoFrame();
    ClientEndServerFrames();
    G_HideFollowedBodies();
}

void G_RunFrame()
{
    RunFrame();
    // The host sends every client its packet now.
    G_PacketsSent();
}

} // namespace

// Keeps needpass current: 1 for a password, 2 for a spectator password, 3 for both.
void CheckNeedPass()
{
    if (!password->modified && !spectator_password->modified)
        return;
    password->modified = 0;
    spectator_password->modified = 0;
    int need = 0;
    if (password->string[0] && Q_stricmp(password->string, "none") != 0)
        need = 1;
    if (spectator_password->string[0] && Q_stricmp(spectator_password->string, "none") != 0)
        need += 2;
    char text[16];
    snprintf(text, sizeof text, "%d", need);
    gi.cvar_set("needpass", text);
}

void ClientEndServerFrames()
{
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* ent = EntityNum(i);
        if (ent->inuse && ent->client)
            ClientEndServerFrame(ent);
    }
}

extern "C" __attribute__((visibility("default"))) game_export_t* GetGameAPI(game_import_t* import)
{
    // The host's table is a local of its caller: it is copied before returning.
    gi = *import;
    real_gi = *import;
    globals = game_export_t{};
    globals.apiversion = GAME_API_VERSION;
    globals.Init = InitGame;
    globals.Shutdown = ShutdownGame;
    globals.SpawnEntities = SpawnEntities;
    globals.WriteGame = WriteGame;
    globals.ReadGame = ReadGame;
    globals.WriteLevel = WriteLevel;
    globals.ReadLevel = ReadLevel;
    globals.ClientConnect = ClientConnect;
    globals.ClientBegin = ClientBegin;
    globals.ClientUserinfoChanged = ClientUserinfoChanged;
    globals.ClientDisconnect = ClientDisconnect;
    globals.ClientCommand = ClientCommand;
    globals.ClientThink = ClientThink;
    globals.RunFrame = G_RunFrame;
    globals.ServerCommand = ServerCommand;
    globals.edict_size = int32_t(sizeof(edict_t));
    return &globals;
}

void Com_Printf(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(text, sizeof text, fmt, ap) < 0)
        text[0] = 0;
    va_end(ap);
    gi.dprintf("%s", text);
}

void Sys_Error(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(text, sizeof text, fmt, ap) < 0)
        text[0] = 0;
    va_end(ap);
    G_Error("%s", text);
}
