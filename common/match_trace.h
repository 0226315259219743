// A recording read whole for what happened in it: where each player went,
// who killed whom, where and when, and so the frag count over time. The match
// picture draws it; the web side and dm2info read recordings with it.
// Keeps no state and uses only the heap, so any thread may read a recording
// with it while the server plays another.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/obituary.h"

struct PackHandle;

// Times are blocks played (ten a second): what a position counter shows once
// the block holding the moment has been played.
struct TracePoint {
    int64_t at;
    float x, y, z;
};

struct TracePlayer {
    int slot;                    // client slot in the recorded game
    std::string name;            // plain text (PlainText), the last name the slot had
    std::vector<TracePoint> path;
    int frags = 0, deaths = 0;   // at the end of what was read
};

struct TraceFrag {
    int64_t at;
    Obituary ob;
    bool placed;                 // the victim's place was known
    float pos[3];                // where the victim was
};

struct MatchTrace {
    std::string map;             // the world model ("maps/base1.bsp")
    std::string levelname;       // plain text
    int64_t blocks = 0;          // blocks read after the header
    int levels = 1;              // a recording going on to another level is read to that point
    bool readable = false;       // the header was read
    bool complete = false;       // read to its end without a fault
    std::vector<TracePlayer> players;  // every slot named while the level played, by slot
    std::vector<TraceFrag> frags;      // in order
};

// Blocks between samples of a player's place: five a second.
inline constexpr int TRACE_SAMPLE_BLOCKS = 2;
// Samples kept per player; a longer recording keeps every other one and
// samples half as often from then on.
inline constexpr size_t TRACE_MAX_POINTS = 8192;
inline constexpr size_t TRACE_MAX_FRAGS = 65536;

// Reads the recording from h (standing at its first byte) to its end marker,
// the end of what h shows, a fault, or the start of a second level. False
// when its header does not read.
bool MatchTrace_Read(PackHandle* h, MatchTrace* out);

// The prints of one block, for readers that see the same obituary once per
// recorded player (relay recordings address a copy to each): whether this
// text was already seen in the block. `Begin` starts the next block.
struct PrintDedup {
    static constexpr int kKept = 16;
    uint32_t hashes[kKept];
    int count = 0;
    void Begin() { count = 0; }
    bool Seen(const char* text);
};
