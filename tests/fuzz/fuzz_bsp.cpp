// Map loading on arbitrary bytes, then point and visibility queries at points
// taken from the same bytes: nothing may loop, crash or touch memory outside
// the map record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common/block.h"
#include "common/bsp.h"
#include "server/view/worldmap.h"

namespace {

float FloatAt(const uint8_t* data, size_t size, size_t at)
{
    uint32_t u = 0;
    for (size_t i = 0; i < 4 && size; ++i)
        u |= uint32_t(data[(at + i) % size]) << (8 * i);
    float f;
    memcpy(&f, &u, 4);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uint8_t row[MAX_VIS_ROW];
    static uint8_t packed[MAX_VIS_ROW * 2 + 2];
    Block b;
    BlockInit(&b, const_cast<uint8_t*>(data), size);
    b.length = size;
    BspMap* map = &bspmap;
    const bool loaded = LoadBSP(map, &b) == 0;

    // Points from the tail of the input (and plain ones), on a loaded or a
    // rejected map alike.
    for (size_t k = 0; k < 8; ++k) {
        const size_t at = size > 96 ? size - 96 + 12 * k : 12 * k;
        float a[3] = {FloatAt(data, size, at), FloatAt(data, size, at + 4), FloatAt(data, size, at + 8)};
        float c[3] = {float(k) * 64.0f - 256.0f, 0, 32};
        int ca = BSP_PointCluster(map, a);
        int cc = BSP_PointCluster(map, c);
        BSP_InPVS(map, a, c);
        BSP_InPHS(map, c, a);
        for (int set : {VIS_PVS, VIS_PHS}) {
            BSP_ClusterRow(map, ca, set, row);
            if (loaded && ca >= 0 && BSP_RowTest(row, cc) != BSP_ClusterVisible(map, ca, cc, set))
                __builtin_trap();
        }
    }
    if (loaded) {
        for (int c = 0; c < map->numclusters && c < 64; ++c) {
            BSP_ClusterRow(map, c, c & 1, row);
            int n = BSP_CompressVis(map, row, packed);
            BSP_DecompressRow(map, packed, n, row);
        }
        if (map->counts[LUMP_VISIBILITY] > 0)
            BSP_DecompressVis(map, map->visibility + map->counts[LUMP_VISIBILITY] - 1, row);
    }
    return 0;
}
