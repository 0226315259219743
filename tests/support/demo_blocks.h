// Where the blocks of a demo file held in memory lie, for tests that cut,
// corrupt or splice recordings.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/dm2.h"

namespace cinetest {

struct BlockSpan {
    size_t offset;  // of the length field
    uint32_t length;
};

// Blocks of a file (any byte container) up to, not including, its end marker.
template <typename Bytes>
std::vector<BlockSpan> DemoBlocks(const Bytes& f)
{
    std::vector<BlockSpan> out;
    size_t p = 0;
    while (p + 4 <= f.size()) {
        uint32_t len;
        memcpy(&len, &f[p], 4);
        if (len == DM2_END_MARKER)
            break;
        out.push_back({p, len});
        p += 4 + size_t(len);
    }
    return out;
}

} // namespace cinetest
