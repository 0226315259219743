// What the module sends each client between two of the host's packets, kept
// within what the packet has room for, and the status bar each client has.
#include <cstring>

#include "common/block.h"
#include "game/g_local.h"

namespace {

// What a stock host sends a client each frame is one datagram of at most
// 1400 bytes: its own frame message (header, player state, the entities in
// view) first, then what the module sent the client since the last one.
// The frame message is cut at about 1250 bytes of entities, so after a full
// frame (the first one of a client entering a level) only a little is left;
// a steady frame of a busy match takes some 500. The module keeps within
// what is left, counting what it sends reliably (prints, and the
// recording's configstrings, which the host sends every client) too: past
// it the host would drop the frame whole ("msg overflowed"), or the
// unreliable part of a packet the reliable part filled ("dumped unreliable").
constexpr size_t kRoom = 800;
constexpr size_t kQuietRoom = 96;
// A followed view that moves farther than this in a frame (a teleport, a
// respawn) brings a frame of mostly new entities.
constexpr float kJump = 400;

constexpr int kSlots = 256;
// Prints that did not fit wait for a later datagram, up to this much.
constexpr size_t kWaitingPrints = 1024;

struct Datagram {
    uint16_t used;   // bytes sent unreliably since the host's last packet
    bool quiet;      // the next packet carries a full frame
    bool bar_empty;  // configstring 5 as the client has it: the demo's (false) or empty
    bool want_empty; // and as it should be
    uint16_t waiting;                // bytes of prints waiting (whole messages)
    uint8_t prints[kWaitingPrints];
};
Datagram datagrams[kSlots + 1];

Datagram* Of(const edict_t* ent)
{
    const int n = EntityIndex(ent);
    return n >= 1 && n <= kSlots ? &datagrams[n] : nullptr;
}

bool Jumped(const edict_t* ent)
{
    const gclient_t* cl = ent->client;
    const PlayerState* s = cl && cl->followed >= 0 ? RecordedState(cl->followed) : nullptr;
    if (!s || !(cl->flags & (SF_LOCKPOS | SF_LOCKVIEW)))
        return false;
    const pmove_state_t* pm = Movement(s);
    float d2 = 0;
    for (int k = 0; k < 3; k++) {
        const float d = pm->origin[k] * 0.125f - ent->s.origin[k];
        d2 += d * d;
    }
    return d2 > kJump * kJump;
}

} // namespace

bool G_Fits(const edict_t* ent, size_t bytes)
{
    const Datagram* d = Of(ent);
    if (!d)
        return false;
    if (d->quiet || Jumped(ent))
        return d->used + bytes <= kQuietRoom;
    // A message bigger than the room (the longest layouts) goes alone.
    return d->used + bytes <= kRoom || d->used == 0;
}

void G_Unicast(edict_t* ent, size_t bytes, int reliable)
{
    G_ReliableSent(ent, bytes); // reliable or not, it takes room in the next packet
    gi.unicast(ent, reliable);
}

void G_ReliableSent(const edict_t* ent, size_t bytes)
{
    // It goes out in front of the next frame when nothing reliable is in
    // flight, and shares that packet's room.
    if (Datagram* d = Of(ent))
        d->used = uint16_t(d->used + bytes < 0xFFFF ? d->used + bytes : 0xFFFF);
}

void G_QuietFrame(const edict_t* ent)
{
    if (Datagram* d = Of(ent))
        d->quiet = true;
}

void G_PacketsSent()
{
    for (Datagram& d : datagrams) {
        d.used = 0;
        d.quiet = false;
    }
}

void G_ResetDatagrams() { memset(datagrams, 0, sizeof datagrams); }

namespace {

void Send(edict_t* ent, int id, const uint8_t* body, size_t length, int reliable)
{
    gi.WriteByte(id);
    for (size_t i = 0; i < length; i++)
        gi.WriteByte(body[i]);
    G_Unicast(ent, 1 + length, reliable);
}

} // namespace

bool G_SendToClient(edict_t* ent, int id, const uint8_t* body, size_t length, int reliable)
{
    if (length >= size_t(HOST_MSGLEN))
        return false;
    Datagram* d = Of(ent);
    if (!reliable && d && (id == SVC_PRINT || id == SVC_CENTERPRINT) && (d->waiting || !G_Fits(ent, 1 + length))) {
        // A print is kept for a later datagram, behind those already waiting.
        if (d->waiting + 3 + length > sizeof d->prints)
            return false;
        uint8_t* at = d->prints + d->waiting;
        at[0] = uint8_t(id);
        at[1] = uint8_t(length);
        at[2] = uint8_t(length >> 8);
        memcpy(at + 3, body, length);
        d->waiting = uint16_t(d->waiting + 3 + length);
        return true;
    }
    if (!reliable && !G_Fits(ent, 1 + length))
        return false;
    Send(ent, id, body, length, reliable);
    return true;
}

void G_SendWaitingPrints(edict_t* ent)
{
    Datagram* d = Of(ent);
    if (!d)
        return;
    size_t at = 0;
    while (at < d->waiting) {
        const uint8_t* m = d->prints + at;
        const size_t length = size_t(m[1] | m[2] << 8);
        if (!G_Fits(ent, 1 + length))
            break;
        Send(ent, m[0], m + 3, length, 0);
        at += 3 + length;
    }
    memmove(d->prints, d->prints + at, d->waiting - at);
    d->waiting = uint16_t(d->waiting - at);
}

void G_ForgetWaitingPrints(const edict_t* ent)
{
    if (Datagram* d = Of(ent))
        d->waiting = 0;
}

void G_SendStatusbar(edict_t* ent, const char* text, int reliable)
{
    Datagram* d = Of(ent);
    if (!d)
        return;
    d->want_empty = text[0] == 0;
    if (reliable)
        G_SendPendingStatusbar(ent, true);
}

void G_ClientHasDemoStatusbar(const edict_t* ent)
{
    if (Datagram* d = Of(ent))
        d->bar_empty = false;
}

void G_EveryClientHasDemoStatusbar()
{
    for (Datagram& d : datagrams)
        d.bar_empty = false;
}

void G_SendPendingStatusbar(edict_t* ent, bool reliable)
{
    Datagram* d = Of(ent);
    const char* demo = DemoStatusbar();
    // Both texts are the same when the demo has no status bar.
    if (!d || d->bar_empty == d->want_empty || !demo[0])
        return;
    const char* text = d->want_empty ? "" : demo;
    // id, index, text and its end: a bar that cannot go in one message is not sent.
    const size_t size = strlen(text) + 4;
    if (size > size_t(HOST_MSGLEN) || (!reliable && !G_Fits(ent, size)))
        return;
    gi.WriteByte(SVC_CONFIGSTRING);
    gi.WriteShort(CS_STATUSBAR);
    gi.WriteString(text);
    G_Unicast(ent, size, reliable);
    d->bar_empty = d->want_empty;
}

