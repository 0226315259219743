// The game interface (version 3) of a stock Quake II server on x86-64 Linux:
// the host's operations handed to GetGameAPI, the table the module hands back,
// and every host record the module touches, laid out as real hosts have them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/dm2.h"
#include "common/vecmath.h"

using qboolean = int; // the host tests all 32 bits

// Named ahead because the records below point to each other; gclient_t stays incomplete here,
// which is enough for the pointer in edict_t.
struct edict_t;
struct gclient_t;

// Entity state and player state are the codec's own records: the same layout.
using entity_state_t = EntityState;
using player_state_t = PlayerState;
// Host and module read the same memory, so a field moved in the codec's record must stop the build
// here rather than shift everything the host reads after it.
static_assert(sizeof(entity_state_t) == 84 && alignof(entity_state_t) == 4);
static_assert(offsetof(entity_state_t, origin) == 4 && offsetof(entity_state_t, angles) == 16);
static_assert(offsetof(entity_state_t, old_origin) == 28 && offsetof(entity_state_t, modelindex) == 40);
static_assert(offsetof(entity_state_t, frame) == 56 && offsetof(entity_state_t, skinnum) == 60);
static_assert(offsetof(entity_state_t, effects) == 64 && offsetof(entity_state_t, renderfx) == 68);
static_assert(offsetof(entity_state_t, solid) == 72 && offsetof(entity_state_t, sound) == 76);
static_assert(offsetof(entity_state_t, event) == 80);

// The first seven fields of PlayerState.
struct pmove_state_t {
    // The host's enum, four bytes wide, which is why origin starts at 4.
    int32_t pm_type;
    int16_t origin[3];   // 1/8 unit
    int16_t velocity[3]; // 1/8 unit per second
    uint8_t pm_flags;
    uint8_t pm_time;
    int16_t gravity;
    int16_t delta_angles[3]; // 65536 = 360 degrees
};
// The fields add up to 26 bytes; two bytes of tail padding make 28.
static_assert(sizeof(pmove_state_t) == 28 && alignof(pmove_state_t) == 4);
static_assert(offsetof(pmove_state_t, origin) == 4 && offsetof(pmove_state_t, velocity) == 10);
static_assert(offsetof(pmove_state_t, pm_flags) == 16 && offsetof(pmove_state_t, pm_time) == 17);
static_assert(offsetof(pmove_state_t, gravity) == 18 && offsetof(pmove_state_t, delta_angles) == 20);
// Together with the size above this proves that the overlay ends exactly where viewangles begins,
// which the casts in Movement depend on.
static_assert(offsetof(PlayerState, viewangles) == sizeof(pmove_state_t));

// Gives a view into the same memory, not a copy: writing pm_type through it changes the player
// state itself. The const overload keeps recorded states read only.
inline pmove_state_t* Movement(player_state_t* ps) { return reinterpret_cast<pmove_state_t*>(ps); }
inline const pmove_state_t* Movement(const player_state_t* ps) { return reinterpret_cast<const pmove_state_t*>(ps); }

// The stats start at 120 and fill the remaining 64 bytes, 32 values of 16 bits.
static_assert(sizeof(player_state_t) == 184 && alignof(player_state_t) == 4);
static_assert(offsetof(player_state_t, viewoffset) == 40 && offsetof(player_state_t, kick_angles) == 52);
static_assert(offsetof(player_state_t, gunangles) == 64 && offsetof(player_state_t, gunoffset) == 76);
static_assert(offsetof(player_state_t, gunindex) == 88 && offsetof(player_state_t, gunframe) == 92);
static_assert(offsetof(player_state_t, blend) == 96 && offsetof(player_state_t, fov) == 112);
static_assert(offsetof(player_state_t, rdflags) == 116 && offsetof(player_state_t, stats) == 120);

// One movement command of a client, as the host passes it to ClientThink. The fields pack to 16
// bytes without padding.
struct usercmd_t {
    uint8_t msec;
    uint8_t buttons;
    // The same scale as delta_angles: 65536 to the full turn.
    int16_t angles[3];
    int16_t forwardmove, sidemove, upmove;
    uint8_t impulse;
    uint8_t lightlevel;
};
static_assert(sizeof(usercmd_t) == 16 && alignof(usercmd_t) == 2);
static_assert(offsetof(usercmd_t, angles) == 2 && offsetof(usercmd_t, forwardmove) == 8);
static_assert(offsetof(usercmd_t, sidemove) == 10 && offsetof(usercmd_t, upmove) == 12);
static_assert(offsetof(usercmd_t, impulse) == 14 && offsetof(usercmd_t, lightlevel) == 15);

// cplane_t comes from the vector math (the same record).
static_assert(sizeof(cplane_t) == 20 && alignof(cplane_t) == 4);
static_assert(offsetof(cplane_t, dist) == 12 && offsetof(cplane_t, type) == 16 && offsetof(cplane_t, signbits) == 17);

// Belongs to the host's loaded map; a trace only points at it.
struct csurface_t {
    char name[16];
    int32_t flags;
    int32_t value;
};
static_assert(sizeof(csurface_t) == 24 && alignof(csurface_t) == 4);

// Returned by value. At 72 bytes the x86-64 calling convention has the caller provide the storage
// and the callee fill it, so a size that differs from the host's would make one side write or read
// beyond it.
struct trace_t {
    qboolean allsolid;
    qboolean startsolid;
    // Share of the way covered before something was hit, 1 when nothing was: 0.25 on a way of 100
    // units stops after 25.
    float fraction;
    // Where the box came to rest. UpdatePlayerOrigin uses it directly as the camera's place.
    float endpos[3];
    cplane_t plane;
    csurface_t* surface;
    int32_t contents;
    edict_t* ent;
};
// The plane ends at 44, and the pointer behind it needs a multiple of 8, hence 48; contents is
// likewise followed by 4 bytes of padding.
static_assert(sizeof(trace_t) == 72 && alignof(trace_t) == 8);
static_assert(offsetof(trace_t, fraction) == 8 && offsetof(trace_t, endpos) == 12);
static_assert(offsetof(trace_t, plane) == 24 && offsetof(trace_t, surface) == 48);
static_assert(offsetof(trace_t, contents) == 56 && offsetof(trace_t, ent) == 64);

// Part of the layout, not a tunable: 32 pointers take 256 bytes, which puts viewangles at 56 + 256
// = 312.
inline constexpr int MAXTOUCH = 32;

// The caller fills in the state, the command and the two callbacks, hands the block to gi.Pmove,
// and reads the moved state and the results from the same block.
struct pmove_t {
    pmove_state_t s;
    usercmd_t cmd;
    qboolean snapinitial;
    int32_t numtouch;
    // Only the first numtouch entries mean anything after a move.
    edict_t* touchents[MAXTOUCH];
    float viewangles[3];
    float viewheight;
    float mins[3], maxs[3];
    edict_t* groundentity;
    int32_t watertype;
    int32_t waterlevel;
    // Unlike the host's own trace it gets no entity to pass over and no content mask, so the
    // callback has to supply both itself.
    trace_t (*trace)(float* start, float* mins, float* maxs, float* end);
    int (*pointcontents)(const float* point);
};
static_assert(sizeof(pmove_t) == 384 && alignof(pmove_t) == 8);
static_assert(offsetof(pmove_t, cmd) == 28 && offsetof(pmove_t, snapinitial) == 44);
static_assert(offsetof(pmove_t, numtouch) == 48 && offsetof(pmove_t, touchents) == 56);
static_assert(offsetof(pmove_t, viewangles) == 312 && offsetof(pmove_t, viewheight) == 324);
static_assert(offsetof(pmove_t, mins) == 328 && offsetof(pmove_t, maxs) == 340);
static_assert(offsetof(pmove_t, groundentity) == 352 && offsetof(pmove_t, watertype) == 360);
static_assert(offsetof(pmove_t, waterlevel) == 364 && offsetof(pmove_t, trace) == 368);
static_assert(offsetof(pmove_t, pointcontents) == 376);

// Read only; records belong to the host and live for the process. Hosts
// append fields of their own, so the size is never used.
struct cvar_t {
    char* name;
    char* string;
    // Holds the new value of a CVAR_LATCH variable until the host puts it into effect.
    char* latched_string;
    int32_t flags;
    qboolean modified;
    // The string read as a number, kept by the host alongside it.
    float value;
    cvar_t* next;
};
// Offsets alone are pinned, and no size, for the reason given above the record.
static_assert(offsetof(cvar_t, string) == 8 && offsetof(cvar_t, latched_string) == 16);
static_assert(offsetof(cvar_t, flags) == 24 && offsetof(cvar_t, modified) == 28);
static_assert(offsetof(cvar_t, value) == 32 && offsetof(cvar_t, next) == 40);

// A list node embedded in the entity as area, which lets the host link an entity without
// allocating. The host maintains it through linkentity and unlinkentity.
struct link_t {
    link_t* prev;
    link_t* next;
};
static_assert(sizeof(link_t) == 16);

enum : int { SOLID_NOT = 0, SOLID_TRIGGER = 1, SOLID_BBOX = 2, SOLID_BSP = 3 };
// A bit of svflags: the host leaves such an entity out of what it sends to clients.
enum : int { SVF_NOCLIENT = 1 };
enum : int { PRINT_LOW = 0, PRINT_MEDIUM = 1, PRINT_HIGH = 2, PRINT_CHAT = 3 };
// Single bits, to be combined with |.
enum : int { CVAR_ARCHIVE = 1, CVAR_USERINFO = 2, CVAR_SERVERINFO = 4, CVAR_NOSET = 8, CVAR_LATCH = 16 };
// The values are the host's; 2 and 3 belong to movement types that are not named here.
enum : int { PM_NORMAL = 0, PM_SPECTATOR = 1, PM_FREEZE = 4 };
// The tag given to TagMalloc decides which FreeTags call releases the block: game memory outlasts
// a map change, level memory does not.
enum : int { TAG_GAME = 765, TAG_LEVEL = 766 };
// Bits of a contents value; one point may carry several at once.
enum : int { CONTENTS_SOLID = 1, CONTENTS_WINDOW = 2, CONTENTS_LAVA = 8, CONTENTS_SLIME = 16, CONTENTS_WATER = 32 };
// Includes windows, so a chase camera traced with it stops at glass as well.
inline constexpr int MASK_SOLID = CONTENTS_SOLID | CONTENTS_WINDOW;
// Contains both bits of MASK_SOLID, 0x3, and two more.
inline constexpr int MASK_PLAYERSOLID = 0x2010003;
// 0x38 is 8 + 16 + 32, so lava and slime count as water too, which is what SV_CalcBlend uses for
// the underwater flag.
inline constexpr int MASK_WATER = 0x38;
inline constexpr int RDF_UNDERWATER = 1;
inline constexpr int CS_MAPCHECKSUM = 31;
// Index into stats. Bit 0 of the value shows the layout; bit 1 shows the inventory.
inline constexpr int STAT_LAYOUTS = 13;
inline constexpr int STAT_FLASHES = 15;
// What one Write* run may hold before its send: the host's message buffer.
inline constexpr int HOST_MSGLEN = 1400;

// One entity record: the host's part (280 bytes), then the module's fields.
// The host steps through the array by the record size of the export table.
struct edict_t {
    // Must stay first, as the host reads the entity state at the start of the record.
    entity_state_t s;
    // Set for the entities of client slots and null for others, so test it before use on an
    // arbitrary entity.
    gclient_t* client;
    qboolean inuse;
    // The host raises it on each linkentity, so a changed count tells that the entity was linked
    // anew.
    int32_t linkcount;
    link_t area;
    int32_t num_clusters;
    int32_t clusternums[16];
    int32_t headnode;
    int32_t areanum, areanum2;
    int32_t svflags;
    float mins[3], maxs[3];
    // Derived by the host in linkentity from the origin, mins and maxs; stale until the entity is
    // linked again.
    float absmin[3], absmax[3], size[3];
    int32_t solid;
    int32_t clipmask;
    edict_t* owner;
    // the module's own
    float freetime;  // level time at which the record was freed
    char* classname;
    float velocity[3]; // units per second; spectators only
};
static_assert(offsetof(edict_t, client) == 88 && offsetof(edict_t, inuse) == 96);
static_assert(offsetof(edict_t, linkcount) == 100 && offsetof(edict_t, area) == 104);
static_assert(offsetof(edict_t, num_clusters) == 120 && offsetof(edict_t, clusternums) == 124);
static_assert(offsetof(edict_t, headnode) == 188 && offsetof(edict_t, areanum) == 192);
static_assert(offsetof(edict_t, areanum2) == 196 && offsetof(edict_t, svflags) == 200);
static_assert(offsetof(edict_t, mins) == 204 && offsetof(edict_t, maxs) == 216);
static_assert(offsetof(edict_t, absmin) == 228 && offsetof(edict_t, absmax) == 240);
static_assert(offsetof(edict_t, size) == 252 && offsetof(edict_t, solid) == 264);
static_assert(offsetof(edict_t, clipmask) == 268 && offsetof(edict_t, owner) == 272);
static_assert(offsetof(edict_t, freetime) == 280, "the module's fields follow the host's 280 bytes");
// freetime at 280 is followed by 4 bytes of padding, classname sits at 288 and velocity at 296 to
// 308, rounded up to 312. New fields of the module go behind the 280 bytes and change this number
// alone.
static_assert(sizeof(edict_t) == 312 && alignof(edict_t) == 8);

// The 44 operations, in the host's order. Text goes to the variadic ones as "%s", text.
struct game_import_t {
    void (*bprintf)(int level, const char* fmt, ...);
    void (*dprintf)(const char* fmt, ...);
    void (*cprintf)(edict_t* ent, int level, const char* fmt, ...);
    void (*centerprintf)(edict_t* ent, const char* fmt, ...);
    void (*sound)(edict_t* ent, int channel, int soundindex, float volume, float attenuation, float timeofs);
    void (*positioned_sound)(const float* origin, edict_t* ent, int channel, int soundindex, float volume,
                             float attenuation, float timeofs);
    void (*configstring)(int index, const char* text);
    // The jump runs no destructors, so nothing that needs cleaning up may be held across a call.
    void (*error)(const char* fmt, ...); // never returns: the host unwinds with a long jump
    // Registers the name when it is new and gives the index by which clients know it; the two
    // below do the same for sounds and images.
    int (*modelindex)(const char* name);
    int (*soundindex)(const char* name);
    int (*imageindex)(const char* name);
    void (*setmodel)(edict_t* ent, const char* name);
    // The box from mins to maxs is swept from start to end, passing over passent.
    trace_t (*trace)(const float* start, const float* mins, const float* maxs, const float* end, edict_t* passent,
                     int contentmask);
    int (*pointcontents)(const float* point);
    qboolean (*inPVS)(const float* a, const float* b);
    qboolean (*inPHS)(const float* a, const float* b);
    void (*SetAreaPortalState)(int portal, qboolean open);
    qboolean (*AreasConnected)(int a, int b);
    // Needed after an entity's origin, size or solidity changes, or the host goes on using its old
    // place.
    void (*linkentity)(edict_t* ent);
    void (*unlinkentity)(edict_t* ent);
    int (*BoxEdicts)(const float* mins, const float* maxs, edict_t** list, int max, int areatype);
    void (*Pmove)(pmove_t* pm);
    // Sends what the Write calls have gathered to the clients that origin and to select, and
    // empties the buffer.
    void (*multicast)(const float* origin, int to);
    void (*unicast)(edict_t* ent, qboolean reliable);
    // The Write calls append to one shared buffer. A message has to be written whole and sent by
    // multicast or unicast before the next begins, or the two run together.
    void (*WriteChar)(int c);
    void (*WriteByte)(int c);
    void (*WriteShort)(int c);
    void (*WriteLong)(int c);
    void (*WriteFloat)(float f);
    void (*WriteString)(const char* s);
    void (*WritePosition)(const float* pos);
    void (*WriteDir)(const float* dir);
    void (*WriteAngle)(float f);
    void* (*TagMalloc)(int size, int tag);
    void (*TagFree)(void* block);
    void (*FreeTags)(int tag);
    // Finds the variable or creates it with this value; a value it already has is kept.
    cvar_t* (*cvar)(const char* name, const char* value, int flags);
    cvar_t* (*cvar_set)(const char* name, const char* value);
    // Sets even what cvar_set refuses or holds back, such as a CVAR_NOSET variable.
    cvar_t* (*cvar_forceset)(const char* name, const char* value);
    // argc, argv and args describe the command the host is handling at the moment, so copy what
    // must outlast it.
    int (*argc)();
    char* (*argv)(int n);
    char* (*args)();
    void (*AddCommandString)(const char* text);
    void (*DebugGraph)(float value, int color); // never set by dedicated servers: never called
};
// 44 pointers of 8 bytes. The order is the whole contract: an entry added or swapped would make
// each later call reach the wrong function.
static_assert(sizeof(game_import_t) == 352 && alignof(game_import_t) == 8);
static_assert(offsetof(game_import_t, configstring) == 48 && offsetof(game_import_t, error) == 56);
static_assert(offsetof(game_import_t, setmodel) == 88 && offsetof(game_import_t, trace) == 96);
static_assert(offsetof(game_import_t, SetAreaPortalState) == 128 && offsetof(game_import_t, linkentity) == 144);
static_assert(offsetof(game_import_t, Pmove) == 168 && offsetof(game_import_t, unicast) == 184);
static_assert(offsetof(game_import_t, WriteByte) == 200 && offsetof(game_import_t, WriteString) == 232);
static_assert(offsetof(game_import_t, TagMalloc) == 264 && offsetof(game_import_t, cvar) == 288);
static_assert(offsetof(game_import_t, argc) == 312 && offsetof(game_import_t, AddCommandString) == 336);
static_assert(offsetof(game_import_t, DebugGraph) == 344);

struct game_export_t {
    // Compared by the host before it uses the rest. Padding after it puts Init at 8.
    int32_t apiversion;
    void (*Init)();
    void (*Shutdown)();
    void (*SpawnEntities)(const char* mapname, char* entities, const char* spawnpoint);
    void (*WriteGame)(const char* filename, qboolean autosave);
    void (*ReadGame)(const char* filename);
    void (*WriteLevel)(const char* filename);
    void (*ReadLevel)(const char* filename);
    // Returning 0 turns the client away.
    qboolean (*ClientConnect)(edict_t* ent, char* userinfo);
    void (*ClientBegin)(edict_t* ent);
    void (*ClientUserinfoChanged)(edict_t* ent, char* userinfo);
    void (*ClientDisconnect)(edict_t* ent);
    void (*ClientCommand)(edict_t* ent);
    void (*ClientThink)(edict_t* ent, usercmd_t* cmd);
    void (*RunFrame)();
    void (*ServerCommand)();
    // The host finds entity n at edicts plus n times edict_size: with 312 bytes, entity 3 lies 936
    // bytes in.
    edict_t* edicts;
    int32_t edict_size;
    // The host looks at the records below this number, so it must cover the highest one in use and
    // stay within max_edicts.
    int32_t num_edicts;
    int32_t max_edicts;
};
// 15 function pointers from offset 8 on end at 128, where edicts follows.
static_assert(sizeof(game_export_t) == 152 && alignof(game_export_t) == 8);
static_assert(offsetof(game_export_t, Init) == 8 && offsetof(game_export_t, ClientConnect) == 64);
static_assert(offsetof(game_export_t, RunFrame) == 112 && offsetof(game_export_t, ServerCommand) == 120);
static_assert(offsetof(game_export_t, edicts) == 128 && offsetof(game_export_t, edict_size) == 136);
static_assert(offsetof(game_export_t, num_edicts) == 140 && offsetof(game_export_t, max_edicts) == 144);

inline constexpr int GAME_API_VERSION = 3;
