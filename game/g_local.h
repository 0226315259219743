// The game module's records, globals and the functions its files share.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/chat.h"
#include "common/dm2.h"
#include "common/info.h"
#include "common/menu.h"
#include "common/spectate.h"
#include "game/host.h"

struct Block;
struct PackHandle;

// A client's settings when it connects: lock position and view, status bar, layout.
inline constexpr int SF_GAME_DEFAULT = SF_LOCKPOS | SF_LOCKVIEW | SF_STATUSBAR | SF_LAYOUT;
static_assert(SF_GAME_DEFAULT == 0x33);

// One client slot: the host's part, then the module's.
struct gclient_t {
    player_state_t ps; // the host sends it to the client
    int32_t ping;      // written by the host
    char userinfo[MAX_INFO_STRING];
    char name[16];
    float cmd_angles[3];      // view angles of the last movement command, degrees
    pmove_state_t old_pmove;  // movement state after the last free move
    int32_t flags;            // SF_*
    int32_t followed;         // recorded player followed, -1 for none
    float chase_dist;
    int16_t sent_inventory[MAX_ITEMS];
    int16_t inventory[MAX_ITEMS];
    char sent_layout[MAX_LAYOUT_TEXT];
    char layout[MAX_LAYOUT_TEXT];
    int32_t layout_visible;   // a recorded layout was delivered; cleared by putaway
    float next_layout_time;   // no layout or inventory goes out before this level time
    Menu* menu;               // the client's menu stack
    ChatFlood flood;          // its lines said, for the flood limits
    uint8_t ignores[MAX_RELAY_PLAYERS / 8]; // client slots whose lines it does not get
};
static_assert(offsetof(gclient_t, ps) == 0 && offsetof(gclient_t, ping) == 184);
static_assert(offsetof(gclient_t, userinfo) == 188, "the module's fields follow the host's 188 bytes");

struct game_locals_t {
    gclient_t* clients;
    int32_t maxclients;
    int32_t maxentities;
    int32_t player; // recorded player of fixed-player mode, -1 in spectator mode
};

struct level_locals_t {
    int32_t framenum; // host frames since the spawn
    float time;       // framenum * 0.1 s
};

inline constexpr int MAX_MODELS_CS = 256; // model slots of the configstrings
inline constexpr int CONNECTED_BYTES = MAX_RELAY_PLAYERS / 8;

extern game_import_t gi;
extern game_import_t real_gi;
extern game_export_t globals;
extern game_locals_t game;
extern level_locals_t level;
extern edict_t* g_edicts;
extern DemoState dm2in;
extern PackHandle* infile;
extern int16_t edict_table[MAX_EDICTS];
extern uint8_t current_connected[CONNECTED_BYTES];
extern uint8_t old_connected[CONNECTED_BYTES];
extern double nextframe_time; // demo clock: level time at which the next block is due
extern float spawnpoints[3];
extern int32_t numportals;
extern edict_t* pm_passent;

extern cvar_t* dedicated;
extern cvar_t* maxclients;
extern cvar_t* maxspectators;
extern cvar_t* password;
extern cvar_t* spectator_password;
extern cvar_t* needpass;
extern cvar_t* filterban;
extern cvar_t* flood_msgs;
extern cvar_t* flood_persecond;
extern cvar_t* flood_waitdelay;
extern cvar_t* demospeed;
extern cvar_t* fixedplayer; // "player"
extern cvar_t* relayflags;
extern cvar_t* demofile;

inline edict_t* EntityNum(int n) { return g_edicts + n; }
inline int EntityIndex(const edict_t* e) { return int(e - g_edicts); }
inline bool FixedPlayerMode() { return game.player != -1; }

// g_host.cpp: the host calls every file shares.
void G_ResetGlobals();
[[noreturn]] void G_Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void G_Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void G_ClientPrint(edict_t* ent, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A demo configstring to the host, in the host's terms: the recording's
// maximum clients counts our client slots too, and the map checksum is the
// host's own (it drops the game when that changes).
void G_SetConfigstring(int index, const char* text);
// The demo's status bar text.
const char* DemoStatusbar();
// The recorded player's state in the current frame slot, or null.
PlayerState* RecordedState(int player);

// g_datagram.cpp
// One message (id and body) to one client; refused whole when it would not fit
// the host's message buffer, or (unreliable) what is left of the client's
// next datagram. False when refused.
bool G_SendToClient(edict_t* ent, int id, const uint8_t* body, size_t length, int reliable);
// A recorded print that does not fit waits for a later datagram (these
// send what fits of them); a new client has none waiting.
void G_SendWaitingPrints(edict_t* ent);
void G_ForgetWaitingPrints(const edict_t* ent);
// Whether `bytes` more fit what is left of the client's next datagram, and
// the send of what was written with gi.Write* that counts them.
bool G_Fits(const edict_t* ent, size_t bytes);
void G_Unicast(edict_t* ent, size_t bytes, int reliable);
// What the module (or the host for it) sent the client reliably: it takes
// room in the next packet too.
void G_ReliableSent(const edict_t* ent, size_t bytes);
// The client's next packet carries a full frame (it enters a level, or its
// view moves to another place): little else fits.
void G_QuietFrame(const edict_t* ent);
// The host sends every client its packet after each frame of the module.
void G_PacketsSent();
void G_ResetDatagrams();
// Configstring 5 (the status bar) as one client should have it: the demo's
// text, or empty. Sent (reliably now, else when it fits a datagram) only
// when the client has the other one.
void G_SendStatusbar(edict_t* ent, const char* text, int reliable);
void G_SendPendingStatusbar(edict_t* ent, bool reliable);
// The client signed on: it has the host's configstring 5, the demo's (as
// every client has once the host sent a new one to all).
void G_ClientHasDemoStatusbar(const edict_t* ent);
void G_EveryClientHasDemoStatusbar();

// g_main.cpp
void CheckNeedPass();
void ClientEndServerFrames();

// g_frame.cpp
int AdvanceFrame();
int Frame_Parse(Block* block);
void UpdateEntity(const EntityState* state, int visible);

// g_info.cpp: the recording in the host's server info (demo, demotime,
// demoplayers), for browsers.
void G_InitDemoInfo();
// A level's recording is open at its first frame, under this name.
void G_DemoInfoLevel(const char* name);
// Once a second: the position, and the players of the current level.
void G_DemoInfoFrame();
void G_FreeDemoInfo();

// g_spawn.cpp
void SpawnEntities(const char* mapname, char* entities, const char* spawnpoint);
// The recording went on to its next level, whose header is now in dm2in:
// the host is asked to change to that level's map, and the spawn there plays
// on from the level's first frame. Nothing plays until then.
void G_NextLevel();
bool G_LevelPending();
const char* ED_ParseEdict(const char* data, edict_t* ent);
void ED_ParseField(const char* key, const char* value, edict_t* ent);
void G_InitEdict(edict_t* e);
char* G_CopyString(const char* in);
edict_t* G_Spawn();
void G_FreeEdict(edict_t* e);
edict_t* G_Find(edict_t* from, size_t fieldofs, const char* match);
edict_t* findradius(edict_t* from, const float* org, float rad);
void G_SetMovedir(float* angles, float* movedir);

// g_client.cpp
qboolean ClientConnect(edict_t* ent, char* userinfo);
void ClientUserinfoChanged(edict_t* ent, char* userinfo);
void ClientBegin(edict_t* ent);
void ClientDisconnect(edict_t* ent);
void ClientThink(edict_t* ent, usercmd_t* cmd);
void ClientBeginServerFrame(edict_t* ent);

// g_cmds.cpp
void ClientCommand(edict_t* ent);
void Cmd_Player_f(edict_t* ent);
void Cmd_Menu_f(edict_t* ent);
void Cmd_Use_f(edict_t* ent);
void Cmd_Inven_f(edict_t* ent);
void Cmd_Putaway_f(edict_t* ent);

// g_view.cpp
int ChangePlayer(edict_t* ent, int index);
void UpdatePlayerOrigin(edict_t* ent);
void ClientEndServerFrame(edict_t* ent);
void SV_CalcBlend(edict_t* ent);
void SV_AddBlend(float r, float g, float b, float a, float* blend);

// g_body.cpp: run last in each frame, after every spectator's view is
// built: the bodies of the players spectators look out of are hidden from
// them.
void G_HideFollowedBodies();
// A new level (every entity record cleared) carries and hides nothing yet.
void G_ForgetBodies();
// The host entity number by which a spectator's client knows recorded entity
// n this frame (0 for none): its own number for the body it looks out of.
int G_EntityNumberFor(const edict_t* viewer, int n);

// g_menu.cpp
void G_InitMenus();
void UpdateLayout(edict_t* ent);
void OpenMenu(edict_t* ent, MenuShowFn show);
void CloseMenu(edict_t* ent);
void CloseAllMenus(edict_t* ent);
void UpdateAllMenus(int id);

// g_director.cpp
void G_DirectorInit();
// Whether a new spectator starts in director mode (a relay recording, `director` on).
bool G_DirectorDefault();
// A level's recording is open at its first frame block, by this path.
void G_DirectorLevel(const char* path);
void G_DirectorFree();
// Once a host frame, after playback: the read-ahead, the scores, the spectators in director mode.
void G_DirectorFrame();
void G_DirectorEnter(edict_t* ent);
void G_DirectorLeave(edict_t* ent);
// Why the director made its last cut ("Director: ..."), empty before the first.
const char* G_DirectorLine();

// g_chat.cpp
// say, say_team, ignore, unignore; false for any other command.
bool G_ChatCommand(edict_t* ent);
// A new client took the slot: nobody goes on ignoring it.
void G_ChatSlotReset(int slot);
void SVCmd_Mute_f(bool on);

// g_svcmds.cpp
void ServerCommand();
void SVCmd_AddIP_f();
void SVCmd_RemoveIP_f();
void SVCmd_ListIP_f();
void SVCmd_WriteIP_f();
void Svcmd_Test_f();
int SV_FilterPacket(const char* from);
void SV_ResetFilters();
