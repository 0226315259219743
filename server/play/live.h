// Following a recording that is still being written: a stock server's
// `serverrecord` file, a client's `record` in progress, or a stream on
// standard input (`map -`). Playback waits at the end of what is written
// instead of ending, never reads a block before it is whole, holds the
// broadcast `delay` seconds behind the file, and ends at the end marker or
// when the file stops growing for `live_timeout` seconds.
//
// Nothing past the delayed edge is readable through the demo handle: its
// visible length is moved forward one whole block at a time, so every reader
// of the handle (frame parsing, the block index, seeks) sees a recording that
// simply ends there, and an end of playback is the ordinary end of the file.
#pragma once
#include <cstdint>

struct PackHandle;

// live, live_timeout and delay.
void Live_RegisterCvars();
// Playback's frame parser (Frame_Parse), with which the part of a recording
// behind the live edge is played without sending.
void Live_SetParser(int (*parse)());

// The demo handle for `map name` (path is demos/<name>, or the URL), from the
// recording's source (source.h): "-" is standard input and an http:// or
// https:// name a URL, both kept in a spool on disk so that they read (and
// seek) like any file, and followed as they arrive (a URL without `live 1`
// is a finished recording, played from its start); anything else is opened
// as LoadDemo always did. Null when it cannot be opened (Live_OpenError may
// say why). What plays, and its source, are untouched.
PackHandle* Live_Open(const char* name, const char* path);
// Why the last Live_Open gave no handle when the file is not to blame
// (standard input is a terminal, say); null otherwise.
const char* Live_OpenError();
// The next load plays its recording from the start as an ordinary one, even
// with `live 1`: a playlist's loop starting over a recording that was
// followed to its end.
void Live_NextFromStart();
// Before the header of the handle is read: false while a followed
// recording's header is not yet whole (the caller closes the handle and the
// load is retried from Live_Poll); true otherwise, or once the wait has
// timed out (the header reader then reports it as usual). What plays is
// untouched until Live_Start.
bool Live_HeaderReady(const char* name, PackHandle* h);
// After a load, once the new recording is the server's: where live playback
// starts (the live edge minus the delay; everything before it is decoded
// without sending), or nothing for a recording that is not followed.
void Live_Start();
// A load waits for a followed recording's header to be written whole (no
// recording is open meanwhile, and none failed).
bool Live_Waiting();
// Killserver, an error, a new load: nothing is followed or waited for.
void Live_Stop();

// Once per turn of the main loop: what the sources brought (standard input,
// HTTP transfers). Returns the name of a recording to load now (the caller
// loads it): one whose header was not yet whole when it is time to try
// again, or the one playing when its source was replaced by another
// recording (played from its start); else null.
const char* Live_Poll();
// Whether the next frame tick may read a block: always for recordings that
// are not followed (while nothing is due for a second the spectators get a
// centre print, "Waiting for the match...", every two seconds); for a followed one, when a whole block is due (late
// blocks beyond a second's backlog are decoded at once without sending),
// when playback was moved back behind what was released (a backward seek:
// it plays on from there, that far behind the edge, and skips nothing), or
// when playback has ended and the end must be read.
bool Live_BlockDue();
// The handle grows as a followed recording is released: readers of their
// own (key frames) are kept within it.
bool Live_Following();
// A followed recording advances with nobody watching: whoever joins sees the
// live edge, not the point where the last spectator left. (A finished
// recording fetched from a URL is followed only as it arrives, and waits
// for spectators like a file.)
bool Live_Advances();
// The next tick's interval: shorter while due blocks wait, so a burst of the
// writer is caught up within about one tick.
uint64_t Live_Interval(uint64_t interval);
// True while catching up: recorded events are decoded, not sent.
bool Live_Quiet();
// True once `map -` has taken standard input: the console no longer reads it
// (rcon still works).
bool Live_StdinTaken();

// What is written of a recording at `at` (a block's length field), for `size`
// bytes of file read through fd: the end of the next unit of playback that is
// whole. A unit is one block, or, for a block that starts a new level (its
// first message is the server data), every block up to the one holding the
// "precache" command (a server's own recording: that block alone), since a
// level change reads its whole header at once.
enum : int { LIVE_NOT_YET = 0, LIVE_BLOCK = 1, LIVE_END = 2, LIVE_BAD = 3 };
struct LiveUnit {
    int kind;      // LIVE_*: a whole unit, the end marker, or a length no reader takes
    uint64_t end;  // just past the unit (the marker, the bad length field)
};
LiveUnit Live_NextUnit(int fd, uint64_t at, uint64_t size);
