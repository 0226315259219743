// The process-wide records and the console output every other file uses.
#include "server/core/server.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hooks.h"
#include "server/core/log.h"
#include "server/core/timeline.h"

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
// The shared timeline plays demostate from server.demo; its map is the loaded one.
Timeline shared_timeline = {&demostate, server.connected, 0, 0, 0, -1, nullptr, 0, false, true, 0, "", {}};

void FormatText(char (&text)[MAX_PRINT], const char* fmt, va_list ap)
{
    vsnprintf(text, sizeof text, fmt, ap);
}

namespace {

PrintCapture* capture;

void Flush(PrintCapture* c)
{
    if (c->length == 0)
        return;
    c->text[c->length] = 0;
    c->flush(c->text, c->length, c->user);
    c->length = 0;
}

// A text that fits goes in whole; a longer one is cut into pieces of the limit.
void Capture(PrintCapture* c, const char* text)
{
    size_t left = strlen(text);
    while (left > 0) {
        if (c->length + left > c->limit)
            Flush(c);
        size_t n = left < c->limit ? left : c->limit;
        memcpy(c->text + c->length, text, n);
        c->length += n;
        text += n;
        left -= n;
    }
}

} // namespace

void PrintText(const char* text)
{
    // Tests and supervisors read our output through a pipe: never leave it in stdio's buffer.
    fputs(text, stdout);
    fflush(stdout);
    Log_Write(text);
    if (capture)
        Capture(capture, text);
}

void Print_BeginCapture(PrintCapture* c)
{
    c->length = 0;
    capture = c->limit > 0 && c->text && c->flush ? c : nullptr;
}

void Print_FlushCapture()
{
    if (capture)
        Flush(capture);
}

void Print_EndCapture()
{
    // Cleared first: whatever the flush might print does not come back here.
    PrintCapture* c = capture;
    capture = nullptr;
    if (c)
        Flush(c);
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
