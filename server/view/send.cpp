// The send step: frames, unreliable messages and units of the reliable queue,
// packed into datagrams of at most MAX_PACKET bytes.
#include "server/view/send.h"

#include <cstring>

#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/hooks.h"
#include "common/spectate.h"
#include "common/sys.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/net/download.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/view/cull.h"
#include "server/view/view.h"

namespace {

uint8_t frame_storage[MAX_PAYLOAD];
uint8_t packet_storage[MAX_PAYLOAD];

// Player state deltas of this frame: spectators locked on the same player
// send the same state against the same acknowledged one. Real clients rarely
// share one (the view angles they steer with go into the state), so once a
// frame has shown no sharing among its first spectators the cache stands
// aside until the next frame.
constexpr int kPsEntries = 8;
constexpr int kPsTrial = 16;
struct EncodedPs {
    uint64_t generation;
    PlayerState to, from;
    uint32_t length;
    uint8_t bytes[256];
};
EncodedPs ps_cache[kPsEntries];
int ps_next;
uint64_t ps_generation;
int ps_hits, ps_misses;

bool SamePs(const PlayerState& a, const PlayerState& b)
{
    // The angles differ first between spectators: a cheap look before the whole compare.
    return memcmp(a.delta_angles, b.delta_angles, sizeof a.delta_angles) == 0 && memcmp(&a, &b, sizeof a) == 0;
}

void WritePlayerState(Block* msg, const PlayerState* to, const PlayerState* from)
{
    const uint64_t gen = Cull_Generation();
    if (gen != ps_generation) {
        ps_generation = gen;
        ps_hits = ps_misses = 0;
    }
    const bool sharing = Cull_Sharing() && (ps_hits > 0 || ps_misses < kPsTrial);
    if (sharing && !WriteOverflow(msg)) {
        for (const EncodedPs& e : ps_cache)
            if (e.generation == gen && SamePs(e.to, *to) && SamePs(e.from, *from)) {
                BlockWrite(msg, e.bytes, e.length);
                ps_hits++;
                return;
            }
        ps_misses++;
    }
    const uint64_t start = msg->length;
    DM2_WritePS(msg, to, from);
    if (!sharing || WriteOverflow(msg) || msg->length - start > sizeof ps_cache[0].bytes)
        return;
    EncodedPs& e = ps_cache[ps_next];
    ps_next = (ps_next + 1) % kPsEntries;
    e.generation = gen;
    e.to = *to;
    e.from = *from;
    e.length = uint32_t(msg->length - start);
    memcpy(e.bytes, msg->data + start, e.length);
}

// The frame the client's next frame is coded against: the one it
// acknowledged, while the demo's ring and the client's own history still hold
// it; otherwise none (lastframe NO_FRAME, -1).
int64_t DeltaFrame(Client* cl)
{
    // A stock client takes a delta frame number of 0 or below (as a signed word)
    // for "no delta" and would decode a frame coded against frame 0 as a full one.
    // The frame must also be the one the client was sent in that slot: after a
    // jump of its timeline both may hold other moments.
    const DemoState* ds = DemoOf(cl);
    const uint64_t f = cl->lastframe;
    if (f != NO_FRAME && (f == 0 || f > 0x7FFFFFFFu || ds->frames[f & UPDATE_MASK].serverframe != int64_t(f) ||
                          cl->frames[f & UPDATE_MASK].serverframe != int64_t(f)))
        cl->lastframe = NO_FRAME;
    return cl->lastframe == NO_FRAME ? -1 : int64_t(cl->lastframe);
}

// Spectators of one group get the same frame bytes, built once and copied:
// the same frame coded against the same acknowledged one, from the same eye
// (the same culled entities), with the same player state, and holding the
// same entities in the acknowledged frame. The key is what is cheap to
// compare first; whatever else comes to tell frames apart joins it.
struct GroupKey {
    uint64_t generation; // Cull_Generation(): changes with the demo frame and the map
    int32_t timeline;    // the timeline's id, 0 the shared one
    int64_t frame;       // its demo frame
    int64_t delta;       // -1: coded from the baselines
    int32_t own_body;    // the body left out of the view, -1 none
    float eye[3];        // where the spectator looks from
};
struct Group {
    GroupKey key;
    bool used;
    PlayerState to, from;
    uint8_t old_visible[MAX_EDICTS / 8];
    uint8_t visible[MAX_EDICTS / 8];
    uint32_t length;
    uint8_t bytes[MAX_PAYLOAD];
};
constexpr int kGroups = 32;
Group g_groups[kGroups];
int g_group_next;
SendCounts g_counts;

bool SameKey(const GroupKey& a, const GroupKey& b)
{
    return a.generation == b.generation && a.timeline == b.timeline && a.frame == b.frame && a.delta == b.delta &&
           a.own_body == b.own_body &&
           memcmp(a.eye, b.eye, sizeof a.eye) == 0;
}

GroupKey KeyOf(const Client* cl, int64_t delta)
{
    const DemoState* ds = DemoOf(cl);
    GroupKey k{Cull_Generation(), TimelineOf(cl)->id, ds->current_frame, delta, -1, {}};
    k.own_body = SpectatorHiddenBody(ds, cl->flags, cl->player);
    Cull_EyeOf(cl, k.eye);
    return k;
}

const PlayerState* DeltaPs(const Client* cl, int64_t delta)
{
    static const PlayerState kZero{};
    return delta < 0 ? &kZero : &cl->frames[delta & UPDATE_MASK].ps;
}

const uint8_t* OldVisible(const Client* cl, int64_t delta)
{
    static const uint8_t kNone[MAX_EDICTS / 8] = {};
    return delta < 0 ? kNone : cl->frames[delta & UPDATE_MASK].visible;
}

Group* FindGroup(const Client* cl, const GroupKey& key)
{
    const PlayerState* from = DeltaPs(cl, key.delta);
    const uint8_t* old_visible = OldVisible(cl, key.delta);
    for (Group& g : g_groups)
        if (g.used && SameKey(g.key, key) && SamePs(g.to, cl->ps) && SamePs(g.from, *from) &&
            memcmp(g.old_visible, old_visible, sizeof g.old_visible) == 0)
            return &g;
    return nullptr;
}

void KeepGroup(const Client* cl, const GroupKey& key, const Block* frame)
{
    if (frame->length > sizeof g_groups[0].bytes)
        return;
    Group& g = g_groups[g_group_next];
    g_group_next = (g_group_next + 1) % kGroups;
    g.key = key;
    g.used = true;
    g.to = cl->ps;
    g.from = *DeltaPs(cl, key.delta);
    memcpy(g.old_visible, OldVisible(cl, key.delta), sizeof g.old_visible);
    memcpy(g.visible, cl->visible, sizeof g.visible);
    g.length = uint32_t(frame->length);
    memcpy(g.bytes, frame->data, frame->length);
}

// What the client was sent in this frame: the base of later deltas.
void RecordFrame(Client* cl)
{
    const int64_t current = DemoOf(cl)->current_frame;
    ClientFrame* f = &cl->frames[current & UPDATE_MASK];
    f->ps = cl->ps;
    memcpy(f->visible, cl->visible, sizeof f->visible);
    f->serverframe = current;
    f->sent_ms = Net_Clock();
    f->latency = -1;
}

// Writes the client's frame (header, player state, entities) into msg.
void WriteClientFrame(Client* cl, Block* msg)
{
    const int64_t current = DemoOf(cl)->current_frame;
    const int64_t delta = DeltaFrame(cl);

    static uint8_t areabits[32];
    static bool areabits_set;
    if (!areabits_set) {
        memset(areabits, 0xFF, sizeof areabits);
        areabits_set = true;
    }
    WriteByte(msg, SVC_FRAME);
    DM2_WriteFrame(msg, &server.out_serverdata, current, delta, int(sizeof areabits), areabits, 0, nullptr);

    WriteByte(msg, SVC_PLAYERINFO);
    WritePlayerState(msg, &cl->ps, DeltaPs(cl, delta));
    WritePacketEntities(msg, cl, delta);
}

// The frame for this tick in `frame` (empty on entry), recorded in the
// client's history when it was written whole; empty when it did not fit a
// packet. A group's frame is written once and copied to the others.
void BuildFrame(Client* cl, Block* frame)
{
    const bool sharing = Cull_Sharing();
    const GroupKey key = KeyOf(cl, DeltaFrame(cl));
    if (sharing) {
        if (const Group* g = FindGroup(cl, key)) {
            BlockWrite(frame, g->bytes, g->length);
            memcpy(cl->visible, g->visible, sizeof cl->visible);
            g_counts.copied++;
            RecordFrame(cl);
            return;
        }
    }
    g_counts.built++;
    WriteClientFrame(cl, frame);
    if (sharing && !WriteOverflow(frame))
        KeepGroup(cl, key, frame);
    if (WriteOverflow(frame) && cl->lastframe != NO_FRAME) {
        // The updates of everything the client holds do not fit a packet (a
        // crowded view): coded against the same old frame they never would, and
        // the client would never get a frame again. Coded from the baselines,
        // the entity list is bounded by the packet.
        BlockRewind(frame);
        cl->lastframe = NO_FRAME;
        WriteClientFrame(cl, frame);
    }
    if (WriteOverflow(frame)) {
        Com_Printf("%s overflowed unreliable (%u > %u)\n", cl->name, unsigned(frame->attempted),
                   unsigned(frame->size));
        BlockRewind(frame);
        return;
    }
    RecordFrame(cl);
}

// Where the message starting at `at` ends; messages that cannot be read end
// the queue (they travel, or are dropped, as one piece).
uint64_t MessageEnd(Block* q, uint64_t at)
{
    uint64_t end = ReliableMessageEnd(q, at);
    return end ? end : q->length;
}

void RemoveHead(Block* q, uint64_t n)
{
    memmove(q->data, q->data + n, q->length - n);
    q->length -= n;
    q->attempted -= n;
}

// Moves the longest run of whole messages at the head of the reliable queue
// that fits in `budget` bytes into `resend`; returns its length, 0 when the
// first message does not fit. A message too long for any packet could never
// be delivered: it is dropped with a line on the console.
uint64_t CutUnit(Client* cl, uint64_t budget)
{
    Block* q = &cl->reliable;
    for (;;) {
        if (q->length == 0)
            return 0;
        uint64_t first = MessageEnd(q, 0);
        if (first <= uint64_t(MAX_PAYLOAD))
            break;
        Com_Printf("%s: reliable message (id %d, %llu bytes) too long for a packet, dropped\n", cl->name,
                   int(q->data[0]), static_cast<unsigned long long>(first));
        RemoveHead(q, first);
    }
    uint64_t end = 0;
    while (end < q->length) {
        uint64_t next = MessageEnd(q, end);
        if (next > budget)
            break;
        end = next;
    }
    if (end == 0)
        return 0;
    BlockRewind(&cl->resend);
    BlockWrite(&cl->resend, q->data, end);
    RemoveHead(q, end);
    return end;
}

// Fills datagrams in order with whole pieces; the one that holds the
// reliable unit goes out reliably.
struct Packer {
    Client* cl;
    Block packet;
    bool reliable;
    bool sent;

    void Flush()
    {
        if (packet.length == 0)
            return;
        if (reliable)
            Chan_SendReliable(server.socket, packet.data, packet.length, &cl->chan);
        else
            Chan_SendUnreliable(server.socket, packet.data, packet.length, &cl->chan);
        BlockRewind(&packet);
        reliable = false;
        sent = true;
    }
    void Add(const uint8_t* data, uint64_t length, bool is_unit = false)
    {
        if (length == 0)
            return;
        if (packet.length + length > packet.size)
            Flush();
        BlockWrite(&packet, data, length);
        reliable = reliable || is_unit;
    }
};

// Asks for the parts of a slot's history its frame reads (the acknowledged
// frame) and writes (this frame's), and for its unreliable messages when it
// has any, ahead of reaching the slot. Its first fields must be on the way
// already: they say which frame it acknowledged.
void PrefetchFrames(const Client* cl)
{
    if (cl->state != CS_ACTIVE)
        return;
    constexpr size_t kBytes = sizeof(ClientFrame);
    const char* now = reinterpret_cast<const char*>(&cl->frames[DemoOf(cl)->current_frame & UPDATE_MASK]);
    for (size_t at = 0; at < kBytes; at += 64)
        __builtin_prefetch(now + at, 1);
    if (cl->lastframe != NO_FRAME) {
        const char* old = reinterpret_cast<const char*>(&cl->frames[cl->lastframe & UPDATE_MASK]);
        for (size_t at = 0; at < kBytes; at += 64)
            __builtin_prefetch(old + at);
    }
    if (cl->datagram.length)
        __builtin_prefetch(cl->datagram_buf);
}

// A client signing on sends a packet only when it has a command for the
// server, or once a second: a lost reply would wait that long to be noticed.
// Its reliable data goes out again once the round trip has passed without an
// answer. Nothing else is sent to it meanwhile, so the copy keeps its first
// number, and a copy that arrives after all is dropped as a duplicate.
bool ResendDue(const Client* cl, uint64_t now)
{
    if (cl->state == CS_ACTIVE)
        return false; // its packets tell of a loss at once (Chan_Accept)
    const uint64_t last = cl->chan.resent_at ? cl->chan.resent_at : cl->chan.reliable_since;
    return now >= last + Chan_ResendInterval(&cl->chan);
}

} // namespace

SendCounts Send_Counts() { return g_counts; }

uint64_t ReliableMessageEnd(Block* queue, uint64_t at)
{
    if (at >= queue->length)
        return 0;
    Block b = *queue;
    b.readpos = at;
    b.read_overflow = 0;
    int id = ReadByte(&b);
    int r = -1;
    switch (id) {
    case SVC_NOP:
    case SVC_DISCONNECT:
    case SVC_RECONNECT:
        r = 0;
        break;
    case SVC_PRINT:
        r = DM2_ReadPrint(&b, nullptr, nullptr, 0);
        break;
    case SVC_STUFFTEXT:
    case SVC_LAYOUT:
    case SVC_CENTERPRINT:
        r = DM2_ReadGenericString(&b, nullptr, 0);
        break;
    case SVC_CONFIGSTRING:
        r = DM2_ReadConfigstring(&b, nullptr, nullptr);
        break;
    case SVC_SERVERDATA: {
        Serverdata sd;
        r = DM2_ReadServerdata(&b, &sd);
        break;
    }
    case SVC_SPAWNBASELINE: {
        uint32_t bits = 0;
        EntityState es{};
        DM2_ReadEntityMask(&b, &bits);
        r = DM2_ReadEntity(&b, &es, bits);
        break;
    }
    case SVC_INVENTORY:
        r = DM2_ReadInventory(&b, nullptr);
        break;
    case SVC_SOUND:
        r = DM2_ReadSound(&b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        break;
    case SVC_TEMP_ENTITY: {
        TempEntity te;
        r = DM2_ReadTempEntity(&b, &server.out_serverdata, &te);
        break;
    }
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2:
        r = DM2_ReadMuzzleflash(&b, nullptr, nullptr);
        break;
    case SVC_DOWNLOAD:
        r = DM2_ReadDownload(&b, nullptr, nullptr, nullptr);
        break;
    default:
        return 0;
    }
    if (r < 0 || b.read_overflow)
        return 0;
    return b.readpos;
}

void SendClientPackets(Client* cl, bool frame)
{
    const uint64_t now = Net_Clock();
    Packer p{cl, {}, false, false};
    BlockInit(&p.packet, packet_storage, sizeof packet_storage);
    // A new reliable unit goes in front of the frame and is cut to the room the
    // frame leaves, so the frame is built apart; without one (most ticks) it is
    // built in the datagram itself.
    const bool unit_ready = cl->chan.reliable_pending == 0 && cl->reliable.length != 0;
    Block f;
    BlockInit(&f, frame_storage, sizeof frame_storage);
    Block* frame_block = unit_ready ? &f : &p.packet;
    if (frame && cl->state == CS_ACTIVE)
        BuildFrame(cl, frame_block);

    Block* d = &cl->datagram;
    if (WriteOverflow(d)) {
        // Its last message may be cut in the middle: none of it may reach the client.
        Com_Printf("%s overflowed unreliable (%u > %u)\n", cl->name, unsigned(d->attempted), unsigned(d->size));
        BlockRewind(d);
    }

    if (cl->state != CS_ACTIVE)
        Signon_Resend(cl, now);
    if (cl->chan.reliable_pending != 0) {
        const bool due = ResendDue(cl, now);
        if (cl->chan.send_deadline < now || due)
            Chan_ResendReliable(server.socket, cl->resend.data, cl->resend.length, &cl->chan);
        if (due)
            Signon_Prod(cl);
    } else if (unit_ready) {
        // Beside the frame and the unreliable messages if it can, beside the
        // frame alone if not, else in a datagram of its own.
        uint64_t unit = CutUnit(cl, MAX_PAYLOAD - f.length - d->length);
        if (!unit)
            unit = CutUnit(cl, MAX_PAYLOAD - f.length);
        if (!unit)
            unit = CutUnit(cl, MAX_PAYLOAD);
        if (unit)
            cl->chan.reliable_since = now;
        p.Add(cl->resend.data, unit, true);
        p.Add(f.data, f.length);
    }
    p.Add(d->data, d->length);
    p.Flush();
    BlockRewind(d);

    if (!p.sent && cl->chan.send_deadline < now)
        Chan_SendUnreliable(server.socket, nullptr, 0, &cl->chan);
}

void SendReliableUnit(Client* cl)
{
    if (cl->state == CS_FREE || cl->chan.reliable_pending != 0 || cl->reliable.length == 0 ||
        WriteOverflow(&cl->reliable))
        return;
    uint64_t unit = CutUnit(cl, MAX_PAYLOAD);
    if (!unit)
        return;
    cl->chan.reliable_since = Net_Clock();
    Chan_SendReliable(server.socket, cl->resend.data, unit, &cl->chan);
}

void SendClientMessages()
{
    Net_BeginBatch(server.socket);
    const uint64_t now = Net_Clock();
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        // Two slots ahead the first fields, one ahead what they point to.
        if (i + 2 < server.maxclients)
            PrefetchClient(cl + 2);
        if (i + 1 < server.maxclients)
            PrefetchFrames(cl + 1);
        if (cl->state == CS_FREE)
            continue;
        if (cl->timeout <= now) {
            TimeOutClient(cl);
            continue;
        }
        if (WriteOverflow(&cl->reliable)) {
            Com_Printf("%s overflowed (%d > %d)\n", cl->name, int(cl->reliable.attempted), int(cl->reliable.size));
            DropClient(cl, "You overflowed\n");
            continue;
        }
        if (cl->chan.reliable_pending != 0 && now > cl->chan.reliable_since + RELIABLE_ACK_TIMEOUT) {
            Com_Printf("%s stopped acknowledging reliable data\n", cl->name);
            DropClient(cl, "You stopped acknowledging reliable data\n");
            continue;
        }
        SendClientPackets(cl, true);
    }
    Net_EndBatch();
    Download_Sweep();
}
