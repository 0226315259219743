// The process-wide records and the console output every other file uses.
#include "server/server.h"

#include <cstdio>
#include <cstdlib>

#include "common/hooks.h"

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

void FormatText(char (&text)[MAX_PRINT], const char* fmt, va_list ap)
{
    vsnprintf(text, sizeof text, fmt, ap);
}

void PrintText(const char* text)
{
    // Tests and supervisors read our output through a pipe: never leave it in stdio's buffer.
    fputs(text, stdout);
    fflush(stdout);
}

void Com_Printf(const char* fmt, ...)
{
    char text[MAX_PRINT];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, fmt, ap);
    va_end(ap);
    PrintText(text);
}

void Sys_Error(const char* fmt, ...)
{
    char text[MAX_PRINT];
    va_list ap;
    va_start(ap, fmt);
    FormatText(text, fmt, ap);
    va_end(ap);
    PrintText(text);
    exit(1);
}
