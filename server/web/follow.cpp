// /live: the recording playing now, for servers that follow this one
// (`map http://HOST:PORT/live` with `live 1`): its bytes from its start as
// far as playback has read them (for a followed recording, as far as the
// delay has released them: server/play/origin.h), whole or a range of them.
// It answers as a web server answers for a file that grows, so a follower
// polls it as it polls nginx, and a cache can stand in front of it. Each
// recording has an ETag of its own; a new one starts over at its first byte,
// shorter than what a follower holds, so the follower takes it for a new
// recording.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "server/play/origin.h"
#include "server/web/handlers.h"
#include "server/web/http.h"
#include "server/web/route.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

// Tags of this process differ from those of an earlier one (which numbered
// its recordings from 1 as well).
unsigned long long ProcessMark()
{
    static const unsigned long long mark = (unsigned long long)(time(nullptr)) << 20 ^ (unsigned long long)(getpid());
    return mark;
}

struct Reading {
    uint64_t id;
    uint64_t from;
};

// The bytes of the answer as the library asks for them; a recording that was
// replaced meanwhile ends the answer (the follower asks again).
ssize_t Read(void* cls, uint64_t pos, char* buf, size_t max)
{
    const auto* r = static_cast<const Reading*>(cls);
    const int64_t n = Origin_Read(r->id, r->from + pos, buf, max);
    return n > 0 ? ssize_t(n) : MHD_CONTENT_READER_END_WITH_ERROR;
}

void Release(void* cls) { delete static_cast<Reading*>(cls); }

int Answer(WebRequest& r, int status, MHD_Response* resp, const char* tag)
{
    Web_CommonHeaders(resp, "application/octet-stream");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, tag);
    // It grows: a cache may keep it only while it asks again.
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const MHD_Result ret = MHD_queue_response(r.connection, unsigned(status), resp);
    MHD_destroy_response(resp);
    return ret;
}

} // namespace

int Follow_Live(WebRequest& r)
{
    const OriginView now = Origin_Now();
    if (!now.id || now.bound == 0)
        return Web_Error(r, 404, "Nothing is playing");
    char tag[64];
    snprintf(tag, sizeof tag, "\"live-%llx-%llx\"", ProcessMark(), static_cast<unsigned long long>(now.id));
    uint64_t first = 0, last = now.bound - 1;
    RangeKind kind = Route_Range(r.Header(MHD_HTTP_HEADER_RANGE), now.bound, &first, &last);
    // A range of another recording is no use to the one asking: all of this one.
    if (const char* if_range = r.Header(MHD_HTTP_HEADER_IF_RANGE))
        if (strcmp(if_range, tag) != 0)
            kind = RANGE_NONE;
    char range[96];
    if (kind == RANGE_UNSATISFIABLE) {
        MHD_Response* resp = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        snprintf(range, sizeof range, "bytes */%llu", static_cast<unsigned long long>(now.bound));
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_RANGE, range);
        return Answer(r, MHD_HTTP_RANGE_NOT_SATISFIABLE, resp, tag);
    }
    const bool part = kind == RANGE_PART;
    if (!part)
        first = 0, last = now.bound - 1;
    auto* reading = new Reading{now.id, first};
    MHD_Response* resp = MHD_create_response_from_callback(last - first + 1, kChunk, Read, reading, Release);
    if (!resp) {
        delete reading;
        return MHD_NO;
    }
    if (part) {
        snprintf(range, sizeof range, "bytes %llu-%llu/%llu", static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(last), static_cast<unsigned long long>(now.bound));
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_RANGE, range);
    }
    return Answer(r, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, resp, tag);
}
