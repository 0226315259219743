// Drives the web side's mapping from a request to a file with arbitrary
// bytes: the first line is a request path as sent (percent-encoded or not),
// decoded as the server decodes it, checked, routed, and its name looked up
// in a listing; the rest is a Range header against files of several sizes.
// Whatever is accepted must name a recording under demos/ and nothing else:
// relative, no ".." part with either separator, printable, listed; ranges
// must lie inside the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/play/demolist.h"
#include "server/web/http.h"
#include "server/web/route.h"
#include "server/web/snapshot.h"

namespace {

const WebArchive& Listing()
{
    static WebArchive a = [] {
        WebArchive w;
        for (const char* n : {"a.dm2", "finals/match.dm2", "x.rla", "%2e%2e/x.rla", "....dm2"}) {
            WebFile f;
            f.name = n;
            f.path = std::string("/srv/q2/baseq2/demos/") + n;
            w.demos.push_back(f);
        }
        std::sort(w.demos.begin(), w.demos.end(), [](const WebFile& x, const WebFile& y) { return x.name < y.name; });
        return w;
    }();
    return a;
}

void CheckName(const char* name)
{
    const size_t len = strlen(name);
    if (len == 0 || len >= MAX_DEMO_NAME || name[0] == '/' || name[0] == '\\')
        abort();
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 32 || c == 127)
            abort();
    }
    // No ".." part, with either separator.
    for (size_t start = 0; start <= len;) {
        size_t end = start;
        while (end < len && name[end] != '/' && name[end] != '\\')
            end++;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.')
            abort();
        start = end + 1;
    }
    if (const WebFile* f = Listing().Demo(name))
        if (f->name != name || f->path.rfind("/srv/q2/baseq2/demos/", 0) != 0)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size));
    const size_t line = nl ? size_t(nl - data) : size;
    std::vector<char> path(data, data + line);
    path.push_back(0);
    Http_Unescape(path.data());
    if (Route_CheckPath(path.data()) == 0) {
        const char* rest = nullptr;
        const WebRoute* route = Route_Find(path.data(), &rest);
        if (route && route->prefix) {
            if (!rest || !*rest || strncmp(path.data(), route->path, strlen(route->path)) != 0)
                abort();
            if (Route_RecordingName(rest))
                CheckName(rest);
        }
    }

    std::string header;
    if (nl)
        header.assign(reinterpret_cast<const char*>(nl + 1), size - line - 1);
    header = header.c_str(); // as a header value arrives: up to a NUL
    for (uint64_t file : {uint64_t(0), uint64_t(1), uint64_t(100), uint64_t(195288), UINT64_MAX / 2}) {
        uint64_t first = 0, last = 0;
        if (Route_Range(header.c_str(), file, &first, &last) == RANGE_PART && (first > last || last >= file))
            abort();
    }
    return 0;
}
