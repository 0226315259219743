// Following a recording as it is written.
#include "server/play/live.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

constexpr uint64_t kBlockMs = 100;      // one block, one frame of the recording
constexpr int kBacklog = 10;            // due blocks played at the sped-up pace; more are decoded at once
constexpr int kArrivals = 65536;        // stamped blocks ahead of playback: 109 minutes of recording
constexpr int kHeaderBlocks = 64;       // a level's header spans fewer blocks than this
constexpr double kMaxDelay = 3600.0;    // seconds
constexpr size_t kStdinChunk = 65536;
constexpr int kStdinChunksPerTurn = 16; // 1 MiB a turn: a fast feed cannot hold up the loop
constexpr uint64_t kRetryMs = 100;
// Standard input kept on disk: 30 hours of a server's own recording of a
// full match. Past it the stream counts as ended rather than fill the disk.
constexpr uint64_t kSpoolLimit = uint64_t(4) << 30;

// Frame parsing of playback, above this file: the loop wires it in.
int (*parse_frame)() = nullptr;

Cvar* live_var;
Cvar* timeout_var;
Cvar* delay_var;

// Standard input, once `map -` has taken it: everything read so far, in an
// unlinked file, so that the stream reads like any recording (and seeks
// back) while the memory it holds stays at one read buffer.
struct Spool {
    int fd = -1;
    uint64_t size = 0;
    bool eof = false;      // the writer closed the stream
    bool regular = false;  // standard input is a file: no data now is no end
    bool taken = false;
};
Spool spool;

// A whole unit of playback ahead of the position, and when it was first seen
// whole; it is due `delay` seconds later.
struct Arrival {
    uint64_t end;
    uint64_t at;
};
Arrival arrivals[kArrivals];

struct Follow {
    bool on = false;
    bool from_stdin = false;
    bool quiet = false;
    bool stop_scan = false;   // the end marker or a length no reader takes was stamped
    bool end_stamped = false; // ... and it was the end marker
    bool ring_full = false;   // the last scan stopped for room, not for want of data
    uint64_t scanned = 0;     // where the next unit to stamp starts
    uint64_t size = 0;        // bytes written, as last seen
    uint64_t last_growth = 0; // ms
    uint64_t last_scan = 0;   // ms: what was not whole then became whole after it
    uint64_t edge = 0;        // the end of the last unit released to playback
    int head = 0, count = 0;  // the arrivals ring
    int backlog = 0;          // due blocks still waiting after this tick's
};
Follow follow;
// What Live_HeaderReady found for the load in progress; it takes effect in
// Live_Start, once the new recording replaces the one playing.
struct NextFollow {
    bool on = false;
    bool from_stdin = false;
};
NextFollow next_follow;
// The next load plays from the start, as an ordinary recording (the loop
// starting over); taken by Live_Open for the load it opens.
bool next_from_start;
bool load_from_start;
// Why the last Live_Open gave no handle, when the reason is its own.
const char* open_error;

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

bool Wanted(const char* name) { return strcmp(name, "-") == 0 || (live_var && live_var->value != 0.0f); }

// Bytes of the followed file written so far, and when it was last written
// (ms, 0 when unknown).
uint64_t WrittenSize(PackHandle* h, bool from_stdin, uint64_t* modified = nullptr)
{
    struct stat st;
    const bool known = h && h->file && fstat(fileno(h->file), &st) == 0 && st.st_size >= 0;
    if (modified)
        *modified = known ? uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000 : 0;
    if (from_stdin)
        return spool.size;
    return known ? uint64_t(st.st_size) : 0;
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

// Standard input is read only while `map -` plays it or waits for its
// header; otherwise the writer is held back by the pipe, not by our disk.
void ReadStdin(bool wanted)
{
    if (!spool.taken || spool.eof || !wanted)
        return;
    static uint8_t chunk[kStdinChunk];
    for (int i = 0; i < kStdinChunksPerTurn; i++) {
        if (spool.size >= kSpoolLimit) {
            spool.eof = true;
            Com_Printf("Live: standard input reached %llu bytes; the rest is not read\n",
                       static_cast<unsigned long long>(kSpoolLimit));
            return;
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        ssize_t n = read(0, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n == 0 && spool.regular)
            return;
        if (n <= 0) {
            spool.eof = true;
            Com_Printf("Live: standard input closed\n");
            return;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = pwrite(spool.fd, chunk + done, size_t(n - done), off_t(spool.size));
            if (w <= 0) {
                Com_Printf("Live: cannot keep standard input: %s\n", strerror(errno));
                spool.eof = true;
                return;
            }
            done += w;
            spool.size += uint64_t(w);
        }
    }
}

bool OpenSpool()
{
    if (spool.taken)
        return true;
    if (isatty(0)) {
        open_error = "standard input is a terminal, not a recording";
        return false;
    }
    const char* dir = getenv("TMPDIR");
    char path[1024];
    snprintf(path, sizeof path, "%s/cinehall-stdin-XXXXXX", dir && *dir ? dir : "/tmp");
    int fd = mkstemp(path);
    if (fd < 0) {
        static char why[256];
        snprintf(why, sizeof why, "cannot make a file to keep standard input in: %s", strerror(errno));
        open_error = why;
        return false;
    }
    unlink(path);
    struct stat st;
    spool.regular = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    spool.fd = fd;
    spool.taken = true;
    ReadStdin(true);
    return true;
}

PackHandle* OpenSpoolReader()
{
    int fd = dup(spool.fd);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    auto* h = static_cast<PackHandle*>(Z_Malloc(sizeof(PackHandle)));
    *h = PackHandle{f, 0, spool.size, PF_READ};
    return h;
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

// Stamps the units that became whole, `at` each.
void Scan(PackHandle* h, uint64_t at)
{
    follow.ring_full = false;
    while (!follow.stop_scan && !(follow.ring_full = RingFull())) {
        const LiveUnit u = Live_NextUnit(fileno(h->file), follow.scanned, follow.size);
        if (u.kind == LIVE_NOT_YET)
            return;
        Push(u.end, at);
        follow.scanned = u.end;
        follow.stop_scan = u.kind != LIVE_BLOCK;
        follow.end_stamped = u.kind == LIVE_END;
    }
}

// What was written since the last look, stamped with the time of the last
// write: a block that the last look did not find whole was written after
// it, so no stamp is earlier than the writer could have written it (the
// delay is never cut short), and none is later than now.
void Update(PackHandle* h, uint64_t now)
{
    uint64_t modified = 0;
    const uint64_t size = WrittenSize(h, follow.from_stdin, &modified);
    if (size == follow.size && !follow.ring_full)
        return;
    if (size != follow.size) {
        follow.size = size;
        follow.last_growth = now;
    }
    uint64_t at = modified < now ? modified : now;
    if (at < follow.last_scan)
        at = follow.last_scan;
    Scan(h, at);
    follow.last_scan = now;
}

bool Ended(uint64_t now)
{
    if (follow.from_stdin && spool.eof)
        return true;
    return Since(now, follow.last_growth) >= TimeoutMs();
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
    open_error = nullptr;
    next_follow = NextFollow{};
    load_from_start = next_from_start;
    next_from_start = false;
    if (pending.on && strcmp(pending.name, name) != 0)
        pending.on = false;
    if (strcmp(name, "-") != 0)
        return pfopen(path, "pvrb");
    return OpenSpool() ? OpenSpoolReader() : nullptr;
}

const char* Live_OpenError() { return open_error; }

void Live_NextFromStart() { next_from_start = true; }

bool Live_HeaderReady(const char* name, PackHandle* h)
{
    if (!h || !Wanted(name) || h->start != 0 || load_from_start) {
        pending.on = false;
        return true;
    }
    const bool from_stdin = strcmp(name, "-") == 0;
    const uint64_t now = mstime();
    const uint64_t size = WrittenSize(h, from_stdin);
    Expose(h, size);
    if (HeaderWhole(h)) {
        pending.on = false;
        next_follow = NextFollow{true, from_stdin};
        return true;
    }
    if (!pending.on) {
        pending.on = true;
        snprintf(pending.name, sizeof pending.name, "%s", name);
        pending.size = size;
        pending.last_growth = now;
        Com_Printf("Live: waiting for the header of demos/%s\n", name);
    } else if (size != pending.size) {
        pending.size = size;
        pending.last_growth = now;
    }
    const bool closed = from_stdin && spool.eof;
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
    follow.from_stdin = next_follow.from_stdin;
    next_follow = NextFollow{};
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
    follow.size = WrittenSize(h, follow.from_stdin);
    follow.last_growth = now;
    Expose(h, uint64_t(first));

    // What is already written counts as written in real time up to now, one
    // block a frame: the blocks older than the delay are due at once (and
    // all but the newest of them decoded without sending), the rest follow
    // at the pace they were recorded.
    int64_t blocks = 0;
    for (;;) {
        Scan(h, 0);
        if (!RingFull() || follow.stop_scan)
            break;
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
        Expose(h, WrittenSize(h, follow.from_stdin));
        follow = Follow{};
        Com_Printf("Live: demos/%s is complete; it plays from the start\n", server.demoname->string);
        return;
    }
    follow.last_scan = now;
    const int64_t edge = pftell(h);
    follow.edge = edge > 0 ? uint64_t(edge) : 0;
    for (int i = 0; i < follow.count; i++)
        RingAt(i).at = now - uint64_t(follow.count - 1 - i) * kBlockMs;
    Com_Printf("Live: following demos/%s, %lld blocks written, delay %g s\n", server.demoname->string,
               static_cast<long long>(blocks + follow.count), double(DelayMs()) / 1000.0);
}

void Live_Stop()
{
    follow = Follow{};
    next_follow = NextFollow{};
    pending.on = false;
}

const char* Live_Poll()
{
    // The file itself is looked at once a tick, by Live_BlockDue.
    ReadStdin((follow.from_stdin && server.demo) || (pending.on && strcmp(pending.name, "-") == 0));
    if (!pending.on || mstime() < pending.next_try)
        return nullptr;
    static char name[sizeof pending.name];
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
        return true;
    }
    if (follow.count == 0 && Ended(now)) {
        // The rest of the file is never read: playback meets the end of it.
        Expose(h, pos);
        return true;
    }
    return false;
}

bool Live_Following() { return follow.on && server.demo; }
bool Live_Waiting() { return pending.on; }

uint64_t Live_Interval(uint64_t interval)
{
    if (!follow.on || follow.backlog == 0)
        return interval;
    const uint64_t faster = interval / uint64_t(1 + 2 * follow.backlog);
    return faster ? faster : 1;
}

bool Live_Quiet() { return follow.quiet; }

bool Live_StdinTaken() { return spool.taken; }

void Live_ForgetStdin()
{
    Live_Stop();
    if (spool.fd >= 0)
        close(spool.fd);
    spool = Spool{};
}
