// Where the bytes of the recording playing now come from: a file (loose or in
// a pack), standard input (`map -`) or an HTTP URL. Every reader of the
// recording (playback, the key frame builder, a seek after the end) reads
// through a handle the source gives, so the layers above read a file, a pipe
// and a web server alike; the streams are kept in a spool on disk.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>

struct PackHandle;

enum : int { SOURCE_FILE, SOURCE_STDIN, SOURCE_HTTP };

// What `map name` reads: "-" standard input, an http:// or https:// URL,
// else the file demos/<name>.
int Source_KindOf(const char* name);
// How loading names the recording in its messages: demos/<name>, or the URL
// as Source_ShownName gives it.
void Source_Path(const char* name, char* out, size_t size);
// The name as the console, the status and the server browsers show it: a
// URL without its user, password and query, which may hold a secret.
void Source_ShownName(const char* name, char* out, size_t size);

// Two sources at most: that of the recording playing, and that of a load in
// progress, kept apart until the new recording replaces the one playing, so
// a load that fails or waits for its header leaves what plays (and where its
// bytes come from) as it was.
enum : int { SOURCE_PLAYING, SOURCE_INCOMING };

// The source of `map name`, for the load in progress, and a reader of it
// from its start. A source already open is taken again when it is the same
// one (a load tried again, or started over for a replaced recording, goes on
// with what has arrived; loading the recording playing reads its source
// again). `growing`: followed with `live` (an HTTP recording is then asked
// for again and again). Null when it cannot be opened (Source_OpenError may
// say why).
PackHandle* Source_Open(const char* name, const char* path, bool growing);
const char* Source_OpenError();
// The load's recording replaces the one playing: its source is the playing
// one from now on, and the old one closes.
void Source_Commit();
// Another reader of the recording playing, with a position of its own; a
// file is opened again by its path. Null when there is none.
PackHandle* Source_Reader(const char* path);

struct SourceLook {
    uint64_t size;        // bytes that can be read now
    uint64_t written_ms;  // when the last of them was written (0: not known)
    bool closed;          // nothing more will come
};
// A source (SOURCE_PLAYING or SOURCE_INCOMING) seen through its reader h.
SourceLook Source_Look(int which, const PackHandle* h);
// The bytes come in over time (standard input, HTTP), so the source, not
// the file, says what is held and when it ends.
bool Source_Streamed(int which);
// An HTTP recording: its first answer is in (what the origin held then is
// held). Always true for the others.
bool Source_CaughtUp(int which);
// When the playing source last showed all that it holds: everything held was
// written before it (an HTTP answer may take a while). 0: now.
uint64_t Source_HeldAt();
// The recording the playing source holds was replaced by another since the
// last call.
bool Source_TakeRestart();

// Once a turn: what arrived. Each source is wanted while something plays
// (`play_wanted`) or waits (`load_wanted`) for it; one that is not leaves
// standard input to the pipe and stops its HTTP transfers (the bytes held
// stay readable). `played`: how far playback has read; a stream is taken in
// no further than SOURCE_AHEAD past it (the pipe, or the origin's
// connection, holds the rest back), so a huge or endless one costs neither
// memory nor more disk than that.
inline constexpr uint64_t SOURCE_AHEAD = uint64_t(256) << 20;
void Source_Turn(bool play_wanted, uint64_t played, bool load_wanted);
// Everything goes: killserver, an error.
void Source_Close();
// True once `map -` has taken standard input: the console no longer reads it.
bool Source_StdinTaken();
// Every source closes and standard input is not taken any more, its spool
// gone (tests that feed standard input one stream after another).
void Source_ForgetStdin();

// The main loop's wait: descriptors the sources wait on (at most room), the
// longest the wait may last, and what it saw on them.
inline constexpr int SOURCE_MAX_FDS = 8;
int Source_PollFds(pollfd* fds, int room);
uint64_t Source_WaitMs(uint64_t ms);
void Source_Events(const pollfd* fds, int n);
