// The recording playing now, for other servers that follow this one over
// HTTP (`map http://this:27910/live`): its bytes from its start, growing as
// playback goes on, never past what playback has read. A followed recording
// is read only as far as the delay has released it, so an edge behind this
// server sees nothing its own spectators could not; a finished recording
// grows at the pace it plays. Each recording loaded gets a new number, so a
// reader can tell that what it holds was replaced.
//
// The main loop updates it (Origin_Begin, Origin_Track, Origin_End); reads
// may come from any thread.
#pragma once
#include <cstddef>
#include <cstdint>

struct PackHandle;

struct OriginView {
    uint64_t id;     // the recording playing now; 0 when none
    uint64_t bound;  // bytes of it that may be read
};

// A recording was loaded and stands at its first frame block: a reader of
// its own (from the recording's source) and a new id.
void Origin_Begin(PackHandle* playback, const char* path);
// Once a turn: how far playback has read (and, for a followed recording,
// released); the bound only grows.
void Origin_Track(const PackHandle* playback, uint64_t released);
// Nothing plays any more (killserver, an error).
void Origin_End();

OriginView Origin_Now();
// Up to n bytes of recording `id` from `offset`, within the bound: the count
// (0 when nothing more is there yet), -1 when id is not the recording
// playing now (or the read failed).
int64_t Origin_Read(uint64_t id, uint64_t offset, void* dst, size_t n);
