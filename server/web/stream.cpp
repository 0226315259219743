// /events: Server-Sent Events as the match plays. Records: "frag", "demo",
// "pause", "seek" (and "chat") events with ids, so a browser that
// reconnects gets what it missed; "status" (the status without "connect")
// when it changed, at most once a second; "radar" (the players' places)
// every frame, unless the request says radar=0. A comment line goes out
// when nothing else did for 15 s, so dead connections are found.
#include <cstring>
#include <string>

#include "server/web/handlers.h"
#include "server/web/http.h"
#include "server/web/state.h"

namespace {

constexpr int kKeepAliveMs = 15000;
constexpr size_t kChunk = 16 * 1024;

struct Stream {
    StreamCursor cursor;
    std::string pending;
    size_t sent = 0;
};

// Runs on the connection's own thread: waiting here holds up nobody else.
ssize_t Read(void* cls, uint64_t, char* buf, size_t max)
{
    auto* s = static_cast<Stream*>(cls);
    while (s->sent >= s->pending.size()) {
        s->pending.clear();
        s->sent = 0;
        if (!State_Wait(&s->cursor, &s->pending, kKeepAliveMs))
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (s->pending.empty())
            s->pending = ": keep-alive\n\n";
    }
    const size_t n = std::min(max, s->pending.size() - s->sent);
    memcpy(buf, s->pending.data() + s->sent, n);
    s->sent += n;
    return ssize_t(n);
}

void Free(void* cls)
{
    delete static_cast<Stream*>(cls);
    State_CountStream(-1);
}

} // namespace

int Stream_Events(WebRequest& r)
{
    if (r.head)
        return Web_Reply(r, 200, "text/event-stream", "", "no-cache");
    const char* radar = r.Query("radar");
    auto* s = new Stream;
    s->cursor = State_Cursor(r.Header("Last-Event-ID"), !(radar && strcmp(radar, "0") == 0));
    s->pending = "retry: 2000\n\n";
    State_CountStream(1);
    MHD_Response* resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kChunk, Read, s, Free);
    if (!resp) {
        Free(s);
        return MHD_NO;
    }
    Web_CommonHeaders(resp, "text/event-stream");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    // Proxies that buffer would hold the records back.
    MHD_add_response_header(resp, "X-Accel-Buffering", "no");
    const MHD_Result ret = MHD_queue_response(r.connection, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return ret;
}
