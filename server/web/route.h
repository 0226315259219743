// From a request's path (as the HTTP library decoded it) to what answers it:
// the table of routes, the one rule for names of recordings, and byte
// ranges. Pure: no state, no files; the fuzz target drives these.
#pragma once
#include <cstdint>
#include <string>

struct WebRequest;

// The longest path answered; longer ones get 414.
inline constexpr size_t WEB_MAX_PATH = 1024;

// 0 when the path may be routed; else the status that refuses it: 414 for
// one too long, 400 for one that is not absolute or holds a control
// character (a NUL that percent-decoding put inside the path arrives as one).
int Route_CheckPath(const char* path);

using RouteHandler = int (*)(WebRequest& request);
struct WebRoute {
    const char* path;
    bool prefix;          // also every path that starts with it (the rest names something)
    RouteHandler handler;
};
// The route of a path: the first row of the table it matches, and for a
// prefix row what follows the prefix; null when none matches.
const WebRoute* Route_Find(const char* path, const char** rest);

// A recording's name under demos/ as a URL gives it: one that `map` would
// accept (not absolute, no ".." part with either separator), printable,
// shorter than a listing's names, ending in .dm2 or .rla. The listing then
// decides whether there is such a recording.
bool Route_RecordingName(const char* text);

// A Range header against a file of `size` bytes: RANGE_NONE serves the
// whole file (no header, another unit, several ranges or a malformed one,
// which a server may ignore); RANGE_PART the bytes first..last (inclusive);
// RANGE_UNSATISFIABLE gets 416.
enum RangeKind { RANGE_NONE, RANGE_PART, RANGE_UNSATISFIABLE };
RangeKind Route_Range(const char* header, uint64_t size, uint64_t* first, uint64_t* last);
