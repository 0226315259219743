// Timelines besides the shared one: made, placed, decoded one block a frame,
// joined when they meet, and given up.
#include "server/play/timeline.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/obituary.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "common/pack.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/net/clients.h"
#include "server/play/keyframe.h"
#include "server/play/live.h"
#include "server/play/playback.h"
#include "server/play/seek.h"
#include "server/play/source.h"
#include "server/play/timeline_moves.h"
#include "server/view/cull.h"
#include "server/view/replay.h"
#include "server/view/view.h"
#include "server/view/worldmap.h"

namespace {

// Replay commands are done at the frame tick for about this long at most;
// the rest wait for the next tick.
constexpr uint64_t kCommandBudgetMs = 60;

Timeline g_lines[MAX_TIMELINES];
int g_used;
// Demo states of timelines given up, kept for the next ones: a state's first
// use costs its pages (1.7 MB), a reused one nothing.
DemoState* g_spare[MAX_TIMELINES];
int g_spares;
Cvar* max_var;
DM2Walk g_walk;

bool Own(const Timeline* tl) { return tl && tl != &shared_timeline; }

int32_t FreshSpawnCount() { return 1 + rand() % 0x7FFFFFFE; }

// A demo state to restore into: everything cleared but the frame slots'
// entity records (1.4 MB), which are read only where a frame lists them, so
// their pages are touched as the slots fill rather than all in one tick.
void Clear(DemoState* ds)
{
    static_assert(offsetof(DemoState, serverdata) == 0 && offsetof(DemoState, players) > offsetof(DemoState, frames));
    memset(static_cast<void*>(ds), 0, offsetof(DemoState, frames));
    for (DemoFrame& f : ds->frames) {
        f.serverframe = -1;
        memset(f.present, 0, sizeof f.present);
        memset(f.areabits, 0, sizeof f.areabits);
        memset(f.connected, 0, sizeof f.connected);
    }
    char* rest = reinterpret_cast<char*>(&ds->players);
    memset(rest, 0, sizeof(DemoState) - size_t(rest - reinterpret_cast<char*>(ds)));
    ds->current_frame = ds->delta_frame = -1;
}

// A followed recording's readers see no further than playback does.
void SyncLength(Timeline* tl)
{
    PackHandle* demo = server.demo;
    if (!demo || !tl->file || !Live_Following() || tl->file->start != demo->start ||
        tl->file->length == demo->length)
        return;
    tl->file->length = demo->length;
    clearerr(tl->file->file);
}

PackHandle* OpenReader()
{
    if (!server.demoname || !server.demoname->string[0])
        return nullptr;
    char path[1100];
    snprintf(path, sizeof path, "demos/%s", server.demoname->string);
    // From the recording's source: standard input and URLs are read from
    // what has arrived.
    return Source_Reader(path);
}

void FormatShown(Timeline* tl, char (&out)[sizeof Timeline::shown])
{
    const int64_t offset = tl->position - Timeline_SharedPosition();
    const int64_t a = offset < 0 ? -offset : offset;
    const int64_t s = (a + BLOCKS_PER_SECOND - 1) / BLOCKS_PER_SECOND;
    const char sign = offset > 0 ? '+' : '-';
    const char* held = tl->held ? " held" : "";
    if (s >= 3600)
        snprintf(out, sizeof out, "%c%lld:%02lld:%02lld%s", sign, static_cast<long long>(s / 3600),
                 static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60), held);
    else
        snprintf(out, sizeof out, "%c%lld:%02lld%s", sign, static_cast<long long>(s / 60),
                 static_cast<long long>(s % 60), held);
}

template <typename Fn>
void EachClientOf(const Timeline* tl, Fn fn)
{
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state != CS_FREE && TimelineOf(cl) == tl)
            fn(cl);
    }
}

} // namespace

// Where the timeline stands, told to its spectators when it changed.
void Timeline_UpdateShown(Timeline* tl)
{
    char now[sizeof Timeline::shown];
    FormatShown(tl, now);
    if (strcmp(now, tl->shown) == 0)
        return;
    memcpy(tl->shown, now, sizeof now);
    EachClientOf(tl, [](Client* cl) {
        if (cl->state != CS_ACTIVE)
            return;
        SendReplayLine(cl);
        Replay_Changed(cl);
    });
}

namespace {

// The map of the timeline's level, held while the timeline is on it.
void HoldMap(Timeline* tl)
{
    const char* world = tl->ds->configstrings[CS_MODELS + 1];
    char path[256];
    const size_t room = sizeof tl->ds->configstrings - size_t(world - &tl->ds->configstrings[0][0]);
    size_t n = strnlen(world, room < sizeof path ? room : sizeof path - 1);
    if (n >= sizeof path)
        n = sizeof path - 1;
    memcpy(path, world, n);
    path[n] = 0;
    const int before = tl->map;
    tl->map = WorldMap_Hold(path);
    WorldMap_Release(before);
}

} // namespace

Timeline* Timeline_New()
{
    if (g_used >= Timeline_Max())
        return nullptr;
    for (Timeline& t : g_lines) {
        if (t.in_use)
            continue;
        PackHandle* file = OpenReader();
        if (!file)
            return nullptr;
        const int32_t id = int32_t(&t - g_lines) + 1;
        t = Timeline{};
        t.id = id;
        t.ds = g_spares > 0 ? g_spare[--g_spares] : static_cast<DemoState*>(Z_Malloc(sizeof(DemoState)));
        Clear(t.ds);
        t.connected = t.connected_bits;
        t.map = -1;
        t.file = file;
        t.spawncount = FreshSpawnCount();
        t.in_use = true;
        g_used++;
        return &t;
    }
    return nullptr;
}

void Timeline_Release(Timeline* tl)
{
    if (!Own(tl) || !tl->in_use)
        return;
    if (tl->file)
        pfclose(tl->file);
    Z_Free(tl->ds->players);
    tl->ds->players = nullptr;
    if (g_spares < MAX_TIMELINES)
        g_spare[g_spares++] = tl->ds;
    else
        Z_Free(tl->ds);
    WorldMap_Release(tl->map);
    *tl = Timeline{};
    g_used--;
    // Answers kept for its frames go with it.
    Cull_NewFrame();
}

// The timeline at `target` blocks (held to the first frame and the end of
// what can be read), from the nearest key frame before it, or decoded on
// from where it stands when that is nearer. False when it cannot get there.
bool Timeline_Place(Timeline* tl, int64_t target, bool fresh)
{
    if (Live_Following())
        Key_LimitTo(server.demo);
    Key_Build(target, 0);
    const int64_t length = Seek_Length();
    if (target > length)
        target = length;
    if (target < 1)
        target = length > 0 ? 1 : 0;
    SyncLength(tl);
    const KeyFrame* k = Key_Find(target);
    if (!k)
        return false;
    int64_t at = tl->position;
    if (fresh || target < at || k->block > at) {
        if (!Key_Restore(k, tl->ds) || pfseek(tl->file, k->offset, 0) != 0)
            return false;
        at = k->block;
    }
    while (at < target) {
        const int r = Key_Step(tl->file, &g_walk, tl->ds, nullptr, nullptr);
        if (r <= 0)
            break;
        at += r;
    }
    tl->position = at;
    const int level = Timeline_LevelAt(at);
    if (fresh || level != tl->level) {
        tl->level = level;
        HoldMap(tl);
        tl->spawncount = FreshSpawnCount();
    }
    Match_Followable(tl->ds, tl->connected);
    Cull_NewFrame();
    return true;
}

// The timeline starts as a copy of `src` at the same moment (a hold): the
// spectator's frames go on without a jump.
bool Timeline_CopyFrom(Timeline* tl, Timeline* src)
{
    PackHandle* from = Own(src) ? src->file : server.demo;
    const int64_t at = from ? pftell(from) : -1;
    if (at < 0 || pfseek(tl->file, at, 0) != 0)
        return false;
    memcpy(static_cast<void*>(tl->ds), src->ds, sizeof(DemoState));
    tl->ds->players = nullptr;
    tl->ds->num_players = 0;
    if (src->ds->players && src->ds->num_players > 0) {
        const size_t bytes = sizeof(DemoPlayer) * size_t(src->ds->num_players);
        tl->ds->players = static_cast<DemoPlayer*>(Z_Malloc(bytes));
        memcpy(static_cast<void*>(tl->ds->players), src->ds->players, bytes);
        tl->ds->num_players = src->ds->num_players;
    }
    memcpy(tl->connected, src->connected, MAX_RELAY_PLAYERS / 8);
    tl->position = Own(src) ? src->position : Timeline_SharedPosition();
    tl->level = Timeline_LevelOf(src);
    HoldMap(tl);
    SyncLength(tl);
    return true;
}

// A timeline (other than `not_this`) at the moment and in the state asked for.
Timeline* Timeline_Find(int64_t position, bool held, const Timeline* not_this)
{
    for (Timeline& t : g_lines)
        if (t.in_use && &t != not_this && t.position == position && t.held == held)
            return &t;
    return nullptr;
}

namespace {

// Every spectator of `from` watches `into` (at the same moment) from now on.
void Merge(Timeline* from, Timeline* into)
{
    EachClientOf(from, [into](Client* cl) {
        cl->timeline = Own(into) ? into : nullptr;
        if (cl->state != CS_ACTIVE)
            return;
        SendStatusbar(cl);
        SendReplayLine(cl);
        Replay_Changed(cl);
        if (!Own(into))
            BlockPrintf(&cl->reliable, 2, "Live\n");
    });
    into->spectators += from->spectators;
    Timeline_Release(from);
}

// The timeline cannot go on (its end, or a block it cannot read): its
// spectators return to the shared timeline.
void End(Timeline* tl, const char* why)
{
    EachClientOf(tl, [tl, why](Client* cl) {
        if (cl->state != CS_ACTIVE) {
            // Part of a sign-on to this timeline's level must not meet the
            // rest from the shared one's: it starts again.
            cl->timeline = nullptr;
            if (cl->state >= CS_SERVERDATA)
                Moves_SignOnAgain(cl);
            return;
        }
        BlockPrintf(&cl->reliable, 2, "%s", why);
        Moves_ToShared(cl, tl);
        BlockPrintf(&cl->reliable, 2, "Live\n");
    });
    Timeline_Release(tl);
}

// The timeline read a new level's header: its spectators sign on to it.
void NewLevel(Timeline* tl)
{
    tl->level = Timeline_LevelAt(tl->position);
    tl->spawncount = FreshSpawnCount();
    HoldMap(tl);
    EachClientOf(tl, [](Client* cl) {
        // (A sign-on under way started on the old level: it starts again.)
        if (cl->state >= CS_SERVERDATA)
            Moves_SignOnAgain(cl);
    });
}

void Count()
{
    shared_timeline.spectators = 0;
    for (Timeline& t : g_lines)
        t.spectators = 0;
    for (int i = 0; i < server.maxclients && server.clients; i++)
        if (server.clients[i].state != CS_FREE)
            TimelineOf(&server.clients[i])->spectators++;
}

void ReleaseUnwatched()
{
    for (Timeline& t : g_lines)
        if (t.in_use && t.spectators <= 0)
            Timeline_Release(&t);
}

} // namespace

int Timeline_Max()
{
    const int n = Cvar_Int(max_var, 32);
    return n < 0 ? 0 : n > MAX_TIMELINES ? MAX_TIMELINES : n;
}

int64_t Timeline_SharedPosition() { return Seek_Position(); }

int Timeline_LevelAt(int64_t blocks)
{
    if (Key_Built() < blocks)
        Key_Build(blocks, 0);
    return Key_LevelAt(blocks);
}

int Timeline_LevelOf(const Timeline* tl) { return Own(tl) ? tl->level : Timeline_LevelAt(Timeline_SharedPosition()); }

void Timeline_Shown(Timeline* tl) { FormatShown(tl, tl->shown); }

void Timeline_RegisterCvars() { max_var = Cvar_Lookup("maxtimelines", "32", 0); }

bool Timeline_Available() { return server.state == 1 && Key_Seekable() && server.demoname; }

bool Timeline_Busy()
{
    for (const Timeline& t : g_lines)
        if (t.in_use && !t.held)
            return true;
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        const Client* cl = &server.clients[i];
        if (cl->state == CS_ACTIVE && (cl->replay_live || cl->replay_hold || cl->replay_move))
            return true;
    }
    return false;
}

void Timeline_Frame()
{
    Count();
    ReleaseUnwatched();
    const bool live = Live_Following();

    // One block of every timeline that plays; on a followed recording none
    // passes the shared timeline.
    for (Timeline& t : g_lines) {
        if (!t.in_use || t.held || (live && t.position >= Timeline_SharedPosition()))
            continue;
        SyncLength(&t);
        bool new_level = false;
        const int r = Frame_ParseTimeline(&t, &new_level);
        if (r > 0) {
            t.position += r;
            if (new_level)
                NewLevel(&t);
        } else {
            End(&t, r == 0 ? "End of demo reached\n" : "Replay stopped: the recording cannot be read there\n");
        }
    }

    // Timelines that play at the same moment of the same level are one.
    const int64_t shared = Timeline_SharedPosition();
    const bool shared_plays = server.demo && (live || !Seek_Paused());
    for (Timeline& t : g_lines) {
        if (!t.in_use || t.held)
            continue;
        if (shared_plays && t.position == shared && t.level == Timeline_LevelOf(&shared_timeline)) {
            Merge(&t, &shared_timeline);
            continue;
        }
        for (Timeline& u : g_lines)
            if (&u != &t && u.in_use && !u.held && u.position == t.position && u.level == t.level) {
                Merge(&u, &t);
            }
    }

    // The replay commands since the last frame, in slot order; once this
    // tick has spent its time on them, those that would restore or copy a
    // demo state wait for the next.
    const uint64_t start = mstime();
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state != CS_ACTIVE || !(cl->replay_live || cl->replay_hold || cl->replay_move))
            continue;
        if (mstime() - start > kCommandBudgetMs && !Moves_Cheap(cl))
            continue;
        Moves_Run(cl);
    }

    ReleaseUnwatched();
    for (Timeline& t : g_lines)
        if (t.in_use)
            Timeline_UpdateShown(&t);
}

void Timeline_DropAll()
{
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        cl->timeline = nullptr;
        cl->replay_live = cl->replay_hold = 0;
        cl->replay_move = 0;
    }
    for (Timeline& t : g_lines)
        if (t.in_use)
            Timeline_Release(&t);
    while (g_spares > 0)
        Z_Free(g_spare[--g_spares]);
}

int Timeline_Count() { return g_used; }

uint64_t Timeline_Bytes()
{
    uint64_t n = 0;
    for (const Timeline& t : g_lines)
        if (t.in_use)
            n += sizeof(DemoState) + sizeof(DemoPlayer) * uint64_t(t.ds->num_players > 0 ? t.ds->num_players : 0) +
                 sizeof(PackHandle) + BUFSIZ;
    return n + sizeof(DemoState) * uint64_t(g_spares) + WorldMap_HeldBytes();
}
