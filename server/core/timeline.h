// The moments spectators watch. Every spectator watches one timeline: the
// shared one, which the console moves (seek, pause) and every new spectator
// joins, or one a replay command gave it (play/timeline.cpp), restored from a
// key frame and decoded on by itself. Spectators at the same moment share a
// timeline, and each timeline is decoded once a frame however many watch it;
// what each spectator is sent is built from its own timeline's demo state.
#pragma once
#include <cstdint>

#include "server/core/server.h"

struct PackHandle;

// Timelines beside the shared one: the most `maxtimelines` may allow.
inline constexpr int MAX_TIMELINES = 256;

struct Timeline {
    DemoState* ds;           // the shared one's is demostate
    uint8_t* connected;      // relay players present in its latest frame (256 bits)
    int32_t id;              // 0 for the shared one, 1.. for the others
    // What its spectators signed on to: the level's number (the shared
    // timeline uses server.spawncount) and the key frames' count of the
    // level (the first of the recording is 0).
    int32_t spawncount;
    int32_t level;
    // The map of its level, as the world map's table of held maps numbers
    // it (-1: none, so every place sees and hears every other).
    int32_t map;
    // Its own reader of the recording, the blocks read (counted as playback
    // counts them), and whether it stands still.
    PackHandle* file;
    int64_t position;
    bool held;
    bool in_use;
    int32_t spectators;      // counted every frame
    // What its spectators are shown of where they are ("-0:12"), and the
    // position it was worked out for.
    char shown[48];
    uint8_t connected_bits[MAX_RELAY_PLAYERS / 8]; // storage of `connected`
};

extern Timeline shared_timeline;

inline Timeline* TimelineOf(const Client* cl) { return cl->timeline ? cl->timeline : &shared_timeline; }
inline DemoState* DemoOf(const Client* cl) { return TimelineOf(cl)->ds; }
inline bool OnSharedTimeline(const Client* cl) { return TimelineOf(cl) == &shared_timeline; }
// The level number a client signs on to, and echoes with its "begin".
inline int32_t SpawnCountOf(const Client* cl)
{
    return OnSharedTimeline(cl) ? server.spawncount : cl->timeline->spawncount;
}
