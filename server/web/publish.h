// The main loop's side of the web face: the snapshot of each frame, the
// events it notices on the way (frags passed, pause, seek, a new recording),
// and the archive listing when the web side asks for one.
#pragma once
#include <cstdint>

// Fills and publishes the snapshot.
void Publish_Frame();
// The playlist as it is (when the web side starts; loads publish it too).
void Publish_Program();
// Playback read a block (the seek test tells its steps from jumps).
void Publish_Played();
// A recording was loaded: the program record, a "demo" event, a fresh count.
void Publish_Loaded();
// Where the search path looks (its archives' recordings and maps, its
// directories), when the web side asked and the last look is a second old or
// more. No directory is walked and no file looked at here beyond the
// archives' own tables.
void Publish_Search(uint64_t now_ms);
