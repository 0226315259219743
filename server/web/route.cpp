// The routes of the web face and the rules for what a path may name.
#include "server/web/route.h"

#include <cctype>
#include <cstring>
#include <iterator>

#include "common/info.h"
#include "server/play/demolist.h"
#include "server/play/playlist.h"
#include "server/web/handlers.h"

namespace {

// Adding a route is adding a row (its handler declared in handlers.h).
// Rows are tried in order: an exact row before the prefix row it shares a
// path with.
constexpr WebRoute kRoutes[] = {
    {"/", false, Page_Index},
    {"/cinehall.css", false, Page_Style},
    {"/cinehall.js", false, Page_Script},
    {"/favicon.ico", false, Page_Icon},
    {"/status.json", false, Status_Json},
    {"/radar.json", false, Radar_Json},
    {"/events", false, Stream_Events},
    {"/map.svg", false, Library_MapSvg},
    {"/demos.json", false, Library_DemosJson},
    {"/demos", false, Library_DemosPage},
    {"/demos/", false, Library_DemosPage},
    {"/demos/", true, Files_Download},
    {"/picture/", true, Library_Picture},
    {"/live", false, Follow_Live},
};

// Reads a run of decimal digits and leaves p on the first character not taken. On failure *out is
// untouched; after an overflow p still stands on a digit, so Route_Range then finds neither the
// '-' nor the end it expects and ignores the header.
bool Digits(const char*& p, uint64_t* out)
{
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); p++) {
        // Tested before multiplying: at or below this limit, v * 10 + 9 still fits in 64 bits.
        if (v > (UINT64_MAX - 9) / 10)
            return false; // too large for any file
        v = v * 10 + uint64_t(*p - '0');
    }
    *out = v;
    return true;
}

} // namespace

int Route_CheckPath(const char* path)
{
    if (!path)
        return 400;
    // Looks at one byte more than the limit at most, enough to tell a path of 1024 from a longer
    // one without walking all of it.
    const size_t len = strnlen(path, WEB_MAX_PATH + 1);
    if (len > WEB_MAX_PATH)
        return 414;
    if (path[0] != '/')
        return 400;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes of 128 and up, as in UTF-8 names, are not taken for negative
        // values below 32.
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c < 32 || c == 127)
            return 400;
    }
    return 0;
}

// On a match, rest points into path itself and lives no longer than it; for an exact row it is the
// empty end of the path. With no match rest is left as it was.
const WebRoute* Route_Find(const char* path, const char** rest)
{
    for (const WebRoute& r : kRoutes) {
        const size_t n = strlen(r.path);
        // A prefix row needs at least one character more: "/demos/" falls to the exact row and
        // gives the list, while "/demos/a.dm2" reaches the download row with "a.dm2" as the rest.
        if (r.prefix ? strncmp(path, r.path, n) == 0 && path[n] : strcmp(path, r.path) == 0) {
            if (rest)
                *rest = path + (r.prefix ? n : strlen(path));
            return &r;
        }
    }
    return nullptr;
}

bool Route_RecordingName(const char* text)
{
    const size_t len = text ? strnlen(text, MAX_DEMO_NAME) : 0;
    // A null text has length 0 and is refused here too, before Playlist_SafeName sees it.
    if (len == 0 || len >= MAX_DEMO_NAME || !Playlist_SafeName(text))
        return false;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 32 || c == 127)
            return false;
    }
    // More than four characters, so a bare ".dm2" is no name; the case of the ending does not
    // matter.
    return len > 4 && (Q_stricmp(text + len - 4, ".dm2") == 0 || Q_stricmp(text + len - 4, ".rla") == 0);
}

// Writes first and last only when it returns RANGE_PART. For 1000 bytes, "bytes=200-" gives
// 200..999, "bytes=0-4999" is cut to 0..999, and "bytes=-200" gives 800..999.
RangeKind Route_Range(const char* header, uint64_t size, uint64_t* first, uint64_t* last)
{
    if (!header || Q_strncasecmp(header, "bytes=", 6) != 0)
        return RANGE_NONE;
    const char* p = header + 6;
    while (*p == ' ')
        p++;
    uint64_t a = 0, b = 0;
    bool has_a = Digits(p, &a), has_b = false;
    if (*p++ != '-')
        return RANGE_NONE;
    has_b = Digits(p, &b);
    while (*p == ' ')
        p++;
    if (*p) // several ranges, or text after one
        return RANGE_NONE;
    if (!has_a) {
        // The last b bytes.
        if (!has_b)
            return RANGE_NONE;
        // No last byte exists to send; this also keeps size - 1 below from wrapping on an empty
        // file.
        if (b == 0 || size == 0)
            return RANGE_UNSATISFIABLE;
        *first = b >= size ? 0 : size - b;
        *last = size - 1;
        return RANGE_PART;
    }
    // A backward range such as 5-2 is malformed rather than unsatisfiable, so the whole file is
    // served.
    if (has_b && b < a)
        return RANGE_NONE;
    // Catches the empty file as well, since any start is at or past size 0.
    if (a >= size)
        return RANGE_UNSATISFIABLE;
    *first = a;
    *last = !has_b || b >= size ? size - 1 : b;
    return RANGE_PART;
}
