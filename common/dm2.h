// DM2 demo codec: the demo state, the block framing and the simple messages.
// The codec is pure: it allocates nothing, prints nothing and keeps no state;
// readers and writers return bytes consumed/produced or -1 on overflow.
#pragma once
#include <cstddef>
#include <cstdint>

struct Block;
struct PackHandle;

inline constexpr int MAX_CONFIGSTRINGS = 2080;
inline constexpr int CS_SIZE = 64;
inline constexpr int MAX_EDICTS = 1024;
inline constexpr int UPDATE_BACKUP = 16;
inline constexpr int UPDATE_MASK = UPDATE_BACKUP - 1;
inline constexpr int MAX_LAYOUT_TEXT = 1400;
inline constexpr int MAX_ITEMS = 256;
inline constexpr int MAX_STATS = 32;
inline constexpr int MAX_AREABITS = 128;
inline constexpr int MAX_RELAY_PLAYERS = 256;
inline constexpr int MAX_DEMO_BLOCK = 65535;
inline constexpr uint32_t DM2_END_MARKER = 0xFFFFFFFFu;

// Configstring slots used by the system.
inline constexpr int CS_STATUSBAR = 5;
inline constexpr int CS_MAXCLIENTS = 30;
inline constexpr int CS_MODELS = 32;   // CS_MODELS + 1 is the world model
inline constexpr int CS_SOUNDS = 288;
inline constexpr int CS_PLAYERSKINS = 1312;

// Demo types (Serverdata.attract).
enum : uint8_t { DEMO_NETWORK = 0, DEMO_CLIENT = 1, DEMO_SERVER = 2, DEMO_RELAY = 0x80 };

// Server message ids.
enum : int {
    SVC_BAD = 0,
    SVC_MUZZLEFLASH = 1,
    SVC_MUZZLEFLASH2 = 2,
    SVC_TEMP_ENTITY = 3,
    SVC_LAYOUT = 4,
    SVC_INVENTORY = 5,
    SVC_NOP = 6,
    SVC_DISCONNECT = 7,
    SVC_RECONNECT = 8,
    SVC_SOUND = 9,
    SVC_PRINT = 10,
    SVC_STUFFTEXT = 11,
    SVC_SERVERDATA = 12,
    SVC_CONFIGSTRING = 13,
    SVC_SPAWNBASELINE = 14,
    SVC_CENTERPRINT = 15,
    SVC_DOWNLOAD = 16,
    SVC_PLAYERINFO = 17,
    SVC_PACKETENTITIES = 18,
    SVC_DELTAPACKETENTITIES = 19,
    SVC_FRAME = 20,
};
inline constexpr int RELAY_FLAG = 0x80;

struct Serverdata {
    int64_t protocol;
    int16_t relay_version;
    int64_t servercount;
    uint8_t attract;
    char gamedir[64];
    int16_t playernum;
    char levelname[64];
};
static_assert(sizeof(Serverdata) == 160);

struct EntityState {
    int32_t number;
    float origin[3];
    float angles[3];
    float old_origin[3];
    int32_t modelindex, modelindex2, modelindex3, modelindex4;
    int32_t frame;
    int32_t skinnum;
    int32_t effects;
    int32_t renderfx;
    int32_t solid;
    int32_t sound;
    int32_t event;
};
static_assert(sizeof(EntityState) == 84);
static_assert(offsetof(EntityState, modelindex) == 40);
static_assert(offsetof(EntityState, event) == 80);

struct PlayerState {
    // movement state
    int32_t pm_type;
    int16_t origin[3];
    int16_t velocity[3];
    uint8_t pm_flags;
    uint8_t pm_time;
    int16_t gravity;
    int16_t delta_angles[3];
    // view state
    float viewangles[3];
    float viewoffset[3];
    float kick_angles[3];
    float gunangles[3];
    float gunoffset[3];
    int32_t gunindex;
    int32_t gunframe;
    float blend[4];
    float fov;
    int32_t rdflags;
    int16_t stats[MAX_STATS];
};
static_assert(sizeof(PlayerState) == 184);
static_assert(offsetof(PlayerState, viewangles) == 28);
static_assert(offsetof(PlayerState, gunindex) == 88);
static_assert(offsetof(PlayerState, blend) == 96);
static_assert(offsetof(PlayerState, stats) == 120);

// One server frame. Only entities whose `present` bit is set hold this
// frame's state; the entries of absent ones are left over from earlier use of
// the slot and mean nothing.
struct DemoFrame {
    int64_t serverframe; // -1: empty slot
    EntityState entities[MAX_EDICTS];
    uint8_t present[MAX_EDICTS / 8];
    uint8_t areabits[MAX_AREABITS];
    uint8_t connected[MAX_RELAY_PLAYERS / 8];
};

struct DemoPlayer {
    char layout[MAX_LAYOUT_TEXT];
    int16_t inventory[MAX_ITEMS];
    PlayerState ps[UPDATE_BACKUP];
};

// What the walk knows of the frame ring: the frames it decoded last, one
// after another, each (but the first) numbered and delta-coded from the one
// before, and the frame in which an entry last changed each entity's record.
// When the whole of the last sixteen frames is such a run, a new frame's slot
// still holds the records of sixteen frames back, and the records no entry
// changed since then need not be carried again.
struct DemoRun {
    int64_t last;     // the run's last frame, when length > 0
    int64_t length;   // frames in the run; 0 when there is none
    int64_t changed_at[MAX_EDICTS];
    uint64_t recent[MAX_EDICTS / 64]; // set for at least every entity changed in the last sixteen frames
    // The entities first changed in each of the last frames, by frame number:
    // what stops being recent when the frame falls out of the sixteen.
    int64_t changes_of[2 * UPDATE_BACKUP];
    int32_t change_count[2 * UPDATE_BACKUP];
    uint16_t changes[2 * UPDATE_BACKUP][MAX_EDICTS];
};

struct DemoState {
    Serverdata serverdata;
    char configstrings[MAX_CONFIGSTRINGS][CS_SIZE];
    DemoFrame baseline;
    DemoFrame frames[UPDATE_BACKUP];
    DemoPlayer* players;
    int32_t num_players;
    int64_t current_frame;
    int64_t delta_frame;
    // Where each entity was when a frame last listed it (zero before that):
    // the place of events naming an entity the current frame does not hold.
    float seen_origin[MAX_EDICTS][3];
    DemoRun run;
};

inline bool BitTest(const uint8_t* set, int n) { return (set[n >> 3] >> (n & 7)) & 1; }
inline void BitSet(uint8_t* set, int n) { set[n >> 3] |= uint8_t(1u << (n & 7)); }
inline void BitClear(uint8_t* set, int n) { set[n >> 3] &= uint8_t(~(1u << (n & 7))); }

void DM2_Init(DemoState* ds);
// To be called after anything but the walk writes the frame ring (a key
// frame restored): the next frame carries every record again.
void DM2_RingChanged(DemoState* ds);
void DM2_FillConfigstrings(char (*cs)[CS_SIZE]);

// Records of recorded players the loaders allocate: in a relay recording one
// per client slot of its configstring 30 (at most 256, none for anything but
// a positive number), in every other recording one (in a server's own
// recording that record follows nobody).
int DM2_PlayerCount(const DemoState* ds);
// Client slot of recorded player p: p itself in a relay recording, the server
// data's playernum in a client's recording; -1 when there is none.
int DM2_PlayerSlot(const DemoState* ds, int p);
// Entity number of recorded player p's own body (its slot + 1), -1 for none.
int DM2_PlayerEntity(const DemoState* ds, int p);
// The "name\\skin" configstring of recorded player p; empty for none.
const char* DM2_PlayerConfigstring(const DemoState* ds, int p);

// One block into b (fresh BlockInit, capacity 65535): 0 with b->length the
// block length (0xFFFFFFFF at the end marker or end of file), or -1 with
// length 0 on a short read or a length beyond the block's capacity.
int DM2_ReadBlock(Block* b, PackHandle* f);
int DM2_WriteBlock(const Block* b, PackHandle* f);

int DM2_ReadServerdata(Block* b, Serverdata* sd);
int DM2_WriteServerdata(Block* b, const Serverdata* sd);
// text must hold the longest string the block can carry (its length + 1 bytes).
int DM2_ReadConfigstring(Block* b, int* index, char* text);
int DM2_WriteConfigstring(Block* b, int index, const char* text);
int DM2_ReadGenericString(Block* b, char* text, size_t capacity);
int DM2_WriteGenericString(Block* b, const char* text);
int DM2_ReadPrint(Block* b, int* level, char* text, size_t capacity);
int DM2_WritePrint(Block* b, int level, const char* text);
// SVC_DOWNLOAD body: Short size of this chunk, Byte percent of the file sent
// so far, then the chunk's bytes; a size of -1 (refused, not found) is
// followed by a Byte 0 and nothing else. The read gives the bytes in place.
int DM2_ReadDownload(Block* b, int* size, int* percent, const uint8_t** data);
int DM2_WriteDownload(Block* b, const uint8_t* data, int size, int percent);

// Name of a message id ("frame", "packetentities", ...), or null for an unknown id.
const char* DM2_MessageName(int id);
