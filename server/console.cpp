// Console command dispatcher: twenty-two built-in commands, aliases and variables;
// the end of the program.
#include "server/console.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/pack.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/net/clients.h"
#include "server/net/limits.h"
#include "server/net/master.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/playlist.h"
#include "server/play/seek.h"
#include "server/view/chat.h"
#include "server/view/worldmap.h"

namespace {

struct Alias {
    char* name;
    char* text;
    Alias* next;
};

Alias* aliases;
int expansions; // alias expansions in the current run of the buffer

int Cmd_Alias()
{
    if (Cmd_Argc() == 1) {
        Com_Printf("Current alias commands:\n");
        for (Alias* a = aliases; a; a = a->next)
            Com_Printf("%s : %s\n", a->name, a->text);
        return 1;
    }
    char text[MAX_ALIAS_TEXT];
    size_t len = 0;
    for (int i = 2; i < Cmd_Argc(); i++) {
        const char* w = Cmd_Argv(i);
        size_t wl = strlen(w);
        // word, separator or newline, terminator
        if (len + wl + 2 > sizeof text) {
            Com_Printf("Alias text longer than %d characters, alias not set\n", MAX_ALIAS_TEXT - 1);
            return 1;
        }
        memcpy(text + len, w, wl);
        len += wl;
        if (i + 1 < Cmd_Argc())
            text[len++] = ' ';
    }
    text[len++] = '\n';
    text[len] = 0;

    const char* name = Cmd_Argv(1);
    for (Alias* a = aliases; a; a = a->next)
        if (strcmp(a->name, name) == 0) {
            Z_Free(a->text);
            a->text = Z_Strdup(text);
            return 1;
        }
    Alias* a = static_cast<Alias*>(Z_Malloc(sizeof(Alias)));
    a->name = Z_Strdup(name);
    a->text = Z_Strdup(text);
    a->next = aliases;
    aliases = a;
    return 1;
}

int Cmd_Cmdlist();

// What the console shows of a variable's value: a secret only as set or not.
const char* Shown(const Cvar* v)
{
    return (v->flags & CVAR_SECRET) && v->string[0] ? "<hidden>" : v->string;
}

int Cmd_Cvarlist()
{
    int count = 0;
    for (Cvar* v = server.cvars; v; v = v->next, count++) {
        char ro = (v->flags & CVAR_READONLY) ? '-' : (v->flags & CVAR_LATCHED) ? 'L' : ' ';
        Com_Printf("%c%c%c%c %s \"%s\"\n", (v->flags & CVAR_MARKED) ? '*' : ' ',
                   (v->flags & CVAR_USER) ? 'U' : ' ', (v->flags & CVAR_SERVER) ? 'S' : ' ', ro,
                   v->name, Shown(v));
    }
    Com_Printf("%d cvars\n", count);
    return 1;
}

int Cmd_Echo()
{
    for (int i = 1; i < Cmd_Argc(); i++)
        Com_Printf("%s ", Cmd_Argv(i));
    Com_Printf("\n");
    return 1;
}

int Cmd_Kick()
{
    if (Cmd_Argc() != 2) {
        Com_Printf("usage: kick <userid>\n");
        return 1;
    }
    const char* arg = Cmd_Argv(1);
    Client* victim = nullptr;
    if (isdigit(static_cast<unsigned char>(arg[0]))) {
        long n = strtol(arg, nullptr, 10);
        if (n >= 0 && n < server.maxclients && server.clients && server.clients[n].state != CS_FREE)
            victim = &server.clients[n];
    } else {
        for (int i = 0; i < server.maxclients && server.clients; i++)
            if (server.clients[i].state != CS_FREE && strcmp(server.clients[i].name, arg) == 0) {
                victim = &server.clients[i];
                break;
            }
    }
    if (!victim) {
        Com_Printf("%s is not a valid userid\n", arg);
        return 1;
    }
    Com_Printf("%s was kicked\n", victim->name);
    DropClient(victim, "You were kicked\n");
    return 1;
}

int Cmd_Killserver()
{
    StopServer("Server was killed\n");
    return 1;
}

int Cmd_Map() { return Playlist_MapCommand(); }

int Cmd_Quit() { ExitServer(0); }

int Cmd_Set()
{
    int argc = Cmd_Argc();
    if (argc < 3 || argc > 4) {
        Com_Printf("Usage: set <variable> <value> [u / s]\n");
        return 1;
    }
    int flag = 0;
    if (argc == 4) {
        char c = Cmd_Argv(3)[0];
        if (c == 'u')
            flag = CVAR_USER;
        else if (c == 's')
            flag = CVAR_SERVER;
        else
            Com_Printf("flags can only be 'u' or 's'\n");
    }
    Cvar* v = Cvar_Lookup(Cmd_Argv(1), Cmd_Argv(2), 0);
    Cvar_Assign(Cmd_Argv(1), Cmd_Argv(2));
    if (v->flags & CVAR_READONLY)
        return 1;
    if (flag)
        v->flags = (v->flags & ~(CVAR_USER | CVAR_SERVER)) | flag;
    return 1;
}

int Cmd_Status()
{
    if (server.state == 0) {
        Com_Printf("No server running.\n");
        return 1;
    }
    Com_Printf("demo: %s\n", server.demoname ? server.demoname->string : "");
    Com_Printf("map:  %s\n", server.mapname ? server.mapname->string : "");
    if (const char* missing = WorldMap_Missing())
        Com_Printf("no map file %s: every spectator sees and hears everything\n", missing);
    Com_Printf("num ping name            address               qport\n");
    Com_Printf("--- ---- --------------- --------------------- ------\n");
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        const Client* cl = &server.clients[i];
        if (cl->state == CS_FREE)
            continue;
        Com_Printf("%3d %4d %-15s %-21s %5d\n", i, ClientPing(cl), cl->name, Net_AddressToString(&cl->chan.address),
                   int(cl->qport));
    }
    const LimitCounters* c = Limit_Counters();
    Com_Printf("queries: %llu answered, %llu dropped by the address limit, %llu by the global limit; "
               "%llu rcon attempts ignored; %llu log lines left out\n",
               static_cast<unsigned long long>(c->replies), static_cast<unsigned long long>(c->dropped_address),
               static_cast<unsigned long long>(c->dropped_global), static_cast<unsigned long long>(c->rcon_refused),
               static_cast<unsigned long long>(c->lines_dropped));
    return 1;
}

int Cmd_Wait()
{
    expansions = 0;
    return 0;
}

int Cmd_Waitfor()
{
    if (Cmd_Argc() < 2) {
        Com_Printf("Usage: waitfor <msecs>\n");
        return 1;
    }
    long long ms = strtoll(Cmd_Argv(1), nullptr, 10);
    // Bounded so the deadline cannot wrap around the clock (about 31 years).
    if (ms < 0)
        ms = 0;
    if (ms > 1000000000000LL)
        ms = 1000000000000LL;
    server.wait_until = mstime() + uint64_t(ms);
    expansions = 0;
    return 0;
}

struct Command {
    const char* name;
    int (*handler)();
};

constexpr Command kCommands[] = {
    {"alias", Cmd_Alias},           {"cmdlist", Cmd_Cmdlist},       {"cvarlist", Cmd_Cvarlist},
    {"demos", Playlist_DemosCommand}, {"echo", Cmd_Echo},           {"kick", Cmd_Kick},
    {"killserver", Cmd_Killserver}, {"map", Cmd_Map},               {"mute", Cmd_Mute},
    {"next", Playlist_NextCommand}, {"pause", Cmd_Pause},           {"prev", Playlist_PrevCommand},
    {"quit", Cmd_Quit},             {"say", Cmd_Say},               {"seek", Cmd_Seek},
    {"set", Cmd_Set},               {"setmaster", Cmd_SetMaster},   {"status", Cmd_Status},
    {"unmute", Cmd_Unmute},         {"unpause", Cmd_Unpause},       {"wait", Cmd_Wait},
    {"waitfor", Cmd_Waitfor},
};
static_assert(std::size(kCommands) == 22);

int Cmd_Cmdlist()
{
    for (const Command& c : kCommands)
        Com_Printf("%s\n", c.name);
    Com_Printf("%d commands\n", int(std::size(kCommands)));
    return 1;
}

} // namespace

int ConsoleCommand()
{
    if (Cmd_Argc() == 0)
        return 1;
    const char* name = Cmd_Argv(0);
    for (const Command& c : kCommands)
        if (strcmp(c.name, name) == 0)
            return c.handler();
    for (Alias* a = aliases; a; a = a->next)
        if (strcmp(a->name, name) == 0) {
            if (++expansions > MAX_ALIAS_EXPANSIONS) {
                Com_Printf("Alias \"%s\": more than %d alias expansions without a wait, console buffer dropped\n",
                           name, MAX_ALIAS_EXPANSIONS);
                Z_Free(server.console_text);
                server.console_text = nullptr;
                expansions = 0;
                return 0;
            }
            Cmd_InsertText(&server.console_text, a->text);
            return 1;
        }
    if (Cvar* v = Cvar_Find(name)) {
        if (Cmd_Argc() >= 2)
            Cvar_Assign(name, Cmd_Argv(1));
        else
            Com_Printf("\"%s\" is \"%s\"\n", v->name, Shown(v));
        return 1;
    }
    Com_Printf("Unknown command \"%s\"\n", name);
    return 1;
}

void Console_Run()
{
    expansions = 0;
    Cmd_RunCommands(&server.console_text, ConsoleCommand);
}

void Console_RunText(const char* text)
{
    // The console's own buffer and wait stay as they were: the text runs on
    // its own, and what a wait leaves of it is dropped.
    char* held = server.console_text;
    const uint64_t wait_until = server.wait_until;
    server.console_text = nullptr;
    Cmd_AddText(&server.console_text, text);
    Cmd_AddText(&server.console_text, "\n");
    Console_Run();
    Z_Free(server.console_text);
    server.console_text = held;
    server.wait_until = wait_until;
}

void Alias_FreeAll()
{
    Alias* a = aliases;
    while (a) {
        Alias* next = a->next;
        Z_Free(a->name);
        Z_Free(a->text);
        Z_Free(a);
        a = next;
    }
    aliases = nullptr;
}

void ExitServer(int code)
{
    StopServer("Server exit\n");
    Net_Shutdown();
    Cvar_FreeAll();
    Alias_FreeAll();
    Cmd_ResetArgs();
    RemoveAllPackDirs();
    RemoveAllPackFiles();
    server.console_text = nullptr;
    server.demo_text = nullptr;
    demostate.players = nullptr;
    Z_FreeAll();
    fflush(stdout);
    exit(code);
}
