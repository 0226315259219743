// A stream kept on disk as it arrives.
#include "server/play/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hooks.h"
#include "common/pack.h"
#include "common/sys.h"
#include "common/zone.h"

// Keeps an arriving stream in a nameless temporary file that grows only at its end. Spool_Create
// must come first; Spool_Append then writes at `size`, and Spool_Read and Spool_Reader serve only
// what `size` counts. A descriptor of -1 marks a spool that is not open, which all of them check.
bool Spool_Create(Spool* s, const char* what)
{
    *s = Spool{};
    const char* dir = getenv("TMPDIR");
    char path[1024];
    snprintf(path, sizeof path, "%s/cinehall-spool-XXXXXX", dir && *dir ? dir : "/tmp");
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0) {
        Com_Printf("%s: cannot make a file to keep the recording in: %s\n", what, strerror(errno));
        return false;
    }
    // The name goes at once; the storage lasts until the last descriptor on it closes, even after
    // a crash.
    unlink(path);
    s->fd = fd;
    return true;
}

bool Spool_Append(Spool* s, const void* data, size_t n)
{
    if (s->fd < 0)
        return false;
    // The second test catches a size above the limit, where the unsigned subtraction would wrap to
    // a huge room.
    if (n > s->limit - s->size || s->size > s->limit)
        return false;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < n;) {
        const ssize_t w = pwrite(s->fd, p + done, n - done, off_t(s->size + done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            Com_Printf("Cannot keep the recording on disk: %s\n", w < 0 ? strerror(errno) : "disk full");
            // What was written of this piece is not counted: it may be cut.
            s->limit = s->size;
            // With the limit now at `size`, further non-empty appends are refused above, before
            // another write or message.
            return false;
        }
        done += size_t(w);
    }
    s->size += n;
    s->written_ms = mstime();
    return true;
}

size_t Spool_Read(const Spool* s, uint64_t at, void* dst, size_t n)
{
    if (s->fd < 0 || at >= s->size)
        return 0;
    // With 100 bytes held, asking for 64 at 90 gives 10.
    if (n > s->size - at)
        n = size_t(s->size - at);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(s->fd, static_cast<uint8_t*>(dst) + done, n - done, off_t(at + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += size_t(r);
    }
    return done;
}

PackHandle* Spool_Reader(const Spool* s)
{
    if (s->fd < 0)
        return nullptr;
    // The file has no name any more; the process's own link to it opens it anew.
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", s->fd);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (!f) {
        // When fdopen fails the descriptor is still ours to close.
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    auto* h = static_cast<PackHandle*>(Z_Malloc(sizeof(PackHandle)));
    *h = PackHandle{f, 0, s->size, PF_READ};
    return h;
}

void Spool_Close(Spool* s)
{
    if (s->fd >= 0)
        close(s->fd);
    *s = Spool{};
}
