// What of a recording's stuffed text reaches a client: none of it.
#include "common/stufftext.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The sign-on's and a level change's own commands, as a client's server
// stuffs them. A recording holds them where its server changed level.
constexpr const char* kLevelCommands[] = {"precache", "changing", "reconnect"};

bool IsLevelCommand(const char* word, size_t len)
{
    for (const char* c : kLevelCommands)
        if (strlen(c) == len && strncmp(c, word, len) == 0)
            return true;
    return false;
}

void Printable(char* out, size_t size, const char* word, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len && n + 1 < size; i++) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        out[n++] = c >= 32 && c < 127 && c != '"' ? char(c) : '?';
    }
    out[n] = 0;
}

} // namespace

StuffVerdict Stuff_Judge(const char* text)
{
    StuffVerdict v{STUFF_LEVEL, {}};
    const char* p = text ? text : "";
    while (*p) {
        // One command: up to a newline, or a semicolon outside quotes.
        const char* start = p;
        bool quoted = false;
        for (; *p; p++) {
            if (*p == '"')
                quoted = !quoted;
            else if (*p == '\n' || *p == '\r' || (*p == ';' && !quoted))
                break;
        }
        const char* end = p;
        if (*p)
            p++;
        // Its first word; blanks and control characters separate words, as
        // the client's tokenizer has it.
        while (start < end && static_cast<unsigned char>(*start) <= ' ')
            start++;
        if (start == end)
            continue;
        const char* w = start;
        if (*w == '"') {
            w++;
            start = w;
            while (w < end && *w != '"')
                w++;
        } else {
            while (w < end && static_cast<unsigned char>(*w) > ' ')
                w++;
        }
        const size_t len = size_t(w - start);
        if (!IsLevelCommand(start, len)) {
            v.kind = STUFF_REFUSED;
            Printable(v.command, sizeof v.command, start, len);
            return v;
        }
    }
    return v;
}

bool Stuff_Refused(StuffLog* log, const StuffVerdict& v, uint64_t now, char* line, size_t size)
{
    log->refused++;
    log->untold++;
    snprintf(log->last, sizeof log->last, "%s", v.command);
    if (now < log->next_line)
        return false;
    log->next_line = now + STUFF_LOG_MS;
    if (log->untold == 1)
        snprintf(line, size, "Recording stuffed \"%s\": not sent to spectators (%llu dropped so far)\n", log->last,
                 static_cast<unsigned long long>(log->refused));
    else
        snprintf(line, size, "Recording stuffed \"%s\" and %llu more: not sent to spectators (%llu dropped so far)\n",
                 log->last, static_cast<unsigned long long>(log->untold - 1),
                 static_cast<unsigned long long>(log->refused));
    log->untold = 0;
    return true;
}
