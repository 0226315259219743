// The web face of a real cinehall over HTTP: every route with spectators
// watching, the frag counts against the recording's own obituaries, the
// event stream, downloads (ranges, validators, HEAD, a file still being
// written), and the match picture.
#include <cmath>
#include <fstream>
#include <set>

#include "common/match_trace.h"
#include "common/pack.h"
#include "tests/e2e/web.h"

namespace e2e {
namespace {

// Parses the fixture file itself, so the tests take their expected players, paths and frags from
// the recording rather than from constants. Times in the trace are whole tenths of a second: a
// frag with at 123 happened 12.3 seconds in.
MatchTrace TraceOf(const std::string& demo)
{
    MatchTrace t;
    PackHandle* f = pfopen(FixturePath("demos/" + demo).c_str(), "rb");
    if (f)
        MatchTrace_Read(f, &t);
    pfclose(f);
    return t;
}

// Binary mode keeps the bytes as they are on disk, which the comparisons with served bodies need.
// A file that can't be opened gives an empty string, not an error, so a caller that depends on the
// contents has to check the size.
std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads an event stream for a while on a thread of its own.
class EventReader {
public:
    EventReader(uint16_t port, const std::string& path) : port_(port), path_(path)
    {
        // Started in the constructor's body, when all the members are initialised, because Run
        // uses them at once from the other thread.
        thread_ = std::thread([this] { Run(); });
    }
    // The transfer of an endless stream doesn't finish by itself, so the flag makes Progress abort
    // it, and then the join can return. Curl calls Progress about once a second on a quiet
    // connection, so this may take that long. Without the join, destroying a running std::thread
    // would end the process.
    ~EventReader()
    {
        stop_ = true;
        thread_.join();
    }
    // Returns a copy made under the lock, so the caller can search it while the reader thread goes
    // on appending.
    std::string Text()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return text_;
    }
    // The data of every record of this kind so far.
    std::vector<Json> Events(const std::string& kind)
    {
        std::vector<Json> out;
        const std::string text = Text();
        const std::string head = "event: " + kind + "\ndata: ";
        for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
            const size_t start = at + head.size(), end = text.find('\n', start);
            // The last record may have arrived in part. Without its closing newline it is left
            // out, and a later call finds it whole.
            if (end == std::string::npos)
                break;
            // The two last arguments turn exceptions off: data that isn't JSON becomes a discarded
            // value in the result, which the predicates then get to see.
            out.push_back(Json::parse(text.substr(start, end - start), nullptr, false));
        }
        return out;
    }
    // Polls every 50 ms until some event of this kind satisfies the predicate. Events from before
    // the call count too, so a predicate must tell the awaited event from earlier ones, as the
    // seek test does by its target time. A timeout of 0 returns false without looking.
    bool WaitFor(const std::string& kind, const std::function<bool(const Json&)>& pred, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            for (const Json& j : Events(kind))
                if (pred(j))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    // Body of the reader thread. curl_easy_perform blocks here until the server ends the stream,
    // the transfer fails or Progress asks for an abort; its result is dropped, since tests judge
    // by the text received.
    void Run()
    {
        CURL* c = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path_;
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Keeps curl from using signals for its timeouts, which a process with several threads
        // needs.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        // Curl calls the progress function only when NOPROGRESS is 0; without this line stop_
        // would go unnoticed and the destructor would hang on a stream that stays open.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
    }
    // Curl hands over pieces of arbitrary size, so a record can be split between two calls;
    // appending them joins it again. Returning less than s * n would make curl abort the transfer.
    static size_t Write(char* p, size_t s, size_t n, void* u)
    {
        auto* self = static_cast<EventReader*>(u);
        std::lock_guard<std::mutex> hold(self->lock_);
        self->text_.append(p, s * n);
        return s * n;
    }
    // A non-zero return makes curl abort the transfer. It is called also while no data comes, so a
    // silent stream can be stopped.
    static int Progress(void* u, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<EventReader*>(u)->stop_ ? 1 : 0;
    }
    uint16_t port_;
    std::string path_;
    // Guards text_, which the reader thread writes and the test thread reads. stop_ is read
    // without the lock and is atomic for that reason.
    std::mutex lock_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WebRoutes, StatusPageListingsAndPicturesWithSpectatorsWatching)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2",
                       "demos/base1-dm-4p-server.dm2");
    WebServed w;
    // The host name holds <, > and & so that the same text can be checked twice: unchanged in the
    // status JSON and escaped in the HTML page.
    ASSERT_TRUE(w.Start(kLongDemo, {"+set", "hostname", "Web <Test> & Co"})) << w.s.proc.Output();
    Audience crowd(w.s.port, {"alice", "bob"});
    ASSERT_TRUE(crowd.SignOn());
    crowd.Command(1, "player 0");
    crowd.Start();

    const Json s = StatusWhen(w.http, [](const Json& j) {
        // "following" is a name for a spectator who follows a player and null otherwise. Waiting
        // for exactly one of each, and for more than two seconds of playback, lets the checks
        // below run on a settled state.
        int followed = 0;
        for (const Json& v : j["spectators"])
            followed += v["following"].is_string();
        return j["spectators"].size() == 2 && followed == 1 && j["position"].get<double>() > 2;
    });
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["hostname"], "Web <Test> & Co");
    EXPECT_EQ(s["map"], "base1");
    EXPECT_EQ(s["demo"], kLongDemo);
    EXPECT_NEAR(s["duration"].get<double>(), 63.8, 0.2);
    EXPECT_EQ(s["paused"], false);
    EXPECT_EQ(s["timescale"], 1.0);
    // The address to join with carries the game's port, w.s.port, not the HTTP port w.http that
    // the requests go to.
    EXPECT_EQ(s["connect"], "127.0.0.1:" + std::to_string(w.s.port));
    ASSERT_EQ(s["playlist"].size(), 1u);
    EXPECT_EQ(s["playlist"][0]["name"], kLongDemo);
    EXPECT_EQ(s["playlist"][0]["current"], true);
    std::map<std::string, Json> spectators;
    for (const Json& v : s["spectators"]) {
        // Keyed by name, so the checks don't depend on the order in which the spectators are
        // listed.
        spectators[v["name"]] = v;
        EXPECT_TRUE(v["ping"].is_number_integer() && v["seconds"].is_number_integer());
    }
    EXPECT_EQ(spectators["alice"]["following"], "Ranger");
    EXPECT_TRUE(spectators["bob"]["following"].is_null());
    // The players are the recording's, with the frags its obituaries gave
    // by the moment shown.
    const MatchTrace trace = TraceOf(kLongDemo);
    ASSERT_EQ(s["players"].size(), trace.players.size());
    // Seconds to the nearest tenth, the unit of the trace: 12.3 gives 123.5 before the cast and
    // 123 after it. Without the added half, a product just under 123 would be cut to 122 and a
    // frag at that very moment would be missed.
    const int64_t at = int64_t(s["position"].get<double>() * 10 + 0.5);
    for (const Json& p : s["players"]) {
        MatchScore score;
        Score_Clear(&score);
        // Replays the obituaries up to and including the shown moment from a cleared score. The
        // score covers all slots at once; the player's own count is then picked by the slot
        // number, not by the place in the list.
        for (const TraceFrag& f : trace.frags)
            if (f.at <= at)
                Score_Apply(&score, &f.ob);
        const int slot = p["num"];
        EXPECT_EQ(p["frags"], score.frags[slot]) << p;
        EXPECT_EQ(p["connected"], true);
    }

    const Json radar = HttpJson(w.http, "/radar.json");
    ASSERT_TRUE(radar.is_object());
    EXPECT_FALSE(radar["players"].empty());
    for (const Json& p : radar["players"])
        EXPECT_TRUE(p["x"].is_number() && p["y"].is_number() && p["yaw"].is_number()) << p;

    // The page reads without its script: the names are in it, escaped.
    const HttpReply page = Http(w.http, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.Header("content-security-policy").find("script-src 'self'"), std::string::npos);
    for (const char* text : {"alice", "bob", "Ranger", "Web &lt;Test&gt; &amp; Co", "connect 127.0.0.1:", "<svg id=\"radar\""})
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    for (const char* asset : {"/cinehall.css", "/cinehall.js"})
        EXPECT_EQ(Http(w.http, asset).status, 200) << asset;

    const Json demos = DemosListed(w.http);
    ASSERT_TRUE(demos.is_object());
    std::map<std::string, Json> listed;
    for (const Json& d : demos["recordings"])
        listed[d["name"]] = d;
    // Checked first because operator[] on the map would insert an empty entry for a missing name,
    // and the checks below would then fail on null values instead of here.
    ASSERT_TRUE(listed.count(kLongDemo));
    const Json& long_demo = listed[kLongDemo];
    EXPECT_EQ(long_demo["map"], "base1");
    EXPECT_NEAR(long_demo["duration"].get<double>(), 63.8, 0.2);
    EXPECT_EQ(long_demo["size"], 195288);
    EXPECT_EQ(long_demo["playing"], true);
    EXPECT_EQ(long_demo["players"].size(), 5u);
    EXPECT_TRUE(listed.count(kShortDemo) && listed.count(kServerDemo));
    const HttpReply list_page = Http(w.http, "/demos/");
    EXPECT_EQ(list_page.status, 200);
    EXPECT_NE(list_page.body.find(std::string("/picture/") + kShortDemo), std::string::npos);

    // The map's outline and the match picture are well-formed SVG; the
    // picture draws one track per player with a path.
    const HttpReply map = Http(w.http, "/map.svg");
    ASSERT_EQ(map.status, 200);
    XmlDoc outline(map.body);
    ASSERT_TRUE(outline.doc);
    EXPECT_GT(outline.Count("polygon"), 100);
    const HttpReply picture = Http(w.http, std::string("/picture/") + kLongDemo);
    ASSERT_EQ(picture.status, 200);
    EXPECT_EQ(picture.Header("content-type"), "image/svg+xml");
    XmlDoc svg(picture.body);
    ASSERT_TRUE(svg.doc) << "not well-formed";
    // A player without any recorded path gets no track, so the expected number is counted from the
    // trace instead of taken as the number of players. The frag lines further down are one per
    // player, path or not.
    int with_path = 0;
    for (const TracePlayer& p : trace.players)
        with_path += !p.path.empty();
    // Keeps the comparison that follows from passing with zero tracks on both sides.
    EXPECT_GE(with_path, 4);
    EXPECT_EQ(svg.Count("path", "track"), with_path);
    EXPECT_EQ(svg.Count("polyline", "frags"), int(trace.players.size()));
    // A frag whose place isn't known has no spot on the map, so just the placed ones are expected
    // as circles.
    int placed = 0;
    for (const TraceFrag& f : trace.frags)
        placed += f.placed;
    EXPECT_EQ(svg.Count("circle", "frag"), placed);

    // The event stream: status, the players' places every frame.
    EventReader events(w.http, "/events");
    EXPECT_TRUE(events.WaitFor("radar", [](const Json& j) { return !j["players"].empty(); }, 3000));
    EXPECT_TRUE(events.WaitFor("status", [](const Json& j) { return j["spectators"].size() == 2; }, 3000));
    // The places go out with every frame the spectators get: the records'
    // playback times, read once the stream is two seconds of the recording
    // further on, hold nearly every tenth of a second in between, however
    // late this test's reader got them.
    const std::vector<Json> before = events.Events("radar");
    ASSERT_FALSE(before.empty());
    // Rounded, not truncated, since a time such as 12.3 times ten may come out slightly below 123
    // as a double. The last place received before the wait marks the start of the measured window.
    const long t0 = std::lround(before.back()["time"].get<double>() * 10);
    ASSERT_TRUE(events.WaitFor(
        "radar", [&](const Json& j) { return std::lround(j["time"].get<double>() * 10) >= t0 + 20; }, 20000));
    // A set, so a time sent twice counts once. With t0 at 100 the window is 101 to 120, twenty
    // possible values, of which sixteen must be present.
    std::set<long> tenths;
    for (const Json& j : events.Events("radar")) {
        const long t = std::lround(j["time"].get<double>() * 10);
        if (t > t0 && t <= t0 + 20)
            tenths.insert(t);
    }
    EXPECT_GE(tenths.size(), 16u) << tenths.size() << " of the 20 frames after " << t0 << " had their places sent";
    crowd.Stop();
}

// Frags as they play, pause and seek, the next recording; the counts right
// after a seek jumped over frags.
TEST(WebEvents, FragsPauseSeekAndRecordingChanges)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    WebServed w;
    // At four times the speed, the twelve seconds of recording that the test waits for take about
    // three real seconds, well within the timeouts.
    ASSERT_TRUE(w.Start(kLongDemo, {"+set", "timescale", "4"})) << w.s.proc.Output();
    // Reading before anyone watches: playback starts with the first spectator.
    EventReader events(w.http, "/events?radar=0");
    // Any status record will do: it proves that the stream is open before the first spectator
    // starts playback, so the first frags can't be missed.
    ASSERT_TRUE(events.WaitFor("status", [](const Json&) { return true; }, 3000));
    Audience crowd(w.s.port, {"carol"});
    ASSERT_TRUE(crowd.SignOn());
    crowd.Start();
    const MatchTrace trace = TraceOf(kLongDemo);
    ASSERT_GT(trace.frags.size(), 20u);

    EXPECT_TRUE(events.WaitFor("frag", [](const Json& f) {
        return f["victim"].is_string() && f["mod"].is_string() && f["time"].is_number() && f.contains("position");
    }, 10000)) << events.Text().substr(0, 2000);
    ASSERT_TRUE(events.WaitFor("frag", [&](const Json& f) { return f["time"].get<double>() > 12; }, 10000));
    // A snapshot taken before any seek. Together with a stream opened before playback began, this
    // is what lets the loop below pair event i with obituary i of the trace.
    const std::vector<Json> frags = events.Events("frag");
    ASSERT_GE(frags.size(), 8u);
    // The first frags are the recording's first obituaries, in order.
    for (size_t i = 0; i < frags.size() && i < trace.frags.size(); i++) {
        EXPECT_EQ(frags[i]["victim_num"], trace.frags[i].ob.victim) << frags[i];
        EXPECT_NEAR(frags[i]["time"].get<double>(), double(trace.frags[i].at) / 10, 0.15) << frags[i];
        // Only placed frags have a position to compare. Of it, just the first coordinate is
        // checked, to within one unit.
        if (trace.frags[i].placed) {
            ASSERT_TRUE(frags[i]["position"].is_array()) << frags[i];
            EXPECT_NEAR(frags[i]["position"][0].get<double>(), trace.frags[i].pos[0], 1.0);
        }
    }
    // An id line may be the very first of the stream, with no newline in front of it; the rfind
    // from 0 covers that case as a test for a prefix.
    EXPECT_TRUE(events.Text().find("\nid: ") != std::string::npos || events.Text().rfind("id: ", 0) == 0);

    // Chat said to everyone is on the stream; a team's stays with the team.
    crowd.Command(0, "say_team only for us");
    // Sent after the team message by the same spectator. Once this one has shown up on the stream,
    // the later search for the team's words has had its chance to find them, which gives their
    // absence some meaning.
    crowd.Command(0, "say hello <web>");
    EXPECT_TRUE(events.WaitFor("chat", [](const Json& c) { return c["name"] == "carol" && c["text"] == "hello <web>"; },
                               5000))
        << events.Text().substr(0, 3000);
    ASSERT_TRUE(w.s.Console("say from the desk"));
    EXPECT_TRUE(events.WaitFor("chat", [](const Json& c) { return c["text"] == "from the desk"; }, 3000));
    EXPECT_EQ(events.Text().find("only for us"), std::string::npos);
    EXPECT_NE(Http(w.http, "/").body.find("hello &lt;web&gt;"), std::string::npos) << "the page's last lines";

    ASSERT_TRUE(w.s.Console("pause"));
    EXPECT_TRUE(events.WaitFor("pause", [](const Json& p) { return p["paused"] == true; }, 3000));
    ASSERT_TRUE(w.s.Console("unpause"));
    EXPECT_TRUE(events.WaitFor("pause", [](const Json& p) { return p["paused"] == false; }, 3000));

    // Forward over frags never played, then back: the counts are the
    // recording's at each moment.
    for (const char* target : {"50", "5"}) {
        ASSERT_TRUE(w.s.Console(std::string("seek ") + target));
        const double to = atof(target);
        EXPECT_TRUE(events.WaitFor("seek", [&](const Json& e) { return std::fabs(e["to"].get<double>() - to) < 0.2; },
                                   3000))
            << target;
        // Playback was running until here, so a status that says paused must have been taken after
        // the seek. It also holds the position still while the counts are compared.
        ASSERT_TRUE(w.s.Console("pause"));
        const Json s = StatusWhen(w.http, [](const Json& j) { return j["paused"] == true; });
        ASSERT_TRUE(s.is_object());
        const int64_t at = int64_t(s["position"].get<double>() * 10 + 0.5);
        MatchScore score;
        Score_Clear(&score);
        // The count starts again from zero for each target: near 50 seconds the frags up to about
        // tenth 500 are in it, and back near 5 seconds just those up to about tenth 50, so the
        // server's counts have to go down again.
        for (const TraceFrag& f : trace.frags)
            if (f.at <= at)
                Score_Apply(&score, &f.ob);
        for (const Json& p : s["players"])
            EXPECT_EQ(p["frags"], score.frags[p["num"].get<int>()]) << "after seek " << target << ": " << p;
        ASSERT_TRUE(w.s.Console("unpause"));
    }

    ASSERT_TRUE(w.s.Console(std::string("map ") + kShortDemo));
    EXPECT_TRUE(events.WaitFor("demo", [](const Json& d) { return d["demo"] == kShortDemo && d["map"] == "base1"; },
                               5000));
    const Json s = StatusWhen(w.http, [](const Json& j) { return j["demo"] == kShortDemo; });
    EXPECT_EQ(s["playlist"][0]["name"], kShortDemo);
    crowd.Stop();
}

TEST(WebDownloads, RangesValidatorsAndHead)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    WebServed w;
    // The server plays the short recording while the long one is downloaded, so the download
    // doesn't rely on the file being the one in play.
    ASSERT_TRUE(w.Start(kShortDemo)) << w.s.proc.Output();
    const std::string path = std::string("/demos/") + kLongDemo;
    const std::string bytes = FileBytes(FixturePath(std::string("demos/") + kLongDemo));
    const size_t n = bytes.size();
    // The literal offsets in the cases below are chosen for this size. With another file, 195000
    // and 195288 would no longer lie just before the end and exactly at it.
    ASSERT_EQ(n, 195288u);

    const HttpReply whole = Http(w.http, path);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.Header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.Header("content-type"), "application/octet-stream");
    const std::string etag = whole.Header("etag"), modified = whole.Header("last-modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());

    // For a 206, first and last are the offsets of the first and last byte expected: "bytes=-500"
    // of 195288 bytes means 194788 to 195287. A 416 leaves them unused, and a 200 is checked by
    // the length of the whole file.
    struct Case {
        std::string range;
        long status;
        size_t first, last;  // inclusive, for 206
    };
    const Case cases[] = {
        {"bytes=0-99", 206, 0, 99},              // the start
        {"bytes=100000-100999", 206, 100000, 100999}, // the middle
        {"bytes=-500", 206, n - 500, n - 1},     // the last 500
        {"bytes=195000-", 206, 195000, n - 1},   // to the end
        {"bytes=195000-999999", 206, 195000, n - 1}, // past the end: cut to it
        {"bytes=195288-", 416, 0, 0},            // beyond the end
        {"bytes=-0", 416, 0, 0},
        {"bytes=10-5", 200, 0, n - 1},           // malformed: the whole file
        {"bytes=0-1,5-6", 200, 0, n - 1},        // several: the whole file
        {"pages=1-2", 200, 0, n - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const HttpReply r = Http(w.http, path, {"Range: " + c.range});
        ASSERT_EQ(r.status, c.status);
        if (c.status == 206) {
            EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1));
            // For the last 500 bytes this reads "bytes 194788-195287/195288": offsets inclusive,
            // then the full size.
            EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                                     "/" + std::to_string(n));
        } else if (c.status == 416) {
            // No range could be served, so a star stands in its place and the client learns just
            // the size.
            EXPECT_EQ(r.Header("content-range"), "bytes */" + std::to_string(n));
        } else {
            EXPECT_EQ(r.body.size(), n);
        }
    }
    // A range of another version is no use: the whole file.
    EXPECT_EQ(Http(w.http, path, {"Range: bytes=0-9", "If-Range: \"other\""}).status, 200);
    // The validator matches, so the range is honoured. The pair of requests shows that If-Range
    // decides between the part and the whole.
    EXPECT_EQ(Http(w.http, path, {"Range: bytes=0-9", "If-Range: " + etag}).status, 206);

    EXPECT_EQ(Http(w.http, path, {"If-None-Match: " + etag}).status, 304);
    // The header may list several tags, and the W/ prefix doesn't prevent a match: If-None-Match
    // compares weakly.
    EXPECT_EQ(Http(w.http, path, {"If-None-Match: \"x\", W/" + etag}).status, 304);
    EXPECT_EQ(Http(w.http, path, {"If-None-Match: \"x\""}).status, 200);
    // The very date the server gave counts as not modified since; the next request, with a date
    // long before it, gets the file.
    EXPECT_EQ(Http(w.http, path, {"If-Modified-Since: " + modified}).status, 304);
    EXPECT_EQ(Http(w.http, path, {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}).status, 200);

    HttpOptions head;
    head.method = "HEAD";
    const HttpReply h = HttpWith(w.http, path, head);
    EXPECT_EQ(h.status, 200);
    // HEAD announces the length a GET would have, though no body follows.
    EXPECT_EQ(h.Header("content-length"), std::to_string(n));
    EXPECT_TRUE(h.body.empty());
}

// A recording still being written: each request gets the bytes there are
// then, with validators that change as it grows.
TEST(WebDownloads, GrowingFileServesWhatItHas)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    WebServed w;
    ASSERT_TRUE(w.Start(kShortDemo)) << w.s.proc.Output();
    const std::string bytes = FileBytes(FixturePath(std::string("demos/") + kLongDemo));
    ASSERT_TRUE(w.s.tree.Write("demos/growing.dm2", bytes.substr(0, 40000)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    HttpReply first;
    // The running server may need a moment to notice the new file, so a 404 is retried for up to
    // five seconds. Any other status ends the loop and is judged by the assertion after it.
    while ((first = Http(w.http, "/demos/growing.dm2")).status == 404 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, bytes.substr(0, 40000));
    {
        // The inner block closes the stream, which flushes it, before the next request. Opened for
        // appending, it adds 60000 bytes to the 40000 there, so the file then holds the first
        // 100000 bytes of the recording.
        std::ofstream out(w.s.tree.Path("demos/growing.dm2"), std::ios::binary | std::ios::app);
        out << bytes.substr(40000, 60000);
    }
    const HttpReply second = Http(w.http, "/demos/growing.dm2");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body, bytes.substr(0, 100000));
    // If the tag stayed the same, a client could join a range of the grown file to its older copy
    // as though nothing had changed.
    EXPECT_NE(second.Header("etag"), first.Header("etag"));
    const HttpReply tail = Http(w.http, "/demos/growing.dm2", {"Range: bytes=40000-"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, bytes.substr(40000, 60000));
    // The picture of what there is so far.
    const HttpReply picture = Http(w.http, "/picture/growing.dm2");
    EXPECT_EQ(picture.status, 200);
    EXPECT_TRUE(XmlDoc(picture.body).doc);
}

// A recording inside an archive: its bytes from where the archive holds them.
TEST(WebDownloads, RecordingsInArchivesServeTheirOwnBytes)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    WebServed w;
    ASSERT_TRUE(w.Start(kShortDemo)) << w.s.proc.Output();
    const std::string demo = FileBytes(FixturePath(std::string("demos/") + kShortDemo));
    // PACK: header (magic, directory offset and length), the data, then
    // 64-byte entries (56 name bytes, offset, length).
    std::string pak = "PACK" + std::string(8, '\0') + "padding before" + demo + "and after";
    // The data starts after the 12 header bytes and the 14 of "padding before". The directory
    // offset is the size before the entry is appended, thus just past "and after". The text on
    // both sides makes a wrong offset or length show up in the served bytes.
    const uint32_t at = 12 + 14, dir = uint32_t(pak.size()), length = uint32_t(demo.size());
    std::string entry(64, '\0');
    // Copies the 16 characters of the name; the other 40 of its 56 bytes stay zero from the
    // string's construction.
    memcpy(&entry[0], "demos/packed.dm2", 16);
    memcpy(&entry[56], &at, 4);
    memcpy(&entry[60], &length, 4);
    pak += entry;
    const uint32_t dir_len = 64;
    // The header's two numbers were left as zero bytes until the directory's place was known. The
    // length is 64 because there is one entry.
    memcpy(&pak[4], &dir, 4);
    memcpy(&pak[8], &dir_len, 4);
    ASSERT_TRUE(w.s.tree.Write("pak3.pak", pak));
    HttpReply whole;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((whole = Http(w.http, "/demos/packed.dm2")).status == 404 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, demo);
    // The last ten bytes are counted from the end of the recording, not of the archive, where they
    // would include "and after".
    const HttpReply part = Http(w.http, "/demos/packed.dm2", {"Range: bytes=-10"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, demo.substr(demo.size() - 10));
    const Json demos = DemosListed(w.http);
    bool listed = false;
    for (const Json& d : demos["recordings"])
        if (d["name"] == "packed.dm2") {
            listed = true;
            EXPECT_EQ(d["size"], demo.size());
            EXPECT_EQ(d["map"], "base1");
        }
    EXPECT_TRUE(listed);
    EXPECT_EQ(Http(w.http, "/picture/packed.dm2").status, 200);
}

// The web face follows its settings: off, and back on another port.
TEST(WebSettings, PortOffAndOn)
{
    WebServed w;
    ASSERT_TRUE(w.Start("sample.dm2")) << w.s.proc.Output();
    EXPECT_EQ(Http(w.http, "/status.json").status, 200);
    ASSERT_TRUE(w.s.Console("set http_port 0"));
    // The console command takes effect in the server's own time; asking before this line is
    // printed could still get an answer from the old port.
    ASSERT_TRUE(w.s.proc.WaitFor("Web: stopped", 3000));
    EXPECT_EQ(Http(w.http, "/status.json").status, 0) << "nothing listens";
    // Looks for the first free TCP port above the current one. A non-zero next ends the search,
    // and the bound at 65000 keeps the 16-bit counter from wrapping round.
    uint16_t next = 0;
    for (uint16_t p = uint16_t(w.http + 1); !next && p < 65000; p++)
        if (TcpPortFree(p))
            next = p;
    ASSERT_TRUE(w.s.Console("set http_port " + std::to_string(next)));
    ASSERT_TRUE(w.s.proc.WaitFor("Web: serving HTTP on TCP port " + std::to_string(next), 3000));
    const Json s = HttpJson(next, "/status.json");
    EXPECT_EQ(s["demo"], "sample.dm2");
    EXPECT_EQ(s["map"], "sample");
}

// What a hostile request gets: a clear status, never a file outside demos/.
TEST(WebRefusals, PathTricksAndMalformedRequests)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    WebServed w;
    ASSERT_TRUE(w.Start(kShortDemo)) << w.s.proc.Output();
    ASSERT_TRUE(w.s.tree.Write("demos/notes.txt", "not a recording\n"));
    // Named like a recording but placed beside demos/, so its location is what has to get it
    // refused. Its text is the marker that the loop below looks for in every reply.
    ASSERT_TRUE(w.s.tree.Write("secret.dm2", "outside demos/\n"));
    struct Case {
        std::string path;
        long status;
    };
    // Long enough to pass the limit for a request line, 414; a header of the same length further
    // down gets 431.
    const std::string huge(40000, 'a');
    const Case cases[] = {
        {"/demos/../maps/base1.bsp", 404},
        {"/demos/../secret.dm2", 404},
        {"/demos/..%2fsecret.dm2", 404},
        {"/demos/%2e%2e/secret.dm2", 404},
        {"/demos/%2E%2E%2Fsecret.dm2", 404},
        {"/demos/%252e%252e%252fsecret.dm2", 404},   // decoded once: a name with '%' in it
        {"/demos/..%5csecret.dm2", 404},             // backslash
        {"/demos/..\\secret.dm2", 404},
        {"/demos//etc/passwd", 404},
        {"/demos/%2fetc%2fpasswd", 404},
        {"/demos/notes.txt", 404},                   // in demos/, but no recording
        {"/demos/base1-dm-2p-short.dm2%00.txt", 400}, // a NUL inside the name
        {"/demos/%00", 400},
        {"/demos/a%0ab.dm2", 400},
        {"/picture/..%2fsecret.dm2", 404},
        {"/picture/notes.txt", 404},
        {"/nothing", 404},
        {"/" + huge, 414},
        {std::string("/demos/") + kShortDemo, 200},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters, so a failure with the 40000-character path stays readable.
        SCOPED_TRACE(c.path.substr(0, 80));
        const HttpReply r = Http(w.http, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body.find("outside demos/"), std::string::npos);
        // The four characters that open a map file: the reply must not carry the contents of
        // base1.bsp either, whatever its status.
        EXPECT_EQ(r.body.find("IBSP"), std::string::npos);
    }
    HttpOptions post;
    post.method = "POST";
    post.body = "x=1";
    EXPECT_EQ(HttpWith(w.http, "/status.json", post).status, 405);
    HttpOptions put;
    put.method = "DELETE";
    EXPECT_EQ(HttpWith(w.http, "/", put).status, 405);
    // No method is set here, so what is refused is the body itself, with 413, not the method with
    // 405.
    HttpOptions body;
    body.body = "unasked";
    EXPECT_EQ(HttpWith(w.http, "/status.json", body).status, 413);
    EXPECT_EQ(Http(w.http, "/status.json", {"X-Big: " + std::string(40000, 'b')}).status, 431);
    // The server is still there for everyone else.
    EXPECT_EQ(Http(w.http, "/status.json").status, 200);
    EXPECT_EQ(w.s.proc.Running(), true);
}

// The picture from the command line is the one the server serves.
TEST(WebPicture, Dm2infoWritesTheSamePicture)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    WebServed w;
    ASSERT_TRUE(w.Start(kShortDemo)) << w.s.proc.Output();
    // The copy in the server's own tree, not the fixture, so that the program finds the map beside
    // it as the server does; otherwise the outlines, and with them the two pictures, could differ.
    const std::string file = w.s.tree.Path(std::string("demos/") + kLongDemo);
    const RunResult r = RunProgram({std::string(CINE_BIN_DIR) + "/dm2info", "--svg", file}, 20000);
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 400);
    XmlDoc svg(r.output);
    ASSERT_TRUE(svg.doc);
    EXPECT_GT(svg.Count("polygon"), 100) << "the map's outline, found beside the recording";
    const HttpReply served = Http(w.http, std::string("/picture/") + kLongDemo);
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.body, r.output);
    // Without its map: the picture still draws, with no outline; a file that
    // is no recording is refused.
    const RunResult alone = RunProgram({std::string(CINE_BIN_DIR) + "/dm2info", "--svg", "--map", "/nonexistent.bsp",
                                        FixturePath(std::string("demos/") + kLongDemo)}, 20000);
    EXPECT_EQ(alone.status, 0);
    // Parsing starts at the XML declaration, since a message printed ahead of it would make the
    // text ill-formed.
    EXPECT_EQ(XmlDoc(alone.output.substr(alone.output.find("<?xml"))).Count("polygon"), 0);
    const RunResult bad = RunProgram({std::string(CINE_BIN_DIR) + "/dm2info", "--svg", "/etc/hostname"}, 20000);
    EXPECT_EQ(bad.status, 1);
}

} // namespace
} // namespace e2e
