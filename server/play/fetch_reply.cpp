// What one HTTP answer means for the recording held so far.
#include "server/play/fetch_reply.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "server/play/spool.h"

namespace {

// Decimal digits into v; false without a digit or past int64.
bool Number(const char*& p, int64_t* v)
{
    if (*p < '0' || *p > '9')
        return false;
    int64_t n = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (n > (INT64_MAX - (*p - '0')) / 10)
            return false;
        n = n * 10 + (*p - '0');
    }
    *v = n;
    return true;
}

void SkipBlanks(const char*& p)
{
    while (*p == ' ' || *p == '\t')
        p++;
}

ReplyPlan Plan(int verdict, const char* fmt = nullptr, long a = 0, long long b = 0)
{
    ReplyPlan p{};
    p.verdict = verdict;
    p.end = UINT64_MAX;
    p.total = -1;
    if (fmt)
        snprintf(p.why, sizeof p.why, fmt, a, b);
    return p;
}

bool Same(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// A finished recording may not change between answers; a growing one only
// grows (its ETag and date move with every write).
bool Replaced(const ReplyAsk& ask, const ReplyHead& head, int64_t total, const ReplyIdentity* id, ReplyPlan* p)
{
    if (total >= 0 && uint64_t(total) < ask.held) {
        *p = Plan(REPLY_NEW_RECORDING, "it is shorter (%ld bytes) than what is held", long(total));
        return true;
    }
    if (!id->known)
        return false;
    if (head.modified >= 0 && id->modified >= 0 && head.modified < id->modified) {
        *p = Plan(REPLY_NEW_RECORDING, "it is older than the one held");
        return true;
    }
    if (ask.growing)
        return false;
    const bool etag_moved = head.etag && *head.etag && id->etag[0] && !Same(head.etag, id->etag);
    const bool date_moved = head.modified >= 0 && id->modified >= 0 && head.modified != id->modified;
    const bool size_moved = total >= 0 && id->total >= 0 && total != id->total;
    if (etag_moved || date_moved || size_moved) {
        *p = Plan(REPLY_NEW_RECORDING, "it changed while it was read");
        return true;
    }
    return false;
}

void Remember(const ReplyHead& head, int64_t total, ReplyIdentity* id)
{
    id->known = true;
    snprintf(id->etag, sizeof id->etag, "%s", head.etag ? head.etag : "");
    if (head.modified >= 0)
        id->modified = head.modified;
    if (total >= 0)
        id->total = total;
}

} // namespace

bool Reply_ParseRange(const char* text, int64_t* first, int64_t* last, int64_t* total)
{
    if (!text)
        return false;
    const char* p = text;
    SkipBlanks(p);
    if (strncasecmp(p, "bytes", 5) != 0)
        return false;
    p += 5;
    if (*p != ' ' && *p != '\t')
        return false;
    SkipBlanks(p);
    int64_t a = -1, b = -1, t = -1;
    if (*p == '*') {
        p++;
    } else {
        if (!Number(p, &a) || *p++ != '-' || !Number(p, &b) || b < a)
            return false;
    }
    if (*p++ != '/')
        return false;
    if (*p == '*') {
        if (a < 0)
            return false; // "*/*" says nothing
        p++;
    } else if (!Number(p, &t) || (b >= 0 && b >= t)) {
        return false;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    if (*p)
        return false;
    *first = a;
    *last = b;
    *total = t;
    return true;
}

ReplyPlan Reply_Judge(const ReplyAsk& ask, const ReplyHead& head, ReplyIdentity* id)
{
    if (head.encoding && *head.encoding && strcasecmp(head.encoding, "identity") != 0)
        return Plan(REPLY_ERROR, "answer %ld is compressed, not the recording's bytes", head.status);
    ReplyPlan p{};
    switch (head.status) {
    case 200: {
        const int64_t total = head.length;
        if (Replaced(ask, head, total, id, &p))
            return p;
        Remember(head, total, id);
        if (total == 0)
            return Plan(REPLY_NOTHING_NEW);
        p = Plan(REPLY_BODY);
        p.at = 0;
        p.total = total;
        p.end = total >= 0 ? uint64_t(total) : UINT64_MAX;
        return p;
    }
    case 206: {
        int64_t first, last, total;
        if (!Reply_ParseRange(head.content_range, &first, &last, &total) || first < 0)
            return Plan(REPLY_ERROR, "answer %ld without a usable Content-Range", head.status);
        if (uint64_t(first) != ask.from)
            return Plan(REPLY_ERROR, "answer %ld from byte %lld, not the one asked for", head.status,
                        static_cast<long long>(first));
        // Asked for everything from `from`: the range ends where the file does
        // when the whole size is not said.
        const int64_t size = total >= 0 ? total : last + 1;
        if (Replaced(ask, head, size, id, &p))
            return p;
        Remember(head, total, id);
        p = Plan(REPLY_BODY);
        p.at = uint64_t(first);
        p.end = uint64_t(last) + 1;
        p.total = total;
        return p;
    }
    case 204:
    case 304:
        return Plan(REPLY_NOTHING_NEW);
    case 416: {
        // What was asked for starts inside what is held: a file no longer
        // than that is shorter than what is held.
        if (ask.held == 0)
            return Plan(REPLY_NOTHING_NEW);
        int64_t first, last, total = -1;
        if (!Reply_ParseRange(head.content_range, &first, &last, &total))
            total = -1;
        if (total >= 0 && uint64_t(total) >= ask.held)
            return Plan(REPLY_ERROR, "answer %ld for bytes the file holds (%lld)", head.status,
                        static_cast<long long>(total));
        return Plan(REPLY_NEW_RECORDING, "it is shorter than what is held (answer %ld)", head.status);
    }
    default:
        break;
    }
    if (head.status == 404 || head.status == 410)
        return Plan(REPLY_ERROR, "not found (answer %ld)", head.status);
    if (head.status >= 500 && head.status <= 599)
        return Plan(REPLY_ERROR, "server error (answer %ld)", head.status);
    return Plan(REPLY_ERROR, "answer %ld", head.status);
}

void Reply_BeginBody(ReplyBody* b, const ReplyAsk& ask, const ReplyPlan& plan)
{
    b->at = plan.at;
    b->from = ask.from;
    b->held = ask.held;
    b->end = plan.end;
}

int Reply_Take(ReplyBody* b, Spool* s, const uint8_t* data, size_t n)
{
    // Bytes past the end the answer gave are not the recording's.
    if (b->at >= b->end)
        return BODY_OK;
    if (n > b->end - b->at)
        n = size_t(b->end - b->at);
    // Before what was asked for (a server that sent everything): not needed.
    if (b->at < b->from) {
        const size_t skip = b->from - b->at < n ? size_t(b->from - b->at) : n;
        b->at += skip;
        data += skip;
        n -= skip;
    }
    // Held already: it must be what is held.
    while (n > 0 && b->at < b->held) {
        uint8_t mine[256];
        size_t k = b->held - b->at < n ? size_t(b->held - b->at) : n;
        if (k > sizeof mine)
            k = sizeof mine;
        if (Spool_Read(s, b->at, mine, k) != k || memcmp(mine, data, k) != 0)
            return BODY_CHANGED;
        b->at += k;
        data += k;
        n -= k;
    }
    if (n == 0)
        return BODY_OK;
    // The spool grows only at its end; an answer for anything else is not taken.
    if (b->at != s->size || !Spool_Append(s, data, n))
        return BODY_FULL;
    b->at += n;
    return BODY_OK;
}
