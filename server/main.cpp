// Program entry, the main loop and the console printing helpers.
#include "server/main.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/sys.h"
#include "server/clients.h"
#include "server/console.h"
#include "server/cvar.h"
#include "server/demo.h"
#include "server/net.h"
#include "server/playback.h"
#include "server/server.h"
#include "server/signon.h"
#include "server/view.h"

// No socket until StartServer: a stop before any start (a first map that fails
// to load) must not close descriptor 0, standard input.
constexpr Server NoServer()
{
    Server s{};
    s.socket = -1;
    return s;
}
constinit Server server = NoServer();
// Seventeen frames of 1024 entities: far too large for a stack, so static storage.
DemoState demostate;

namespace {

constexpr int kPrintBuffer = 4096;
constexpr uint32_t kIdleMs = 100;
constexpr uint64_t kMaxSleepMs = 1000;
constexpr size_t kConsoleLine = 1024; // read_line's buffer

uint64_t next_expiry;
uint64_t next_frame;
// Set while the tail of an over-long console line is still arriving.
bool discarding_line;

// Formats into a print buffer; vsnprintf cuts at the buffer and always
// terminates, so an over-long text loses its tail.
__attribute__((format(printf, 2, 0))) void FormatInto(char (&text)[kPrintBuffer], const char* fmt, va_list ap)
{
    vsnprintf(text, sizeof text, fmt, ap);
}

void WriteOut(const char* text)
{
    // Tests and supervisors read our output through a pipe: never leave it in stdio's buffer.
    fputs(text, stdout);
    fflush(stdout);
}

} // namespace

void Com_Printf(const char* fmt, ...)
{
    char text[kPrintBuffer];
    va_list ap;
    va_start(ap, fmt);
    FormatInto(text, fmt, ap);
    va_end(ap);
    WriteOut(text);
}

void Sys_Error(const char* fmt, ...)
{
    char text[kPrintBuffer];
    va_list ap;
    va_start(ap, fmt);
    FormatInto(text, fmt, ap);
    va_end(ap);
    WriteOut(text);
    exit(1);
}

void ServerError(const char* fmt, ...)
{
    char text[kPrintBuffer];
    va_list ap;
    va_start(ap, fmt);
    FormatInto(text, fmt, ap);
    va_end(ap);
    WriteOut(text);
    StopServer(text);
}

uint64_t Server_FrameInterval()
{
    // Truncated to whole milliseconds, but never 0: a huge timescale must not turn
    // the loop into a spin.
    double ms = 100.0 / double(server.timescale ? server.timescale->value : 1.0f);
    if (!(ms >= 1.0))
        return 1;
    if (ms > 3600000.0)
        return 3600000;
    return uint64_t(ms);
}

// Console input of one turn. A line that does not end in a newline is either the
// first 1023 characters of a longer line or the last, unterminated line of the
// input; both are dropped whole, so no tail of a long line can run as a command.
static void ReadConsole()
{
    char* line = read_line();
    if (!line)
        return;
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n') {
        if (len >= kConsoleLine - 1) {
            if (!discarding_line)
                Com_Printf("Console line over %d characters discarded\n", int(kConsoleLine - 1));
            discarding_line = true;
        }
        return;
    }
    if (discarding_line) {
        discarding_line = false;
        return;
    }
    Cmd_AddText(&server.console_text, line);
    Console_Run();
}

void Server_Turn()
{
    uint64_t t0 = mstime();
    ReadConsole();
    if (server.wait_until < t0)
        Console_Run();

    if (server.state != 1) {
        msleep(kIdleMs);
        return;
    }

    uint64_t now = mstime();
    if (now >= next_expiry) {
        ExpireChallenges();
        next_expiry = now + 3000;
    }
    ReadPackets();
    if (server.state != 1)
        return;

    float timescale = server.timescale ? server.timescale->value : 1.0f;
    bool ticking = timescale > 0.0f;
    now = mstime();
    if (ticking && now >= next_frame) {
        bool played = true;
        if (server.numclients != 0) {
            if (server.demo && Frame_Parse() < 0)
                played = false;
            // Frame_Parse may have stopped the server through ServerError.
            if (played && server.state == 1)
                for (int i = 0; i < server.maxclients; i++)
                    if (server.clients[i].state == CS_ACTIVE)
                        BuildClientFrame(&server.clients[i]);
        }
        now = mstime();
        next_frame = now + Server_FrameInterval();
        if (!played) {
            // A demo that keeps failing is retried at the frame pace, not in a spin.
            uint64_t interval = Server_FrameInterval();
            msleep(uint32_t(interval < kMaxSleepMs ? interval : kMaxSleepMs));
            return;
        }
    }
    if (server.state != 1)
        return;
    SendClientMessages();

    now = mstime();
    if (!ticking)
        msleep(kIdleMs);
    else if (server.state == 1 && next_frame > now) {
        // Bounded by one interval, so a wall clock set backwards cannot stall the
        // loop, and by a second, so that at a very slow timescale the console and
        // the clients are still served and keep-alives still go out.
        uint64_t wait = next_frame - now;
        uint64_t interval = Server_FrameInterval();
        if (wait > interval)
            wait = interval;
        msleep(uint32_t(wait < kMaxSleepMs ? wait : kMaxSleepMs));
    }
}

void Server_Main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Com_Printf("cinehall %s\n", CINEHALL_VERSION);
    server.socket = -1;
    srand(unsigned(time(nullptr)));
    if (Net_Init() < 0)
        Sys_Error("Error: Unable to initialize sockets\n");
    Server_RegisterCvars();
    Cmd_ParseCommandLine(argc, argv, ConsoleCommand);
    for (;;)
        Server_Turn();
}

void Server_RegisterCvars()
{
    server.basedir = Cvar_Lookup("basedir", ".", CVAR_LATCHED);
    server.demoname = Cvar_Lookup("demoname", "", CVAR_SERVER | CVAR_READONLY);
    server.game = Cvar_Lookup("game", "baseq2", CVAR_LATCHED);
    server.hostname = Cvar_Lookup("hostname", "unnamed cinehall", CVAR_SERVER);
    server.mapname = Cvar_Lookup("mapname", "", CVAR_SERVER | CVAR_READONLY);
    server.maxclients_var = Cvar_Lookup("maxclients", "16", CVAR_SERVER | CVAR_LATCHED);
    server.password = Cvar_Lookup("password", "", 0);
    server.port = Cvar_Lookup("port", "27910", CVAR_LATCHED);
    server.protocol = Cvar_Lookup("protocol", "34", CVAR_READONLY);
    server.timescale = Cvar_Lookup("timescale", "1", 0);
}
