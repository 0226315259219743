// Key frames of the open recording: compact copies of the whole demo state
// every KEY_INTERVAL blocks (10 s of the recording), made by a reader of its
// own that walks the file ahead of playback, so that any block can be reached
// by restoring the nearest key frame before it and decoding at most one
// interval forward.
#pragma once
#include <cstdint>

#include "common/dm2.h"
#include "common/dm2_walk.h"

struct PackHandle;

inline constexpr int64_t KEY_INTERVAL = 100;  // blocks between key frames
inline constexpr int MAX_KEY_LEVELS = 256;    // levels of one recording that are kept

// One key frame: the state after `block` blocks, when the next one to read
// starts at `offset` in the file.
struct KeyFrame {
    int64_t block;
    int64_t offset;
    int32_t level;
    uint32_t size;   // bytes of data
    uint8_t* data;   // zone memory
};

// What the builder reads is told to the layers above, wired at start-up
// (null: nothing): each message with the blocks read once its block is done
// (`at`) and the builder's own state, and the count of blocks read after
// each step, `new_level` when the step read a level's header. The builder
// runs ahead of playback, so what it tells covers blocks a seek jumps over.
struct KeyEvents {
    void (*message)(int64_t at, const DM2Message* m, const DemoState* ds);
    void (*read)(int64_t blocks, bool new_level);
};
extern KeyEvents key_events;

// Starts over for a newly loaded recording whose header is in `ds` and whose
// first frame block `f` is positioned at. The builder opens the file again by
// `path`; a recording it cannot open and position (standard input) gets no
// key frames and Key_Seekable is false.
void Key_Reset(const char* path, PackHandle* f, const DemoState* ds);
void Key_Free();
bool Key_Seekable();

// A recording followed as it is written: the builder reads no further than
// `playback` shows (its visible length), so no key frame holds what the
// broadcast delay still keeps back.
void Key_LimitTo(const PackHandle* playback);
// Walks the builder on until it has read `block` blocks, the end, or a fault;
// at most `budget` blocks this call (0: no bound). Returns the blocks it has read.
int64_t Key_Build(int64_t block, int64_t budget);
// Blocks the builder has read, and whether it can read no more (end, cut or fault).
int64_t Key_Built();
bool Key_Done();

// The last key frame at or before block, or null.
const KeyFrame* Key_Find(int64_t block);
// Level (0 for the recording's first) that is playing after `block` blocks:
// only meaningful for blocks the builder has read.
int Key_LevelAt(int64_t block);
// Puts the key frame's state into ds (its player records sized as that
// level's were). False when the data does not decode (never for data this
// module wrote).
bool Key_Restore(const KeyFrame* k, DemoState* ds);

// Memory held: key frames (with their number) and level headers.
struct KeyMemory {
    int64_t frames;
    uint64_t frame_bytes;
    int levels;
    uint64_t level_bytes;
};
KeyMemory Key_Memory();

// Reads and decodes the next block of f into ds, a level's header whole (a
// level change fills the configstrings and sizes the player records as
// playback does). Returns the blocks read (0 at the end marker, the end of
// the file or a short read, which leave f where the block started), or -1 on
// a fault. fn, when given, sees every message; new_level, when given, tells
// whether the block started a level.
int Key_Step(PackHandle* f, DM2Walk* w, DemoState* ds, DM2MessageFn fn, void* user, bool* new_level = nullptr);
