// Demo frame parsing and visibility-filtered delivery of recorded events.
#pragma once
#include <cstdint>

#include "server/core/server.h"

enum : int { MULTICAST_ALL = 0, MULTICAST_PHS = 1, MULTICAST_PVS = 2 };

// Block length when a block was played, 0 at the end of the demo, -1 on error.
// Stuffed text in the recording reaches no spectator (common/stufftext.h).
int Frame_Parse();
// Stuffed texts of recordings dropped since start, besides a level change's own.
uint64_t Playback_StuffDropped();
void Multicast(const uint8_t* payload, uint64_t length, int id, int target, const float origin[3], int kind, int reliable);
