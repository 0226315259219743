/*
 * Formats a recording's playback clock and its list of player names as short text values for
 * display or query, each bounded by the caller's buffer.
 */
#include "common/demoinfo.h"

#include <cstdio>
#include <cstring>

#include "common/dm2.h"
#include "common/info.h"

namespace {

void FormatClock(char* out, size_t size, int64_t blocks)
{
    // Ten blocks make a second and the remainder is dropped: 754 blocks give 75 seconds, shown as
    // "1:15".
    const int64_t seconds = blocks / 10;
    snprintf(out, size, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
}

} // namespace

void DemoInfo_Time(char* out, size_t size, int64_t played, int64_t total)
{
    char pos[32], len[32];
    FormatClock(pos, sizeof pos, played);
    FormatClock(len, sizeof len, total);
    snprintf(out, size, "%s/%s", pos, len);
}

void DemoInfo_Players(char* out, size_t size, const DemoState* ds)
{
    if (size == 0)
        return;
    out[0] = 0;
    int shown = 0, total = 0;
    size_t used = 0;
    bool full = false;
    for (int i = 0; i < MAX_RELAY_PLAYERS; i++) {
        const char* cs = ds->configstrings[CS_PLAYERSKINS + i];
        if (!cs[0])
            continue;
        total++;
        const char* name = PlayerName(cs);
        const size_t need = strlen(name) + (shown ? 1 : 0);
        // Room for a closing ",+NNN" too.
        full = full || used + need + 5 >= size || used + need + 5 > DEMOINFO_MAX_VALUE;
        // Once a name has not fit, full stays set, so later shorter names are only counted, and
        // the closing "+N" covers them all.
        if (full)
            continue;
        used += size_t(snprintf(out + used, size - used, "%s%s", shown ? "," : "", name));
        shown++;
    }
    if (total > shown)
        snprintf(out + used, size - used, "%s+%d", shown ? "," : "", total - shown);
}
