// Where the bytes of the recording playing now come from: one table of
// operations for each kind of source, and two sources at most, the one
// playing and the one a load opens.
#include "server/play/source.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/hooks.h"
#include "common/pack.h"
#include "server/play/fetch.h"
#include "server/play/spool.h"

namespace {

constexpr size_t kStdinChunk = 65536;
constexpr int kStdinChunksPerTurn = 16; // 1 MiB a turn: a fast feed cannot hold up the loop

// One source: its kind, and for a URL its fetch.
struct Slot {
    int kind = SOURCE_FILE;
    Fetch* fetch = nullptr;
};

struct Kind {
    bool (*open)(Slot& s, const char* name, bool growing);
    PackHandle* (*reader)(const Slot& s, const char* path);
    SourceLook (*look)(const Slot& s, const PackHandle* h);
    // `wanted`: something plays or waits for it; `allow`: how far it may be taken in.
    void (*turn)(Slot& s, bool wanted, uint64_t allow);
    void (*close)(Slot& s);
    bool streamed;
};

const char* open_error;

// A file: what the file system says of it.
bool FileOpen(Slot&, const char*, bool) { return true; }
PackHandle* FileReader(const Slot&, const char* path) { return pfopen(path, "pvrb"); }
SourceLook FileLook(const Slot&, const PackHandle* h)
{
    struct stat st;
    if (!h || !h->file || fstat(fileno(h->file), &st) != 0 || st.st_size < 0)
        return SourceLook{};
    const uint64_t modified = uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
    return SourceLook{uint64_t(st.st_size), modified, false};
}
void NoTurn(Slot&, bool, uint64_t) {}
void NoClose(Slot&) {}

// Standard input, once `map -` has taken it: everything read so far, kept
// in a spool. It stays taken: a later `map -` reads the same stream again
// from its start.
struct Stdin {
    Spool spool;
    bool taken = false;
    bool eof = false;      // the writer closed the stream
    bool regular = false;  // standard input is a file: no data now is no end
};
Stdin in;

void ReadStdin(bool wanted, uint64_t allow)
{
    // Read only while `map -` plays or waits: otherwise the writer is held
    // back by the pipe, not by our disk.
    if (!in.taken || in.eof || !wanted)
        return;
    static uint8_t chunk[kStdinChunk];
    for (int i = 0; i < kStdinChunksPerTurn && in.spool.size < allow; i++) {
        if (in.spool.size >= in.spool.limit) {
            in.eof = true;
            Com_Printf("Live: standard input reached %llu bytes; the rest is not read\n",
                       static_cast<unsigned long long>(in.spool.size));
            return;
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        size_t room = sizeof chunk;
        if (room > in.spool.limit - in.spool.size)
            room = size_t(in.spool.limit - in.spool.size);
        const ssize_t n = read(0, chunk, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        if (n == 0 && in.regular)
            return;
        if (n <= 0) {
            in.eof = true;
            Com_Printf("Live: standard input closed\n");
            return;
        }
        if (!Spool_Append(&in.spool, chunk, size_t(n))) {
            in.eof = true;
            return;
        }
    }
}

bool StdinOpen(Slot&, const char*, bool)
{
    if (in.taken)
        return true;
    if (isatty(0)) {
        open_error = "standard input is a terminal, not a recording";
        return false;
    }
    if (!Spool_Create(&in.spool, "map -")) {
        open_error = "cannot make a file to keep standard input in";
        return false;
    }
    struct stat st;
    in.regular = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    in.taken = true;
    ReadStdin(true, SOURCE_AHEAD);
    return true;
}
PackHandle* StdinReader(const Slot&, const char*) { return Spool_Reader(&in.spool); }
SourceLook StdinLook(const Slot&, const PackHandle*) { return SourceLook{in.spool.size, in.spool.written_ms, in.eof}; }
void StdinTurn(Slot&, bool wanted, uint64_t allow) { ReadStdin(wanted, allow); }

// An HTTP URL: fetch.cpp fills the spool.
bool HttpOpen(Slot& s, const char* name, bool growing)
{
    s.fetch = Fetch_Start(name, growing);
    if (!s.fetch)
        open_error = "not a URL that can be fetched";
    return s.fetch != nullptr;
}
PackHandle* HttpReader(const Slot& s, const char*) { return s.fetch ? Spool_Reader(Fetch_Spool(s.fetch)) : nullptr; }
SourceLook HttpLook(const Slot& s, const PackHandle*)
{
    if (!s.fetch)
        return SourceLook{};
    const Spool* spool = Fetch_Spool(s.fetch);
    return SourceLook{spool->size, spool->written_ms, Fetch_Complete(s.fetch)};
}
void HttpTurn(Slot& s, bool wanted, uint64_t allow)
{
    if (!s.fetch)
        return;
    if (wanted)
        Fetch_Go(s.fetch);
    else
        Fetch_Stop(s.fetch);
    Fetch_Allow(s.fetch, allow);
}
void HttpClose(Slot& s)
{
    Fetch_Close(s.fetch);
    s.fetch = nullptr;
}

constexpr Kind kKinds[] = {
    {FileOpen, FileReader, FileLook, NoTurn, NoClose, false},
    {StdinOpen, StdinReader, StdinLook, StdinTurn, NoClose, true},
    {HttpOpen, HttpReader, HttpLook, HttpTurn, HttpClose, true},
};

// The source of the recording playing, and that of a load in progress (the
// same record when the load reads the playing source again).
Slot slots[2];
Slot* playing = &slots[0];
Slot* incoming = &slots[0];

const Kind& KindOf(const Slot* s) { return kKinds[s->kind]; }

void CloseSlot(Slot* s)
{
    KindOf(s).close(*s);
    *s = Slot{};
}

Slot* Pick(int which) { return which == SOURCE_INCOMING ? incoming : playing; }

// Whether slot s is the source that `name` opens.
bool Holds(const Slot* s, int kind, const char* name)
{
    if (s->kind != kind)
        return false;
    if (kind == SOURCE_HTTP)
        return Fetch_Is(s->fetch, name);
    return kind == SOURCE_STDIN;
}

} // namespace

int Source_KindOf(const char* name)
{
    if (name && strcmp(name, "-") == 0)
        return SOURCE_STDIN;
    return Fetch_IsUrl(name) ? SOURCE_HTTP : SOURCE_FILE;
}

void Source_ShownName(const char* name, char* out, size_t size)
{
    if (Source_KindOf(name) == SOURCE_HTTP)
        Fetch_ShownUrl(name, out, size);
    else
        snprintf(out, size, "%s", name ? name : "");
}

void Source_Path(const char* name, char* out, size_t size)
{
    if (Source_KindOf(name) == SOURCE_HTTP)
        Source_ShownName(name, out, size);
    else
        snprintf(out, size, "demos/%s", name ? name : "");
}

PackHandle* Source_Open(const char* name, const char* path, bool growing)
{
    open_error = nullptr;
    const int kind = Source_KindOf(name);
    if (Holds(playing, kind, name)) {
        // Read again: a reload, or the same recording loaded once more.
        if (incoming != playing)
            CloseSlot(incoming);
        incoming = playing;
    } else if (!Holds(incoming, kind, name)) {
        if (incoming == playing)
            incoming = playing == &slots[0] ? &slots[1] : &slots[0];
        CloseSlot(incoming);
        incoming->kind = kind;
        if (!KindOf(incoming).open(*incoming, name, growing)) {
            *incoming = Slot{};
            return nullptr;
        }
    }
    return KindOf(incoming).reader(*incoming, path);
}

const char* Source_OpenError() { return open_error; }

void Source_Commit()
{
    if (incoming != playing)
        CloseSlot(playing);
    playing = incoming;
}

PackHandle* Source_Reader(const char* path) { return KindOf(playing).reader(*playing, path); }
SourceLook Source_Look(int which, const PackHandle* h)
{
    const Slot* s = Pick(which);
    return KindOf(s).look(*s, h);
}
bool Source_Streamed(int which) { return KindOf(Pick(which)).streamed; }
bool Source_CaughtUp(int which)
{
    const Slot* s = Pick(which);
    return s->kind != SOURCE_HTTP || !s->fetch || Fetch_CaughtUp(s->fetch);
}
uint64_t Source_HeldAt() { return playing->kind == SOURCE_HTTP && playing->fetch ? Fetch_HeldAt(playing->fetch) : 0; }
bool Source_TakeRestart() { return playing->kind == SOURCE_HTTP && playing->fetch && Fetch_TakeRestart(playing->fetch); }

void Source_Turn(bool play_wanted, uint64_t played, bool load_wanted)
{
    if (incoming != playing)
        KindOf(incoming).turn(*incoming, load_wanted, SOURCE_AHEAD);
    KindOf(playing).turn(*playing, play_wanted || (incoming == playing && load_wanted), played + SOURCE_AHEAD);
    Fetch_Turn();
}

void Source_Close()
{
    if (incoming != playing)
        CloseSlot(incoming);
    CloseSlot(playing);
    playing = incoming = &slots[0];
}

bool Source_StdinTaken() { return in.taken; }

void Source_ForgetStdin()
{
    Source_Close();
    Spool_Close(&in.spool);
    in = Stdin{};
}

int Source_PollFds(pollfd* fds, int room) { return Fetch_PollFds(fds, room); }
uint64_t Source_WaitMs(uint64_t ms) { return Fetch_WaitMs(ms); }
void Source_Events(const pollfd* fds, int n) { Fetch_Events(fds, n); }
