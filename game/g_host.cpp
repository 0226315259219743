// The module's globals and the host calls every file shares.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "game/g_local.h"

game_import_t gi;
game_import_t real_gi;
game_export_t globals;
game_locals_t game;
level_locals_t level;
edict_t* g_edicts;
DemoState dm2in;
PackHandle* infile;
int16_t edict_table[MAX_EDICTS];
uint8_t current_connected[CONNECTED_BYTES];
uint8_t old_connected[CONNECTED_BYTES];
double nextframe_time;
float spawnpoints[3];
int32_t numportals;
edict_t* pm_passent;

cvar_t* dedicated;
cvar_t* maxclients;
cvar_t* maxspectators;
cvar_t* password;
cvar_t* spectator_password;
cvar_t* needpass;
cvar_t* filterban;
cvar_t* flood_msgs;
cvar_t* flood_persecond;
cvar_t* flood_waitdelay;
cvar_t* demospeed;
cvar_t* fixedplayer;
cvar_t* relayflags;
cvar_t* demofile;

namespace {

// Host texts are formatted here first: at most 1023 characters, longer text is cut.
char g_text[1024];

const char* Format(const char* fmt, va_list ap)
{
    if (vsnprintf(g_text, sizeof g_text, fmt, ap) < 0)
        g_text[0] = 0;
    return g_text;
}

} // namespace

// A host may keep the module loaded from one game to the next, and a module
// that was unloaded starts again from its file: either way nothing may rely on
// what a global held before InitGame.
void G_ResetGlobals()
{
    game = game_locals_t{};
    game.player = -1;
    level = level_locals_t{};
    g_edicts = nullptr;
    DM2_Init(&dm2in);
    infile = nullptr;
    memset(edict_table, 0, sizeof edict_table);
    memset(current_connected, 0, sizeof current_connected);
    memset(old_connected, 0, sizeof old_connected);
    nextframe_time = 0;
    memset(spawnpoints, 0, sizeof spawnpoints);
    numportals = 0;
    pm_passent = nullptr;
    dedicated = maxclients = maxspectators = password = spectator_password = needpass = nullptr;
    filterban = flood_msgs = flood_persecond = flood_waitdelay = demospeed = fixedplayer = nullptr;
    relayflags = demofile = nullptr;
    SV_ResetFilters();
    G_ForgetBodies();
    G_ResetDatagrams();
    G_InitMenus();
}

void G_Error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char* text = Format(fmt, ap);
    va_end(ap);
    gi.error("%s", text);
    // The host's fatal error unwinds with a long jump and never comes back.
    __builtin_trap();
}

void G_Print(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char* text = Format(fmt, ap);
    va_end(ap);
    gi.dprintf("%s", text);
}

void G_ClientPrint(edict_t* ent, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char* text = Format(fmt, ap);
    va_end(ap);
    gi.cprintf(ent, level, "%s", text);
    // id, level, text and its end, reliably: in the same packet as a frame.
    if (ent)
        G_ReliableSent(ent, strlen(text) + 3);
}

void G_SetConfigstring(int index, const char* text)
{
    if (index == CS_MAPCHECKSUM)
        return;
    // The host sends it to every client: a spectator without the status bar
    // gets its empty one again.
    if (index == CS_STATUSBAR)
        G_EveryClientHasDemoStatusbar();
    char count[16];
    if (index == CS_MAXCLIENTS) {
        snprintf(count, sizeof count, "%u", unsigned(strtol(text, nullptr, 10)) + unsigned(game.maxclients));
        text = count;
    }
    gi.configstring(index, text);
    // Sent reliably to every client: it takes room in their next packets.
    for (int i = 1; i <= game.maxclients; i++)
        if (EntityNum(i)->inuse && EntityNum(i)->client)
            G_ReliableSent(EntityNum(i), strlen(text) + 4);
}

// The status bar is stored whole from its slot on, across the slots after it.
const char* DemoStatusbar() { return dm2in.configstrings[CS_STATUSBAR]; }

PlayerState* RecordedState(int player)
{
    if (!dm2in.players || player < 0 || player >= dm2in.num_players)
        return nullptr;
    return &dm2in.players[player].ps[dm2in.current_frame & UPDATE_MASK];
}
