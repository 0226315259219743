// Map download: name checks, shared files and chunks.
#include "server/net/download.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "common/cmd.h"
#include "common/hooks.h"
#include "common/pack.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/net/limits.h"
#include "server/net/net.h"

namespace {

constexpr int kChunkHeader = 4; // id, size, percent
// A chunk fills a reliable unit of its own (the send step puts the frame in
// another datagram when both do not fit one).
constexpr int kMaxChunk = MAX_PAYLOAD - kChunkHeader;
// A chunk smaller than this waits for a packet with more room, unless it ends the file.
constexpr int kMinChunk = 256;
// Includes the terminator, so the longest name accepted is 63 characters.
constexpr size_t kNameSize = 64;

// One copy in memory serves every client fetching the same file. Clients refer to it by index plus
// one, so an entry must not move while in use.
struct SharedFile {
    char name[kNameSize];
    uint8_t* data; // null: entry unused
    uint64_t size;
};
SharedFile files[DOWNLOAD_MAX_FILES];

int64_t HeldBytes()
{
    int64_t n = 0;
    for (const SharedFile& f : files)
        if (f.data)
            n += int64_t(f.size);
    return n;
}

// Clearing the whole entry also nulls data, which is what marks it unused.
void Release(SharedFile* f)
{
    Z_Free(f->data);
    *f = SharedFile{};
}

// The shared copy of a file the search path holds: its entry, or -1 when it is
// not there or cannot be held. The reason is set for the console.
int Acquire(const char* name, const char** why)
{
    // Looked up before the sweep, so a copy that no client uses any more but is still held is
    // taken again without reading the file.
    for (int i = 0; i < DOWNLOAD_MAX_FILES; i++)
        if (files[i].data && strcmp(files[i].name, name) == 0)
            return i;
    // Frees finished files first, so that they count neither against the entries nor against the
    // total below.
    Download_Sweep();
    int slot = -1;
    for (int i = 0; i < DOWNLOAD_MAX_FILES && slot < 0; i++)
        if (!files[i].data)
            slot = i;
    PackHandle* h = Pack_OpenSearch(name);
    if (!h) {
        *why = "not found";
        return -1;
    }
    const int64_t length = int64_t(h->length);
    // The first test that holds gives the reason. The total is checked against the file's length
    // before reading, so a refused file never takes memory.
    const char* problem = length <= 0                 ? "empty"
                          : length > DOWNLOAD_MAX_FILE ? "too large"
                          : slot < 0 || HeldBytes() + length > DOWNLOAD_MAX_TOTAL ? "too many downloads at once"
                                                                                  : nullptr;
    if (problem) {
        pfclose(h);
        *why = problem;
        return -1;
    }
    Block b;
    int64_t got = Pack_ReadAll(h, &b);
    pfclose(h);
    if (got <= 0) {
        *why = "unreadable";
        return -1;
    }
    // The entry is filled only after a successful read. Until the caller stores its number in a
    // client, a sweep would free it again.
    SharedFile* f = &files[slot];
    snprintf(f->name, sizeof f->name, "%s", name);
    f->data = b.data;
    f->size = uint64_t(got);
    return slot;
}

// Also ends a transfer already under way for this client. The size of -1 with no data is the
// refusal.
void Refuse(Client* cl)
{
    cl->download = 0;
    cl->download_asked = 0;
    WriteByte(&cl->reliable, SVC_DOWNLOAD);
    DM2_WriteDownload(&cl->reliable, nullptr, -1, 0);
}

// A variable that is not registered counts as on.
bool Enabled(const Cvar* v) { return !v || v->value != 0; }

} // namespace

bool Download_NameAllowed(const char* name)
{
    const size_t len = strnlen(name, kNameSize);
    // "maps/" and ".bsp" take 9 characters, so 10 is the least that leaves a name between them;
    // "maps/.bsp" is refused.
    if (len >= kNameSize || len < 10 || strncmp(name, "maps/", 5) != 0 || strcmp(name + len - 4, ".bsp") != 0)
        return false;
    if (strstr(name, ".."))
        return false;
    const char* part = name;
    for (const char* p = name;; p++) {
        // Each part is judged when its end is reached. An empty part ("maps//a.bsp") or one
        // starting with a dot ("maps/.x/a.bsp") is refused.
        if (*p == '/' || *p == 0) {
            if (p == part || *part == '.')
                return false;
            if (*p == 0)
                return true;
            part = p + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 32 || c >= 127 || c == '\\' || c == ':')
            return false;
    }
}

void Download_Command(Client* cl)
{
    const char* name = Cmd_Argv(1);
    const bool map = Download_NameAllowed(name);
    const char* why = nullptr;
    int entry = -1;
    // With downloads off, Acquire is not called and no file is opened. A name that is not allowed
    // leaves why null, which is harmless because the line below prints it only for maps.
    if (!Enabled(server.allow_download) || !Enabled(server.allow_download_maps))
        why = "downloads are off";
    else if (map)
        entry = Acquire(name, &why);
    if (entry < 0) {
        // Stock clients ask for every file they lack: only maps are worth a line.
        if (map && Limit_LogLine(mstime()))
            Com_Printf("%s: download of %s refused (%s)\n", cl->name, name, why);
        Refuse(cl);
        return;
    }
    const SharedFile* f = &files[entry];
    long long offset = Cmd_Argc() > 2 ? strtoll(Cmd_Argv(2), nullptr, 10) : 0;
    if (offset < 0)
        offset = 0;
    // An offset at or past the end leaves nothing to send: Download_Write then sends an empty
    // chunk at 100 percent, which finishes the transfer.
    if (uint64_t(offset) > f->size)
        offset = (long long)f->size;
    // Stored plus one, because 0 means no download.
    cl->download = entry + 1;
    cl->download_offset = uint64_t(offset);
    cl->download_asked = 1;
    Com_Printf("%s downloading %s (%llu bytes from %lld)\n", cl->name, f->name,
               static_cast<unsigned long long>(f->size), offset);
    Download_Next(cl);
}

void Download_Next(Client* cl)
{
    if (cl->download == 0)
        return;
    cl->download_asked = 1;
    Download_Write(cl);
}

void Download_Write(Client* cl)
{
    // Returning here keeps download_asked set, so a request made while a reliable message is in
    // flight is answered by a later call.
    if (cl->download == 0 || !cl->download_asked || cl->chan.reliable_pending != 0 || WriteOverflow(&cl->reliable))
        return;
    const SharedFile* f = &files[cl->download - 1];
    if (!f->data) {
        cl->download = 0;
        return;
    }
    const int64_t room = int64_t(kMaxChunk) - int64_t(cl->reliable.length);
    const uint64_t left = f->size - cl->download_offset;
    // The chunk shares the reliable block with what is already queued. If 1000 bytes are free and
    // 300 are left, n is 300; with nothing free it is 0.
    const uint64_t n = room <= 0 ? 0 : uint64_t(room) < left ? uint64_t(room) : left;
    // With 100 bytes free and 5000 left the chunk waits; with 100 free and 80 left it goes out, as
    // it ends the file.
    if (n < left && n < uint64_t(kMinChunk))
        return; // a later packet has more room
    const uint64_t done = cl->download_offset + n;
    // Rounds down, so 100 appears only with the last byte: 2999 of 3000 gives 99. The size is
    // never 0 here, since Acquire refuses empty files.
    const int percent = int(done * 100 / f->size);
    WriteByte(&cl->reliable, SVC_DOWNLOAD);
    DM2_WriteDownload(&cl->reliable, f->data + cl->download_offset, int(n), percent);
    cl->download_offset = done;
    // One request buys one chunk; the next waits for Download_Next.
    cl->download_asked = 0;
    if (done == f->size) {
        Com_Printf("%s downloaded %s\n", cl->name, f->name);
        // Only this client lets go; the copy stays in memory until a sweep finds no other user.
        cl->download = 0;
    }
}

void Download_Sweep()
{
    for (int i = 0; i < DOWNLOAD_MAX_FILES; i++) {
        if (!files[i].data)
            continue;
        bool needed = false;
        // The state is tested too, so a number left in a free slot does not keep a file in memory.
        for (int c = 0; c < server.maxclients && server.clients && !needed; c++)
            needed = server.clients[c].state != CS_FREE && server.clients[c].download == i + 1;
        if (!needed)
            Release(&files[i]);
    }
}

void Download_FreeAll()
{
    for (SharedFile& f : files)
        if (f.data)
            Release(&f);
}

int Download_FilesHeld()
{
    int n = 0;
    for (const SharedFile& f : files)
        n += f.data != nullptr;
    return n;
}
