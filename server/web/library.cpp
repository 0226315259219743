// Recordings and maps on the web side: the listing, information, outlines
// and match pictures, with their caches and routes.
#include "server/web/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/match_trace.h"
#include "common/pack.h"
#include "common/sys.h"
#include "server/web/handlers.h"
#include "server/web/http.h"
#include "server/web/json.h"
#include "server/web/page.h"
#include "server/web/route.h"
#include "server/web/state.h"

namespace {

constexpr uint64_t kWaitMs = 2000;
constexpr uint64_t kListBudgetMs = 2000;
constexpr size_t kInfoCache = DEMO_INFO_CACHE;
constexpr size_t kOutlineCache = 4;
constexpr size_t kPictureCache = 8;
// A picture of a recording that is still being written is drawn again at
// most this often.
constexpr uint64_t kPictureFresh = 5000;
constexpr uint64_t kMaxMapFile = 64u << 20;

// The file and its bytes as a cache key.
struct Key {
    std::string path;
    uint64_t offset = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Key& o) const
    {
        return path == o.path && offset == o.offset && size == o.size && mtime_ns == o.mtime_ns;
    }
};

template <typename T>
struct Cache {
    struct Entry {
        Key key;
        std::string name;
        uint64_t used = 0, made = 0;
        T value;
    };
    std::mutex lock;
    std::vector<Entry> entries;
    uint64_t clock = 0;
    size_t limit;
    explicit Cache(size_t n) : limit(n) {}

    Entry* Find(const Key& k)
    {
        for (Entry& e : entries)
            if (e.key == k) {
                e.used = ++clock;
                return &e;
            }
        return nullptr;
    }
    Entry* Named(const std::string& name)
    {
        for (Entry& e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
    Entry* Put(const Key& k, const std::string& name, T value)
    {
        Entry* slot = nullptr;
        if (entries.size() < limit) {
            entries.emplace_back();
            slot = &entries.back();
        } else {
            slot = &entries[0];
            for (Entry& e : entries)
                if (e.used < slot->used)
                    slot = &e;
        }
        slot->key = k;
        slot->name = name;
        slot->used = ++clock;
        slot->made = mstime();
        slot->value = std::move(value);
        return slot;
    }
};

Cache<DemoInfo> infos(kInfoCache);
Cache<std::shared_ptr<const Outline>> outlines(kOutlineCache);
Cache<std::shared_ptr<const std::string>> pictures(kPictureCache);
// One picture is drawn at a time: a flood of requests for pictures waits
// here instead of taking every processor.
std::mutex drawing;

Key KeyOf(const OpenedFile& o, const WebFile& f) { return {f.path, o.offset, o.size, o.mtime_ns}; }

// A read handle over the opened bytes (the server's file layer reads
// through it; no zone memory, no search lists).
struct Window {
    FILE* file = nullptr;
    PackHandle handle{};
    ~Window()
    {
        if (file)
            fclose(file);
    }
    bool Open(OpenedFile& o)
    {
        file = fdopen(o.fd, "rb");
        if (!file) {
            close(o.fd);
            return false;
        }
        o.fd = -1;
        handle = PackHandle{file, o.offset, o.size, PF_READ};
        return fseeko(file, off_t(o.offset), SEEK_SET) == 0;
    }
};

bool ReadInfo(const WebFile& f, DemoInfo* info, Key* key)
{
    OpenedFile o;
    if (!Library_Open(f, &o))
        return false;
    *key = KeyOf(o, f);
    Window w;
    if (!w.Open(o))
        return false;
    DemoList_ReadInfo(&w.handle, info);
    return true;
}

std::string Picture(const WebFile& f)
{
    OpenedFile o;
    if (!Library_Open(f, &o))
        return "";
    const Key key = KeyOf(o, f);
    auto cached = [&]() -> std::shared_ptr<const std::string> {
        std::lock_guard<std::mutex> hold(pictures.lock);
        auto* e = pictures.Find(key);
        if (!e)
            e = pictures.Named(f.name);
        return e && (e->key == key || mstime() - e->made < kPictureFresh) ? e->value : nullptr;
    };
    if (auto svg = cached()) {
        close(o.fd);
        return *svg;
    }
    std::lock_guard<std::mutex> one(drawing);
    if (auto svg = cached()) { // drawn meanwhile
        close(o.fd);
        return *svg;
    }
    MatchTrace trace;
    {
        Window w;
        if (!w.Open(o) || !MatchTrace_Read(&w.handle, &trace))
            return "";
    }
    const auto outline = Library_Outline(trace.map);
    auto svg = std::make_shared<const std::string>(Picture_MatchSvg(trace, outline ? &outline->outline : nullptr));
    std::lock_guard<std::mutex> hold(pictures.lock);
    pictures.Put(key, f.name, svg);
    return *svg;
}

} // namespace

std::shared_ptr<const WebArchive> Library_Archive(uint64_t max_age_ms)
{
    auto a = Exchange_Archive();
    const uint64_t start = mstime();
    if (a && start - a->built_ms < max_age_ms)
        return a;
    const uint64_t had = a ? a->serial : 0;
    Exchange_WishArchive();
    while (mstime() - start < kWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto b = Exchange_Archive();
        if (b && b->serial != had)
            return b;
    }
    return Exchange_Archive();
}

const WebFile* Library_Recording(const std::string& name, std::shared_ptr<const WebArchive>* holder)
{
    *holder = Library_Archive(5000);
    const WebFile* f = *holder ? (*holder)->Demo(name) : nullptr;
    if (!f && (!*holder || mstime() - (*holder)->built_ms >= 1000)) {
        *holder = Library_Archive(1000);
        f = *holder ? (*holder)->Demo(name) : nullptr;
    }
    return f;
}

bool Library_Open(const WebFile& f, OpenedFile* out)
{
    const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    out->fd = fd;
    out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (f.archived) {
        // A member of an archive: its bytes as the listing found them.
        if (f.offset > size || f.length > size - f.offset) {
            close(fd);
            return false;
        }
        out->offset = f.offset;
        out->size = f.length;
    } else {
        out->offset = 0;
        out->size = size;
    }
    // The recording followed as it is written: never past what the
    // broadcast (and its delay) has let out.
    if (const auto state = State_Current())
        if (state->snap.live && state->snap.released >= 0 && f.name == state->snap.demo &&
            uint64_t(state->snap.released) < out->size)
            out->size = uint64_t(state->snap.released);
    return true;
}

std::vector<ListedRecording> Library_List(const WebArchive& archive)
{
    std::vector<ListedRecording> list;
    const uint64_t start = mstime();
    for (const WebFile& f : archive.demos) {
        ListedRecording l{&f, false, {}};
        OpenedFile o;
        if (Library_Open(f, &o)) {
            const Key key = KeyOf(o, f);
            close(o.fd);
            std::lock_guard<std::mutex> hold(infos.lock);
            if (auto* e = infos.Find(key)) {
                l.known = true;
                l.info = e->value;
            }
        }
        if (!l.known && mstime() - start < kListBudgetMs) {
            Key key;
            if (ReadInfo(f, &l.info, &key)) {
                l.known = true;
                std::lock_guard<std::mutex> hold(infos.lock);
                infos.Put(key, f.name, l.info);
            }
        }
        list.push_back(l);
    }
    return list;
}

std::shared_ptr<const Outline> Library_Outline(const std::string& map_path)
{
    auto archive = Library_Archive(10000);
    const WebFile* f = archive ? archive->Map(map_path) : nullptr;
    if (!f) {
        archive = Library_Archive(2000);
        f = archive ? archive->Map(map_path) : nullptr;
    }
    OpenedFile o;
    if (!f || !Library_Open(*f, &o))
        return nullptr;
    const Key key = KeyOf(o, *f);
    std::lock_guard<std::mutex> hold(outlines.lock);
    if (auto* e = outlines.Find(key)) {
        close(o.fd);
        return e->value;
    }
    std::vector<uint8_t> bytes;
    if (o.size <= kMaxMapFile) {
        bytes.resize(size_t(o.size));
        if (pread(o.fd, bytes.data(), bytes.size(), off_t(o.offset)) != ssize_t(bytes.size()))
            bytes.clear();
    }
    close(o.fd);
    auto made = std::make_shared<Outline>();
    if (bytes.empty() || !Picture_OutlineFromFile(bytes.data(), bytes.size(), &made->outline))
        return nullptr;
    made->svg = Picture_MapSvg(made->outline);
    char etag[64];
    snprintf(etag, sizeof etag, "\"m%llx-%llx\"", static_cast<unsigned long long>(o.size),
             static_cast<unsigned long long>(o.mtime_ns));
    made->etag = etag;
    std::shared_ptr<const Outline> done = made;
    outlines.Put(key, map_path, done);
    return done;
}

int Library_DemosJson(WebRequest& r)
{
    const auto archive = Library_Archive(1000);
    if (!archive)
        return Web_Error(r, 503, "The listing is not ready");
    const auto state = State_Current();
    Json list = Json::array();
    bool complete = true;
    for (const ListedRecording& l : Library_List(*archive)) {
        Json j = {{"name", l.file->name},
                  {"size", l.file->length},
                  {"modified", l.file->mtime_ns / 1000000000},
                  {"url", "/demos/" + l.file->name},
                  {"picture", "/picture/" + l.file->name},
                  {"playing", state && state->snap.running && l.file->name == state->snap.demo}};
        complete &= l.known;
        if (l.known && l.info.readable) {
            j["map"] = l.info.map;
            j["duration"] = Json_Seconds(l.info.frames);
            Json names = Json::array();
            for (int i = 0; i < l.info.players && i < MAX_INFO_NAMES; i++)
                names.push_back(l.info.player_names[i]);
            j["players"] = names;
            j["readable"] = true;
        } else {
            j["map"] = nullptr;
            j["duration"] = nullptr;
            j["players"] = Json::array();
            j["readable"] = l.known ? Json(false) : Json(nullptr);
        }
        list.push_back(std::move(j));
    }
    return Web_Reply(r, 200, "application/json", Json_Text({{"recordings", list}, {"complete", complete}}));
}

int Library_DemosPage(WebRequest& r)
{
    const auto archive = Library_Archive(1000);
    if (!archive)
        return Web_Error(r, 503, "The listing is not ready");
    return Web_Reply(r, 200, "text/html; charset=utf-8", Page_Demos(Library_List(*archive)));
}

int Library_Picture(WebRequest& r)
{
    if (!Route_RecordingName(r.rest))
        return Web_Error(r, 404, "Not found");
    std::shared_ptr<const WebArchive> archive;
    const WebFile* f = Library_Recording(r.rest, &archive);
    if (!f)
        return Web_Error(r, 404, "Not found");
    const std::string svg = Picture(*f);
    if (svg.empty())
        return Web_Error(r, 422, "Not a readable recording");
    return Web_Reply(r, 200, "image/svg+xml", svg, "no-cache");
}

int Library_MapSvg(WebRequest& r)
{
    const auto state = State_Current();
    const auto outline = state && state->snap.running ? Library_Outline(state->snap.map_path) : nullptr;
    if (!outline)
        return Web_Error(r, 404, "No map");
    const char* match = r.Header(MHD_HTTP_HEADER_IF_NONE_MATCH);
    if (match && outline->etag == match)
        return Web_Reply(r, 304, "image/svg+xml", "", "no-cache");
    MHD_Response* resp = MHD_create_response_from_buffer(outline->svg.size(), const_cast<char*>(outline->svg.data()),
                                                         MHD_RESPMEM_MUST_COPY);
    Web_CommonHeaders(resp, "image/svg+xml");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, outline->etag.c_str());
    const MHD_Result ret = MHD_queue_response(r.connection, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return ret;
}
