// Demo frame parsing and visibility-filtered delivery of recorded events.
#pragma once
#include <cstdint>

#include "server/core/server.h"

enum : int { MULTICAST_ALL = 0, MULTICAST_PHS = 1, MULTICAST_PVS = 2 };

struct Timeline;

// What the layers above hear of the shared timeline's playback, wired at
// start-up (null: nothing): each recorded print as its block is played
// (relay recordings address a copy to each recorded player: `player`), and
// the end of each block played, `new_level` when it started the recording's
// next level.
struct PlaybackEvents {
    void (*print)(int player, int level, const char* text, const DemoState* ds);
    void (*played)(bool new_level);
};
extern PlaybackEvents playback_events;

// The shared timeline's next block (server.demo into demostate): its length
// when a block was played, 0 at the end of the demo, -1 on error. Stuffed
// text in the recording reaches no spectator (common/stufftext.h).
int Frame_Parse();
// Stuffed texts of recordings dropped since start, besides a level change's own.
uint64_t Playback_StuffDropped();
// The next block of a timeline's own reader, a level's header whole: the
// blocks read, 0 at the end of what can be read, -1 on a fault (nothing is
// reported: the timeline ends). new_level tells that a level's header was
// read (configstrings filled, player records sized); the caller signs the
// spectators on to it.
int Frame_ParseTimeline(Timeline* tl, bool* new_level);
// Hands a recorded message to the clients of a timeline (null: the shared
// one) that it is for: by state, followed player and, for sounds and effects,
// what their eye can see or hear.
void Multicast(const uint8_t* payload, uint64_t length, int id, int target, const float origin[3], int kind,
               int reliable, const Timeline* tl = nullptr);
// The status bar program to every spectator of the timeline, as each is due it.
void SendStatusbars(const Timeline* tl);
