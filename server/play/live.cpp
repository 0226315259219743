// Following a recording as it is written.
#include "server/play/live.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/demoindex.h"
#include "common/dm2.h"
#include "common/dm2_header.h"
#include "common/hooks.h"
#include "common/pack.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/play/origin.h"
#include "server/play/playback.h"
#include "server/play/source.h"

namespace {

constexpr uint64_t kBlockMs = 100;      // one block, one frame of the recording
constexpr int kBacklog = 10;            // due blocks played at the sped-up pace; more are decoded at once
constexpr int kArrivals = 65536;        // stamped blocks ahead of playback: 109 minutes of recording
constexpr int kHeaderBlocks = 64;       // a level's header spans fewer blocks than this
constexpr double kMaxDelay = 3600.0;    // seconds
constexpr uint64_t kRetryMs = 100;
// Nothing new to play for this long: the spectators are told that the
// picture waits for the match, again every kWaitAgainMs while it does.
constexpr uint64_t kWaitNoticeMs = 1000;
constexpr uint64_t kWaitAgainMs = 2000;

// Frame parsing of playback, above this file: the loop wires it in.
int (*parse_frame)() = nullptr;

Cvar* live_var;
Cvar* timeout_var;
Cvar* delay_var;

// A whole unit of playback ahead of the position, and when it was first seen
// whole; it is due `delay` seconds later.
struct Arrival {
    uint64_t end;
    uint64_t at;
};
Arrival arrivals[kArrivals];

struct Follow {
    bool on = false;
    bool streamed = false;    // the source says what is held and when it ends (standard input, HTTP)
    // A finished recording fetched over HTTP: played from its start as it
    // arrives, at its own pace, nothing skipped and no delay.
    bool whole = false;
    bool closed = false;      // the source has said that nothing more comes
    bool quiet = false;
    bool stop_scan = false;   // the end marker or a length no reader takes was stamped
    bool end_stamped = false; // ... and it was the end marker
    bool ring_full = false;   // the last scan stopped for room, not for want of data
    uint64_t scanned = 0;     // where the next unit to stamp starts
    uint64_t size = 0;        // bytes written, as last seen
    uint64_t last_growth = 0; // ms
    uint64_t last_scan = 0;   // ms: what was not whole then became whole after it
    uint64_t edge = 0;        // the end of the last unit released to playback
    uint64_t last_stamp = 0;  // ms: the newest stamp given
    uint64_t starved_since = 0; // ms: nothing was due since (0: something played)
    uint64_t next_notice = 0;
    int head = 0, count = 0;  // the arrivals ring
    int backlog = 0;          // due blocks still waiting after this tick's
};
Follow follow;
// What Live_HeaderReady found for the load in progress; it takes effect in
// Live_Start, once the new recording replaces the one playing.
struct NextFollow {
    bool on = false;
    bool streamed = false;
    bool whole = false;
};
NextFollow next_follow;
// The name `map` gave the recording playing, and the one being loaded (a URL
// as it is, with what its shown name leaves out); whether the load plays its
// recording from its start because the source replaced the one playing.
char playing_name[1100];
char loading_name[1100];
bool restart_next;
bool restart_load;
// The next load plays from the start, as an ordinary recording (the loop
// starting over); taken by Live_Open for the load it opens.
bool next_from_start;
bool load_from_start;

// A load waiting for its recording's header to be whole.
struct Pending {
    bool on = false;
    char name[1100];
    uint64_t size = 0;
    uint64_t last_growth = 0;
    uint64_t next_try = 0;
};
Pending pending;

// Scratch for trying a header: never the demo state, which holds the
// recording being played until the new one is whole.
Serverdata scratch_serverdata;
char scratch_configstrings[MAX_CONFIGSTRINGS][CS_SIZE];
DemoFrame scratch_baseline;
uint8_t unit_block[MAX_DEMO_BLOCK];

uint64_t TimeoutMs()
{
    const double s = timeout_var ? double(timeout_var->value) : 60.0;
    return s > 0 ? uint64_t(s * 1000.0) : 0;
}

uint64_t DelayMs()
{
    double s = delay_var ? double(delay_var->value) : 0.0;
    if (!(s > 0))
        return 0;
    return uint64_t((s < kMaxDelay ? s : kMaxDelay) * 1000.0);
}

// Milliseconds from t to now; none when the clock was set back in between.
uint64_t Since(uint64_t now, uint64_t t) { return now > t ? now - t : 0; }

bool LiveSet() { return live_var && live_var->value != 0.0f; }
// Streams are always followed: their bytes arrive over time.
bool Wanted(const char* name) { return Source_KindOf(name) != SOURCE_FILE || LiveSet(); }

// How messages name the recording: demos/<name>, or the URL as shown.
const char* Shown(const char* name)
{
    static char text[1100];
    Source_Path(name, text, sizeof text);
    return text;
}

// What readers of the handle may see; stdio's end-of-file flag is sticky, so
// it is cleared whenever more becomes visible.
void Expose(PackHandle* h, uint64_t length)
{
    h->length = length;
    clearerr(h->file);
    // Position and length (seeks, demotime) count the blocks released so far.
    if (h == server.demo)
        DemoIndex_Extend(h);
}

bool HeaderWhole(PackHandle* h)
{
    if (pfseek(h, 0, 0) != 0)
        return false;
    const bool whole = DM2_ReadPreFrame(&scratch_serverdata, scratch_configstrings, &scratch_baseline, h) > 0;
    pfseek(h, 0, 0);
    return whole;
}

bool RingFull() { return follow.count == kArrivals; }
Arrival& RingAt(int i) { return arrivals[(follow.head + i) % kArrivals]; }
void Push(uint64_t end, uint64_t at)
{
    RingAt(follow.count) = Arrival{end, at};
    follow.count++;
}
void Pop()
{
    follow.head = (follow.head + 1) % kArrivals;
    follow.count--;
}

// Stamps the units that became whole, `at` each. With `spread` (a stream,
// which the server does not see being written), units that came together
// are taken as recorded one a frame up to `at`, never before an earlier
// stamp: what an origin that did not answer for a while (or a cache that
// held on to an older copy) brings at once plays at its pace, and an outage
// the delay covers has no gap. The newest was recorded no later than it
// came, and the frames of a match are a tenth of a second apart, so no
// stamp is earlier than the moment its block shows.
void Scan(PackHandle* h, uint64_t at, bool spread = false)
{
    follow.ring_full = false;
    const int first = follow.count;
    int newest_block = first - 1;
    while (!follow.stop_scan && !(follow.ring_full = RingFull())) {
        const LiveUnit u = Live_NextUnit(fileno(h->file), follow.scanned, follow.size);
        if (u.kind == LIVE_NOT_YET)
            break;
        if (u.kind == LIVE_BLOCK)
            newest_block = follow.count;
        Push(u.end, at);
        follow.scanned = u.end;
        follow.stop_scan = u.kind != LIVE_BLOCK;
        follow.end_stamped = u.kind == LIVE_END;
    }
    if (!spread)
        return;
    const uint64_t floor = follow.last_stamp;
    // Frames are a tenth of a second apart; what ends the recording is no
    // frame of its own, so the last block before it is as new as the end.
    for (int i = first; i < follow.count; i++) {
        const uint64_t back = i < newest_block ? uint64_t(newest_block - i) * kBlockMs : 0;
        RingAt(i).at = at > floor + back ? at - back : floor < at ? floor : at;
    }
}

// What was written since the last look, stamped with the time of the last
// write: a block that the last look did not find whole was written after
// it, so no stamp is earlier than the writer could have written it (the
// delay is never cut short), and none is later than now.
void Update(PackHandle* h, uint64_t now)
{
    const SourceLook look = Source_Look(SOURCE_PLAYING, h);
    follow.closed = follow.streamed && look.closed;
    if (look.size == follow.size && !follow.ring_full)
        return;
    if (look.size != follow.size) {
        follow.size = look.size;
        follow.last_growth = now;
    }
    uint64_t at = look.written_ms < now ? look.written_ms : now;
    if (at < follow.last_scan)
        at = follow.last_scan;
    if (follow.whole)
        at = 0; // a finished recording: due as soon as it is whole
    Scan(h, at, follow.streamed && !follow.whole);
    follow.last_scan = now;
    if (follow.count > 0 && RingAt(follow.count - 1).at > follow.last_stamp)
        follow.last_stamp = RingAt(follow.count - 1).at;
}

bool Ended(uint64_t now) { return follow.closed || Since(now, follow.last_growth) >= TimeoutMs(); }

// Nothing new has played for a while: the picture waits for the match.
void NoteStarved(uint64_t now)
{
    if (follow.starved_since == 0) {
        follow.starved_since = now;
        follow.next_notice = now + kWaitNoticeMs;
    }
    if (now < follow.next_notice)
        return;
    follow.next_notice = now + kWaitAgainMs;
    uint8_t storage[64];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    DM2_WriteGenericString(&b, "Waiting for the match...");
    Multicast(b.data, b.length, SVC_CENTERPRINT, -1, nullptr, MULTICAST_ALL, 0);
}

// Shows the handle up to `target` and plays it there with nothing sent.
void DecodeQuietlyTo(PackHandle* h, uint64_t target)
{
    Expose(h, target);
    follow.quiet = true;
    for (int64_t pos = pftell(h); server.state == 1 && server.demo == h && pos >= 0 && uint64_t(pos) < target;
         pos = pftell(h))
        if (!parse_frame || parse_frame() < 0)
            break;
    follow.quiet = false;
}

// Plays the due units but the last without sending anything: the spectators
// go on from the newest, with the whole picture the older ones built.
void CatchUp(PackHandle* h, int due)
{
    const uint64_t target = RingAt(due - 2).end;
    follow.edge = target;
    DecodeQuietlyTo(h, target);
}

} // namespace

LiveUnit Live_NextUnit(int fd, uint64_t at, uint64_t size)
{
    uint64_t q = at;
    for (int blocks = 0;; blocks++) {
        uint32_t len = 0;
        if (q + 4 > size || pread(fd, &len, 4, off_t(q)) != 4)
            return {LIVE_NOT_YET, at};
        if (len == DM2_END_MARKER || len == 0 || len > uint32_t(MAX_DEMO_BLOCK)) {
            // Inside a level's header, the header reader meets it and reports it.
            if (blocks > 0)
                return {LIVE_BLOCK, q + 4};
            return {len == DM2_END_MARKER ? LIVE_END : LIVE_BAD, q + 4};
        }
        const uint64_t end = q + 4 + len;
        if (end > size)
            return {LIVE_NOT_YET, at};
        if (blocks == 0) {
            // Only a block that opens with the server data starts a level; a
            // server's own recording keeps its header in that one block.
            // Server data: id, protocol and spawn count (4 bytes each), type.
            uint8_t head[10] = {};
            const size_t n = len < sizeof head ? len : sizeof head;
            if (pread(fd, head, n, off_t(q + 4)) != ssize_t(n))
                return {LIVE_NOT_YET, at};
            if (head[0] != SVC_SERVERDATA || head[9] == DEMO_SERVER || n < sizeof head)
                return {LIVE_BLOCK, end};
        }
        if (pread(fd, unit_block, len, off_t(q + 4)) != ssize_t(len))
            return {LIVE_NOT_YET, at};
        static constexpr char kPrecache[] = "\x0bprecache";
        if (memmem(unit_block, len, kPrecache, sizeof kPrecache - 1) || blocks + 1 == kHeaderBlocks)
            return {LIVE_BLOCK, end};
        q = end;
    }
}

void Live_SetParser(int (*parse)()) { parse_frame = parse; }

void Live_RegisterCvars()
{
    live_var = Cvar_Lookup("live", "0", 0);
    timeout_var = Cvar_Lookup("live_timeout", "60", 0);
    delay_var = Cvar_Lookup("delay", "0", 0);
}

PackHandle* Live_Open(const char* name, const char* path)
{
    next_follow = NextFollow{};
    load_from_start = next_from_start;
    next_from_start = false;
    if (pending.on && strcmp(pending.name, name) != 0)
        pending.on = false;
    restart_load = restart_next && strcmp(loading_name, name) == 0;
    restart_next = false;
    snprintf(loading_name, sizeof loading_name, "%s", name);
    return Source_Open(name, path, LiveSet());
}

const char* Live_OpenError() { return Source_OpenError(); }

void Live_NextFromStart() { next_from_start = true; }

bool Live_HeaderReady(const char* name, PackHandle* h)
{
    const bool url = Source_KindOf(name) == SOURCE_HTTP;
    // (A URL's bytes arrive over time, whatever the load: played from the
    // start, it is a finished recording as it arrives.)
    if (!h || !Wanted(name) || h->start != 0 || (load_from_start && !url)) {
        pending.on = false;
        return true;
    }
    const bool streamed = Source_Streamed(SOURCE_INCOMING);
    const bool whole = url && (!LiveSet() || load_from_start);
    const uint64_t now = mstime();
    const SourceLook look = Source_Look(SOURCE_INCOMING, h);
    const uint64_t size = look.size;
    Expose(h, size);
    // A followed URL starts once its first answer is in: where the live
    // edge is depends on all that the origin held.
    if (HeaderWhole(h) && (whole || Source_CaughtUp(SOURCE_INCOMING))) {
        pending.on = false;
        next_follow = NextFollow{true, streamed, whole};
        return true;
    }
    if (!pending.on) {
        pending.on = true;
        snprintf(pending.name, sizeof pending.name, "%s", name);
        pending.size = size;
        pending.last_growth = now;
        Com_Printf("Live: waiting for the header of %s\n", Shown(name));
    } else if (size != pending.size) {
        pending.size = size;
        pending.last_growth = now;
    }
    const bool closed = streamed && look.closed;
    if (closed || Since(now, pending.last_growth) >= TimeoutMs()) {
        pending.on = false;
        return true; // read as it is: the header reader says what is wrong
    }
    pending.next_try = now + kRetryMs;
    return false;
}

void Live_Start()
{
    PackHandle* h = server.demo;
    follow = Follow{};
    follow.on = next_follow.on;
    follow.streamed = next_follow.streamed;
    follow.whole = next_follow.whole;
    next_follow = NextFollow{};
    snprintf(playing_name, sizeof playing_name, "%s", loading_name);
    const bool from_start = restart_load;
    restart_load = false;
    if (server.state == 1 && h) {
        char path[sizeof playing_name + 8];
        Source_Path(playing_name, path, sizeof path);
        Origin_Begin(h, path);
    }
    if (!follow.on || server.state != 1 || !h) {
        follow.on = false;
        return;
    }
    const int64_t first = pftell(h);
    if (first < 0) {
        follow.on = false;
        return;
    }
    const uint64_t now = mstime();
    follow.scanned = uint64_t(first);
    follow.size = Source_Look(SOURCE_PLAYING, h).size;
    follow.last_growth = now;
    Expose(h, uint64_t(first));
    if (follow.whole) {
        Scan(h, 0);
        if (follow.end_stamped) {
            Expose(h, follow.size);
            follow = Follow{};
        } else {
            follow.edge = follow.count > 0 ? RingAt(follow.count - 1).end : uint64_t(first);
            follow.last_scan = now;
        }
        Com_Printf("Live: playing %s from its start as it arrives\n", Shown(playing_name));
        return;
    }


    // What is already written counts as written in real time up to now, one
    // block a frame: the blocks older than the delay are due at once (and
    // all but the newest of them decoded without sending), the rest follow
    // at the pace they were recorded.
    int64_t blocks = 0;
    for (;;) {
        Scan(h, 0);
        if (!RingFull() || follow.stop_scan)
            break;
        // (A replaced recording plays from its start, unless even that is
        // longer than the ring.)
        // Longer than the ring holds: the oldest half is far behind the
        // edge and is decoded now.
        DecodeQuietlyTo(h, RingAt(kArrivals / 2 - 1).end);
        if (server.state != 1 || server.demo != h) {
            follow.on = false;
            return;
        }
        const int64_t pos = pftell(h);
        while (follow.count > 0 && pos >= 0 && RingAt(0).end <= uint64_t(pos)) {
            Pop();
            blocks++;
        }
    }
    if (follow.end_stamped && blocks == 0) {
        // Finished before it was loaded: an ordinary recording, from its start.
        Expose(h, Source_Look(SOURCE_PLAYING, h).size);
        follow = Follow{};
        Com_Printf("Live: %s is complete; it plays from the start\n", Shown(playing_name));
        return;
    }
    follow.last_scan = now;
    const int64_t edge = pftell(h);
    follow.edge = edge > 0 ? uint64_t(edge) : 0;
    // Written up to when the source showed it (a slow first answer of an
    // origin holds what the file held when it was asked for).
    const uint64_t held_at = Source_HeldAt();
    const uint64_t upto = held_at && held_at < now ? held_at : now;
    for (int i = 0; i < follow.count; i++)
        RingAt(i).at = upto - uint64_t(follow.count - 1 - i) * kBlockMs;
    follow.last_stamp = upto;
    if (from_start) {
        // Released as far as the delay allows, and played from the first block
        // at the recording's pace behind that (as after a backward seek).
        const uint64_t delay = DelayMs();
        for (int i = 0; i < follow.count && RingAt(i).at + delay <= now; i++)
            follow.edge = RingAt(i).end;
    }
    Com_Printf("Live: following %s, %lld blocks written, delay %g s\n", Shown(playing_name),
               static_cast<long long>(blocks + follow.count), double(DelayMs()) / 1000.0);
}

void Live_Stop()
{
    follow = Follow{};
    next_follow = NextFollow{};
    pending.on = false;
    restart_next = restart_load = false;
    Source_Close();
    Origin_End();
}

const char* Live_Poll()
{
    // The file itself is looked at once a tick, by Live_BlockDue.
    const bool playing = follow.on && server.demo;
    const int64_t played = server.demo ? pftell(server.demo) : 0;
    Source_Turn(playing, played > 0 ? uint64_t(played) : 0, pending.on);
    Origin_Track(server.demo, follow.on ? follow.edge : 0);
    static char name[sizeof pending.name];
    // Another recording under the name playing: loaded again, from its start
    // (unless another load waits, which is to replace it anyway).
    if (playing && !pending.on && Source_TakeRestart()) {
        restart_next = true;
        snprintf(name, sizeof name, "%s", playing_name);
        return name;
    }
    if (!pending.on || mstime() < pending.next_try)
        return nullptr;
    memcpy(name, pending.name, sizeof name);
    return name;
}

bool Live_BlockDue()
{
    PackHandle* h = server.demo;
    if (!follow.on || !h)
        return true;
    const uint64_t now = mstime();
    Update(h, now);
    const int64_t at = pftell(h);
    const uint64_t pos = at > 0 ? uint64_t(at) : 0;
    while (follow.count > 0 && RingAt(0).end <= pos)
        Pop();
    // Units already released but still ahead: playback was moved back (a
    // seek) and runs behind the edge; it stays that far behind, one unit
    // released a tick, and nothing is skipped to catch up.
    int released = 0;
    while (released < follow.count && RingAt(released).end <= follow.edge)
        released++;
    const uint64_t delay = DelayMs();
    int due = released;
    while (due < follow.count && RingAt(due).at + delay <= now)
        due++;
    due -= released;
    const bool behind = pos < follow.edge;
    if (follow.whole) {
        // Everything whole is released; it plays one block a tick.
        if (due > 0)
            follow.edge = RingAt(released + due - 1).end;
        due = 0;
    }
    if (!behind && due > kBacklog) {
        CatchUp(h, due);
        if (server.state != 1 || server.demo != h) {
            follow.backlog = 0;
            return false;
        }
        const int64_t after = pftell(h);
        while (follow.count > 0 && after >= 0 && RingAt(0).end <= uint64_t(after)) {
            Pop();
            due--;
        }
        released = 0;
    }
    follow.backlog = !behind && due > 1 ? due - 1 : 0;
    if (due > 0)
        follow.edge = RingAt(released).end;
    if (pos < follow.edge) {
        Expose(h, follow.edge);
        follow.starved_since = 0;
        return true;
    }
    if (follow.count == 0 && Ended(now)) {
        // The rest of the file is never read: playback meets the end of it.
        Expose(h, pos);
        return true;
    }
    NoteStarved(now);
    return false;
}

bool Live_Following() { return follow.on && server.demo; }
bool Live_Advances() { return follow.on && server.demo && !follow.whole; }
bool Live_Waiting() { return pending.on; }

uint64_t Live_Interval(uint64_t interval)
{
    if (!follow.on || follow.backlog == 0)
        return interval;
    const uint64_t faster = interval / uint64_t(1 + 2 * follow.backlog);
    return faster ? faster : 1;
}

bool Live_Quiet() { return follow.quiet; }

bool Live_StdinTaken() { return Source_StdinTaken(); }
