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

// Frame tick, after the shared timeline's block (which `shared_played` says
// was read): one block of every other timeline that plays, the meetings of
// timelines at the same moment, the replay commands spectators gave since the
// last frame, and the position each shifted spectator is shown.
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

// Timelines in use besides the shared one, and the memory they hold.
int Timeline_Count();
uint64_t Timeline_Bytes();
