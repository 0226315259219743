// Pause and seek of the shared timeline: console commands (and so rcon) move
// it; spectators replay on timelines of their own (timeline.h), which these
// leave where they are. Positions are in blocks of the recording
// from its first frame block (a block a frame, 10 a second).
#pragma once
#include <cstdint>

#include "common/dm2.h"
#include "server/core/server.h"

inline constexpr int64_t BLOCKS_PER_SECOND = 10;

// A recording was loaded (demostate holds its header, server.demo stands at
// its first frame block): its key frames start over and playback runs.
void Seek_Loaded();
// Idle work of the main loop: key frames built ahead of playback.
void Seek_Idle();
// While paused no frame tick runs; clients still get their packets.
bool Seek_Paused();

// Console commands: `pause`, `unpause`, `seek +30` / `seek -30` / `seek 5:00` / `seek 0`.
int Cmd_Pause();
int Cmd_Unpause();
int Cmd_Seek();

// Blocks played of the open recording.
int64_t Seek_Position();
// Blocks of the recording as far as it is known.
int64_t Seek_Length();
// Moves playback so that `target` blocks are played (held to the first frame
// and the end), and brings every spectator up to date. False (with a console
// line) when it cannot: no recording, or a backward move in one that cannot
// be read again.
bool Seek_ToBlock(int64_t target);
// A seek argument in blocks: "+30" / "-30" (seconds from now), "300", "5:00",
// "1:02:03", fractions of seconds allowed. False when it is not one.
bool Seek_ParseTime(const char* text, int64_t now, int64_t* target);

// Indexes of the configstrings that differ between two tables, into out
// (room for every one); returns how many.
int Seek_ChangedConfigstrings(const char (*before)[CS_SIZE], const char (*now)[CS_SIZE], int* out);
// A spectator shown another moment of the level it signed on to: the
// configstrings `changed` of its timeline, then (when it is in the game) a
// frame from the baselines, its player's layout and inventory, and nothing
// queued from the old moment.
void Seek_Refresh(Client* cl, const int* changed, int count);
// Drops the recorded messages of the old moment (layouts, inventories,
// prints) from a reliable queue, those not yet in flight; the rest keeps its
// order. The scan stops at a message it cannot read.
void Seek_DropStale(Block* queue);
