// The main loop's side of the web face.
#include "server/web/publish.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/info.h"
#include "common/menu_pages.h"
#include "common/pack.h"
#include "common/sys.h"
#include "server/core/cvar.h"
#include "server/net/clients.h"
#include "server/play/demolist.h"
#include "server/play/live.h"
#include "server/play/playlist.h"
#include "server/play/seek.h"
#include "server/web/match.h"
#include "server/web/snapshot.h"
#include "server/web/web.h"

namespace {

constexpr uint64_t kSearchEvery = 1000;

// What the last snapshot showed, to tell what changed since.
struct Seen {
    bool running = false;
    bool paused = false;
    int64_t position = 0;
    int64_t played = 0;   // blocks playback read since the last snapshot
} seen;

// When each slot's client first came, kept while the same address and
// qport hold it (a slot is freed and taken again on every restart).
struct Arrival {
    NetAddress address;
    uint16_t qport;
    uint64_t since;
    // The ping shown, looked at again once a second: it averages the
    // client's last frames, far apart in memory, and a page shows it as
    // a whole number of milliseconds anyway.
    int32_t ping;
    uint64_t ping_at;
};
constexpr uint64_t kPingEvery = 1000;
Arrival arrivals[MAX_CLIENTS];

uint64_t program_serial;
// The playlist takes a recording as its own once the load is done: it is
// published with the next frame after a load.
bool program_due;
uint64_t search_serial;
uint64_t search_made;

void Copy(char* out, size_t size, const char* in) { PlainText(in ? in : "", out, size); }

void Frag(const MatchFrag& f)
{
    char killer[CS_SIZE], victim[CS_SIZE];
    Match_PlayerName(&demostate, f.ob.killer, killer, sizeof killer);
    Match_PlayerName(&demostate, f.ob.victim, victim, sizeof victim);
    const bool self = f.ob.killer < 0 || f.ob.killer == f.ob.victim;
    const WebField where = f.placed ? WebPoint("position", f.pos) : WebNull("position");
    Web_Event("frag", {self ? WebNull("killer") : WebText("killer", killer),
                       self ? WebNull("killer_num") : WebNumber("killer_num", f.ob.killer), WebText("victim", victim),
                       WebNumber("victim_num", f.ob.victim), WebText("mod", Obituary_ModName(f.ob.mod)),
                       WebBool("suicide", f.ob.killer == f.ob.victim), where});
}

void Players(WebSnapshot* s)
{
    const MatchScore* score = Match_Score();
    s->num_players = 0;
    for (int slot = 0; slot < MAX_MATCH_SLOTS; slot++) {
        char name[CS_SIZE];
        Match_PlayerName(&demostate, slot, name, sizeof name);
        // A player who left stays on the board with the frags made.
        if (!name[0] && !score->frags[slot] && !score->deaths[slot])
            continue;
        WebPlayer& p = s->players[s->num_players++];
        p.slot = int16_t(slot);
        p.view = 0;
        for (int r = 0; r < demostate.num_players && demostate.players; r++)
            if (DM2_PlayerSlot(&demostate, r) == slot)
                p.view = int16_t(r + 1);
        p.connected = name[0] != 0;
        p.frags = score->frags[slot];
        p.deaths = score->deaths[slot];
        float angles[3];
        p.placed = Match_PlayerPlace(&demostate, slot, p.origin, angles) && Match_PlayerInPlay(&demostate, slot);
        p.yaw = p.placed ? angles[1] : 0;
        if (name[0])
            Copy(p.name, sizeof p.name, name);
        else
            snprintf(p.name, sizeof p.name, "#%d", slot);
    }
}

void Spectators(WebSnapshot* s, uint64_t now)
{
    s->num_spectators = 0;
    for (int i = 0; i < server.maxclients && server.clients && i < MAX_CLIENTS; i++) {
        const Client* cl = &server.clients[i];
        Arrival& a = arrivals[i];
        if (cl->state == CS_FREE)
            continue;
        if (a.qport != cl->qport || memcmp(&a.address, &cl->chan.address, sizeof a.address) != 0 || !a.since) {
            a.address = cl->chan.address;
            a.qport = cl->qport;
            a.since = now;
            a.ping_at = 0;
        }
        WebSpectator& w = s->spectators[s->num_spectators++];
        Copy(w.name, sizeof w.name, cl->name);
        w.following[0] = 0;
        if (cl->player >= 0 && cl->state == CS_ACTIVE)
            Copy(w.following, sizeof w.following, RecordedPlayerName(&demostate, cl->player));
        w.active = cl->state == CS_ACTIVE;
        if (!a.ping_at || now - a.ping_at >= kPingEvery) {
            a.ping = ClientPing(cl);
            a.ping_at = now;
        }
        w.ping = a.ping;
        w.seconds = int32_t((now - a.since) / 1000);
    }
}

} // namespace

void Publish_Program()
{
    auto p = std::make_shared<WebProgram>();
    p->serial = ++program_serial;
    for (int i = 0; i < Playlist_Count(); i++)
        p->playlist.emplace_back(Playlist_Entry(i));
    p->current = Playlist_Current();
    Exchange_SetProgram(std::move(p));
}

namespace {

// The archives' members under `prefix` that `keep` takes, in the order
// pfopen looks at them (the web side keeps the first of each name), with
// the archive's modification time.
void Members(std::vector<WebFile>* out, const char* prefix, bool (*keep)(const char* name))
{
    const size_t skip = strlen(prefix);
    for (const PackFile* p = Pack_Files(); p; p = p->next) {
        struct stat st;
        const int64_t mtime = stat(p->path, &st) == 0 ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
        for (int32_t i = 0; i < p->count; i++) {
            const PackEntry& e = p->entries[i];
            if (strncmp(e.name, prefix, skip) != 0 || !keep(e.name + skip))
                continue;
            WebFile f;
            f.name = e.name + (strcmp(prefix, "demos/") == 0 ? skip : 0);
            f.path = p->path;
            f.offset = e.offset;
            f.length = e.length;
            f.mtime_ns = mtime;
            f.archived = true;
            out->push_back(std::move(f));
        }
    }
}

bool IsMap(const char* name)
{
    const size_t len = strlen(name);
    return len > 4 && !strchr(name, '/') && Q_stricmp(name + len - 4, ".bsp") == 0;
}

} // namespace

void Publish_Frame()
{
    WebSnapshot* s = Exchange_Back();
    const uint64_t now = mstime();
    const bool running = server.state == 1 && server.demoname && server.demoname->string[0];
    s->running = running;
    s->port = Cvar_Int(server.port, 27910);
    Copy(s->hostname, sizeof s->hostname, server.hostname ? server.hostname->string : "");
    s->timescale = server.timescale ? server.timescale->value : 1.0f;
    s->maxclients = server.maxclients;
    if (program_due) {
        program_due = false;
        Publish_Program();
    }
    s->program = program_serial;
    s->paused = running && Seek_Paused();
    s->live = running && Live_Following();
    s->released = s->live && server.demo ? int64_t(server.demo->length) : -1;
    if (running) {
        Copy(s->map, sizeof s->map, server.mapname ? server.mapname->string : "");
        snprintf(s->map_path, sizeof s->map_path, "%.*s", CS_SIZE - 1, demostate.configstrings[CS_MODELS + 1]);
        Copy(s->levelname, sizeof s->levelname, demostate.configstrings[0]);
        snprintf(s->demo, sizeof s->demo, "%s", server.demoname->string);
        s->position = Seek_Position();
        s->duration = Seek_Length();
    } else {
        s->map[0] = s->map_path[0] = s->levelname[0] = s->demo[0] = 0;
        s->position = s->duration = 0;
    }

    // What changed since the last frame: pause, a jump of the position that
    // playback did not make (a seek), frags passed.
    if (running && seen.running) {
        if (s->paused != seen.paused)
            Web_Event("pause", {WebBool("paused", s->paused)});
        if (s->position != seen.position + seen.played)
            Web_Event("seek", {WebNumber("from", double(seen.position) / 10), WebNumber("to", double(s->position) / 10)});
    }
    if (running)
        Match_Advance(s->position, Frag);
    seen.running = running;
    seen.paused = s->paused;
    seen.position = s->position;
    seen.played = 0;

    s->num_players = 0;
    if (running)
        Players(s);
    Spectators(s, now);
    Exchange_Publish();
}

void Publish_Played() { seen.played++; }

void Publish_Loaded()
{
    Match_Reset();
    program_due = true;
    seen.position = 0;
    seen.played = 0;
    char map[64], level[64];
    Copy(map, sizeof map, server.mapname ? server.mapname->string : "");
    Copy(level, sizeof level, demostate.configstrings[0]);
    Web_Event("demo", {WebText("demo", server.demoname ? server.demoname->string : ""), WebText("map", map),
                       WebText("levelname", level), WebNumber("duration", double(Seek_Length()) / 10)});
}

void Publish_Search(uint64_t now)
{
    if (search_made && now - search_made < kSearchEvery)
        return;
    if (!Exchange_TakeSearchWish() && search_made)
        return;
    search_made = now;
    auto s = std::make_shared<WebSearch>();
    s->serial = ++search_serial;
    s->made_ms = now;
    // The lists `map` would search, archives read again (one may be new).
    DemoList_SearchPath();
    Members(&s->demos, "demos/", DemoList_IsRecording);
    Members(&s->maps, "maps/", IsMap);
    for (const PackDir* d = Pack_Dirs(); d; d = d->next)
        s->dirs.emplace_back(d->path);
    Exchange_SetSearch(std::move(s));
}
