// The front page and the list of recordings, rendered from the newest state.
#include "server/web/page.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "server/web/handlers.h"
#include "server/web/http.h"
#include "server/web/json.h"
#include "server/web/state.h"

namespace {

// Names, chat and titles stay raw until the point where they join the markup and pass through here
// once; strings already built as markup, such as a finished section, are joined without it.
std::string E(const std::string& text) { return Picture_Escape(text); }

// Whole seconds, cut rather than rounded. Hours appear only from 3600 up: 65.9 gives "1:05" and
// 3725 gives "1:02:05". The short form needs no % 60 on the minutes, since they stay below 60
// there.
std::string Clock(double seconds)
{
    // The test is written so that a negative or NaN value falls to 0 before the cast, which is
    // undefined for NaN.
    const long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// Units are binary. Below 1 MB the size is rounded up, so a file of 1 byte shows "1 kB" and one of
// 1536 bytes "2 kB"; only an empty one shows "0 kB". One decimal is kept from 1 MB up to 10 MB,
// none above.
std::string Size(uint64_t bytes)
{
    char text[32];
    if (bytes >= 10u << 20)
        snprintf(text, sizeof text, "%.0f MB", double(bytes) / 1048576.0);
    else if (bytes >= 1u << 20)
        snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1048576.0);
    else
        snprintf(text, sizeof text, "%.0f kB", std::ceil(double(bytes) / 1024.0));
    return text;
}

// Escapes the title itself, so callers pass raw text. It closes the head but leaves html open: the
// caller adds the body and both end tags.
std::string Head(const std::string& title)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" + E(title) + "</title><link rel=\"stylesheet\" href=\"/cinehall.css\"></head>\n";
}

std::string Footer()
{
    // The version is joined by literal concatenation, so CINEHALL_VERSION must be a string
    // literal.
    return "<footer>cinehall " CINEHALL_VERSION " &middot; <a href=\"/status.json\">status.json</a> &middot; "
           "<a href=\"/radar.json\">radar.json</a> &middot; <a href=\"/demos.json\">demos.json</a> &middot; "
           "<a href=\"/events\">events</a></footer>\n";
}

// A player's mark on the radar, in map units: a dot, a line the way it
// looks, its name.
std::string Dot(const WebPlayer& p, float unit)
{
    // Map y grows upward and SVG y downward, so y and yaw are negated for drawing, while data-x
    // and data-y keep map coordinates. With yaw 90 the group turns by -90 and its line, drawn
    // along +x, points up the screen. The label turns back by +yaw to stay level.
    char text[512];
    snprintf(text, sizeof text,
             "<g class=\"dot c%d\" data-num=\"%d\" data-x=\"%.0f\" data-y=\"%.0f\" "
             "transform=\"translate(%.0f,%.0f) rotate(%.0f)\"><line x1=\"0\" y1=\"0\" x2=\"%.0f\" y2=\"0\"/>"
             "<circle r=\"%.0f\"/><text x=\"%.0f\" y=\"%.0f\" transform=\"rotate(%.0f)\">",
             p.slot % 12, p.slot, p.origin[0], p.origin[1], p.origin[0], -p.origin[1], -p.yaw, unit * 3, unit,
             unit * 1.4, -unit * 1.4, p.yaw);
    // The name is appended outside the buffer, so its length cannot cut the markup short.
    return text + E(p.name) + "</text></g>";
}

// The radar: the map's outline with the players on it. It shows where the
// players are, with room around them, within the map (the script widens it
// as they go elsewhere); the whole map when nobody has a place yet.
std::string Radar(const WebState& st)
{
    // Held to the end of the function because `o` below refers into it. A null outline falls back
    // to `empty`, and the radar is then drawn without a map image.
    const auto outline = Library_Outline(st.snap.map_path);
    const MapOutline empty;
    const MapOutline& o = outline ? outline->outline : empty;
    const std::string map_box = Picture_RadarBox(o);
    float x, y, w, h;
    // If the box text does not give four numbers, the view is a 2048 unit square centred on the
    // map origin.
    if (sscanf(map_box.c_str(), "%f %f %f %f", &x, &y, &w, &h) != 4)
        x = y = -1024, w = h = 2048;
    // Starting the bounds inverted makes lo <= hi true only once a placed player has been counted,
    // which the test further down relies on.
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (int i = 0; i < st.snap.num_players; i++) {
        const WebPlayer& p = st.snap.players[i];
        if (!p.placed)
            continue;
        lo[0] = std::min(lo[0], p.origin[0]);
        hi[0] = std::max(hi[0], p.origin[0]);
        // The bounds are taken on negated y, the same space that Dot draws in; negating before min
        // and max keeps lo below hi.
        lo[1] = std::min(lo[1], -p.origin[1]);
        hi[1] = std::max(hi[1], -p.origin[1]);
    }
    float bx = x, by = y, bw = w, bh = h;
    if (lo[0] <= hi[0] && !o.Empty()) {
        constexpr float kRoom = 768;
        // The players' bounds grow by kRoom on each side and are cut to the map box. The corner is
        // set first, as the width is measured from it: with a box from -1024 to 1024 and one
        // player at x 0, bx is -768 and bw is 768 + 768 = 1536.
        bx = std::max(x, lo[0] - kRoom);
        by = std::max(y, lo[1] - kRoom);
        bw = std::min(x + w, hi[0] + kRoom) - bx;
        bh = std::min(y + h, hi[1] + kRoom) - by;
    }
    // Marks scale with the longer side of the view so they look about the same size on any map,
    // but never go below 24: a side of 1536 gives 17 and so 24, a side of 4096 gives about 45.5.
    const float unit = std::max(24.0f, std::max(bw, bh) / 90);
    char head[320];
    snprintf(head, sizeof head, "<svg id=\"radar\" viewBox=\"%.0f %.0f %.0f %.0f\" data-map=\"%s\" data-unit=\"%.0f\" ",
             bx, by, bw, bh, map_box.c_str(), unit);
    std::string s = head + std::string("role=\"img\" aria-label=\"") + E("The players on " + std::string(st.snap.map)) +
                    "\">";
    if (outline) {
        char image[256];
        // The image covers the whole map box, not the view; the viewBox does the cropping, so a
        // wider view needs no other image.
        snprintf(image, sizeof image,
                 "<image href=\"/map.svg?m=%s\" x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\"/>",
                 Page_UrlPath(st.snap.map).c_str(), x, y, w, h);
        s += image;
    }
    // SVG paints in document order, so whatever is put in the marks group lies under the dots.
    s += "<g id=\"marks\"></g><g id=\"dots\">";
    for (int i = 0; i < st.snap.num_players; i++)
        if (st.snap.players[i].placed)
            s += Dot(st.snap.players[i], unit);
    return s + "</g></svg>";
}

std::string Now(const WebState& st)
{
    const WebSnapshot& s = st.snap;
    if (!s.running)
        return "<section id=\"now\"><h2>Now playing</h2><p id=\"demo\">Nothing is playing.</p></section>\n";
    const double pos = Json_Seconds(s.position), len = Json_Seconds(s.duration);
    char bar[160];
    // A progress element needs a max above zero, so a length of 0 is replaced by 1.
    snprintf(bar, sizeof bar, "<progress id=\"bar\" max=\"%.1f\" value=\"%.1f\"></progress>", len > 0 ? len : 1,
             pos);
    // Goes into the attributes without E, since percent-encoding leaves no quotes, ampersands or
    // angle brackets.
    const std::string link = Page_UrlPath(s.demo);
    return "<section id=\"now\"><h2>Now playing</h2><p id=\"demo\"><b>" + E(s.demo) + "</b> on <b id=\"map\">" +
           E(s.map) + "</b> <span id=\"levelname\">" + E(s.levelname) + "</span></p><p>" + bar +
           " <span id=\"clock\">" + Clock(pos) + " / " + Clock(len) + "</span> <span id=\"state\">" +
           (s.paused ? "paused" : s.live ? "live" : "playing") + "</span></p><p class=\"links\"><a id=\"picture\" href=\"/picture/" +
           link + "\">Match picture</a> &middot; <a id=\"download\" href=\"/demos/" + link +
           "\">Download</a></p>" + Radar(st) + "</section>\n";
}

std::string Board(const WebSnapshot& s)
{
    std::string t = "<section id=\"board\"><h2>Scoreboard</h2><table><thead><tr><th></th><th>Player</th>"
                    "<th>Frags</th><th>Deaths</th></tr></thead><tbody id=\"players\">";
    // Sorting pointers leaves the snapshot's own order alone; they are valid only as long as `s`
    // is.
    std::vector<const WebPlayer*> rows;
    for (int i = 0; i < s.num_players; i++)
        rows.push_back(&s.players[i]);
    // Stable, so players level on frags keep their snapshot order instead of swapping places
    // between page loads.
    std::stable_sort(rows.begin(), rows.end(), [](const WebPlayer* a, const WebPlayer* b) { return a->frags > b->frags; });
    // Players no longer connected keep their row, marked "gone". The colour is slot % 12, as in
    // Dot, so a swatch matches its mark on the radar.
    for (const WebPlayer* p : rows)
        t += "<tr data-num=\"" + std::to_string(p->slot) + "\"" + (p->connected ? "" : " class=\"gone\"") +
             "><td><span class=\"swatch c" + std::to_string(p->slot % 12) + "\"></span></td><td>" + E(p->name) +
             "</td><td>" + std::to_string(p->frags) + "</td><td>" + std::to_string(p->deaths) + "</td></tr>";
    return t + "</tbody></table></section>\n";
}

std::string Watchers(const WebSnapshot& s)
{
    std::string t = "<section id=\"watchers\"><h2>Spectators (<span id=\"count\">" +
                    std::to_string(s.num_spectators) +
                    "</span>)</h2><table><thead><tr><th>Name</th><th>Following</th><th>Ping</th><th>Watching</th>"
                    "</tr></thead><tbody id=\"spectators\">";
    for (int i = 0; i < s.num_spectators; i++) {
        const WebSpectator& w = s.spectators[i];
        t += "<tr><td>" + E(w.name) + "</td><td>" + (w.following[0] ? E(w.following) : "&mdash;") + "</td><td>" +
             std::to_string(w.ping) + "</td><td>" + Clock(w.seconds) + "</td></tr>";
    }
    return t + "</tbody></table></section>\n";
}

std::string Feed(const WebState& st)
{
    std::string t = "<section id=\"feed\"><h2>Frags</h2><ol id=\"frags\" reversed>";
    // Walked from the back, so the last entry stored comes first on the page.
    for (auto it = st.recent_frags.rbegin(); it != st.recent_frags.rend(); ++it) {
        // Parsing with exceptions off yields a discarded value for a malformed entry, which is
        // skipped without losing the rest of the page.
        const Json f = Json::parse(*it, nullptr, false);
        if (f.is_discarded())
            continue;
        const std::string victim = f.value("victim", "");
        // A killer that is not a string gives the "died" wording. The sentence is built from raw
        // names and escaped as a whole below.
        const std::string how = f["killer"].is_string() ? f["killer"].get<std::string>() + " fragged " + victim
                                                        : victim + " died";
        t += "<li><span class=\"when\">" + Clock(f.value("time", 0.0)) + "</span> " + E(how) + " <span class=\"mod\">" +
             E(f.value("mod", "")) + "</span></li>";
    }
    return t + "</ol></section>\n";
}

std::string Chat(const WebState& st)
{
    std::string t = "<section id=\"talk\"><h2>Chat</h2><ol id=\"chat\" reversed>";
    // Same order and same skipping of malformed entries as in Feed; a missing name or text becomes
    // an empty one.
    for (auto it = st.recent_chat.rbegin(); it != st.recent_chat.rend(); ++it) {
        const Json c = Json::parse(*it, nullptr, false);
        if (c.is_discarded())
            continue;
        t += "<li><span class=\"who\">" + E(c.value("name", "")) + ":</span> " + E(c.value("text", "")) + "</li>";
    }
    return t + "</ol></section>\n";
}

std::string Playlist(const WebState& st)
{
    std::string t = "<section id=\"list\"><h2>Playlist</h2><ol id=\"playlist\">";
    // Without a program the list is still written, but empty. A `current` that matches no index
    // marks no entry.
    if (st.program)
        for (size_t i = 0; i < st.program->playlist.size(); i++)
            t += std::string(int(i) == st.program->current ? "<li class=\"current\">" : "<li>") +
                 E(st.program->playlist[i]) + "</li>";
    return t + "</ol><p><a href=\"/demos/\">Every recording</a></p></section>\n";
}

} // namespace

// Encodes byte by byte, so UTF-8 text becomes one %XX per byte. The slash is kept, letting names
// with directories stay paths: "a b/c" gives "a%20b/c".
std::string Page_UrlPath(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Must be unsigned: a negative char would be undefined for isalnum and would index outside
    // `hex`. Byte 0xE9 gives hex[14] and hex[9], "%E9".
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int Page_Index(WebRequest& r)
{
    // `st` has to stay held while the page is built, as `s` refers into it. With no state there is
    // nothing to render, and the reply is a 503.
    const auto st = State_First(2000);
    if (!st)
        return Web_Error(r, 503, "Starting");
    const WebSnapshot& s = st->snap;
    const std::string connect = r.Connect(s.port);
    std::string page = Head(std::string(s.hostname) + " - cinehall");
    page += "<body><header><h1>" + E(s.hostname) + "</h1><p class=\"connect\">In Quake II: <code id=\"connect\">connect " +
            E(connect) + "</code> <button id=\"copy\" type=\"button\" hidden>Copy</button></p></header>\n<main>\n";
    // The sections come from this one state, so scoreboard, radar and feed agree with each other.
    page += Now(*st) + Board(s) + Watchers(s) + Feed(*st) + Chat(*st) + Playlist(*st);
    page += "</main>\n" + Footer() + "<script src=\"/cinehall.js\"></script></body></html>\n";
    return Web_Reply(r, 200, "text/html; charset=utf-8", page);
}

int Page_Style(WebRequest& r) { return Web_Reply(r, 200, "text/css; charset=utf-8", kPageStyle, "max-age=300"); }
// An empty 204 that may be cached for a day, which spares repeated icon requests.
int Page_Icon(WebRequest& r) { return Web_Reply(r, 204, "image/x-icon", "", "max-age=86400"); }

int Page_Script(WebRequest& r)
{
    return Web_Reply(r, 200, "text/javascript; charset=utf-8", kPageScript, "max-age=300");
}

// Returns the page instead of sending it. The entries hold bare pointers to files, so the caller
// must keep the archive they came from alive during the call.
std::string Page_Demos(const std::vector<ListedRecording>& list)
{
    // The state may be null here: the listing is still rendered, just with no recording taken as
    // playing.
    const auto st = State_Current();
    const std::string playing = st && st->snap.running ? st->snap.demo : "";
    std::string page = Head("Recordings - cinehall");
    page += "<body><header><h1>Recordings</h1><p><a href=\"/\">What plays now</a></p></header>\n<main class=\"wide\"><section>"
            "<table id=\"recordings\"><thead><tr><th>Recording</th><th>Map</th><th>Length</th><th>Players</th>"
            "<th>Size</th><th></th></tr></thead><tbody>";
    for (const ListedRecording& l : list) {
        const std::string link = Page_UrlPath(l.file->name);
        page += std::string(l.file->name == playing ? "<tr class=\"current\">" : "<tr>") + "<td><a href=\"/demos/" +
                link + "\">" + E(l.file->name) + "</a></td>";
        // Either three cells or one spanning three, so Size and the picture link stay in their
        // columns. The single cell tells a recording that was tried and failed from one there was
        // no time to read.
        if (l.known && l.info.readable)
            page += "<td>" + E(l.info.map) + "</td><td>" + Clock(Json_Seconds(l.info.frames)) + "</td><td>" +
                    E(l.info.names) + "</td>";
        else
            page += std::string("<td colspan=\"3\">") + (l.known ? "unreadable" : "not read yet") + "</td>";
        page += "<td>" + Size(l.file->length) + "</td><td><a href=\"/picture/" + link + "\">picture</a></td></tr>";
    }
    page += "</tbody></table><p>" + std::to_string(list.size()) + " recordings</p></section></main>\n" + Footer() +
            "</body></html>\n";
    return page;
}
