// The recording playing now, for servers that follow this one over HTTP.
#include "server/play/origin.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/pack.h"
#include "server/play/source.h"

namespace {

// Origin_Read holds this through its whole pread, so Drop cannot close the reader while another
// thread is reading from it.
std::mutex lock;
PackHandle* reader; // the origin's own, so that playback's position is never moved
uint64_t current_id;
// Starts at 1 because id 0 means nothing plays.
uint64_t next_id = 1;
uint64_t bound;

void Drop()
{
    if (reader)
        pfclose(reader);
    reader = nullptr;
    current_id = 0;
    bound = 0;
}

} // namespace

void Origin_Begin(PackHandle* playback, const char* path)
{
    PackHandle* r = playback ? Source_Reader(path) : nullptr;
    const int64_t at = playback ? pftell(playback) : -1;
    std::lock_guard<std::mutex> hold(lock);
    // Comes before the checks, so a recording that gets no reader leaves id 0 and not the previous
    // recording's id.
    Drop();
    // A recording inside a pack is read at its place in the archive.
    if (!r || at < 0 || r->start != playback->start) {
        if (r)
            pfclose(r);
        return;
    }
    reader = r;
    current_id = next_id++;
    bound = uint64_t(at);
}

void Origin_Track(const PackHandle* playback, uint64_t released)
{
    if (!playback || !current_id)
        return;
    const int64_t at = pftell(const_cast<PackHandle*>(playback));
    uint64_t b = at > 0 ? uint64_t(at) : 0;
    // With position 500 and length 1000, released 800 gives 800, while released 1200 is ignored
    // and leaves 500.
    if (released > b && released <= playback->length)
        b = released;
    std::lock_guard<std::mutex> hold(lock);
    // After a backward seek the position is lower, but bytes already offered stay readable.
    if (b > bound)
        bound = b;
}

void Origin_End()
{
    std::lock_guard<std::mutex> hold(lock);
    Drop();
}

OriginView Origin_Now()
{
    std::lock_guard<std::mutex> hold(lock);
    return OriginView{current_id, bound};
}

int64_t Origin_Read(uint64_t id, uint64_t offset, void* dst, size_t n)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!id || id != current_id || !reader)
        return -1;
    // Also keeps the unsigned bound - offset below from wrapping.
    if (offset >= bound)
        return 0;
    if (n > bound - offset)
        n = size_t(bound - offset);
    for (;;) {
        // Offsets count from the recording's start: with start 4096 in an archive, offset 100 is
        // read at 4196.
        const ssize_t r = pread(fileno(reader->file), dst, n, off_t(reader->start + offset));
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : int64_t(r);
    }
}
