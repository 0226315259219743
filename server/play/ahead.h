// The director of the shared timeline and its read-ahead: a second handle on
// the recording, with a demo state of its own, walked a few seconds ahead of
// playback, so the director knows the frags before they land. On a recording
// followed live it reads what is written but never more than `delay` ahead
// of the broadcast (with no delay, nothing ahead), and a block not yet whole
// is simply not there yet. A recording that cannot be opened twice (standard
// input) is read by playback alone: the director then knows only what has
// been played.
#pragma once
#include <cstdint>

struct DM2Message;

inline constexpr int64_t AHEAD_BLOCKS = 60;  // how far ahead of playback it reads (6 s)

// director_hold.
void Ahead_RegisterCvars();
// A recording was loaded: the read-ahead opens it again at playback's place.
void Ahead_Loaded();
// After each frame tick: the read-ahead walks on, the director scores the
// players in the frame playback is at and the spectators in director mode
// follow its pick. A jump of playback (a seek, a level change) is noticed
// here and the read-ahead starts over from playback's place.
void Ahead_Frame();
// A message playback decoded; used only when there is no read-ahead.
void Ahead_Played(const DM2Message* m);
void Ahead_Free();
