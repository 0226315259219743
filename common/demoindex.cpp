// Block start offsets of the open recording.
#include "common/demoindex.h"

#include <algorithm>
#include <cstring>

#include "common/dm2.h"
#include "common/pack.h"
#include "common/zone.h"

namespace {

uint64_t* starts;
int64_t count;
int64_t capacity;
int64_t walked = -1; // file offset just past the last block counted; -1: no index

void Append(uint64_t offset)
{
    if (count == capacity) {
        int64_t grown = capacity ? capacity * 2 : 1024;
        auto* bigger = static_cast<uint64_t*>(Z_Malloc(sizeof(uint64_t) * size_t(grown)));
        if (count)
            memcpy(bigger, starts, sizeof(uint64_t) * size_t(count));
        Z_Free(starts);
        starts = bigger;
        capacity = grown;
    }
    starts[count++] = offset;
}

// Walks on from `walked`, the end of the last block counted.
void Walk(PackHandle* demo)
{
    const int64_t back = pftell(demo);
    if (back < 0 || pfseek(demo, walked, 0) != 0) {
        pfseek(demo, back < 0 ? 0 : back, 0);
        return;
    }
    while (count < MAX_INDEXED_BLOCKS) {
        uint32_t len = 0;
        if (pfread(&len, 1, 4, demo) != 4 || len == DM2_END_MARKER || len == 0 || len > uint32_t(MAX_DEMO_BLOCK))
            break;
        if (pfseek(demo, int64_t(len), 1) != 0)
            break; // cut inside the block: playback stops before it too
        Append(uint64_t(walked));
        walked += 4 + int64_t(len);
    }
    pfseek(demo, back, 0);
}

} // namespace

void DemoIndex_Free()
{
    Z_Free(starts);
    starts = nullptr;
    count = capacity = 0;
    walked = -1;
}

void DemoIndex_Build(PackHandle* demo)
{
    DemoIndex_Free();
    walked = demo ? pftell(demo) : -1;
    if (walked >= 0)
        Walk(demo);
}

void DemoIndex_Extend(PackHandle* demo)
{
    if (demo && walked >= 0)
        Walk(demo);
}

int64_t DemoIndex_Blocks() { return count; }

int64_t DemoIndex_Played(PackHandle* demo)
{
    if (!demo)
        return count;
    const int64_t pos = pftell(demo);
    if (pos < 0)
        return 0;
    return int64_t(std::lower_bound(starts, starts + count, uint64_t(pos)) - starts);
}
