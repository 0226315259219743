// /demos/NAME: a recording's bytes, whole or a range, with validators so
// that browsers and download tools resume and revalidate. A recording still
// being written serves the bytes it has (the one followed live only as far
// as the broadcast has let out).
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/web/handlers.h"
#include "server/web/http.h"
#include "server/web/library.h"
#include "server/web/route.h"

namespace {

std::string HttpDate(int64_t mtime_ns)
{
    const time_t t = time_t(mtime_ns / 1000000000);
    tm g{};
    gmtime_r(&t, &g);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return text;
}

// Seconds since the epoch of an HTTP date, -1 when it is none.
int64_t ParseHttpDate(const char* text)
{
    tm g{};
    const char* end = text ? strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &g) : nullptr;
    if (!end || *end)
        return -1;
    return int64_t(timegm(&g));
}

std::string Etag(const OpenedFile& o)
{
    char text[64];
    snprintf(text, sizeof text, "\"%llx-%llx\"", static_cast<unsigned long long>(o.size),
             static_cast<unsigned long long>(o.mtime_ns));
    return text;
}

// Whether an If-None-Match list names this tag (or is "*"); weak tags compare by their value.
bool Matches(const char* list, const std::string& tag)
{
    if (!list)
        return false;
    std::string s = list;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find(',', at);
        if (end == std::string::npos)
            end = s.size();
        std::string item = s.substr(at, end - at);
        while (!item.empty() && isspace(static_cast<unsigned char>(item.front())))
            item.erase(item.begin());
        while (!item.empty() && isspace(static_cast<unsigned char>(item.back())))
            item.pop_back();
        if (item.rfind("W/", 0) == 0)
            item = item.substr(2);
        if (item == "*" || item == tag)
            return true;
        at = end + 1;
    }
    return false;
}

// The name a browser saves it under: the last part, plain characters only.
std::string SaveName(const std::string& name)
{
    std::string base = name.substr(name.find_last_of("/\\") + 1);
    for (char& c : base)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    return base;
}

int Empty(WebRequest& r, int status, const OpenedFile& o, const std::string& tag, bool range_unit)
{
    MHD_Response* resp = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    Web_CommonHeaders(resp, "application/octet-stream");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, tag.c_str());
    MHD_add_response_header(resp, MHD_HTTP_HEADER_LAST_MODIFIED, HttpDate(o.mtime_ns).c_str());
    if (range_unit) {
        char range[64];
        snprintf(range, sizeof range, "bytes */%llu", static_cast<unsigned long long>(o.size));
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_RANGE, range);
    }
    const MHD_Result ret = MHD_queue_response(r.connection, unsigned(status), resp);
    MHD_destroy_response(resp);
    return ret;
}

} // namespace

int Files_Download(WebRequest& r)
{
    if (!Route_RecordingName(r.rest))
        return Web_Error(r, 404, "Not found");
    std::shared_ptr<const WebArchive> archive;
    const WebFile* f = Library_Recording(r.rest, &archive);
    OpenedFile o;
    if (!f || !Library_Open(*f, &o))
        return Web_Error(r, 404, "Not found");
    const std::string tag = Etag(o);
    const std::string modified = HttpDate(o.mtime_ns);

    // Revalidation: the tag decides when there is one, else the date.
    const char* none_match = r.Header(MHD_HTTP_HEADER_IF_NONE_MATCH);
    const int64_t since = ParseHttpDate(r.Header(MHD_HTTP_HEADER_IF_MODIFIED_SINCE));
    if (none_match ? Matches(none_match, tag) : since >= 0 && o.mtime_ns / 1000000000 <= since) {
        close(o.fd);
        return Empty(r, MHD_HTTP_NOT_MODIFIED, o, tag, false);
    }

    uint64_t first = 0, last = o.size ? o.size - 1 : 0;
    RangeKind kind = Route_Range(r.Header(MHD_HTTP_HEADER_RANGE), o.size, &first, &last);
    // A range of another version of the file is no use to the client: the whole file.
    if (const char* if_range = r.Header(MHD_HTTP_HEADER_IF_RANGE))
        if (tag != if_range && ParseHttpDate(if_range) != o.mtime_ns / 1000000000)
            kind = RANGE_NONE;
    if (kind == RANGE_UNSATISFIABLE) {
        close(o.fd);
        return Empty(r, MHD_HTTP_RANGE_NOT_SATISFIABLE, o, tag, true);
    }
    const bool part = kind == RANGE_PART;
    const uint64_t count = part ? last - first + 1 : o.size;
    MHD_Response* resp = MHD_create_response_from_fd_at_offset64(count, o.fd, o.offset + (part ? first : 0));
    if (!resp) {
        close(o.fd);
        return MHD_NO;
    }
    Web_CommonHeaders(resp, "application/octet-stream");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, tag.c_str());
    MHD_add_response_header(resp, MHD_HTTP_HEADER_LAST_MODIFIED, modified.c_str());
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const std::string disposition = "attachment; filename=\"" + SaveName(f->name) + "\"";
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_DISPOSITION, disposition.c_str());
    if (part) {
        char range[96];
        snprintf(range, sizeof range, "bytes %llu-%llu/%llu", static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(last), static_cast<unsigned long long>(o.size));
        MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_RANGE, range);
    }
    const MHD_Result ret = MHD_queue_response(r.connection, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return ret;
}
