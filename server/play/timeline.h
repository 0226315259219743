// The timelines of spectators who replay: made when a spectator goes back,
// ahead or holds (restored from the nearest key frame and decoded forward, or
// copied from the timeline it watched), decoded one block a frame each,
// joined again when they meet another timeline at the same moment, and given
// up when nobody watches them. Console `seek` and `pause` move the shared
// timeline only.
#pragma once
#include <cstdint>

#include "server/core/timeline.h"

// `maxtimelines` (start-up, with the other console variables).
void Timeline_RegisterCvars();

// Frame tick, after the shared timeline's block (if it played one): one block
// of every other timeline that plays, the meetings of timelines at the same
// moment, the replay commands spectators gave since the last frame, and the
// position each shifted spectator is shown.
void Timeline_Frame();
// Whether a frame tick has work besides the shared timeline (a timeline that
// plays, or replay commands waiting): ticks go on while the shared one is
// paused.
bool Timeline_Busy();
// Whether the recording playing can be replayed: its key frames are kept.
bool Timeline_Available();

// Every spectator back on the shared timeline, the others given up: a new
// recording (its spectators reconnect anyway), the server stopped.
void Timeline_DropAll();

// Timelines in use besides the shared one, and the memory they hold (demo
// states kept for reuse and maps of other levels included).
int Timeline_Count();
uint64_t Timeline_Bytes();

// What the moves of spectators between timelines (timeline_moves.cpp) use.
// `maxtimelines`, held to 0..MAX_TIMELINES.
int Timeline_Max();
// A new timeline with its own reader of the recording, at nothing yet; null
// when `maxtimelines` are in use or the recording cannot be opened again.
Timeline* Timeline_New();
void Timeline_Release(Timeline* tl);
// The timeline at `target` blocks (held to the first frame and the end of
// what can be read), from the nearest key frame before it (always when
// `fresh`), or decoded on from where it stands when that is nearer. False
// when it cannot get there.
bool Timeline_Place(Timeline* tl, int64_t target, bool fresh);
// The timeline as a copy of `src` at the same moment (a hold: the
// spectator's frames go on without a jump). False when src has no reader.
bool Timeline_CopyFrom(Timeline* tl, Timeline* src);
// A timeline other than `not_this` at the moment and in the state asked for.
Timeline* Timeline_Find(int64_t position, bool held, const Timeline* not_this);
// Blocks the shared timeline has played (the recording's length once played
// out); the level playing after `blocks` blocks (the key frame builder is
// walked that far first), and the level a timeline is on.
int64_t Timeline_SharedPosition();
int Timeline_LevelAt(int64_t blocks);
int Timeline_LevelOf(const Timeline* tl);
// Where the timeline stands, into its `shown`; the same, told to its
// spectators when it changed.
void Timeline_Shown(Timeline* tl);
void Timeline_UpdateShown(Timeline* tl);
