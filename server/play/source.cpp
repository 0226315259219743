// Where the bytes of the recording playing now come from: one table of
// operations for each kind of source.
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

struct Kind {
    bool (*open)(const char* name, bool growing);
    PackHandle* (*reader)(const char* path);
    SourceLook (*look)(const PackHandle* h);
    void (*turn)(bool wanted, uint64_t allow);
    void (*close)();
    bool streamed;
};

// A file: what the file system says of it.
bool FileOpen(const char*, bool) { return true; }
PackHandle* FileReader(const char* path) { return pfopen(path, "pvrb"); }
SourceLook FileLook(const PackHandle* h)
{
    struct stat st;
    if (!h || !h->file || fstat(fileno(h->file), &st) != 0 || st.st_size < 0)
        return SourceLook{};
    const uint64_t modified = uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
    return SourceLook{uint64_t(st.st_size), modified, false};
}
void Nothing(bool, uint64_t) {}
void NothingToClose() {}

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

bool StdinOpen(const char*, bool)
{
    if (in.taken)
        return true;
    if (isatty(0)) {
        Com_Printf("map -: standard input is a terminal, not a recording\n");
        return false;
    }
    if (!Spool_Create(&in.spool, "map -"))
        return false;
    struct stat st;
    in.regular = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    in.taken = true;
    ReadStdin(true, SOURCE_AHEAD);
    return true;
}
PackHandle* StdinReader(const char*) { return Spool_Reader(&in.spool); }
SourceLook StdinLook(const PackHandle*) { return SourceLook{in.spool.size, in.spool.written_ms, in.eof}; }

// An HTTP URL: fetch.cpp fills the spool.
bool HttpOpen(const char* name, bool growing) { return Fetch_Start(name, growing); }
PackHandle* HttpReader(const char*) { return Spool_Reader(Fetch_Spool()); }
SourceLook HttpLook(const PackHandle*)
{
    const Spool* s = Fetch_Spool();
    return SourceLook{s->size, s->written_ms, Fetch_Complete()};
}
void HttpTurn(bool wanted, uint64_t allow)
{
    if (!wanted)
        Fetch_Stop();
    Fetch_Allow(allow);
    Fetch_Turn();
}

constexpr Kind kKinds[] = {
    {FileOpen, FileReader, FileLook, Nothing, NothingToClose, false},
    {StdinOpen, StdinReader, StdinLook, ReadStdin, NothingToClose, true},
    {HttpOpen, HttpReader, HttpLook, HttpTurn, Fetch_Close, true},
};
int current = SOURCE_FILE;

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
    const int kind = Source_KindOf(name);
    if (kind != current)
        kKinds[current].close();
    current = kind;
    const Kind& k = kKinds[kind];
    return k.open(name, growing) ? k.reader(path) : nullptr;
}

PackHandle* Source_Reader(const char* path) { return kKinds[current].reader(path); }
SourceLook Source_Look(const PackHandle* h) { return kKinds[current].look(h); }
uint64_t Source_HeldAt() { return current == SOURCE_HTTP ? Fetch_HeldAt() : 0; }
bool Source_Streamed() { return kKinds[current].streamed; }
bool Source_CaughtUp() { return current != SOURCE_HTTP || Fetch_CaughtUp(); }
bool Source_TakeRestart() { return current == SOURCE_HTTP && Fetch_TakeRestart(); }
bool Source_Failing() { return current == SOURCE_HTTP && Fetch_Failing(); }
void Source_Turn(bool wanted, uint64_t played) { kKinds[current].turn(wanted, played + SOURCE_AHEAD); }

void Source_Close()
{
    kKinds[current].close();
    current = SOURCE_FILE;
}

bool Source_StdinTaken() { return in.taken; }

int Source_PollFds(pollfd* fds, int room) { return current == SOURCE_HTTP ? Fetch_PollFds(fds, room) : 0; }
uint64_t Source_WaitMs(uint64_t ms) { return current == SOURCE_HTTP ? Fetch_WaitMs(ms) : ms; }
void Source_Events(const pollfd* fds, int n)
{
    if (current == SOURCE_HTTP)
        Fetch_Events(fds, n);
}
