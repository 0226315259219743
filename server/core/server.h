// The standalone server's process-wide records (the server, its client slots
// and their packet channels, console variables) and its console output. Every
// other file of the server builds on this one; it calls none of them.
#pragma once
#include <netinet/in.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/block.h"
#include "common/dm2.h"
#include "common/spectate.h"

struct Menu;
struct PackHandle;
struct Timeline;

inline constexpr int MAX_MSGLEN = 1400;     // texts of one message (layouts)
inline constexpr int MAX_DATAGRAM = 65535;  // received datagrams
inline constexpr int MAX_CLIENTS = 256;
// The largest datagram a stock client takes: it reads into a 1400-byte buffer
// and drops any datagram that fills it ("Oversize packet"). No datagram of ours
// is longer, header included.
inline constexpr int MAX_PACKET = 1399;
inline constexpr int PACKET_HEADER = 8;                        // sequence and acknowledge words
inline constexpr int MAX_PAYLOAD = MAX_PACKET - PACKET_HEADER; // messages of one sequenced datagram
// Reliable messages waiting for one client. A client acknowledging normally
// never comes near it; one whose queue grows past it is dropped.
inline constexpr int MAX_RELIABLE_QUEUE = 65536;

using NetAddress = sockaddr_in;

// Console variable flags.
enum : int {
    CVAR_MARKED = 0x01,
    CVAR_USER = 0x02,
    CVAR_SERVER = 0x04,
    CVAR_READONLY = 0x08,
    CVAR_LATCHED = 0x10,
    CVAR_SECRET = 0x20, // the value is never printed (a password)
};

struct Setting;

struct Cvar {
    char* name;
    char* string;
    char* latched;
    int32_t flags;
    float value;
    Cvar* next;
    const Setting* setting; // the row of the settings table that checks its values; null for others
};

struct Channel {
    NetAddress address;
    uint64_t incoming_sequence;
    uint64_t ack_bit;
    uint64_t last_reliable_in;
    uint64_t outgoing_sequence;   // starts at 1, so 0 always means "no reliable pending"
    uint64_t incoming_reliable_bit;
    uint64_t reliable_pending;
    uint64_t send_deadline;
    uint64_t reliable_since;      // ms: when the pending reliable data first went out
};

// Quake II user command, as the client's move messages carry it.
struct UserCmd {
    uint8_t msec;
    uint8_t buttons;
    int16_t angles[3];
    int16_t forwardmove;
    int16_t sidemove;
    int16_t upmove;
    uint8_t impulse;
    uint8_t lightlevel;
};
static_assert(sizeof(UserCmd) == 16);

struct ClientFrame {
    PlayerState ps;
    uint8_t visible[MAX_EDICTS / 8];
    // Round trip: when the frame went out, and how long its acknowledgement
    // took (-1 until it comes).
    int64_t serverframe;
    uint64_t sent_ms;
    int32_t latency;
};

enum : int {
    CS_FREE = 0,
    CS_CONNECTED = 1,
    CS_SERVERDATA = 2,
    CS_CONFIGSTRINGS = 3,
    CS_BASELINES = 4,
    CS_ACTIVE = 5,
};

// A new client's spectator settings (Client.flags, bits of common/spectate.h):
// lock position and view, status bar, layout and tint.
inline constexpr int SF_DEFAULT = SF_LOCKPOS | SF_LOCKVIEW | SF_STATUSBAR | SF_LAYOUT | SF_TINT;
static_assert(SF_DEFAULT == 0xB3);

// A client slot. What every packet and every frame touches comes first, so a
// pass over hundreds of slots reads a few cache lines of each; the history,
// texts and message storage follow.
struct Client {
    int32_t state;
    uint16_t qport;
    int32_t protocol;
    int32_t player;
    int32_t flags;
    uint64_t lastframe; // 0xFFFFFFFF = none
    // The timeline it watches (null: the shared one, server/core/timeline.h),
    // and the replay commands it gave since the last frame: a move in blocks,
    // a hold to toggle, a return to the shared timeline.
    Timeline* timeline;
    int32_t replay_move;
    uint8_t replay_hold;
    uint8_t replay_live;
    uint64_t timeout;
    Channel chan;
    float viewangles[3];
    float origin[3];
    float velocity[3];
    float chase_distance;
    int32_t buttons;
    int32_t layout_changed;
    int32_t inventory_changed;
    // Map download (download.cpp): entry of the shared file table plus one (0
    // none), whether the client has asked for the next chunk, and the next
    // byte to send. Looked at after every packet of the client.
    int32_t download;
    int32_t download_asked;
    uint64_t download_offset;
    Menu* menu;
    Block datagram;   // unreliable messages for the next frame packet
    Block resend;     // the reliable messages in flight: one packet's worth
    Block reliable;   // reliable messages waiting, whole, in the order written
    PlayerState ps;
    uint8_t visible[MAX_EDICTS / 8];
    char name[16];
    ClientFrame frames[UPDATE_BACKUP];
    char userinfo[512];
    char layout[MAX_LAYOUT_TEXT];
    int16_t inventory[MAX_ITEMS];
    // storage of the three blocks
    uint8_t datagram_buf[MAX_PAYLOAD];
    uint8_t resend_buf[MAX_PAYLOAD];
    uint8_t reliable_buf[MAX_RELIABLE_QUEUE];
};

// The fields a datagram of the client touches (its channel, view, download
// and message blocks) end here; a pass over all slots reads up to `name`.
static_assert(offsetof(Client, download_offset) < offsetof(Client, ps) &&
              offsetof(Client, reliable) < offsetof(Client, ps) && offsetof(Client, ps) < offsetof(Client, name));
inline constexpr size_t CLIENT_PACKET_FIELDS = offsetof(Client, ps);
inline constexpr size_t CLIENT_FRAME_FIELDS = offsetof(Client, name);

// Asks the processor for the first `bytes` of a slot ahead of reaching it. Of
// a free slot only its state is read, so a pass over a few clients among
// hundreds of slots does not pull in the rest.
inline void PrefetchClient(const Client* cl, size_t bytes = CLIENT_FRAME_FIELDS)
{
    if (cl->state == CS_FREE)
        return;
    const char* p = reinterpret_cast<const char*>(cl);
    for (size_t at = 64; at < bytes; at += 64)
        __builtin_prefetch(p + at);
}

inline constexpr uint64_t NO_FRAME = 0xFFFFFFFFu;

struct Server {
    int32_t state; // 0 stopped, 1 running
    char* console_text;
    char* demo_text;
    PackHandle* demo;
    int32_t socket;
    uint64_t wait_until;
    int32_t maxclients;
    int32_t numclients;
    Serverdata out_serverdata;
    uint8_t connected[MAX_RELAY_PLAYERS / 8];
    Cvar* cvars;
    Client* clients;
    // A recording's header is in the demo state (a level spectators can sign
    // on to); false until the first one loads after a start.
    bool loaded;
    // Number of the level clients sign on to: stuffed with "precache", echoed
    // by the client's "begin". Changes on every start and map change.
    int32_t spawncount;

    // registered console variables
    Cvar* basedir;
    Cvar* demoname;
    Cvar* game;
    Cvar* hostname;
    Cvar* mapname;
    Cvar* maxclients_var;
    Cvar* password;
    Cvar* port;
    Cvar* ip;
    Cvar* protocol;
    Cvar* timescale;
    Cvar* rcon_password;
    Cvar* public_server;
    Cvar* allow_download;
    Cvar* allow_download_maps;
    Cvar* timeout;
};

extern Server server;
extern DemoState demostate;

// Console output. Every text the server prints goes through one buffer of this
// size (its terminator included); vsnprintf cuts a longer text at the end.
inline constexpr int MAX_PRINT = 4096;
__attribute__((format(printf, 2, 0))) void FormatText(char (&text)[MAX_PRINT], const char* fmt, va_list ap);
// Writes the text to standard output at once (supervisors read it through a pipe),
// and to the open capture, if any.
void PrintText(const char* text);

// While a capture is open, console text is also collected for a remote
// console: `flush` gets the held text (never more than `limit` characters)
// whenever the next text would not fit, on Print_FlushCapture and when the
// capture ends. The capture's storage belongs to whoever opened it.
struct PrintCapture {
    char* text;      // `limit` + 1 characters of room
    size_t limit;
    size_t length;
    void (*flush)(const char* text, size_t length, void* user);
    void* user;
};
void Print_BeginCapture(PrintCapture* capture);
// Hands over what is held (the socket is about to close, say); the capture stays open.
void Print_FlushCapture();
void Print_EndCapture();
