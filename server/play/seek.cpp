// Pause and seek: the commands, the move of the shared demo state and what
// every spectator is sent so that nothing from before the jump survives it.
#include "server/play/seek.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/demoindex.h"
#include "common/dm2_events.h"
#include "common/hooks.h"
#include "common/obituary.h"
#include "common/pack.h"
#include "common/sys.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/play/demo.h"
#include "server/play/keyframe.h"
#include "server/play/live.h"
#include "server/play/playback.h"
#include "server/play/source.h"
#include "server/play/timeline.h"
#include "server/view/cull.h"
#include "server/view/send.h"
#include "server/view/view.h"
#include "server/view/worldmap.h"

namespace {

// The idle work decodes ahead in steps of a few blocks for about this long a
// turn: a 20-minute recording has all its key frames within seconds of
// loading, and the turn's wait is barely shortened.
constexpr uint64_t kIdleMs = 4;
constexpr int64_t kIdleStep = 8;

bool paused;
char demo_path[1100];
char demo_name[1024]; // the recording the key frames are of
DM2Walk g_walk;
char g_old_cs[MAX_CONFIGSTRINGS][CS_SIZE];

void FormatTime(char* out, size_t size, int64_t blocks)
{
    const int64_t s = blocks / BLOCKS_PER_SECOND;
    if (s >= 3600)
        snprintf(out, size, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                 static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    else
        snprintf(out, size, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
}

// A centre print to every spectator that watches the shared timeline.
void CenterPrint(const char* text)
{
    uint8_t storage[256];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    DM2_WriteGenericString(&b, text);
    Multicast(b.data, b.length, SVC_CENTERPRINT, -1, nullptr, MULTICAST_ALL, 1);
}

// Recorded messages of the old moment waiting in the reliable queue: they
// would reach the client after the jump, out of their time. (Recorded sounds,
// effects and centre prints travel unreliably; the datagram goes whole.)
bool Stale(int id) { return id == SVC_LAYOUT || id == SVC_INVENTORY || id == SVC_PRINT; }

} // namespace

void Seek_DropStale(Block* q)
{
    if (WriteOverflow(q))
        return;
    uint64_t at = 0, kept = 0;
    while (at < q->length) {
        const uint64_t end = ReliableMessageEnd(q, at);
        if (!end)
            break;
        if (!Stale(q->data[at])) {
            memmove(q->data + kept, q->data + at, end - at);
            kept += end - at;
        }
        at = end;
    }
    memmove(q->data + kept, q->data + at, q->length - at);
    const uint64_t removed = at - kept;
    q->length -= removed;
    q->attempted -= removed;
}

namespace {

// The configstring as a spectator is given it (the status bar as its
// settings and timeline make it; the replay line's slot is its own while it
// is on a timeline of its own).
void SendConfigstring(Client* cl, int index)
{
    if (index == CS_STATUSBAR) {
        SendStatusbar(cl);
        return;
    }
    if (index == CS_REPLAY && !OnSharedTimeline(cl)) {
        SendReplayLine(cl);
        return;
    }
    WriteByte(&cl->reliable, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(&cl->reliable, index, DemoOf(cl)->configstrings[index]);
}

// Every spectator of the shared timeline on the same level gets the new
// moment whole.
void RefreshClients()
{
    static int changed[MAX_CONFIGSTRINGS];
    const int count = Seek_ChangedConfigstrings(g_old_cs, demostate.configstrings, changed);
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state >= CS_SERVERDATA && OnSharedTimeline(cl))
            Seek_Refresh(cl, changed, count);
    }
}

// The level changed under the spectators: its map and a new sign-on, as a
// level change in playback.
bool ChangeLevel(const char* old_map)
{
    const char* map = demostate.configstrings[CS_MODELS + 1];
    if (strncmp(map, old_map, CS_SIZE) != 0 && WorldMap_Load(map) == WORLDMAP_UNREADABLE) {
        ServerError("Unable to read BSP file %s\n", map);
        return false;
    }
    server.out_serverdata = demostate.serverdata;
    server.out_serverdata.protocol = Cvar_Int(server.protocol, 34);
    server.out_serverdata.attract = 0;
    server.out_serverdata.playernum = -1;
    Cull_NewFrame();
    RestartServer();
    return true;
}

// Reopens a recording that was played to its end.
bool Reopen()
{
    if (server.demo)
        return true;
    if (!Key_Seekable() || !demo_path[0])
        return false;
    server.demo = Source_Reader(demo_path);
    return server.demo != nullptr;
}

// At the end of what a followed file holds for now, the builder looks again
// a tick later, not on every turn.
uint64_t next_look;

} // namespace

int Seek_ChangedConfigstrings(const char (*before)[CS_SIZE], const char (*now)[CS_SIZE], int* out)
{
    int count = 0;
    for (int n = 0; n < MAX_CONFIGSTRINGS; n++)
        if (memcmp(before[n], now[n], CS_SIZE) != 0)
            out[count++] = n;
    return count;
}

void Seek_Refresh(Client* cl, const int* changed, int count)
{
    if (cl->state < CS_SERVERDATA)
        return;
    for (int k = 0; k < count; k++)
        SendConfigstring(cl, changed[k]);
    if (cl->state != CS_ACTIVE)
        return;
    const DemoState* ds = DemoOf(cl);
    BlockRewind(&cl->datagram);
    Seek_DropStale(&cl->reliable);
    cl->lastframe = NO_FRAME;
    const int p = cl->player;
    if (p >= 0 && ds->players && p < ds->num_players) {
        if (!cl->menu && (cl->flags & SF_LAYOUT)) {
            memcpy(cl->layout, ds->players[p].layout, sizeof cl->layout);
            cl->layout[sizeof cl->layout - 1] = 0;
            cl->layout_changed = 1;
        }
        memcpy(cl->inventory, ds->players[p].inventory, sizeof cl->inventory);
        cl->inventory_changed = 1;
    } else if (cl->menu) {
        cl->layout_changed = 1; // its queued layout may have been dropped
    }
    BuildClientFrame(cl);
}

void Seek_Loaded()
{
    // The timelines of the old recording end with its key frames.
    Timeline_DropAll();
    paused = false;
    snprintf(demo_name, sizeof demo_name, "%s", server.demoname ? server.demoname->string : "");
    snprintf(demo_path, sizeof demo_path, "demos/%s", demo_name);
    Key_Reset(demo_path, server.demo, &demostate);
    next_look = 0;
}

void Seek_Idle()
{
    const uint64_t start = mstime();
    if (start < next_look)
        return;
    if (Live_Following())
        Key_LimitTo(server.demo);
    while (Key_Seekable() && !Key_Done() && mstime() - start < kIdleMs) {
        const int64_t before = Key_Built();
        if (Key_Build(INT64_MAX, kIdleStep) == before) {
            next_look = start + 100;
            break;
        }
    }
}

bool Seek_Paused() { return paused; }

int64_t Seek_Position()
{
    if (!server.demo)
        return Seek_Length();
    return DemoIndex_Played(server.demo);
}

int64_t Seek_Length()
{
    if (!Key_Seekable())
        return DemoIndex_Blocks();
    if (Key_Done())
        return Key_Built();
    const int64_t n = DemoIndex_Blocks();
    return n > Key_Built() ? n : Key_Built();
}

bool Seek_ToBlock(int64_t target)
{
    // Key frames of another recording than the one playing (opened some
    // other way than by the loader) are of no use.
    if (Key_Seekable() && (!server.demoname || strcmp(server.demoname->string, demo_name) != 0)) {
        Key_Free();
        demo_path[0] = 0;
    }
    // A recording played to its end is opened again: it stands at its end.
    const bool ended = !server.demo;
    if (server.state != 1 || (ended && !Reopen())) {
        Com_Printf("seek: no recording is playing\n");
        return false;
    }
    const bool seekable = Key_Seekable();
    const int64_t now = ended ? Seek_Length() : Seek_Position();
    if (seekable) {
        if (Live_Following())
            Key_LimitTo(server.demo);
        Key_Build(target > now ? target : now, 0);
        const int64_t length = Seek_Length();
        if (target > length)
            target = length;
        if (target < 1)
            target = length > 0 ? 1 : 0;
    } else if (target < now) {
        Com_Printf("seek: this recording cannot be played backwards\n");
        return false;
    }

    memcpy(g_old_cs, demostate.configstrings, sizeof g_old_cs);
    char old_map[CS_SIZE];
    memcpy(old_map, demostate.configstrings[CS_MODELS + 1], CS_SIZE);
    const int old_level = Key_LevelAt(now);

    int64_t at = now;
    const KeyFrame* k = seekable ? Key_Find(target) : nullptr;
    if (k && (target < now || k->block > now || ended)) {
        if (!Key_Restore(k, &demostate) || pfseek(server.demo, k->offset, 0) != 0) {
            ServerError("seek: key frame of block %lld unusable\n", static_cast<long long>(k->block));
            return false;
        }
        at = k->block;
    }
    bool crossed = false; // a level's header was read on the way
    while (at < target) {
        bool new_level = false;
        const int r = Key_Step(server.demo, &g_walk, &demostate, nullptr, nullptr, &new_level);
        if (r <= 0)
            break; // the end, or a fault playback reports when it comes to it
        at += r;
        crossed |= new_level;
    }
    Cull_NewFrame();
    Match_Followable(&demostate, server.connected);

    char when[32], length[32];
    FormatTime(when, sizeof when, at);
    FormatTime(length, sizeof length, Seek_Length());
    Com_Printf("Playback at %s of %s\n", when, length);
    if (seekable ? Key_LevelAt(at) != old_level : crossed)
        return ChangeLevel(old_map);
    RefreshClients();
    // The new picture goes out at once, also while paused.
    if (server.socket >= 0)
        SendClientMessages();
    return true;
}

bool Seek_ParseTime(const char* text, int64_t now, int64_t* target)
{
    const char* p = text;
    int sign = 0;
    if (*p == '+' || *p == '-')
        sign = *p++ == '+' ? 1 : -1;
    if (!*p)
        return false;
    // Up to three parts joined by colons, digits only; the last may have a
    // fraction, and minutes and seconds after a colon stay below 60.
    double seconds = 0;
    for (int parts = 1;; parts++) {
        if (*p < '0' || *p > '9' || parts > 3)
            return false;
        double v = 0;
        for (; *p >= '0' && *p <= '9'; p++)
            v = v * 10 + (*p - '0');
        if (v > 1e9 || (parts > 1 && v >= 60))
            return false;
        if (*p == '.') {
            double scale = 0.1;
            if (*++p < '0' || *p > '9')
                return false;
            for (; *p >= '0' && *p <= '9'; p++, scale /= 10)
                v += (*p - '0') * scale;
            if (*p)
                return false;
        }
        seconds = seconds * 60 + v;
        if (!*p)
            break;
        if (*p++ != ':')
            return false;
    }
    const int64_t blocks = int64_t(seconds * BLOCKS_PER_SECOND + 0.5);
    *target = sign ? now + sign * blocks : blocks;
    return true;
}

int Cmd_Pause()
{
    if (paused) {
        Com_Printf("Already paused\n");
        return 1;
    }
    paused = true;
    char when[32];
    FormatTime(when, sizeof when, Seek_Position());
    Com_Printf("Paused at %s\n", when);
    CenterPrint("Paused");
    return 1;
}

int Cmd_Unpause()
{
    if (!paused) {
        Com_Printf("Not paused\n");
        return 1;
    }
    paused = false;
    Com_Printf("Unpaused\n");
    CenterPrint("Playing");
    return 1;
}

int Cmd_Seek()
{
    int64_t target = 0;
    if (Cmd_Argc() != 2 || !Seek_ParseTime(Cmd_Argv(1), Seek_Position(), &target)) {
        Com_Printf("Usage: seek <+seconds | -seconds | [h:]m:ss | seconds>\n");
        return 1;
    }
    // A stream (standard input) has no position to count a time from: only
    // a move ahead by some time means something there.
    const char c = Cmd_Argv(1)[0];
    if (server.demo && !Key_Seekable() && pftell(server.demo) < 0 && c != '+') {
        Com_Printf("seek: only seek +seconds in a recording read as a stream\n");
        return 1;
    }
    Seek_ToBlock(target);
    return 1;
}
