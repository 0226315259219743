// Recordings and maps on the web side: the listing, information, outlines
// and match pictures, with their caches and routes.
#include "server/web/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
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

// The longest Library_Archive waits for the main loop to publish a newer search before it makes do
// with the one it has.
constexpr uint64_t kWaitMs = 2000;
// Time one listing may spend on reading recordings it does not know yet. The rest are listed as
// unknown, and the next request gets further, since those already read come from the cache.
constexpr uint64_t kListBudgetMs = 2000;
// Every recording a listing can hold: a whole listing is read once.
constexpr size_t kInfoCache = MAX_DEMO_FILES;
constexpr size_t kOutlineCache = 4;
constexpr size_t kPictureCache = 8;
// A picture of a recording that is still being written is drawn again at
// most this often.
constexpr uint64_t kPictureFresh = 5000;
// 64 MiB. Library_Outline reads a map whole into memory, and a larger one gets no outline.
constexpr uint64_t kMaxMapFile = 64u << 20;

// The file and its bytes as a cache key.
struct Key {
    // The path alone would not do: members of one archive share it and differ by offset. Size and
    // time change when the file is written, so an entry for older bytes no longer matches.
    std::string path;
    uint64_t offset = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Key& o) const
    {
        return path == o.path && offset == o.offset && size == o.size && mtime_ns == o.mtime_ns;
    }
};

// A small cache searched from end to end. The caller holds `lock` across Find, Named and Put and
// for as long as it uses the Entry they return, because Put may move or overwrite entries.
template <typename T>
struct Cache {
    struct Entry {
        Key key;
        std::string name;
        // `used` is a count from `clock` and orders entries by last use; `made` is in milliseconds
        // and tells their age.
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
    // Looks by name alone, so the entry may be of bytes that have changed since; the caller has to
    // judge by its key and `made`. It does not count as a use.
    Entry* Named(const std::string& name)
    {
        for (Entry& e : entries)
            if (e.name == name)
                return &e;
        return nullptr;
    }
    // Adds entries up to the limit, then overwrites the one used longest ago. It does not look for
    // the key first, so callers try Find before it. The limit must be at least 1, as a full cache
    // starts its search at entries[0].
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

// Recordings' information by file, the one used least recently making room.
struct Infos {
    std::mutex lock;
    // Each value is the information and the clock count of its last use.
    std::unordered_map<std::string, std::pair<DemoInfo, uint64_t>> by_key;
    uint64_t clock = 0;

    // The key as one string: path, a newline, then offset, size and time with spaces between, so
    // that neighbouring numbers cannot run together.
    static std::string Text(const Key& k)
    {
        return k.path + '\n' + std::to_string(k.offset) + ' ' + std::to_string(k.size) + ' ' + std::to_string(k.mtime_ns);
    }
    // Copies the information out, so the caller can let go of the lock before using it.
    bool Find(const Key& k, DemoInfo* out)
    {
        auto it = by_key.find(Text(k));
        if (it == by_key.end())
            return false;
        it->second.second = ++clock;
        *out = it->second.first;
        return true;
    }
    void Put(const Key& k, const DemoInfo& info)
    {
        // The search through all entries for the oldest happens only when a new one needs room.
        if (by_key.size() >= kInfoCache) {
            auto oldest = by_key.begin();
            for (auto it = by_key.begin(); it != by_key.end(); ++it)
                if (it->second.second < oldest->second.second)
                    oldest = it;
            by_key.erase(oldest);
        }
        by_key[Text(k)] = {info, ++clock};
    }
} infos;
Cache<std::shared_ptr<const Outline>> outlines(kOutlineCache);
Cache<std::shared_ptr<const std::string>> pictures(kPictureCache);
// One picture is drawn at a time: a flood of requests for pictures waits
// here instead of taking every processor.
std::mutex drawing;

// Uses the size as opened, after any cut to the released bytes, so a recording that has grown gets
// another key.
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
    // Takes over the descriptor whatever the result: fdopen hands it to `file`, which the
    // destructor closes, and a failed fdopen closes it here. The caller must not close it
    // afterwards.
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

// A listed file as the listing saw it: the information's key.
Key KeyOf(const WebFile& f) { return {f.path, f.offset, f.length, f.mtime_ns}; }

// True means the file was opened and looked at, not that it is a recording; info->readable tells
// that.
bool ReadInfo(const WebFile& f, DemoInfo* info)
{
    OpenedFile o;
    if (!Library_Open(f, &o))
        return false;
    Window w;
    if (!w.Open(o))
        return false;
    DemoList_ReadInfo(&w.handle, info);
    return true;
}

// The picture from the cache, or drawn now and cached. An empty string means the recording could
// not be opened or read, which Library_Picture answers with 422.
std::string Picture(const WebFile& f)
{
    OpenedFile o;
    if (!Library_Open(f, &o))
        return "";
    const Key key = KeyOf(o, f);
    // First the picture of exactly these bytes, else the one under this name if it is under 5
    // seconds old. For a growing recording, a picture made 3000 ms ago is still served, and one
    // made 5000 ms ago is not. The shared pointer keeps the text alive after the lock is released.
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
    // Taken before the locks of the caches, and nowhere while one of them is held; keep that
    // order, or two requests can block each other.
    std::lock_guard<std::mutex> one(drawing);
    if (auto svg = cached()) { // drawn meanwhile
        close(o.fd);
        return *svg;
    }
    MatchTrace trace;
    {
        // The block closes the recording before the map is looked up and the picture drawn.
        Window w;
        if (!w.Open(o) || !MatchTrace_Read(&w.handle, &trace))
            return "";
    }
    // A map that is not found does not stop the picture: it is drawn without an outline.
    const auto outline = Library_Outline(trace.map);
    auto svg = std::make_shared<const std::string>(Picture_MatchSvg(trace, outline ? &outline->outline : nullptr));
    std::lock_guard<std::mutex> hold(pictures.lock);
    pictures.Put(key, f.name, svg);
    return *svg;
}

// What the search path holds, each name once, the archives' members
// first, then each directory's files in the search order, as pfopen would
// find them; the directories are walked here, off the main loop.
std::shared_ptr<const WebArchive> Build(const WebSearch& search)
{
    auto a = std::make_shared<WebArchive>();
    // Taken before the directories are walked, so the listing's age covers the time spent building
    // it.
    a->built_ms = mstime();
    struct Adding {
        WebArchive* a;
        std::set<std::string> seen;
        std::vector<WebFile>* into;
        std::string prefix;
    } add{a.get(), {}, &a->demos, ""};
    // The first file to bring a name keeps it, so the order of these passes decides which of two
    // files with the same name is served.
    for (const WebFile& f : search.demos)
        if (add.seen.insert(f.name).second)
            a->demos.push_back(f);
    auto found = [](const char* name, const char* path, const struct stat& st, void* user) {
        // The name is put into `seen` as the last test, so one refused for its length or for lack
        // of room is not marked. The prefix counts towards the length: "maps/" takes 5 characters
        // of it.
        auto* x = static_cast<Adding*>(user);
        // As many as a listing of the server holds, names as long.
        if (x->into->size() >= size_t(MAX_DEMO_FILES) || strlen(name) + x->prefix.size() >= MAX_DEMO_NAME ||
            !x->seen.insert(x->prefix + name).second)
            return;
        WebFile f;
        f.name = x->prefix + name;
        f.path = path;
        f.length = uint64_t(st.st_size);
        f.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        x->into->push_back(std::move(f));
    };
    for (const std::string& dir : search.dirs)
        DemoList_Walk((dir + "/demos").c_str(), "", found, &add);
    // Maps: maps/<name>.bsp, no deeper.
    add.seen.clear();
    // From here `found` adds to the maps, with names starting "maps/". The archives' names below
    // are taken as they stand and must have that prefix already for duplicates to be noticed.
    add.into = &a->maps;
    add.prefix = "maps/";
    for (const WebFile& f : search.maps)
        if (add.seen.insert(f.name).second)
            a->maps.push_back(f);
    for (const std::string& dir : search.dirs) {
        const std::string maps = dir + "/maps";
        DIR* d = opendir(maps.c_str());
        if (!d)
            continue;
        while (dirent* e = readdir(d)) {
            // The length test keeps the pointer to the last four characters inside the name. Case
            // does not matter: "A.BSP" counts as a map.
            const size_t len = strlen(e->d_name);
            if (e->d_name[0] == '.' || len <= 4 || strcasecmp(e->d_name + len - 4, ".bsp") != 0)
                continue;
            const std::string path = maps + "/" + e->d_name;
            struct stat st;
            // stat follows links, so a link to a map is listed, while a directory with such a name
            // is not.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                found(e->d_name, path.c_str(), st, &add);
        }
        closedir(d);
    }
    auto by_name = [](const WebFile& x, const WebFile& y) { return x.name < y.name; };
    // Directory entries come in no particular order. Sorting is left until here because the order
    // of the search has by now settled the duplicates.
    std::sort(a->demos.begin(), a->demos.end(), by_name);
    std::sort(a->maps.begin(), a->maps.end(), by_name);
    return a;
}

// The listing last built (built again when older than a route wants).
std::mutex listing;
// Guarded by `listing` and replaced whole, so a request still holding the earlier listing can go
// on using it.
std::shared_ptr<const WebArchive> built;

} // namespace

// Gives a listing younger than max_age_ms if it can. The lock is held through waiting and
// building, so requests that come together share one build. Null if the main loop has not
// published a search yet.
std::shared_ptr<const WebArchive> Library_Archive(uint64_t max_age_ms)
{
    std::lock_guard<std::mutex> hold(listing);
    const uint64_t start = mstime();
    // A listing built 3000 ms ago is good enough for Library_Recording's first look (5000) but not
    // for the listing routes (1000).
    if (built && start - built->built_ms < max_age_ms)
        return built;
    auto search = Exchange_Search();
    if (!search || start - search->made_ms >= max_age_ms) {
        // The main loop looks again at its next quiet moment.
        const uint64_t had = search ? search->serial : 0;
        Exchange_WishSearch();
        while (mstime() - start < kWaitMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto newer = Exchange_Search();
            if (newer && newer->serial != had) {
                search = newer;
                break;
            }
        }
    }
    // If the wait ran out, the older search is used again, but its directories are walked anew, so
    // new files in them still appear. Without any search the earlier listing stays.
    if (search)
        built = Build(*search);
    return built;
}

// The result points into the listing kept by `holder`, so the caller must hold on to that for as
// long as it uses the file.
const WebFile* Library_Recording(const std::string& name, std::shared_ptr<const WebArchive>* holder)
{
    *holder = Library_Archive(5000);
    const WebFile* f = *holder ? (*holder)->Demo(name) : nullptr;
    // The name may belong to a recording made since the listing, so a fresher one is tried, unless
    // this one is under a second old. Requests for names that do not exist therefore do not each
    // cause a new walk.
    if (!f && (!*holder || mstime() - (*holder)->built_ms >= 1000)) {
        *holder = Library_Archive(1000);
        f = *holder ? (*holder)->Demo(name) : nullptr;
    }
    return f;
}

// On success the caller owns out->fd and must close it or pass it on; on failure nothing is left
// open.
bool Library_Open(const WebFile& f, OpenedFile* out)
{
    const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Asked of the descriptor, not the path, so that type, size and time belong to the file opened
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    out->fd = fd;
    out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The offset is checked first, so that the subtraction cannot wrap. With a file of 100 bytes,
    // offset 90 and length 20, 20 is more than the 10 left and the member is refused.
    if (f.archived) {
        // A member of an archive: its bytes as the listing found them.
        if (f.offset > size || f.length > size - f.offset) {
            close(fd);
            return false;
        }
        out->offset = f.offset;
        out->size = f.length;
    } else {
        // The size now, not the listing's, so a recording being written gives what it has grown
        // to.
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

// Each entry points into `archive`, which must outlive the list. Recordings not read within the
// time budget are included with known false.
std::vector<ListedRecording> Library_List(const WebArchive& archive)
{
    std::vector<ListedRecording> list;
    const uint64_t start = mstime();
    for (const WebFile& f : archive.demos) {
        ListedRecording l{&f, false, {}};
        // Made from the listing's values, so a cached recording is listed without opening its
        // file.
        const Key key = KeyOf(f);
        {
            std::lock_guard<std::mutex> hold(infos.lock);
            l.known = infos.Find(key, &l.info);
        }
        // The budget is checked before each read, so the last one may run over it. No lock is held
        // while reading.
        if (!l.known && mstime() - start < kListBudgetMs && ReadInfo(f, &l.info)) {
            l.known = true;
            std::lock_guard<std::mutex> hold(infos.lock);
            infos.Put(key, l.info);
        }
        list.push_back(l);
    }
    return list;
}

// Null when the map is not found, cannot be opened or is not readable. An older listing will do at
// first, as maps seldom change; a fresher one is tried if the map is not in it.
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
    // Held while the map is read and drawn, so that requests for the same map do the work once and
    // the later ones find it in the cache.
    std::lock_guard<std::mutex> hold(outlines.lock);
    if (auto* e = outlines.Find(key)) {
        close(o.fd);
        return e->value;
    }
    std::vector<uint8_t> bytes;
    if (o.size <= kMaxMapFile) {
        bytes.resize(size_t(o.size));
        // A short read counts as a failure and leaves no bytes, like a file over the limit.
        // Failures are not cached, so the next request tries again.
        if (pread(o.fd, bytes.data(), bytes.size(), off_t(o.offset)) != ssize_t(bytes.size()))
            bytes.clear();
    }
    close(o.fd);
    auto made = std::make_shared<Outline>();
    if (bytes.empty() || !Picture_OutlineFromFile(bytes.data(), bytes.size(), &made->outline))
        return nullptr;
    made->svg = Picture_MapSvg(made->outline);
    char etag[64];
    // Size and time in hexadecimal: 4096 bytes with time 255 give "m1000-ff", quotes included.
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
        // One recording still unknown makes the whole answer incomplete, which tells the client
        // that asking again will bring more.
        complete &= l.known;
        if (l.known && l.info.readable) {
            j["map"] = l.info.map;
            // Frames count as blocks of a tenth of a second: 6000 give 600 seconds.
            j["duration"] = Json_Seconds(l.info.frames);
            Json names = Json::array();
            // The number of players can be larger than the names kept, so both limits are needed.
            for (int i = 0; i < l.info.players && i < MAX_INFO_NAMES; i++)
                names.push_back(l.info.player_names[i]);
            j["players"] = names;
            j["readable"] = true;
        } else {
            j["map"] = nullptr;
            j["duration"] = nullptr;
            j["players"] = Json::array();
            // Three answers: true above, false for a file that was read and is no recording, null
            // for one not read yet.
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
    // `archive` stays alive until the page is built, as the list points into it.
    return Web_Reply(r, 200, "text/html; charset=utf-8", Page_Demos(Library_List(*archive)));
}

int Library_Picture(WebRequest& r)
{
    if (!Route_RecordingName(r.rest))
        return Web_Error(r, 404, "Not found");
    // Not used by name again, but it keeps `f` valid while the picture is made.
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
    // The client has this outline already, so only the status is sent.
    if (match && outline->etag == match)
        return Web_Reply(r, 304, "image/svg+xml", "", "no-cache");
    // Built here and not by Web_Reply because it carries an ETag. The text is copied, since the
    // cache may drop the outline before it is sent.
    MHD_Response* resp = MHD_create_response_from_buffer(outline->svg.size(), const_cast<char*>(outline->svg.data()),
                                                         MHD_RESPMEM_MUST_COPY);
    Web_CommonHeaders(resp, "image/svg+xml");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(resp, MHD_HTTP_HEADER_ETAG, outline->etag.c_str());
    const MHD_Result ret = MHD_queue_response(r.connection, MHD_HTTP_OK, resp);
    MHD_destroy_response(resp);
    return ret;
}

// Empties the caches, one lock at a time, so it cannot get into a lock order conflict. Http_Stop
// calls it after the connection threads have ended.
void Library_Forget()
{
    {
        std::lock_guard<std::mutex> hold(listing);
        built.reset();
    }
    {
        std::lock_guard<std::mutex> hold(infos.lock);
        infos.by_key.clear();
    }
    {
        std::lock_guard<std::mutex> hold(outlines.lock);
        outlines.entries.clear();
    }
    std::lock_guard<std::mutex> hold(pictures.lock);
    pictures.entries.clear();
}
