#include "server/view/chat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/chat.h"
#include "common/cmd.h"
#include "common/dm2.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/sys.h"
#include "server/core/cvar.h"
#include "server/net/clients.h"
#include "server/net/net.h"

ChatEvents chat_events;

namespace {

constexpr int kPrintChat = 3;
// Lines the whole server passes on, each to every spectator: a burst, then a
// few a second, however many spectators take their turn.
constexpr double kServerBurst = 20;
constexpr double kServerPerSecond = 8;

Cvar* flood_msgs;
Cvar* flood_persecond;
Cvar* flood_waitdelay;

// What chat keeps for the spectator in one slot; it belongs to the client at
// that address, and starts over when another takes the slot.
struct Talker {
    bool known;
    NetAddress address;
    uint16_t qport;
    ChatFlood flood;
    uint8_t ignores[MAX_CLIENTS / 8];  // slots whose lines it does not get
};
Talker talkers[MAX_CLIENTS];
double server_tokens = kServerBurst;
uint64_t server_refill;

// Muted addresses (host and port): a muted spectator that connects again
// from the same client is still muted; others behind the same host are not.
constexpr int kMuted = 64;
NetAddress muted[kMuted];
int muted_count;

bool SameAddress(const NetAddress& a, const NetAddress& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool Muted(const Client* cl)
{
    for (int i = 0; i < muted_count; i++)
        if (SameAddress(muted[i], cl->chan.address))
            return true;
    return false;
}

void SetMuted(const Client* cl, bool on)
{
    for (int i = 0; i < muted_count; i++)
        if (SameAddress(muted[i], cl->chan.address)) {
            if (!on)
                muted[i] = muted[--muted_count];
            return;
        }
    if (!on)
        return;
    // A full list lets its oldest go.
    if (muted_count == kMuted) {
        memmove(muted, muted + 1, sizeof muted[0] * (kMuted - 1));
        muted_count--;
    }
    muted[muted_count++] = cl->chan.address;
}

int SlotOf(const Client* cl) { return int(cl - server.clients); }

Talker* Of(Client* cl)
{
    const int slot = SlotOf(cl);
    Talker& t = talkers[slot];
    if (!t.known || t.qport != cl->qport || Net_CompareAddress(&t.address, &cl->chan.address) != 0) {
        t = Talker{};
        t.known = true;
        t.address = cl->chan.address;
        t.qport = cl->qport;
        // Nobody goes on ignoring the one who had the slot before.
        for (Talker& other : talkers)
            BitClear(other.ignores, slot);
    }
    return &t;
}

bool Active(const Client* cl) { return cl->state == CS_ACTIVE; }

// The name as others are shown it: cleaned, and marked with the slot when
// another spectator goes by the same name (or it is the console's), so no one
// can pass for someone else.
void ShownName(const Client* cl, char (&out)[CHAT_NAME + 8])
{
    char name[CHAT_NAME + 1];
    if (Chat_Clean(cl->name, name, sizeof name, CHAT_NAME) == 0)
        snprintf(name, sizeof name, "spectator");
    bool shared = Q_stricmp(name, "console") == 0;
    for (int i = 0; i < server.maxclients && !shared; i++) {
        const Client* other = &server.clients[i];
        if (other == cl || other->state == CS_FREE)
            continue;
        char theirs[CHAT_NAME + 1];
        Chat_Clean(other->name, theirs, sizeof theirs, CHAT_NAME);
        shared = Q_stricmp(theirs, name) == 0;
    }
    if (shared)
        snprintf(out, sizeof out, "%s#%d", name, SlotOf(cl));
    else
        snprintf(out, sizeof out, "%s", name);
}

// A print into the reliable queue only when it fits whole: a listener with a
// full queue misses the line rather than being dropped for it.
void Tell(Client* cl, int level, const char* text)
{
    Block* q = &cl->reliable;
    const uint64_t need = 3 + strlen(text);
    if (WriteOverflow(q) || q->length > q->size || need > q->size - q->length)
        return;
    WriteByte(q, SVC_PRINT);
    DM2_WritePrint(q, level, text);
}

bool ServerHasRoom()
{
    const uint64_t now = mstime();
    if (server_refill == 0)
        server_refill = now;
    server_tokens += double(now - server_refill) / 1000.0 * kServerPerSecond;
    server_refill = now;
    if (server_tokens > kServerBurst)
        server_tokens = kServerBurst;
    if (server_tokens < 1)
        return false;
    server_tokens -= 1;
    return true;
}

// Every active spectator who may hear `speaker` (null: the console) gets the line.
void Deliver(const Client* speaker, const char* line, bool team)
{
    const int from = speaker ? SlotOf(speaker) : -1;
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        if (!Active(cl))
            continue;
        if (team && cl->player != speaker->player)
            continue;
        if (from >= 0 && BitTest(Of(cl)->ignores, from))
            continue;
        Tell(cl, kPrintChat, line);
    }
}

void Say(Client* cl, bool team)
{
    char text[CHAT_TEXT + 1];
    if (Chat_Clean(Cmd_Args(), text, sizeof text) == 0)
        return;
    Talker* t = Of(cl);
    if (Muted(cl)) {
        Tell(cl, 2, "You are muted\n");
        return;
    }
    int wait = 0;
    bool locked = false;
    if (!Chat_Flood(&t->flood, double(mstime()) / 1000.0, Cvar_Int(flood_msgs, 4), Cvar_Int(flood_persecond, 4),
                    Cvar_Int(flood_waitdelay, 10), &wait, &locked)) {
        Tell(cl, 2,
             va(locked ? "Flood protection: you cannot talk for %d seconds\n" : "You cannot talk for %d more seconds\n", wait));
        return;
    }
    if (!ServerHasRoom()) {
        Tell(cl, 2, "Too much chat on the server: try again in a moment\n");
        return;
    }
    char name[CHAT_NAME + 8], line[CHAT_LINE];
    ShownName(cl, name);
    Chat_Line(line, sizeof line, name, text, team);
    Deliver(cl, line, team);
    char plain[CHAT_LINE];
    Chat_Plain(line, plain, sizeof plain);
    Com_Printf("%s%s\n", team ? "[team] " : "", plain);
    if (chat_events.said)
        chat_events.said(name, text, team);
}

// The active spectator a name names: "#N" for slot N, else its cleaned name,
// case aside. Null with a reply to `reply` (or the console) when there is none
// or more than one.
Client* Named(const char* arg, Client* reply)
{
    char text[CHAT_LINE];
    const int slot = Chat_Named(
        arg, server.maxclients,
        [](int i, const void*) -> const char* {
            return server.clients[i].state != CS_FREE ? server.clients[i].name : nullptr;
        },
        nullptr, text, sizeof text);
    if (slot >= 0)
        return &server.clients[slot];
    if (reply)
        Tell(reply, 2, text);
    else
        Com_Printf("%s", text);
    return nullptr;
}

void Ignore(Client* cl, bool on)
{
    Talker* t = Of(cl);
    if (Cmd_Argc() < 2) {
        if (!on) {
            memset(t->ignores, 0, sizeof t->ignores);
            Tell(cl, 2, "Ignoring nobody\n");
            return;
        }
        char list[MAX_PRINT] = "Ignoring";
        size_t len = strlen(list);
        int n = 0;
        for (int i = 0; i < server.maxclients; i++)
            if (BitTest(t->ignores, i) && server.clients[i].state != CS_FREE) {
                char name[CHAT_NAME + 8];
                ShownName(&server.clients[i], name);
                len += size_t(snprintf(list + len, sizeof list - len, "%s %s", n++ ? "," : ":", name));
                if (len >= sizeof list - 40)
                    break;
            }
        Tell(cl, 2, n ? va("%s\n", list) : "Ignoring nobody\n");
        return;
    }
    Client* who = Named(Cmd_Args(), cl);
    if (!who)
        return;
    char name[CHAT_NAME + 8];
    ShownName(who, name);
    if (who == cl) {
        Tell(cl, 2, "You cannot ignore yourself\n");
        return;
    }
    if (on)
        BitSet(t->ignores, SlotOf(who));
    else
        BitClear(t->ignores, SlotOf(who));
    Tell(cl, 2, va(on ? "Ignoring %s\n" : "No longer ignoring %s\n", name));
}

int Mute(bool on)
{
    if (Cmd_Argc() < 2) {
        Com_Printf("usage: %s <name | #number>\n", on ? "mute" : "unmute");
        return 1;
    }
    if (!server.clients) {
        Com_Printf("No server running\n");
        return 1;
    }
    Client* who = Named(Cmd_Args(), nullptr);
    if (!who)
        return 1;
    SetMuted(who, on);
    char name[CHAT_NAME + 8], plain[CHAT_NAME + 8];
    ShownName(who, name);
    Chat_Plain(name, plain, sizeof plain);
    Com_Printf("%s %s\n", plain, on ? "is muted" : "may talk again");
    if (who->state == CS_ACTIVE)
        Tell(who, 2, on ? "You are muted\n" : "You may talk again\n");
    return 1;
}

} // namespace

void Chat_Reset()
{
    for (Talker& t : talkers)
        t = Talker{};
    server_tokens = kServerBurst;
    server_refill = 0;
    muted_count = 0;
}

void Chat_RegisterCvars()
{
    flood_msgs = Cvar_Lookup("flood_msgs", "4", 0);
    flood_persecond = Cvar_Lookup("flood_persecond", "4", 0);
    flood_waitdelay = Cvar_Lookup("flood_waitdelay", "10", 0);
}

bool Chat_Command(Client* cl)
{
    const char* cmd = Cmd_Argv(0);
    if (Q_stricmp(cmd, "say") == 0)
        Say(cl, false);
    else if (Q_stricmp(cmd, "say_team") == 0)
        Say(cl, true);
    else if (Q_stricmp(cmd, "ignore") == 0)
        Ignore(cl, true);
    else if (Q_stricmp(cmd, "unignore") == 0)
        Ignore(cl, false);
    else
        return false;
    return true;
}

int Cmd_Mute() { return Mute(true); }
int Cmd_Unmute() { return Mute(false); }

int Cmd_Say()
{
    char text[CHAT_TEXT + 1];
    if (!server.clients || Chat_Clean(Cmd_Args(), text, sizeof text) == 0) {
        Com_Printf("usage: say <text>\n");
        return 1;
    }
    char line[CHAT_LINE];
    Chat_Line(line, sizeof line, "console", text, false);
    Deliver(nullptr, line, false);
    char plain[CHAT_LINE];
    Chat_Plain(line, plain, sizeof plain);
    Com_Printf("%s\n", plain);
    if (chat_events.said)
        chat_events.said("console", text, false);
    return 1;
}
