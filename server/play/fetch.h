// A recording played from an HTTP or HTTPS URL, fetched with libcurl into a
// spool as it arrives. The transfers run beside the main loop through curl's
// multi interface: the loop's wait includes curl's sockets and timer, and
// each turn moves on whatever is ready, so a slow or silent origin never
// holds up the spectators' frames.
//
// The first request asks for the whole recording; each later one (on a
// recording followed with `live`, at the tick rate over a kept-alive
// connection) asks with a Range from just before the last byte held, so an
// answer brings only what is new and shows that the recording is still the
// one held (fetch_reply.h). A replaced recording starts over in a new spool.
// Failures are told on the console and tried again after a growing pause.
#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>

struct Spool;

// How often a followed recording is asked for what is new, and the pauses
// after failures (doubling from the first to the last). Tests may change them.
struct FetchTiming {
    uint64_t interval_ms = 100;
    uint64_t retry_first_ms = 250;
    uint64_t retry_last_ms = 2000;
    long connect_timeout_ms = 5000;
    long stall_seconds = 5;   // an answer that brings no byte for this long has failed
};
extern FetchTiming fetch_timing;

// http:// or https:// (any case): a name that is fetched, not looked up under demos/.
bool Fetch_IsUrl(const char* name);
// The URL without what may be secret in it (user, password, query): what
// the console, the status and the server info show. "" when it does not parse.
void Fetch_ShownUrl(const char* url, char* out, size_t size);

struct Fetch;

// Starts fetching url into a new spool; null when the URL is refused (the
// reason printed). `growing`: the recording is followed as it is written and
// asked for again and again; else it is fetched once, whole. Two fetches at
// most at once (the recording playing, and the one a load opens).
Fetch* Fetch_Start(const char* url, bool growing);
// Whether f fetches url.
bool Fetch_Is(const Fetch* f, const char* url);
// Transfers end; the spool stays readable (a backward seek, a reload). Go
// takes them up again, from what is held.
void Fetch_Stop(Fetch* f);
void Fetch_Go(Fetch* f);
// ... and the spool goes too; f is not to be used again.
void Fetch_Close(Fetch* f);

const Spool* Fetch_Spool(const Fetch* f);
// When the head of the last answer that went well came: everything held was
// written before it. 0 when none has.
uint64_t Fetch_HeldAt(const Fetch* f);
// The first answer is in whole: what the origin held then is held.
bool Fetch_CaughtUp(const Fetch* f);
// A recording fetched once is held whole, or the spool is full: nothing more comes.
bool Fetch_Complete(const Fetch* f);
// The bytes held are of another recording since the last call (the recording
// was replaced): true once per replacement.
bool Fetch_TakeRestart(Fetch* f);
// Requests are failing now.
bool Fetch_Failing(const Fetch* f);
// The spool may grow to this many bytes: past it a transfer waits (curl
// pauses it, and the origin's connection holds the rest back) and no request
// starts. At most the spool's own limit.
void Fetch_Allow(Fetch* f, uint64_t bytes);

// Every fetch, in the loop's wait: curl's sockets (at most `room`), the time
// until curl or the next request needs the loop (never more than ms), and
// what the wait saw.
int Fetch_PollFds(pollfd* fds, int room);
uint64_t Fetch_WaitMs(uint64_t ms);
void Fetch_Events(const pollfd* fds, int n);
// Once a turn: curl's timer, finished answers, the next requests when due.
void Fetch_Turn();
