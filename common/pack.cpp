/*
 * Keeps two search lists, one of archives whose directories are held in memory and one of plain
 * directories, and opens, reads, seeks and loads files through them. A lookup walks the archives
 * first, then the directories, and only pfopen goes on to try the name as an ordinary path. The
 * latest addition to a list is searched first, so it hides older files of the same name. An opened
 * file becomes a handle with its own stream plus a start and length, which lets an archive member
 * and a whole file be read by the same code. The loaders at the end build on those handles and
 * hand the contents to a Block.
 */
#include "common/pack.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/block.h"
#include "common/zone.h"

// Offsets past 2 GiB must survive fseeko/ftello.
static_assert(sizeof(off_t) == 8, "64-bit file offsets required");

namespace {

// Four bytes of magic, then the directory's offset and its length, four bytes each.
constexpr size_t PACK_HEADER_SIZE = 12;
// A 56-byte name followed by a 4-byte offset and a 4-byte length.
constexpr size_t PACK_ENTRY_SIZE = 64;
constexpr size_t PACK_NAME_SIZE = 56;
constexpr size_t NUMBERED_PATH_SIZE = 136; // "%s/pak%d.pak" with the NUL
constexpr size_t JOINED_PATH_SIZE = 128;   // "%s/%s" with the NUL

// AddPackFile copies the name field by this size and puts the terminator at its last byte, so the
// array in PackEntry has to match the size on disk.
static_assert(sizeof(PackEntry::name) == PACK_NAME_SIZE);

// Heads of the two lists, newest first. Each node owns its path string, and an archive node its
// entry array too. There is no locking, so changing a list must not overlap a search of it.
PackFile* pack_files;
PackDir* pack_dirs;

// Bytes 0C 00 01 00 give 12 + 65536 = 65548 on any host. Each byte is widened to unsigned before
// the shift, as a top byte of 0x80 or more moved up 24 bits would not fit a signed int.
uint32_t LittleLong(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Size of an open stream, leaving it at the start; -1 when it cannot be found.
int64_t StreamSize(FILE* f)
{
    if (fseeko(f, 0, SEEK_END) != 0)
        return -1;
    off_t size = ftello(f);
    if (size < 0 || fseeko(f, 0, SEEK_SET) != 0)
        return -1;
    return size;
}

// Reading opens only regular files: a directory opens under stdio but has no
// meaningful size, which would otherwise turn into a huge allocation.
FILE* OpenForReading(const char* path, const char* mode)
{
    FILE* f = fopen(path, mode);
    if (!f)
        return nullptr;
    struct stat st;
    // Asks about the stream already open rather than the path, so the answer is about the very
    // file that will be read.
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// "dir/name" into out; false (and nothing usable) when it would not fit,
// so a long name is never cut down into the name of some other file.
bool JoinPath(char (&out)[JOINED_PATH_SIZE], const char* dir, const char* name)
{
    int n = snprintf(out, sizeof out, "%s/%s", dir, name);
    // snprintf returns the length it wanted to write, without the NUL, so a result equal to the
    // buffer size is already one character too long: 127 characters fit in 128 bytes, 128 do not.
    return n >= 0 && size_t(n) < sizeof out;
}

bool NumberedArchivePath(char (&out)[NUMBERED_PATH_SIZE], const char* dir, int number)
{
    int n = snprintf(out, sizeof out, "%s/pak%d.pak", dir, number);
    return n >= 0 && size_t(n) < sizeof out;
}

// Needs both path and entries to be set, which is why AddPackFile fills them in before its first
// failure that ends here.
void FreePackFile(PackFile* pack)
{
    Z_Free(pack->entries);
    Z_Free(pack->path);
    Z_Free(pack);
}

// Unlinks and frees every archive the predicate accepts (all of them when
// first_only is false, else only the first).
template <typename Pred>
void RemovePackFilesIf(Pred pred, bool first_only)
{
    // Points at the link that leads to the current node, so the head and a middle node are
    // unlinked the same way. After a removal it stays put, because it now leads to the next node
    // still to be tested.
    PackFile** link = &pack_files;
    while (*link) {
        PackFile* pack = *link;
        if (pred(pack)) {
            *link = pack->next;
            FreePackFile(pack);
            if (first_only)
                return;
        } else {
            link = &pack->next;
        }
    }
}

// The handle takes over the stream and copies the range, keeping no pointer to the archive.
// Removing an archive from the list therefore leaves handles already open on it working.
PackHandle* NewHandle(FILE* f, uint64_t start, uint64_t length, uint32_t mode)
{
    auto* h = static_cast<PackHandle*>(Z_Malloc(sizeof(PackHandle)));
    h->file = f;
    h->start = start;
    h->length = length;
    h->mode = mode;
    return h;
}

// A member is opened only when it lies wholly inside the archive as it is on
// disk now; a directory entry pointing past the end is treated like a member
// whose archive cannot be opened, and the search goes on.
enum class MemberOpen { Opened, Skip, Fail };

MemberOpen OpenMember(const PackFile* pack, const PackEntry* e, FILE** out)
{
    FILE* f = OpenForReading(pack->path, "rb");
    if (!f)
        return MemberOpen::Skip;
    int64_t size = StreamSize(f);
    // The offset is checked first so that the subtraction cannot wrap. With a size of 1000, offset
    // 900 and length 200, only 100 bytes remain, so the member is skipped.
    if (size < 0 || e->offset > uint64_t(size) || e->length > uint64_t(size) - e->offset) {
        fclose(f);
        return MemberOpen::Skip;
    }
    if (fseeko(f, off_t(e->offset), SEEK_SET) != 0) {
        fclose(f);
        return MemberOpen::Fail;
    }
    *out = f;
    return MemberOpen::Opened;
}

// Shared by pfopen and Pack_OpenSearch, with the three switches choosing which places are tried. A
// place that lacks the file passes the search on, while a failed seek or size query on a file that
// did open ends it with null.
PackHandle* OpenRead(const char* name, uint32_t flags, bool archives, bool dirs, bool plain)
{
    if (archives) {
        for (const PackFile* pack = pack_files; pack; pack = pack->next) {
            // Entries are compared by exact, case-sensitive name. When an archive lists a name
            // twice, the first entry that can be opened wins.
            for (int32_t i = 0; i < pack->count; i++) {
                const PackEntry* e = &pack->entries[i];
                if (strcmp(e->name, name) != 0)
                    continue;
                FILE* f = nullptr;
                MemberOpen r = OpenMember(pack, e, &f);
                if (r == MemberOpen::Fail)
                    return nullptr;
                if (r == MemberOpen::Opened)
                    return NewHandle(f, e->offset, e->length, flags);
            }
        }
    }
    if (dirs) {
        for (const PackDir* dir = pack_dirs; dir; dir = dir->next) {
            char path[JOINED_PATH_SIZE];
            if (!JoinPath(path, dir->path, name))
                continue;
            FILE* f = OpenForReading(path, "rb");
            if (!f)
                continue;
            int64_t size = StreamSize(f);
            if (size < 0) {
                fclose(f);
                return nullptr;
            }
            return NewHandle(f, 0, uint64_t(size), flags);
        }
    }
    if (!plain)
        return nullptr;
    FILE* f = OpenForReading(name, (flags & PF_TEXT) ? "rt" : "rb");
    if (!f)
        return nullptr;
    int64_t size = StreamSize(f);
    if (size < 0) {
        fclose(f);
        return nullptr;
    }
    return NewHandle(f, 0, uint64_t(size), flags);
}

// With dirs set, the file goes into the most recently added search directory only, and the open
// fails when there is none. Archives are never written to.
PackHandle* OpenWrite(const char* name, uint32_t flags, bool dirs)
{
    char mode[3] = {(flags & PF_APPEND) ? 'a' : 'w', (flags & PF_TEXT) ? 't' : 'b', 0};
    char path[JOINED_PATH_SIZE];
    const char* target = name;
    if (dirs) {
        if (!pack_dirs || !JoinPath(path, pack_dirs->path, name))
            return nullptr;
        target = path;
    }
    FILE* f = fopen(target, mode);
    if (!f)
        return nullptr;
    off_t pos = ftello(f);
    return NewHandle(f, 0, pos < 0 ? 0 : uint64_t(pos), flags);
}

} // namespace

int AddPackFile(const char* path)
{
    if (!path || !*path)
        return -1;
    FILE* f = OpenForReading(path, "rb");
    if (!f)
        return -1;
    // The directory must lie inside the file: that also bounds the entry
    // count (and the allocation) by the archive's real size.
    int64_t size = StreamSize(f);
    uint8_t header[PACK_HEADER_SIZE];
    if (size < 0 || fread(header, sizeof header, 1, f) != 1 || memcmp(header, "PACK", 4) != 0) {
        fclose(f);
        return -1;
    }
    uint64_t dir_offset = LittleLong(header + 4);
    uint64_t dir_length = LittleLong(header + 8);
    // Offset before length, again so the subtraction cannot wrap. A directory that is not a whole
    // number of 64-byte entries is refused.
    if (dir_length % PACK_ENTRY_SIZE != 0 || dir_offset > uint64_t(size) ||
        dir_length > uint64_t(size) - dir_offset || fseeko(f, off_t(dir_offset), SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    // A 32-bit length divided by 64 stays below 2^26, so the cast cannot overflow.
    auto count = int32_t(dir_length / PACK_ENTRY_SIZE);
    auto* pack = static_cast<PackFile*>(Z_Malloc(sizeof(PackFile)));
    pack->path = Z_Strdup(path);
    pack->entries = static_cast<PackEntry*>(Z_Malloc(size_t(count) * sizeof(PackEntry)));
    pack->count = count;
    pack->next = nullptr;
    for (int32_t i = 0; i < count; i++) {
        uint8_t raw[PACK_ENTRY_SIZE];
        if (fread(raw, sizeof raw, 1, f) != 1) {
            FreePackFile(pack);
            fclose(f);
            return -1;
        }
        PackEntry* e = &pack->entries[i];
        memcpy(e->name, raw, PACK_NAME_SIZE);
        // A name may fill all 56 bytes with no terminator; this cuts it to 55 characters so strcmp
        // stops inside the array.
        e->name[PACK_NAME_SIZE - 1] = 0;
        e->offset = LittleLong(raw + 56);
        e->length = LittleLong(raw + 60);
    }
    fclose(f);
    // Linked in only once every entry has been read, so a failed add leaves the list as it was.
    pack->next = pack_files;
    pack_files = pack;
    return 0;
}

// Takes out only the newest archive with exactly this path; one added twice needs two calls.
void RemovePackFile(const char* path)
{
    if (!path)
        return;
    RemovePackFilesIf([path](const PackFile* p) { return strcmp(p->path, path) == 0; }, true);
}

void RemoveAllPackFiles()
{
    RemovePackFilesIf([](const PackFile*) { return true; }, false);
}

void AddPackDir(const char* dir, int flags)
{
    if (!dir)
        return;
    if (flags & PACKDIR_SEARCH) {
        auto* d = static_cast<PackDir*>(Z_Malloc(sizeof(PackDir)));
        d->path = Z_Strdup(dir);
        d->next = pack_dirs;
        pack_dirs = d;
    }
    if (flags & PACKDIR_ARCHIVES) {
        // Tried in rising order and each put at the front, so pak9.pak ends up searched before
        // pak0.pak. The result is ignored because gaps in the numbering are normal.
        for (int i = 0; i < 10; i++) {
            char path[NUMBERED_PATH_SIZE];
            if (NumberedArchivePath(path, dir, i))
                AddPackFile(path);
        }
    }
}

// Archives go away by the same names AddPackDir gave them ("dir/pakN.pak"),
// so removing a directory's archives undoes exactly what adding them did.
void RemovePackDir(const char* dir, int flags)
{
    if (!dir)
        return;
    if (flags & PACKDIR_SEARCH) {
        PackDir** link = &pack_dirs;
        while (*link) {
            PackDir* d = *link;
            // Compared as text, so "baseq2/" does not remove "baseq2". Every matching entry goes,
            // including repeats.
            if (strcmp(d->path, dir) == 0) {
                *link = d->next;
                Z_Free(d->path);
                Z_Free(d);
            } else {
                link = &d->next;
            }
        }
    }
    if (flags & PACKDIR_ARCHIVES) {
        for (int i = 0; i < 10; i++) {
            char path[NUMBERED_PATH_SIZE];
            if (!NumberedArchivePath(path, dir, i))
                continue;
            RemovePackFilesIf([&path](const PackFile* p) { return strcmp(p->path, path) == 0; }, false);
        }
    }
}

// Also drops all archives, even those added one by one through AddPackFile.
void RemoveAllPackDirs()
{
    while (pack_dirs) {
        PackDir* d = pack_dirs;
        pack_dirs = d->next;
        Z_Free(d->path);
        Z_Free(d);
    }
    RemoveAllPackFiles();
}

const PackFile* Pack_Files() { return pack_files; }
const PackDir* Pack_Dirs() { return pack_dirs; }

PackHandle* pfopen(const char* name, const char* mode)
{
    if (!name || !*name || !mode || !*mode)
        return nullptr;
    uint32_t flags = 0;
    bool archives = false, dirs = false;
    // Letters may come in any order. Each of r, w and a keeps only the text flag, so the last of
    // them decides the direction and a handle is never both readable and writable. "pvrb" means
    // archives, then directories, binary reading.
    for (const char* m = mode; *m; m++) {
        switch (*m) {
        case 'r': flags = (flags & PF_TEXT) | PF_READ; break;
        case 'w': flags = (flags & PF_TEXT) | PF_WRITE; break;
        case 'a': flags = (flags & PF_TEXT) | PF_WRITE | PF_APPEND; break;
        case 't': flags |= PF_TEXT; break;
        case 'b': flags &= ~uint32_t(PF_TEXT); break;
        case 'p': archives = true; break;
        case 'v': dirs = true; break;
        default: break;
        }
    }
    if (flags & PF_READ)
        return OpenRead(name, flags, archives, dirs, true);
    if (flags & PF_WRITE)
        return OpenWrite(name, flags, dirs);
    return nullptr;
}

void pfclose(PackHandle* h)
{
    if (!h)
        return;
    if (h->file)
        fclose(h->file);
    Z_Free(h);
}

// Read handles only move inside [start, start + length]; all arithmetic is
// 64-bit so members and files past 4 GiB seek correctly and a negative or
// wrapping offset can never land outside the file.
int pfseek(PackHandle* h, int64_t offset, int origin)
{
    if (!h || !h->file)
        return 1;
    // Write handles are not held to a range; the seek goes straight to the stream, with origins 0,
    // 1 and 2 meaning start, current and end.
    if (h->mode & PF_WRITE) {
        static constexpr int whence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
        if (origin < 0 || origin > 2)
            return -1;
        return fseeko(h->file, off_t(offset), whence[origin]);
    }
    if (!(h->mode & PF_READ))
        return 1;
    uint64_t target;
    switch (origin) {
    case 0:
        // An offset equal to the length is allowed and leaves the handle at its end.
        if (offset < 0 || uint64_t(offset) > h->length)
            return 1;
        target = h->start + uint64_t(offset);
        break;
    case 1: {
        off_t pos = ftello(h->file);
        int64_t to;
        // The stream position counts from the start of the archive, not of the member, so the sum
        // is compared with both ends of the member's range.
        if (pos < 0 || __builtin_add_overflow(int64_t(pos), offset, &to) || to < 0 ||
            uint64_t(to) < h->start || uint64_t(to) > h->start + h->length)
            return 1;
        target = uint64_t(to);
        break;
    }
    case 2: {
        if (offset > 0)
            return 1;
        // Negated as unsigned because the most negative int64_t has no positive counterpart. For a
        // member at 1000 of length 200, an offset of -50 gives back = 50 and a target of 1150.
        uint64_t back = uint64_t(0) - uint64_t(offset);
        if (back > h->length)
            return 1;
        target = h->start + h->length - back;
        break;
    }
    default:
        return 1;
    }
    return fseeko(h->file, off_t(target), SEEK_SET);
}

int64_t pftell(PackHandle* h)
{
    if (!h || !h->file)
        return -1;
    off_t pos = ftello(h->file);
    if (pos < 0)
        return -1;
    // Relative to the member, so a stream position of 1150 in a member starting at 1000 reads as
    // 150.
    return int64_t(pos) - int64_t(h->start);
}

size_t pfread(void* dst, size_t size, size_t count, PackHandle* h)
{
    if (!h || !h->file || !dst || !(h->mode & PF_READ) || (h->mode & PF_WRITE))
        return 0;
    // Keeps size * count from wrapping to a small number that would pass the range check below.
    if (size != 0 && count > SIZE_MAX / size)
        return 0;
    uint64_t bytes = uint64_t(size) * count;
    off_t pos = ftello(h->file);
    uint64_t end = h->start + h->length;
    // All or nothing, unlike fread: asking for 20 bytes with 10 left returns 0 and does not move
    // the position. Without this check, a read could run on into the next member's bytes.
    if (pos < 0 || uint64_t(pos) < h->start || uint64_t(pos) > end || bytes > end - uint64_t(pos))
        return 0;
    return fread(dst, size, count, h->file);
}

size_t pfwrite(const void* src, size_t size, size_t count, PackHandle* h)
{
    if (!h || !h->file || !src || !(h->mode & PF_WRITE))
        return 0;
    return fwrite(src, size, count, h->file);
}

char* GamePath(char* dst, const char* basedir, const char* gamedir)
{
    // Start from an empty destination whatever the caller left in it.
    dst[0] = 0;
    if (basedir && *basedir) {
        strcpy(dst, basedir);
        strcat(dst, "/");
    }
    // A base of "/q2" with no game directory gives "/q2/baseq2"; with no base, the result is the
    // game directory alone.
    strcat(dst, gamedir && *gamedir ? gamedir : "baseq2");
    return dst;
}

// Tests by opening, so a file that exists but may not be read counts as missing.
int FileExists(const char* path)
{
    if (!path || !*path)
        return 0;
    FILE* f = fopen(path, "rb");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

// Reads size bytes with read(buf, size) into a zone buffer handed to the
// block. On failure the Block is left empty (no data pointer), so it never
// refers to the freed buffer.
template <typename Read>
static int64_t LoadInto(Block* block, int64_t size, Read read)
{
    // Also catches the -1 of a failed size query. An empty file is reported as a failure, just
    // like a missing one.
    if (size <= 0)
        return -1;
    void* buf = Z_Malloc(size_t(size));
    if (!read(buf, size_t(size))) {
        Z_Free(buf);
        return -1;
    }
    BlockInit(block, buf, uint64_t(size));
    block->length = uint64_t(size);
    return size;
}

int64_t LoadFile(const char* path, Block* block)
{
    BlockInit(block, nullptr, 0);
    if (!path || !*path)
        return -1;
    FILE* f = OpenForReading(path, "rb");
    if (!f)
        return -1;
    // One item of n bytes, so a short read counts as failure rather than leaving a partly filled
    // buffer.
    int64_t size = LoadInto(block, StreamSize(f), [f](void* buf, size_t n) { return fread(buf, n, 1, f) == 1; });
    fclose(f);
    return size;
}

// Reads the whole file wherever the handle stood before, and leaves closing it to the caller. A
// write handle fails because pfread refuses it.
int64_t Pack_ReadAll(PackHandle* h, Block* block)
{
    BlockInit(block, nullptr, 0);
    if (!h)
        return -1;
    int64_t size = -1;
    if (pfseek(h, 0, 2) == 0)
        size = pftell(h);
    // Must come after the size is taken, since finding the size left the handle at its end, where
    // pfread would refuse the request.
    if (pfseek(h, 0, 0) != 0)
        size = -1;
    return LoadInto(block, size, [h](void* buf, size_t n) { return pfread(buf, n, 1, h) == 1; });
}

int64_t Pack_LoadFile(const char* name, Block* block)
{
    BlockInit(block, nullptr, 0);
    PackHandle* h = pfopen(name, "pvrb");
    if (!h)
        return -1;
    int64_t size = Pack_ReadAll(h, block);
    pfclose(h);
    return size;
}

// Unlike pfopen, never falls back to opening the name as a path of its own.
PackHandle* Pack_OpenSearch(const char* name)
{
    if (!name || !*name)
        return nullptr;
    return OpenRead(name, PF_READ, true, true, false);
}

// Finds a file in the same order as OpenRead but opens nothing; it reports the containing file,
// the byte range in it and that file's modification time. For a member, this is the archive's
// time.
bool Pack_Locate(const char* name, PackLocation* out)
{
    if (!name || !out)
        return false;
    struct stat st;
    for (const PackFile* p = pack_files; p; p = p->next)
        for (int32_t i = 0; i < p->count; i++) {
            const PackEntry& e = p->entries[i];
            // The order matters: stat runs only for a matching name, and its size is used only
            // once it has succeeded. An entry reaching past the archive's current end is passed
            // over, as in OpenMember.
            if (strcmp(e.name, name) != 0 || stat(p->path, &st) != 0 || e.offset > uint64_t(st.st_size) ||
                e.length > uint64_t(st.st_size) - e.offset)
                continue;
            snprintf(out->path, sizeof out->path, "%s", p->path);
            out->offset = e.offset;
            out->length = e.length;
            out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            out->archived = true;
            return true;
        }
    for (const PackDir* d = pack_dirs; d; d = d->next) {
        char path[JOINED_PATH_SIZE];
        if (!JoinPath(path, d->path, name) || stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        snprintf(out->path, sizeof out->path, "%s", path);
        out->offset = 0;
        out->length = uint64_t(st.st_size);
        out->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        out->archived = false;
        return true;
    }
    return false;
}

// Refuses an empty name, a leading slash of either kind and any path part that is exactly "..". So
// "maps/../x" is refused, while "a..b" and "..." pass.
bool Pack_SafeName(const char* name)
{
    if (!name || !name[0] || name[0] == '/' || name[0] == '\\')
        return false;
    for (const char* c = name; *c;) {
        const char* end = c;
        while (*end && *end != '/' && *end != '\\')
            end++;
        if (end - c == 2 && c[0] == '.' && c[1] == '.')
            return false;
        // Steps over the separator, or stays on the terminator so the loop ends.
        c = *end ? end + 1 : end;
    }
    return true;
}
