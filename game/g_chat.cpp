// Spectators talking to each other inside the host, as in cinehall: `say`
// to every spectator, `say_team` to those following the same player,
// `ignore` / `unignore` per spectator, `sv mute` / `sv unmute` for the
// operator (by address and port, so connecting again does not help). Texts and names
// are cleaned first (common/chat.h), the stock flood limits hold each
// spectator (flood_msgs, flood_persecond, flood_waitdelay) and a few lines a
// second the whole server; the host's console logs chat as plain text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/chat.h"
#include "common/info.h"
#include "game/g_local.h"

namespace {

// The limit shared by all spectators is a token bucket: up to 20 lines may come at once, then 8 a
// second, so an empty bucket is full again after 2.5 seconds.
constexpr double kServerBurst = 20;
constexpr double kServerPerSecond = 8;
constexpr int kMutedHosts = 64;

double server_tokens = kServerBurst;
// Level time of the last refill; -1 until the first line is judged.
double server_refill = -1;
// Entries 0 to muted_count - 1 are in use, with no gaps between them.
char muted[kMutedHosts][24];
int muted_count;

int SlotOf(const edict_t* ent) { return EntityIndex(ent) - 1; }
bool Listening(const edict_t* ent) { return ent->inuse && ent->client; }

// A client's address ("ip", host and port): what a mute holds on to.
void HostOf(const edict_t* ent, char (&out)[24])
{
    // An address is cut to 23 characters both when it is stored and when it is looked up, so a
    // long one still matches itself. An empty result stands for no address and is neither stored
    // nor matched.
    snprintf(out, sizeof out, "%s", Info_ValueForKey(ent->client->userinfo, "ip"));
}

bool Muted(const edict_t* ent)
{
    char host[24];
    HostOf(ent, host);
    for (int i = 0; i < muted_count; i++)
        if (host[0] && strcmp(muted[i], host) == 0)
            return true;
    return false;
}

void SetMuted(const edict_t* ent, bool on)
{
    char host[24];
    HostOf(ent, host);
    for (int i = 0; i < muted_count; i++)
        if (strcmp(muted[i], host) == 0) {
            // The last entry fills the gap, so the list stays dense: taking entry 0 out of three
            // leaves the old entry 2 in its place and a count of 2.
            if (!on)
                memcpy(muted[i], muted[--muted_count], sizeof muted[i]);
            return;
        }
    if (!on || !host[0])
        return;
    // A full list gives up its front entry, so a 65th mute goes through and entry 0's address may
    // talk again.
    if (muted_count == kMutedHosts) {
        memmove(muted, muted + 1, sizeof muted[0] * (kMutedHosts - 1));
        muted_count--;
    }
    memcpy(muted[muted_count++], host, sizeof host);
}

// Writes the name others see. A name that another client also has, compared after cleaning and
// without regard to case, gets its slot number: two called "ann" in slots 0 and 3 show as "ann#0"
// and "ann#3".
void ShownName(const edict_t* ent, char (&out)[CHAT_NAME + 8])
{
    char name[CHAT_NAME + 1];
    if (Chat_Clean(ent->client->name, name, sizeof name, CHAT_NAME) == 0)
        snprintf(name, sizeof name, "spectator");
    // Nobody may appear as plain "console"; that name gets the suffix without a search for a
    // namesake.
    bool shared = Q_stricmp(name, "console") == 0;
    for (int i = 1; i <= game.maxclients && !shared; i++) {
        const edict_t* other = EntityNum(i);
        if (other == ent || !Listening(other))
            continue;
        char theirs[CHAT_NAME + 1];
        Chat_Clean(other->client->name, theirs, sizeof theirs, CHAT_NAME);
        shared = Q_stricmp(theirs, name) == 0;
    }
    // At most 15 characters of the name, the # and three digits (the mask keeps the slot within
    // 255) make 19 characters.
    if (shared)
        snprintf(out, sizeof out, "%.15s#%d", name, SlotOf(ent) & 0xFF);
    else
        snprintf(out, sizeof out, "%s", name);
}

bool ServerHasRoom()
{
    const double now = level.time;
    // Level time starts again at 0 on a new level. Without this restart the difference below would
    // be negative: going from 600 to 0 would take away 4800 tokens and silence the server for
    // minutes.
    if (server_refill < 0 || now < server_refill)
        server_refill = now;
    server_tokens += (now - server_refill) * kServerPerSecond;
    server_refill = now;
    if (server_tokens > kServerBurst)
        server_tokens = kServerBurst;
    if (server_tokens < 1)
        return false;
    // Only a line that is let through costs a token; a refused one leaves the fraction to grow.
    server_tokens -= 1;
    return true;
}

// Finds the client a name or number means. On failure it passes on Chat_Named's reply and returns
// null; a null asker is the operator, who reads it on the console.
edict_t* Named(edict_t* asker, const char* arg)
{
    char reply[CHAT_LINE];
    const int slot = Chat_Named(
        arg, game.maxclients,
        [](int i, const void*) -> const char* {
            // Chat_Named counts slots from 0, entities count clients from 1. A null name marks a
            // slot nobody is using.
            edict_t* ent = EntityNum(i + 1);
            return Listening(ent) ? ent->client->name : nullptr;
        },
        nullptr, reply, sizeof reply);
    if (slot >= 0)
        return EntityNum(slot + 1);
    if (asker)
        G_ClientPrint(asker, PRINT_HIGH, "%s", reply);
    else
        G_Print("%s", reply);
    return nullptr;
}

// The checks run from the spectator's own to the shared one, so a muted or flooding spectator
// takes no tokens from the others, and text that cleans to nothing ends before any of them.
void Say(edict_t* ent, bool team)
{
    gclient_t* cl = ent->client;
    char text[CHAT_TEXT + 1];
    if (Chat_Clean(gi.args(), text, sizeof text) == 0)
        return;
    if (Muted(ent)) {
        G_ClientPrint(ent, PRINT_HIGH, "You are muted\n");
        return;
    }
    int wait = 0;
    bool locked = false;
    if (!Chat_Flood(&cl->flood, level.time + 1.0, int(flood_msgs->value), flood_persecond->value,
                    flood_waitdelay->value, &wait, &locked)) {
        G_ClientPrint(ent, PRINT_HIGH,
                      locked ? "Flood protection: you cannot talk for %d seconds\n" : "You cannot talk for %d more seconds\n",
                      wait);
        return;
    }
    if (!ServerHasRoom()) {
        G_ClientPrint(ent, PRINT_HIGH, "Too much chat on the server: try again in a moment\n");
        return;
    }
    char name[CHAT_NAME + 8], line[CHAT_LINE];
    ShownName(ent, name);
    Chat_Line(line, sizeof line, name, text, team);
    const int from = SlotOf(ent);
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* other = EntityNum(i);
        // The listener's own ignore set decides, by the sender's slot. The sender is not skipped
        // and sees the line too.
        if (!Listening(other) || BitTest(other->client->ignores, from))
            continue;
        // Spectators who follow nobody all have -1 here, so they form a team of their own.
        if (team && other->client->followed != cl->followed)
            continue;
        G_ClientPrint(other, PRINT_CHAT, "%s", line);
    }
    char plain[CHAT_LINE];
    Chat_Plain(line, plain, sizeof plain);
    G_Print("%s%s\n", team ? "[team] " : "", plain);
}

void Ignore(edict_t* ent, bool on)
{
    gclient_t* cl = ent->client;
    // Without a name, `unignore` clears the whole set and `ignore` lists it.
    if (gi.argc() < 2) {
        if (!on) {
            memset(cl->ignores, 0, sizeof cl->ignores);
            G_ClientPrint(ent, PRINT_HIGH, "Ignoring nobody\n");
            return;
        }
        char list[1024] = "Ignoring";
        size_t len = strlen(list);
        int n = 0;
        // snprintf returns the length it wanted, not what it wrote, so a cut entry could carry len
        // past the buffer. Stopping 40 bytes early leaves room for a separator and a name.
        for (int i = 1; i <= game.maxclients && len < sizeof list - 40; i++)
            if (BitTest(cl->ignores, i - 1) && Listening(EntityNum(i))) {
                char name[CHAT_NAME + 8];
                ShownName(EntityNum(i), name);
                len += size_t(snprintf(list + len, sizeof list - len, "%s %s", n++ ? "," : ":", name));
            }
        G_ClientPrint(ent, PRINT_HIGH, "%s\n", n ? list : "Ignoring nobody");
        return;
    }
    edict_t* who = Named(ent, gi.args());
    if (!who)
        return;
    // Say sends the speaker's line back through the same ignore test, so ignoring oneself would
    // hide one's own chat.
    if (who == ent) {
        G_ClientPrint(ent, PRINT_HIGH, "You cannot ignore yourself\n");
        return;
    }
    char name[CHAT_NAME + 8];
    ShownName(who, name);
    if (on)
        BitSet(cl->ignores, SlotOf(who));
    else
        BitClear(cl->ignores, SlotOf(who));
    G_ClientPrint(ent, PRINT_HIGH, on ? "Ignoring %s\n" : "No longer ignoring %s\n", name);
}

} // namespace

// Returns false, having done nothing, when the command is not a chat one.
bool G_ChatCommand(edict_t* ent)
{
    const char* cmd = gi.argv(0);
    if (Q_stricmp(cmd, "say") == 0)
        Say(ent, false);
    else if (Q_stricmp(cmd, "say_team") == 0)
        Say(ent, true);
    else if (Q_stricmp(cmd, "ignore") == 0)
        Ignore(ent, true);
    else if (Q_stricmp(cmd, "unignore") == 0)
        Ignore(ent, false);
    else
        return false;
    return true;
}

// An ignore bit names a slot, not a person. ClientConnect calls this so that a newcomer does not
// inherit the ignores set against the slot's last client.
void G_ChatSlotReset(int slot)
{
    for (int i = 0; i < game.maxclients; i++)
        BitClear(game.clients[i].ignores, slot);
}

void SVCmd_Mute_f(bool on)
{
    // The words are `sv`, `mute` and the name, hence three. Only the third is looked up, while
    // `ignore` passes on gi.args().
    if (gi.argc() < 3) {
        G_Print("usage: sv %s <name | #number>\n", on ? "mute" : "unmute");
        return;
    }
    edict_t* who = Named(nullptr, gi.argv(2));
    if (!who)
        return;
    SetMuted(who, on);
    char name[CHAT_NAME + 8], plain[CHAT_NAME + 8];
    ShownName(who, name);
    Chat_Plain(name, plain, sizeof plain);
    G_Print("%s %s\n", plain, on ? "is muted" : "may talk again");
    G_ClientPrint(who, PRINT_HIGH, on ? "You are muted\n" : "You may talk again\n");
}
