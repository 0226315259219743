// What one HTTP answer means for the recording held so far, and its body into
// the spool. Kept apart from the transfers (fetch.cpp) so that every answer a
// server can give is tried on it directly.
//
// Each request after the first asks for the recording from a little before
// the end of what is held (REPLY_OVERLAP bytes), so every answer shows whether
// it is still the same recording: those bytes must come back unchanged. A
// growing file's ETag and date change with every write, so they cannot say
// that; a size going down, a date going back, or held bytes that differ can.
// A finished recording (not followed with `live`) must keep its ETag, date and
// size from answer to answer.
#pragma once
#include <cstddef>
#include <cstdint>

struct Spool;

inline constexpr uint64_t REPLY_OVERLAP = 64;

// The request an answer is to.
struct ReplyAsk {
    uint64_t from;   // first byte asked for: held - REPLY_OVERLAP, 0 for everything
    uint64_t held;   // bytes held; [from, held) must come back as they are
    bool growing;    // followed with `live`: it may grow between answers
};

// What the answers so far said about the recording held.
struct ReplyIdentity {
    bool known;
    char etag[128];     // "" when none was given
    int64_t modified;   // Last-Modified, seconds since 1970; -1 none
    int64_t total;      // the whole size, -1 unknown
};

// The answer's status and the header values that matter (null: absent).
struct ReplyHead {
    long status;
    const char* content_range;
    int64_t length;          // Content-Length, -1 unknown
    const char* etag;
    int64_t modified;        // -1 unknown
    const char* encoding;    // Content-Encoding
};

enum : int {
    REPLY_BODY,           // the body is (part of) the recording from `at`
    REPLY_NOTHING_NEW,    // nothing new yet: an empty answer, 304, 416 on nothing held
    REPLY_NEW_RECORDING,  // the recording was replaced: start over from its start
    REPLY_ERROR,          // a failure: try again later
};

struct ReplyPlan {
    int verdict;
    uint64_t at;      // REPLY_BODY: recording offset of the body's first byte
    uint64_t end;     // REPLY_BODY: just past its last byte, UINT64_MAX when not said
    int64_t total;    // the whole size the answer gave, -1 unknown
    char why[96];     // REPLY_ERROR, REPLY_NEW_RECORDING: what the answer said
};

// Judges an answer's head; a taken one (body or nothing new) updates the identity.
ReplyPlan Reply_Judge(const ReplyAsk& ask, const ReplyHead& head, ReplyIdentity* id);

// A Content-Range value: "bytes FIRST-LAST/TOTAL", TOTAL "*" for unknown (-1),
// or "bytes */TOTAL" (first and last -1). False for anything else.
bool Reply_ParseRange(const char* text, int64_t* first, int64_t* last, int64_t* total);

// The body of a REPLY_BODY answer as it arrives: bytes before `from` are
// skipped, held ones compared with the spool, the rest appended.
struct ReplyBody {
    uint64_t at;      // recording offset of the next byte
    uint64_t from;
    uint64_t held;
    uint64_t end;
};
void Reply_BeginBody(ReplyBody* b, const ReplyAsk& ask, const ReplyPlan& plan);
enum : int {
    BODY_OK,
    BODY_CHANGED,  // a held byte came back different: another recording
    BODY_FULL,     // the spool is at its limit or cannot be written
};
int Reply_Take(ReplyBody* b, Spool* s, const uint8_t* data, size_t n);
