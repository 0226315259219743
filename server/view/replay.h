// A spectator's own replays: the commands `back [seconds]`, `ahead
// [seconds]`, `hold` and `golive`, and the Replay page of the menus. They
// are asked here and done by the timelines (play/timeline.cpp) at the next
// frame, so a burst of them costs one jump.
#pragma once
#include "server/core/server.h"

inline constexpr int REPLAY_DEFAULT_SECONDS = 10;
inline constexpr int REPLAY_MAX_SECONDS = 3600;

// Whether the recording playing can be replayed (its key frames are kept),
// wired at start-up; null: never.
extern bool (*replay_available)();

// Runs the command whose words the tokenizer holds when it is one of the four
// (refusing bad arguments with a line); false for any other command.
bool Replay_Command(Client* cl);
// Queued for the next frame: a move of `blocks` (back when negative), a hold
// or its release, a return to the shared timeline (which drops what was
// queued before it).
void Replay_Move(Client* cl, int32_t blocks);
void Replay_Hold(Client* cl);
void Replay_GoLive(Client* cl);
// A time as the commands take it ("10", "2.5", "1:30") in blocks, or -1 when
// it is none or outside 0.1 s to an hour.
int64_t Replay_ParseSeconds(const char* text);

// Where the client stands, as its status bar and the Replay page show it:
// "live", or "-0:12" (behind the shared timeline; "+" ahead), "held" added.
const char* Replay_Where(const Client* cl);
// Its timeline moved or its position text changed: an open Replay page is
// drawn again.
void Replay_Changed(Client* cl);

// The Replay page: where the spectator stands and the four commands.
void ReplayMenu_Show(struct Menu* menu);
bool Replay_Offered();
