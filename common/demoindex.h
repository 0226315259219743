// Where each block of the open recording starts, found once when it is
// loaded: how far playback has come and how long the recording is, in blocks
// (one block a frame, 100 ms of the recording).
#pragma once
#include <cstdint>

struct PackHandle;

// Walks the block lengths from the handle's position (the first frame block)
// to the end marker, a cut or the end of the file; the handle is left where
// it was. At most MAX_INDEXED_BLOCKS are counted.
void DemoIndex_Build(PackHandle* demo);
// Counts the blocks that have become whole since (a recording still being
// written, as far as the handle shows it).
void DemoIndex_Extend(PackHandle* demo);
inline constexpr int64_t MAX_INDEXED_BLOCKS = 4 * 1024 * 1024; // 116 hours
int64_t DemoIndex_Blocks();
// Blocks before the handle's position; every block when there is no handle
// (the recording was played out).
int64_t DemoIndex_Played(PackHandle* demo);
void DemoIndex_Free();
