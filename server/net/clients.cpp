// Connectionless handshake, challenges and the client slots.
#include "server/net/clients.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/dm2.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/menu.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/net/net.h"

namespace {

constexpr uint64_t kChallengeLife = 3000;

struct ChallengeEntry {
    NetAddress address;
    int32_t challenge;
    uint64_t expiry; // 0: entry unused
};

// A fixed table: a flood of requests from spoofed addresses replaces the least
// recently asked entries instead of growing memory or the cost of each lookup.
ChallengeEntry challenges[MAX_CHALLENGES];

bool SameAddress(const NetAddress* a, const NetAddress* b) { return Net_CompareAddress(a, b) == 0; }

void Reply(const NetAddress* to, const char* text)
{
    Chan_SendConnectionless(server.socket, text, strlen(text), to);
}

// Frees an occupied slot and keeps the count of occupied slots right. A slot
// freed by a restart still holds its menus until its client comes back here.
void FreeSlot(Client* cl)
{
    if (cl->state != CS_FREE && server.numclients > 0)
        server.numclients--;
    Menu_CloseAll(&cl->menu);
    ResetClient(cl);
}

// Connectionless prints put the text on the line after the word: a stock
// client takes the first line as the command and shows only what follows it.
constexpr const char* kServerFull = "print\nServer is full.\n";
constexpr const char* kBadPassword = "print\nPassword required or incorrect.\n";
constexpr const char* kNothingLoaded = "print\nNo recording is playing yet; try again later.\n";

} // namespace

void GetChallengeRequest(const NetAddress* from)
{
    // A server that has not loaded a recording since it started has no level to sign on to.
    if (!server.loaded) {
        Reply(from, kNothingLoaded);
        return;
    }
    if (server.numclients >= server.maxclients) {
        Reply(from, kServerFull);
        return;
    }
    char text[32];
    snprintf(text, sizeof text, "challenge %d\n", GetChallenge(from));
    Reply(from, text);
}

void ConnectRequest(const NetAddress* from)
{
    int protocol = atoi(Cmd_Argv(1));
    int ours = Cvar_Int(server.protocol, 34);
    if (protocol != ours) {
        // Frames are written in our protocol only; a client of another one would
        // misread all of them. Clients that speak a newer protocol retry on this reply.
        char text[64];
        snprintf(text, sizeof text, "print\nServer is protocol version %d.\n", ours);
        Reply(from, text);
        return;
    }
    if (!CheckChallenge(from, atoi(Cmd_Argv(3))))
        return;
    if (!server.loaded) {
        Reply(from, kNothingLoaded);
        return;
    }
    const char* password = server.password ? server.password->string : "";
    if (password[0] && strcmp(password, "none") != 0 &&
        strcmp(password, Info_ValueForKey(Cmd_Argv(4), "password")) != 0) {
        Reply(from, kBadPassword);
        return;
    }
    if (server.numclients >= server.maxclients) {
        Reply(from, kServerFull);
        return;
    }
    Client* cl = FindClientSlot(from);
    if (!cl) {
        Reply(from, kServerFull);
        return;
    }
    // Copied before anything else can rebuild the argument list.
    char userinfo[MAX_INFO_STRING];
    strncpy(userinfo, Cmd_Argv(4), sizeof userinfo - 1);
    userinfo[sizeof userinfo - 1] = 0;
    uint16_t qport = uint16_t(atoi(Cmd_Argv(2)));

    FreeSlot(cl);
    cl->state = CS_CONNECTED;
    cl->protocol = protocol;
    cl->qport = qport;
    cl->chan.address = *from;
    cl->timeout = mstime() + Chan_TimeoutMs();
    ConnectClient(cl, userinfo);
    Reply(from, "client_connect\n");
}


int GetChallenge(const NetAddress* from)
{
    uint64_t now = mstime();
    ChallengeEntry* slot = nullptr;
    for (ChallengeEntry& e : challenges) {
        if (e.expiry != 0 && SameAddress(&e.address, from)) {
            e.expiry = now + kChallengeLife;
            return e.challenge;
        }
        // The first unused entry, else the one asked for least recently.
        if (!slot || (slot->expiry != 0 && (e.expiry == 0 || e.expiry < slot->expiry)))
            slot = &e;
    }
    slot->address = *from;
    slot->challenge = rand();
    slot->expiry = now + kChallengeLife;
    return slot->challenge;
}

int CheckChallenge(const NetAddress* from, int number)
{
    for (ChallengeEntry& e : challenges)
        if (e.expiry != 0 && SameAddress(&e.address, from)) {
            int ok = e.challenge == number;
            e = ChallengeEntry{};
            return ok;
        }
    return 0;
}

void ExpireChallenges() { ExpireChallengesAt(mstime()); }

void ExpireChallengesAt(uint64_t now)
{
    for (ChallengeEntry& e : challenges)
        if (e.expiry != 0 && e.expiry <= now)
            e = ChallengeEntry{};
}

void ClearChallenges()
{
    for (ChallengeEntry& e : challenges)
        e = ChallengeEntry{};
}

int CountChallenges()
{
    int n = 0;
    for (const ChallengeEntry& e : challenges)
        n += e.expiry != 0;
    return n;
}

namespace {

// Which slot a sequenced datagram belongs to, remembered by sender so that a
// datagram does not look at every slot: a small table probed from the hash
// of address, port and qport. An entry is only a hint, checked against the
// slot it names; a miss falls back to the search and remembers its answer.
constexpr int kSenderEntries = 1024;
constexpr int kSenderProbes = 4;
struct SenderEntry {
    uint32_t address;
    uint16_t port, qport;
    int32_t slot;
};
SenderEntry senders[kSenderEntries];

bool SlotMatches(int slot, const NetAddress* from, uint16_t qport)
{
    if (slot < 0 || slot >= server.maxclients || !server.clients)
        return false;
    const Client* cl = &server.clients[slot];
    return cl->state != CS_FREE && cl->qport == qport && Net_CompareAddress(&cl->chan.address, from) == 0;
}

// Whether the entry still names the slot of its own sender.
bool EntryHolds(const SenderEntry& e)
{
    NetAddress a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = e.address;
    a.sin_port = e.port;
    return SlotMatches(e.slot, &a, e.qport);
}

uint32_t SenderHash(const NetAddress* from, uint16_t qport)
{
    uint32_t h = from->sin_addr.s_addr * 2654435761u;
    h ^= (uint32_t(from->sin_port) << 16 | qport) * 2246822519u;
    return h ^ (h >> 15);
}

} // namespace

Client* FindClient(const NetAddress* from, uint16_t qport)
{
    const uint32_t h = SenderHash(from, qport);
    auto entry = [h](int k) { return &senders[(h + uint32_t(k)) % kSenderEntries]; };
    for (int k = 0; k < kSenderProbes; k++) {
        const SenderEntry* e = entry(k);
        if (e->address == from->sin_addr.s_addr && e->port == from->sin_port && e->qport == qport &&
            SlotMatches(e->slot, from, qport))
            return &server.clients[e->slot];
    }
    for (int i = 0; i < server.maxclients && server.clients; i++)
        if (SlotMatches(i, from, qport)) {
            // Into an entry that no longer holds (its slot was freed or taken
            // by another client), else over the first.
            SenderEntry* e = entry(0);
            for (int k = 0; k < kSenderProbes; k++)
                if (!EntryHolds(*entry(k))) {
                    e = entry(k);
                    break;
                }
            *e = SenderEntry{from->sin_addr.s_addr, from->sin_port, qport, i};
            return &server.clients[i];
        }
    return nullptr;
}

void PrefetchSender(const NetAddress* from, uint16_t qport)
{
    // The table is small and stays cached; the slot it names is what is far.
    const SenderEntry& e = senders[SenderHash(from, qport) % kSenderEntries];
    if (e.slot >= 0 && e.slot < server.maxclients && server.clients)
        PrefetchClient(&server.clients[e.slot], CLIENT_PACKET_FIELDS);
}

Client* FindClientSlot(const NetAddress* from)
{
    Client* free_slot = nullptr;
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (Net_CompareAddress(&cl->chan.address, from) == 0)
            return cl;
        if (!free_slot && cl->state == CS_FREE)
            free_slot = cl;
    }
    return free_slot;
}

void ResetClient(Client* cl)
{
    // The message storage needs no clearing: only what is written is read.
    memset(static_cast<void*>(cl), 0, offsetof(Client, datagram_buf));
    BlockInit(&cl->datagram, cl->datagram_buf, sizeof cl->datagram_buf);
    BlockInit(&cl->resend, cl->resend_buf, sizeof cl->resend_buf);
    BlockInit(&cl->reliable, cl->reliable_buf, sizeof cl->reliable_buf);
    // Sequence 0 would read as "no reliable pending": numbering starts at 1.
    cl->chan.outgoing_sequence = 1;
    // Nothing acknowledged yet: frame 0 must not serve as a delta base.
    cl->lastframe = NO_FRAME;
    cl->player = -1;
}

int ConnectClient(Client* cl, const char* userinfo)
{
    SetUserinfo(cl, userinfo);
    Com_Printf("%s connected from %s\n", cl->name, Net_AddressToString(&cl->chan.address));
    cl->player = -1;
    server.numclients++;
    return 1;
}

void SetUserinfo(Client* cl, const char* text)
{
    if (!text || !Info_Validate(text))
        text = "\\name\\badinfo\\skin\\male/grunt";
    strncpy(cl->userinfo, text, sizeof cl->userinfo - 1);
    cl->userinfo[sizeof cl->userinfo - 1] = 0;
    strncpy(cl->name, Info_ValueForKey(text, "name"), sizeof cl->name - 1);
    cl->name[sizeof cl->name - 1] = 0;
    int fov = atoi(Info_ValueForKey(text, "fov"));
    cl->ps.fov = fov <= 0 ? 90.0f : fov > 160 ? 160.0f : float(fov);
}

void DisconnectClient(Client* cl)
{
    Com_Printf("%s disconnected\n", cl->name);
    FreeSlot(cl);
}

void TimeOutClient(Client* cl)
{
    Com_Printf("%s timed out\n", cl->name);
    FreeSlot(cl);
}

void BroadcastPrint(int reliable, int level, const char* fmt, ...)
{
    char text[MAX_PRINT];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, fmt, ap);
    va_end(ap);
    Com_Printf("%s", text);
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state == CS_FREE)
            continue;
        Block* b = reliable ? &cl->reliable : &cl->datagram;
        WriteByte(b, SVC_PRINT);
        DM2_WritePrint(b, level, text);
    }
}

void BlockPrintf(Block* b, int level, const char* fmt, ...)
{
    char text[MAX_PRINT];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, fmt, ap);
    va_end(ap);
    WriteByte(b, SVC_PRINT);
    DM2_WritePrint(b, level, text);
}

void DropClient(Client* cl, const char* fmt, ...)
{
    uint8_t storage[MAX_PAYLOAD];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    if (fmt) {
        char text[MAX_PRINT];
        va_list ap;
        va_start(ap, fmt);
        FormatText(text, fmt, ap);
        va_end(ap);
        WriteByte(&b, SVC_PRINT);
        DM2_WritePrint(&b, 2, text);
        if (WriteOverflow(&b))
            BlockRewind(&b); // a reason too long for a packet: the disconnect alone
    }
    WriteByte(&b, SVC_DISCONNECT);
    Chan_SendLast(server.socket, b.data, b.length, &cl->chan);
    DisconnectClient(cl);
}

void NoteAcknowledged(Client* cl, uint64_t frame, uint64_t now)
{
    if (frame == NO_FRAME)
        return;
    ClientFrame* f = &cl->frames[frame & UPDATE_MASK];
    if (f->sent_ms == 0 || f->latency >= 0 || f->serverframe != int64_t(frame) || now < f->sent_ms)
        return;
    const uint64_t took = now - f->sent_ms;
    f->latency = took > 9999 ? 9999 : int32_t(took);
}

int ClientPing(const Client* cl)
{
    int64_t sum = 0;
    int count = 0;
    for (const ClientFrame& f : cl->frames)
        if (f.sent_ms != 0 && f.latency >= 0) {
            sum += f.latency;
            count++;
        }
    return count ? int(sum / count) : 0;
}
