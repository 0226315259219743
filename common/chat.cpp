/*
 * Cleans and formats spectators' chat text, limits how fast one may talk and finds a spectator by
 * name or slot number. Chat_Named runs both the wanted and the stored names through Chat_Clean, so
 * they compare in the same form. The flood limit lives wholly in the caller's ChatFlood, which
 * must be reset before first use.
 */
#include "common/chat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/info.h"

namespace {

bool Control(unsigned char c) { return c < 32 || c == 127 || (c >= 128 && c < 160) || c == 255; }

} // namespace

int Chat_Clean(const char* in, char* out, int size, int limit)
{
    if (size <= 0)
        return 0;
    // Cleared before in is measured, so in and out must not be the same buffer.
    out[0] = 0;
    if (!in)
        return 0;
    size_t n = strlen(in);
    if (n >= 2 && in[0] == '"' && in[n - 1] == '"') {
        in++;
        n -= 2;
    }
    int w = 0;
    const int room = limit < size - 1 ? limit : size - 1;
    for (size_t i = 0; i < n && w < room; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (Control(c) || (c == ' ' && w == 0))
            continue;
        out[w++] = char(c);
    }
    // Trimmed after the cut, because cutting at the limit can itself leave a space at the end.
    while (w > 0 && out[w - 1] == ' ')
        w--;
    out[w] = 0;
    return w;
}

void Chat_Plain(const char* in, char* out, int size)
{
    if (size <= 0)
        return;
    int w = 0;
    for (; in && *in && w < size - 1; in++) {
        // Dropping the high bit turns 193 into 65, the letter A.
        const unsigned char c = static_cast<unsigned char>(*in) & 127;
        if (c >= 32 && c < 127)
            out[w++] = char(c);
    }
    out[w] = 0;
}

void Chat_Line(char* out, int size, const char* name, const char* text, bool team)
{
    // At most 23 + 150 characters and 5 of punctuation, so CHAT_LINE has room.
    snprintf(out, size_t(size), team ? "(%.*s): %.*s\n" : "%.*s: %.*s\n", CHAT_NAME + 8, name, CHAT_TEXT, text);
}

void Chat_FloodReset(ChatFlood* f) { memset(f, 0, sizeof *f); }

bool Chat_Flood(ChatFlood* f, double now, int msgs, double persecond, double waitdelay, int* wait, bool* locked)
{
    *wait = 0;
    *locked = false;
    if (msgs <= 0)
        return true;
    if (msgs > CHAT_FLOOD_MSGS)
        msgs = CHAT_FLOOD_MSGS;
    // Lines refused during the silence are not recorded and do not prolong it. The wait is rounded
    // up: 2.3 seconds left gives 3.
    if (now < f->locked_until) {
        *wait = int(f->locked_until - now + 0.999);
        return false;
    }
    // The line `msgs` back: when it is that recent, this one is one too many.
    const int back = (f->head - msgs + 1 + CHAT_FLOOD_MSGS) % CHAT_FLOOD_MSGS;
    // With msgs 4 and head 2, back is slot 9, the oldest of the last four lines. A time of 0 marks
    // an unused slot, so now must be above 0.
    if (f->when[back] > 0 && now - f->when[back] < persecond) {
        f->locked_until = now + waitdelay;
        *wait = int(waitdelay + 0.999);
        *locked = true;
        return false;
    }
    f->head = (f->head + 1) % CHAT_FLOOD_MSGS;
    f->when[f->head] = now;
    return true;
}

int Chat_Named(const char* arg, int count, const char* (*name_of)(int slot, const void* ctx), const void* ctx,
               char* reply, int size)
{
    if (size > 0)
        reply[0] = 0;
    if (arg[0] == '#') {
        char* end = nullptr;
        const long n = strtol(arg + 1, &end, 10);
        // A malformed number such as #3x, or a slot without a name, falls through to the reply at
        // the end.
        if (end != arg + 1 && *end == 0 && n >= 0 && n < count && name_of(int(n), ctx))
            return int(n);
    } else {
        char want[CHAT_NAME + 1];
        Chat_Clean(arg, want, sizeof want, CHAT_NAME);
        int found = -1, matches = 0;
        for (int i = 0; i < count; i++) {
            const char* of = name_of(i, ctx);
            char name[CHAT_NAME + 1];
            // Names that clean to nothing are skipped, so an empty request matches nobody.
            if (!of || Chat_Clean(of, name, sizeof name, CHAT_NAME) == 0 || Q_stricmp(name, want) != 0)
                continue;
            found = i;
            matches++;
        }
        if (matches == 1)
            return found;
        if (matches > 1) {
            snprintf(reply, size_t(size), "More than one spectator is called %s: name one as #number\n", want);
            return -1;
        }
    }
    char plain[CHAT_NAME + 8];
    Chat_Plain(arg, plain, sizeof plain);
    snprintf(reply, size_t(size), "No spectator is called %s\n", plain);
    return -1;
}
