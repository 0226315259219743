// Server commands ("sv ..." on the host's console) and the IPv4 address
// filters that ClientConnect consults; `writeip` saves them as listip.cfg.
#include <cstdio>
#include <cstring>

#include "common/info.h"
#include "game/g_local.h"

namespace {

// Keeps a table of address filters that console commands edit and a connection check reads.
// ServerCommand picks a handler by the word after "sv"; adding and removing both parse their
// argument through StringToFilter, so the same text gives the same mask and compare pair.
// SV_FilterPacket packs a client's address in that byte order and tests it against the entries
// below numipfilters.
constexpr int kMaxFilters = 1024;
constexpr uint32_t kFreeSlot = 0xFFFFFFFFu;

struct ipfilter_t {
    uint32_t mask;
    uint32_t compare;
};

ipfilter_t ipfilters[kMaxFilters];
int numipfilters;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits of any length into its value modulo 256.
uint32_t ReadPart(const char** s)
{
    uint32_t v = 0;
    // Masking at each digit keeps a long run from overflowing and gives the same result as
    // reducing at the end: "300" yields 44.
    for (; IsDigit(**s); (*s)++)
        v = (v * 10 + uint32_t(**s - '0')) & 0xFF;
    return v;
}

// Up to four dotted parts; a part of 0, like a missing one, matches anything.
bool StringToFilter(const char* s, ipfilter_t* f)
{
    uint32_t mask = 0, compare = 0;
    for (int i = 0; i < 4; i++) {
        if (!IsDigit(*s)) {
            gi.cprintf(nullptr, PRINT_HIGH, "Bad filter address: %s\n", s);
            return false;
        }
        const uint32_t b = ReadPart(&s);
        compare |= b << (8 * i);
        if (b != 0)
            mask |= 0xFFu << (8 * i);
        if (!*s)
            break;
        // Steps over the separator, whatever character it is. A digit must follow, so "10." is
        // refused, except after the fourth part, where the rest is ignored.
        s++;
    }
    // Written only on success, so a refused address leaves the caller's filter as it was.
    f->mask = mask;
    f->compare = compare;
    return true;
}

const char* Dotted(uint32_t a, const char* format)
{
    // Shared by all calls: use the text before the next call overwrites it.
    static char text[64];
    snprintf(text, sizeof text, format, int(a & 0xFF), int((a >> 8) & 0xFF), int((a >> 16) & 0xFF), int(a >> 24));
    return text;
}

} // namespace

void SV_ResetFilters()
{
    memset(ipfilters, 0, sizeof ipfilters);
    numipfilters = 0;
}

// With filterban 1 a match returns 1 and anything else 0; with filterban 0 the results swap, so an
// empty list returns 1 for every address. A null address is read as 0.0.0.0.
int SV_FilterPacket(const char* from)
{
    uint32_t part[4] = {0, 0, 0, 0};
    const char* p = from ? from : "";
    for (int i = 0; *p && i < 4; i++) {
        part[i] = ReadPart(&p);
        // The host appends the port after a colon.
        if (!*p || *p == ':')
            break;
        p++;
    }
    const uint32_t a = part[0] | part[1] << 8 | part[2] << 16 | part[3] << 24;
    const int ban = int(filterban->value);
    for (int i = 0; i < numipfilters; i++)
        if ((a & ipfilters[i].mask) == ipfilters[i].compare)
            return ban;
    return ban == 0 ? 1 : 0;
}

void SVCmd_AddIP_f()
{
    if (gi.argc() < 3) {
        gi.cprintf(nullptr, PRINT_HIGH, "Usage:  addip <ip-mask>\n");
        return;
    }
    int i = 0;
    // Slots left by a refused address are reused before the table grows.
    while (i < numipfilters && ipfilters[i].compare != kFreeSlot)
        i++;
    if (i == numipfilters) {
        if (numipfilters == kMaxFilters) {
            gi.cprintf(nullptr, PRINT_HIGH, "IP filter list is full\n");
            return;
        }
        numipfilters++;
    }
    // A bad address leaves the slot free for the next addip.
    if (!StringToFilter(gi.argv(2), &ipfilters[i]))
        ipfilters[i].compare = kFreeSlot;
}

void SVCmd_RemoveIP_f()
{
    if (gi.argc() < 3) {
        gi.cprintf(nullptr, PRINT_HIGH, "Usage:  sv removeip <ip-mask>\n");
        return;
    }
    ipfilter_t f;
    if (!StringToFilter(gi.argv(2), &f))
        return;
    for (int i = 0; i < numipfilters; i++) {
        // Both halves must be equal, so removing "10.1" leaves a "10" filter in place. Only the
        // first of several duplicates goes.
        if (ipfilters[i].mask == f.mask && ipfilters[i].compare == f.compare) {
            memmove(&ipfilters[i], &ipfilters[i + 1], sizeof(ipfilter_t) * size_t(numipfilters - i - 1));
            numipfilters--;
            gi.cprintf(nullptr, PRINT_HIGH, "Removed.\n");
            return;
        }
    }
    gi.cprintf(nullptr, PRINT_HIGH, "Didn't find %s.\n", gi.argv(2));
}

void SVCmd_ListIP_f()
{
    gi.cprintf(nullptr, PRINT_HIGH, "Filter list:\n");
    for (int i = 0; i < numipfilters; i++)
        gi.cprintf(nullptr, PRINT_HIGH, "%s", Dotted(ipfilters[i].compare, "%3i.%3i.%3i.%3i\n"));
}

void SVCmd_WriteIP_f()
{
    cvar_t* gamedir = gi.cvar("game", "", 0);
    char name[128];
    snprintf(name, sizeof name, "%s/listip.cfg", gamedir->string[0] ? gamedir->string : "cinegame");
    gi.cprintf(nullptr, PRINT_HIGH, "Writing %s.\n", name);
    FILE* f = fopen(name, "wb");
    if (!f) {
        gi.cprintf(nullptr, PRINT_HIGH, "Couldn't open %s\n", name);
        return;
    }
    fprintf(f, "set filterban %d\n", int(filterban->value));
    for (int i = 0; i < numipfilters; i++)
        fprintf(f, "sv addip %s", Dotted(ipfilters[i].compare, "%i.%i.%i.%i\n"));
    fclose(f);
}

void Svcmd_Test_f() { gi.cprintf(nullptr, PRINT_HIGH, "Svcmd_Test_f()\n"); }

void ServerCommand()
{
    const char* cmd = gi.argv(1);
    if (Q_stricmp(cmd, "test") == 0)
        Svcmd_Test_f();
    else if (Q_stricmp(cmd, "addip") == 0)
        SVCmd_AddIP_f();
    else if (Q_stricmp(cmd, "removeip") == 0)
        SVCmd_RemoveIP_f();
    else if (Q_stricmp(cmd, "listip") == 0)
        SVCmd_ListIP_f();
    else if (Q_stricmp(cmd, "writeip") == 0)
        SVCmd_WriteIP_f();
    else if (Q_stricmp(cmd, "mute") == 0)
        SVCmd_Mute_f(true);
    else if (Q_stricmp(cmd, "unmute") == 0)
        SVCmd_Mute_f(false);
    else
        gi.cprintf(nullptr, PRINT_HIGH, "Unknown server command \"%s\"\n", cmd);
}
