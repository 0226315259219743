// Heartbeats to master servers.
#include "server/net/master.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/sys.h"
#include "server/net/net.h"
#include "server/net/query.h"

namespace {

// Keeps a fixed list of resolved master addresses and sends them connectionless datagrams, on a
// timer or on a console command. Cmd_SetMaster fills the first count entries, Master_Frame and
// Cmd_Heartbeat send to them, and Master_Shutdown says goodbye but leaves the list in place. They
// share next_heartbeat, where 0 makes the next Master_Frame start a fresh delay.
NetAddress masters[MAX_MASTERS];
int count;
uint64_t next_heartbeat; // 0: not scheduled (the server has not run a turn since its start)
// Public() as the last Master_Frame saw it, so that a switch from off to on can be noticed.
bool was_public;

bool Public() { return server.public_server && server.public_server->value != 0; }

void SendToMasters(const char* text, size_t length)
{
    for (int i = 0; i < count; i++)
        Chan_SendConnectionless(server.socket, text, length, &masters[i]);
}

void Heartbeat()
{
    static constexpr char kHead[] = "heartbeat\n";
    // The head is 10 characters without its NUL; the status text is allotted MAX_QUERY_REPLY - 10,
    // so both together are meant to fit MAX_QUERY_REPLY.
    char text[sizeof kHead - 1 + MAX_QUERY_REPLY];
    memcpy(text, kHead, sizeof kHead - 1);
    size_t n = Query_StatusText(text + sizeof kHead - 1, MAX_QUERY_REPLY - (sizeof kHead - 1));
    SendToMasters(text, sizeof kHead - 1 + n);
    Com_Printf("Heartbeat sent to %d master%s\n", count, count == 1 ? "" : "s");
}

void ListMasters()
{
    if (count == 0) {
        Com_Printf("No masters set (setmaster host[:port] ...)\n");
        return;
    }
    for (int i = 0; i < count; i++)
        Com_Printf("Master server at %s\n", Net_AddressToString(&masters[i]));
    if (!Public())
        Com_Printf("public is 0: no heartbeats until it is set to 1\n");
}

} // namespace

bool Master_Resolve(const char* text, NetAddress* out)
{
    char host[256];
    // A result of 256 means no NUL within the buffer's size, so at most 255 characters pass and
    // the copy takes the NUL along.
    size_t len = strnlen(text, sizeof host);
    if (len == 0 || len >= sizeof host)
        return false;
    memcpy(host, text, len + 1);
    long port = PORT_MASTER;
    // "host:" fails on the empty port and "host:80x" on the leftover x; ":80" leaves an empty
    // host, refused before the lookup.
    if (char* colon = strrchr(host, ':')) {
        char* end = nullptr;
        port = strtol(colon + 1, &end, 10);
        if (colon[1] == 0 || *end != 0 || port <= 0 || port > 65535)
            return false;
        *colon = 0;
    }
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (host[0] == 0 || getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    *out = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    out->sin_port = htons(uint16_t(port));
    freeaddrinfo(found);
    return true;
}

int Cmd_SetMaster()
{
    if (Cmd_Argc() == 1) {
        ListMasters();
        return 1;
    }
    // The old list goes before any argument is resolved, so it is lost even if every new address
    // is bad.
    Master_Clear();
    if (Cmd_Argc() == 2 && strcmp(Cmd_Argv(1), "none") == 0) {
        Com_Printf("No masters set\n");
        return 1;
    }
    for (int i = 1; i < Cmd_Argc(); i++) {
        if (count == MAX_MASTERS) {
            Com_Printf("Only %d masters: %s and after ignored\n", MAX_MASTERS, Cmd_Argv(i));
            break;
        }
        NetAddress a{};
        if (!Master_Resolve(Cmd_Argv(i), &a)) {
            Com_Printf("Bad address: %s\n", Cmd_Argv(i));
            continue;
        }
        masters[count++] = a;
        Com_Printf("Master server at %s\n", Net_AddressToString(&a));
        if (Public() && server.socket >= 0)
            Chan_SendConnectionless(server.socket, "ping", 4, &a);
    }
    if (count > 0 && !Public())
        Com_Printf("public is 0: no heartbeats until it is set to 1\n");
    // A new list is told at once, not in up to five minutes.
    if (next_heartbeat != 0)
        next_heartbeat = 1;
    return 1;
}

int Cmd_Heartbeat()
{
    if (!Public()) {
        Com_Printf("heartbeat: public is 0 (set public 1 to be listed)\n");
        return 1;
    }
    if (count == 0) {
        Com_Printf("heartbeat: no masters (setmaster host[:port] ...)\n");
        return 1;
    }
    if (server.state != 1 || server.socket < 0) {
        Com_Printf("heartbeat: the server is not running\n");
        return 1;
    }
    Heartbeat();
    // A manual heartbeat also restarts the full interval.
    next_heartbeat = mstime() + HEARTBEAT_MS;
    return 1;
}

void Master_Frame(uint64_t now)
{
    const bool pub = Public();
    // This test comes first so that a server already public at its start waits out the first
    // delay: was_public is still false then.
    if (next_heartbeat == 0)
        next_heartbeat = now + FIRST_HEARTBEAT_MS;
    else if (pub && !was_public)
        next_heartbeat = now; // just made public
    was_public = pub;
    if (now < next_heartbeat)
        return;
    // The timer advances even when nothing may be sent.
    next_heartbeat = now + HEARTBEAT_MS;
    if (pub && count > 0)
        Heartbeat();
}

void Master_Shutdown()
{
    if (Public() && server.socket >= 0)
        SendToMasters("shutdown\n", 9);
    next_heartbeat = 0;
    was_public = false;
}

int Master_Count() { return count; }

// The pointer is into the live list, so a later setmaster changes what it shows.
const NetAddress* Master_Address(int i) { return i >= 0 && i < count ? &masters[i] : nullptr; }

void Master_Clear()
{
    memset(masters, 0, sizeof masters);
    count = 0;
}
