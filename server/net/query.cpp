// Server info, status text and the browser queries.
#include "server/net/query.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/demoindex.h"
#include "common/demoinfo.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/sys.h"
#include "server/core/cvar.h"
#include "server/net/clients.h"
#include "server/net/limits.h"
#include "server/net/net.h"

namespace {

// Answers connectionless queries from the live server state. A status request passes the reply
// limit, then gets the info string followed by one line per occupied slot; an info request gets a
// single short line, and a ping just "ack". Cvar and demo text goes through Clean before it enters
// a reply, so a value cannot add keys or lines of its own. Info pairs are appended one after
// another to a string that must already be terminated.
constexpr size_t kMaxValue = DEMOINFO_MAX_VALUE;

// Whether c would end a key or value, forge a command separator or a line.
bool Breaks(unsigned char c)
{
    // The high bit is dropped before the test, so a high-bit twin of a breaking character is
    // caught too: 0xA2 & 127 is 0x22, the double quote.
    const unsigned char low = c & 127;
    return low < 32 || low == 127 || low == '\\' || low == '"' || low == ';';
}

// At most size - 1 characters of text, each that would break a reply as '_'.
void Clean(char* out, size_t size, const char* text)
{
    size_t n = 0;
    // A null text reads as empty. The size must be at least 1, since the terminator is written
    // even when nothing is copied.
    for (const char* t = text ? text : ""; *t && n + 1 < size; t++)
        out[n++] = Breaks(static_cast<unsigned char>(*t)) ? '_' : *t;
    out[n] = 0;
}

// Appends "\key\value" when it fits whole; false when it did not.
bool AddPair(char* out, size_t size, const char* key, const char* value)
{
    char clean[kMaxValue + 1];
    Clean(clean, sizeof clean, value);
    size_t have = strlen(out);
    int len = snprintf(out + have, size - have, "\\%s\\%s", key, clean);
    // snprintf returns the length without the terminator, so equality is already too long: with 12
    // bytes left, an 11-character pair fits and a 12-character one does not. Ending the string at
    // its old length removes the half-written pair.
    if (len < 0 || size_t(len) >= size - have) {
        out[have] = 0;
        return false;
    }
    return true;
}

const char* CvarText(const Cvar* v) { return v ? v->string : ""; }

bool PasswordNeeded()
{
    const char* p = CvarText(server.password);
    // The word "none" counts as no password, just like an empty value.
    return p[0] && strcmp(p, "none") != 0;
}

void Reply(const NetAddress* to, const char* text, size_t length)
{
    Chan_SendConnectionless(server.socket, text, length, to);
}

} // namespace

void Query_ServerInfo(char* out, size_t size)
{
    if (size == 0)
        return;
    out[0] = 0;
    // Applies even when the caller's buffer is larger, as for the status text. A pair that does
    // not fit is left out, yet a shorter one after it may still go in.
    if (size > size_t(MAX_INFO_STRING))
        size = MAX_INFO_STRING;
    char number[32], text[kMaxValue + 1];
    const char* gamedir = demostate.serverdata.gamedir;
    AddPair(out, size, "hostname", CvarText(server.hostname));
    AddPair(out, size, "mapname", CvarText(server.mapname));
    snprintf(number, sizeof number, "%d", server.maxclients);
    AddPair(out, size, "maxclients", number);
    AddPair(out, size, "protocol", CvarText(server.protocol));
    // As a server running the recording's game would say: its game directory
    // names the game, and stock servers leave gamedir out for baseq2.
    const bool mod = gamedir[0] && strcmp(gamedir, "baseq2") != 0;
    AddPair(out, size, "gamename", mod ? gamedir : "baseq2");
    if (mod)
        AddPair(out, size, "gamedir", gamedir);
    AddPair(out, size, "needpass", PasswordNeeded() ? "1" : "0");
    AddPair(out, size, "version", "cinehall " CINEHALL_VERSION);
    // Nothing playing (a load that failed, or none yet): no recording's facts.
    const char* demo = CvarText(server.demoname);
    if (!demo[0])
        return;
    AddPair(out, size, "demo", demo);
    DemoInfo_Time(text, sizeof text, DemoIndex_Played(server.demo), DemoIndex_Blocks());
    AddPair(out, size, "demotime", text);
    DemoInfo_Players(text, sizeof text, &demostate);
    if (text[0])
        AddPair(out, size, "demoplayers", text);
}

size_t Query_StatusText(char* out, size_t size)
{
    if (size == 0)
        return 0;
    Query_ServerInfo(out, size);
    size_t len = strlen(out);
    // The newline and the terminator need two bytes; without them the info string is returned
    // alone.
    if (len + 1 >= size)
        return len;
    out[len++] = '\n';
    out[len] = 0;
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        const Client* cl = &server.clients[i];
        if (cl->state == CS_FREE)
            continue;
        char name[sizeof cl->name];
        Clean(name, sizeof name, cl->name);
        char line[64];
        // Spectators score nothing.
        int n = snprintf(line, sizeof line, "%i %i \"%s\"\n", 0, ClientPing(cl), name);
        if (n < 0 || len + size_t(n) >= size)
            break;
        memcpy(out + len, line, size_t(n) + 1);
        len += size_t(n);
    }
    return len;
}

void StatusRequest(const NetAddress* from)
{
    // Checked before the text is built, so a refused request costs little.
    if (!Limit_Reply(from, mstime()))
        return;
    static constexpr char kHead[] = "print\n";
    char text[MAX_QUERY_REPLY + 1];
    memcpy(text, kHead, sizeof kHead);
    // The text starts on the terminator of "print\n", at offset 6. The size passed shrinks by the
    // same 6, which keeps the whole reply within MAX_QUERY_REPLY characters plus a terminator.
    size_t n = Query_StatusText(text + sizeof kHead - 1, sizeof text - (sizeof kHead - 1));
    Reply(from, text, sizeof kHead - 1 + n);
}

void InfoRequest(const NetAddress* from)
{
    if (!Limit_Reply(from, mstime()))
        return;
    char hostname[kMaxValue + 1], mapname[kMaxValue + 1];
    Clean(hostname, sizeof hostname, CvarText(server.hostname));
    Clean(mapname, sizeof mapname, CvarText(server.mapname));
    char text[192];
    if (atoi(Cmd_Argv(1)) != Cvar_Int(server.protocol, 34)) {
        snprintf(text, sizeof text, "info\n%s: wrong version\n", hostname);
    } else {
        int count = 0;
        for (int i = 0; i < server.maxclients && server.clients; i++)
            count += server.clients[i].state != CS_FREE;
        // The widths are minimums, not limits: a five-letter hostname gets 11 spaces before it, a
        // longer one than 16 is written whole.
        snprintf(text, sizeof text, "info\n%16s %8s %2i/%2i\n", hostname, mapname, count,
                 server.maxclients);
    }
    Reply(from, text, strlen(text));
}

void PingRequest(const NetAddress* from)
{
    if (Limit_Reply(from, mstime()))
        Reply(from, "ack", 3);
}

void AckRequest(const NetAddress* from)
{
    // The log limit is given only the time, not the sender, so it is not counted per address.
    if (Limit_LogLine(mstime()))
        Com_Printf("Ping acknowledge from %s\n", Net_AddressToString(from));
}

void BadConnectionless(const NetAddress* from)
{
    if (Limit_LogLine(mstime()))
        Com_Printf("bad connectionless packet from %s\n", Net_AddressToString(from));
}
