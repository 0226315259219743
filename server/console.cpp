// Console command dispatcher: the built-in commands (each with its line of
// `help`), aliases and variables; the end of the program.
#include "server/console.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/menu_pages.h"
#include "common/pack.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/config.h"
#include "server/core/cvar.h"
#include "server/core/settings.h"
#include "server/core/server.h"
#include "server/net/clients.h"
#include "server/net/limits.h"
#include "server/net/master.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/live.h"
#include "server/play/playback.h"
#include "server/play/playlist.h"
#include "server/play/seek.h"
#include "server/view/chat.h"
#include "server/view/worldmap.h"

namespace {

// Runs the text of the console buffer command by command: ConsoleCommand looks up the first word
// among the built-in commands, then the aliases, then the variables. A handler returns 1 to let
// the runner go on and 0 to stop it, which is how the wait commands leave the rest of the buffer
// for later. An alias puts its text back at the front of that buffer, and a count of expansions,
// shared by nested runs, ends aliases that call themselves. ExitServer takes everything down in
// order and ends the process.
struct Alias {
    char* name;
    char* text;
    Alias* next;
};

// Newest first. The list owns each record along with its name and text.
Alias* aliases;
int expansions; // alias expansions in the current run of the buffer

int Cmd_Alias()
{
    // With no argument the aliases are listed. With a name alone the loop below adds nothing and
    // the text becomes a bare newline, an alias that does nothing.
    if (Cmd_Argc() == 1) {
        Com_Printf("Current alias commands:\n");
        for (Alias* a = aliases; a; a = a->next)
            Com_Printf("%s : %s\n", a->name, a->text);
        return 1;
    }
    // The words are joined again with single spaces: `say` and `hi` become `say hi` and a newline,
    // 7 characters and the terminator.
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
    // A known name gets a new text and keeps its place in the list, so names stay unique and the
    // lookup cannot find an old one.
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

// Declared ahead because the command table names it, while its body walks that table.
int Cmd_Cmdlist();

// What the console shows of a variable's value: a secret only as set or not.
const char* Shown(const Cvar* v)
{
    // An empty secret is shown as empty, which tells the operator that it is not set.
    return (v->flags & CVAR_SECRET) && v->string[0] ? "<hidden>" : v->string;
}

int Cmd_Cvarlist()
{
    int count = 0;
    for (Cvar* v = server.cvars; v; v = v->next, count++) {
        // One column serves both flags, and read-only wins over latched.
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
    // An argument that begins with a digit is taken as a slot number, anything else as a name.
    if (isdigit(static_cast<unsigned char>(arg[0]))) {
        // A number too large for long comes back as its largest value and fails the range test.
        long n = strtol(arg, nullptr, 10);
        if (n >= 0 && n < server.maxclients && server.clients && server.clients[n].state != CS_FREE)
            victim = &server.clients[n];
    } else {
        // The name must match exactly, case included; of two clients with the same name the lower
        // slot is taken.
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
    // Printed before the drop, while the slot still holds the name.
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

// Has no return value to give: ExitServer ends in exit.
int Cmd_Quit() { ExitServer(0); }

int Cmd_Set()
{
    int argc = Cmd_Argc();
    if (argc < 3 || argc > 4) {
        Com_Printf("Usage: set <variable> <value> [u / s]\n");
        return 1;
    }
    int flag = 0;
    // A wrong letter only prints the hint; the value is still set, and the flags stay as they are.
    if (argc == 4) {
        char c = Cmd_Argv(3)[0];
        if (c == 'u')
            flag = CVAR_USER;
        else if (c == 's')
            flag = CVAR_SERVER;
        else
            Com_Printf("flags can only be 'u' or 's'\n");
    }
    // The record is fetched first because its flags are needed below; the value itself goes
    // through Cvar_Assign.
    Cvar* v = Cvar_Lookup(Cmd_Argv(1), Cmd_Argv(2), 0);
    Cvar_Assign(Cmd_Argv(1), Cmd_Argv(2));
    if (v->flags & CVAR_READONLY)
        return 1;
    // The two marks exclude each other, so both are cleared before one is set. Without a letter
    // the old mark stays.
    if (flag)
        v->flags = (v->flags & ~(CVAR_USER | CVAR_SERVER)) | flag;
    return 1;
}

// Ten blocks make a second. 37250 blocks are 3725 s and give 1:02:05; 750 blocks are 75 s and give
// 1:15.
void ClockText(char* out, size_t size, int64_t blocks)
{
    const int64_t s = blocks / 10;
    if (s >= 3600)
        snprintf(out, size, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                 static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        snprintf(out, size, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
}

// What plays, where, and the listing of the spectators with whom each follows.
int Cmd_Status()
{
    if (server.state == 0) {
        Com_Printf("No server running.\n");
        return 1;
    }
    // The name can outlast the playing: with a name but no open demo, the time line below ends in
    // `ended`.
    const char* demo = server.demoname ? server.demoname->string : "";
    if (!demo[0])
        Com_Printf("demo: none%s\n", Live_Waiting() ? " (waiting for a recording's header to be written)" : "");
    else
        Com_Printf("demo: %s\n", demo);
    Com_Printf("map:  %s\n", server.mapname ? server.mapname->string : "");
    if (const char* missing = WorldMap_Missing())
        Com_Printf("no map file %s: every spectator sees and hears everything\n", missing);
    if (demo[0]) {
        char at[32], length[32];
        ClockText(at, sizeof at, Seek_Position());
        ClockText(length, sizeof length, Seek_Length());
        Com_Printf("time: %s of %s%s%s\n", at, length, Seek_Paused() ? ", paused" : "", server.demo ? "" : ", ended");
    }
    // A single recording is not worth a list line. Positions are kept from 0 and shown from 1.
    if (Playlist_Count() > 1) {
        const Cvar* loop = Cvar_Find("loop");
        Com_Printf("list: %d of %d%s\n", Playlist_Current() + 1, Playlist_Count(),
                   loop && loop->value != 0 ? ", looping" : "");
    }
    const char* ip = server.ip ? server.ip->string : "";
    Com_Printf("host: \"%s\" on %s port %d, %d of %d spectators\n", server.hostname ? server.hostname->string : "",
               ip[0] ? ip : "every address", Net_SocketPort(server.socket), server.numclients, server.maxclients);
    Com_Printf("num ping name            address               qport following\n");
    Com_Printf("--- ---- --------------- --------------------- ----- ---------\n");
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        const Client* cl = &server.clients[i];
        if (cl->state == CS_FREE)
            continue;
        char following[64];
        // The order matters: a client still signing on is reported as such before its player field
        // is looked at. A negative player means free flight; others are shown from 1, so player 4
        // is listed as 5.
        if (cl->state != CS_ACTIVE)
            snprintf(following, sizeof following, "(signing on)");
        else if (cl->player < 0)
            snprintf(following, sizeof following, "(free flight)");
        else
            snprintf(following, sizeof following, "%d %s", cl->player + 1, RecordedPlayerName(&demostate, cl->player));
        Com_Printf("%3d %4d %-15s %-21s %5d %s\n", i, ClientPing(cl), cl->name,
                   Net_AddressToString(&cl->chan.address), int(cl->qport), following);
    }
    if (const uint64_t stuffed = Playback_StuffDropped())
        Com_Printf("stuffed commands of recordings dropped: %llu\n", static_cast<unsigned long long>(stuffed));
    const LimitCounters* c = Limit_Counters();
    Com_Printf("queries: %llu answered, %llu dropped by the address limit, %llu by the global limit; "
               "%llu rcon attempts ignored; %llu log lines left out\n",
               static_cast<unsigned long long>(c->replies), static_cast<unsigned long long>(c->dropped_address),
               static_cast<unsigned long long>(c->dropped_global), static_cast<unsigned long long>(c->rcon_refused),
               static_cast<unsigned long long>(c->lines_dropped));
    return 1;
}

// The 0 stops the runner, and what follows stays in the buffer for the next run. Clearing the
// count lets an alias that calls itself go on for ever as long as it waits each time round.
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
    // Text that is no number reads as 0, which waits no longer than `wait` does.
    long long ms = strtoll(Cmd_Argv(1), nullptr, 10);
    // Bounded so the deadline cannot wrap around the clock (about 31 years).
    if (ms < 0)
        ms = 0;
    if (ms > 1000000000000LL)
        ms = 1000000000000LL;
    // Kept as a point in time, not as a span, so it does not depend on how often the loop turns.
    server.wait_until = mstime() + uint64_t(ms);
    expansions = 0;
    return 0;
}

int Cmd_Help();

// One row of the table that serves both the dispatcher and `help`, so a command cannot be runnable
// and yet missing from the list.
struct Command {
    const char* name;
    int (*handler)();
    // Empty for a command without arguments, never null: HelpLine reads its first character.
    const char* usage; // the arguments, as `help` shows them
    const char* help;  // one line
};

// The order here is the order `help` and `cmdlist` print. Names are compared whole, so no
// abbreviation matches.
constexpr Command kCommands[] = {
    {"alias", Cmd_Alias, "[name [command ...]]", "list the aliases, or make name run the command"},
    {"cmdlist", Cmd_Cmdlist, "", "list the command names"},
    {"cvarlist", Cmd_Cvarlist, "", "list the variables with their flags and values"},
    {"demos", Playlist_DemosCommand, "[pattern]", "list the recordings under demos/ with map, length and players"},
    {"echo", Cmd_Echo, "[text ...]", "print the text"},
    {"exec", Cmd_Exec, "<file>", "run a file of commands from the game directory"},
    {"heartbeat", Cmd_Heartbeat, "", "send a heartbeat to the masters now"},
    {"help", Cmd_Help, "[command | variable]", "this list, or what one command or variable does"},
    {"kick", Cmd_Kick, "<slot | name>", "drop a spectator"},
    {"killserver", Cmd_Killserver, "", "stop serving: spectators dropped, socket closed"},
    {"map", Cmd_Map, "<recording | directory | list.txt> ...", "play recordings (several make a playlist)"},
    {"mute", Cmd_Mute, "<name | #slot>", "stop a spectator's chat (its address and port)"},
    {"next", Playlist_NextCommand, "", "play the playlist's next recording"},
    {"pause", Cmd_Pause, "", "freeze playback for every spectator"},
    {"prev", Playlist_PrevCommand, "", "play the playlist's previous recording"},
    {"quit", Cmd_Quit, "", "stop serving and end the program"},
    {"say", Cmd_Say, "<text>", "speak to every spectator, as console"},
    {"seek", Cmd_Seek, "<+s | -s | [h:]m:ss | s>", "move playback by recorded time"},
    {"set", Cmd_Set, "<variable> <value> [u | s]", "set a variable (`help variable` says what it takes)"},
    {"setmaster", Cmd_SetMaster, "[host[:port] ... | none]", "list the masters, or set them"},
    {"status", Cmd_Status, "", "what plays, the address, and every spectator"},
    {"unmute", Cmd_Unmute, "<name | #slot>", "let a muted spectator chat again"},
    {"unpause", Cmd_Unpause, "", "go on playing"},
    {"wait", Cmd_Wait, "", "run the rest of the line on the next turn"},
    {"waitfor", Cmd_Waitfor, "<ms>", "run the rest of the line that much later"},
};
// Adding or removing a command means changing this number with it.
static_assert(std::size(kCommands) == 25);

int Cmd_Cmdlist()
{
    for (const Command& c : kCommands)
        Com_Printf("%s\n", c.name);
    Com_Printf("%d commands\n", int(std::size(kCommands)));
    return 1;
}

void HelpLine(const Command& c)
{
    // Name and usage are joined first so that the pair can be padded to one column of 44; longer
    // ones push their help text to the right.
    char head[96];
    snprintf(head, sizeof head, "%s%s%s", c.name, c.usage[0] ? " " : "", c.usage);
    Com_Printf("%-44s %s\n", head, c.help);
}

int Cmd_Help()
{
    if (Cmd_Argc() >= 2) {
        const char* name = Cmd_Argv(1);
        for (const Command& c : kCommands)
            if (strcmp(c.name, name) == 0) {
                HelpLine(c);
                return 1;
            }
        // The description comes from the table of settings, but the current value from the
        // variable, which may not exist yet and then shows as empty.
        if (const Setting* st = Settings_Find(name)) {
            char range[128];
            Setting_Range(st, range, sizeof range);
            const Cvar* v = Cvar_Find(name);
            Com_Printf("%s: %s\n  takes %s; default \"%s\"; now \"%s\"%s\n", st->name, st->help,
                       (st->flags & CVAR_READONLY) ? "nothing (set by the server)" : range, st->value,
                       v ? Shown(v) : "", (st->flags & CVAR_LATCHED) ? "; changes at the next start" : "");
            return 1;
        }
        Com_Printf("help: no command or variable %s\n", name);
        return 1;
    }
    Com_Printf("Console commands (`help NAME` for one, `cvarlist` for the variables):\n");
    for (const Command& c : kCommands)
        HelpLine(c);
    return 1;
}

} // namespace

// The return value is the runner's: 1 goes on with the next command, 0 stops. Commands come first,
// so an alias or variable named like a built-in command is not reached by its name.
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
            // Counted before the test, so exactly MAX_ALIAS_EXPANSIONS go through and the next one
            // empties the buffer. Without this an alias that calls itself would keep the loop here
            // for good.
            if (++expansions > MAX_ALIAS_EXPANSIONS) {
                Com_Printf("Alias \"%s\": more than %d alias expansions without a wait, console buffer dropped\n",
                           name, MAX_ALIAS_EXPANSIONS);
                Z_Free(server.console_text);
                server.console_text = nullptr;
                expansions = 0;
                return 0;
            }
            // Goes in front of what is left, so in `a; b` the whole text of alias a runs before b.
            Cmd_InsertText(&server.console_text, a->text);
            return 1;
        }
    if (Cvar* v = Cvar_Find(name)) {
        // Just the first word is taken: `hostname My Hall` sets My, and a value with a space needs
        // quotes.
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
    // Each run starts with a full allowance. Config_Exec calls the runner directly and not through
    // here, so a file's expansions count against the run that started it.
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
    // Ends the last command when the text brings no newline of its own.
    Cmd_AddText(&server.console_text, "\n");
    Console_Run();
    // Freed before the held buffer is put back, or the remainder of the text would be lost track
    // of.
    Z_Free(server.console_text);
    server.console_text = held;
    server.wait_until = wait_until;
}

void Alias_FreeAll()
{
    Alias* a = aliases;
    while (a) {
        // Read before the record that holds it is freed.
        Alias* next = a->next;
        Z_Free(a->name);
        Z_Free(a->text);
        Z_Free(a);
        a = next;
    }
    // Leaves an empty list, not a pointer to freed records, should the console be used again.
    aliases = nullptr;
}

void ExitServer(int code, const char* message)
{
    // Comes first, while the clients and the network are still there to carry the message.
    StopServer(message);
    Net_Shutdown();
    Cvar_FreeAll();
    Alias_FreeAll();
    Cmd_ResetArgs();
    RemoveAllPackDirs();
    RemoveAllPackFiles();
    // These point into memory that Z_FreeAll is about to release, so they are cleared beforehand.
    server.console_text = nullptr;
    server.demo_text = nullptr;
    demostate.players = nullptr;
    // Last of the memory steps, since the calls above still walk and free their own zone blocks.
    Z_FreeAll();
    fflush(stdout);
    exit(code);
}
