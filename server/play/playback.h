// Demo frame parsing and visibility-filtered delivery of recorded events.
#pragma once
#include <cstdint>

#include "server/core/server.h"

enum : int { MULTICAST_ALL = 0, MULTICAST_PHS = 1, MULTICAST_PVS = 2 };

// What the layers above hear of playback, wired at start-up (null: nothing):
// each recorded print as its block is played (relay recordings address a
// copy to each recorded player: `player`), and the end of each block played,
// `new_level` when it started the recording's next level.
struct PlaybackEvents {
    void (*print)(int player, int level, const char* text, const DemoState* ds);
    void (*played)(bool new_level);
};
extern PlaybackEvents playback_events;

// Block length when a block was played, 0 at the end of the demo, -1 on error.
int Frame_Parse();
void Multicast(const uint8_t* payload, uint64_t length, int id, int target, const float origin[3], int kind, int reliable);
