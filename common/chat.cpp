#include "common/chat.h"

#include <cstdio>
#include <cstring>

namespace {

bool Control(unsigned char c) { return c < 32 || c == 127 || (c >= 128 && c < 160) || c == 255; }

} // namespace

int Chat_Clean(const char* in, char* out, int size, int limit)
{
    if (size <= 0)
        return 0;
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
        const unsigned char c = static_cast<unsigned char>(*in) & 127;
        if (c >= 32 && c < 127)
            out[w++] = char(c);
    }
    out[w] = 0;
}

void Chat_Line(char* out, int size, const char* name, const char* text, bool team)
{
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
    if (now < f->locked_until) {
        *wait = int(f->locked_until - now + 0.999);
        return false;
    }
    // The line `msgs` back: when it is that recent, this one is one too many.
    const int back = (f->head - msgs + 1 + CHAT_FLOOD_MSGS) % CHAT_FLOOD_MSGS;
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
