// Feeds arbitrary bytes to the archive loader as a PACK file, then opens and
// reads every member it lists. A member the loader refuses falls through to
// the plain path, so names that exist on disk (and absolute or parent paths)
// are left alone: only the archive is ever read. The same bytes are then the
// pak0.pak of a search directory, as a game directory's archives are found:
// every member name (and the archive's own name, which the directory holds)
// is located and opened through the search path as a client's download or a
// demo name would be, and the directory is removed again.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/block.h"
#include "common/pack.h"
#include "common/zone.h"
#include "tests/support/hooks.h"

static std::string archive_path;
static std::string search_dir;
static std::string dir_archive;

static bool Init()
{
    archive_path = "/tmp/fuzz_pack_" + std::to_string(getpid()) + ".pak";
    search_dir = "/tmp/fuzz_pack_" + std::to_string(getpid()) + ".d";
    dir_archive = search_dir + "/pak0.pak";
    mkdir(search_dir.c_str(), 0700);
    atexit([] {
        unlink(archive_path.c_str());
        unlink(dir_archive.c_str());
        rmdir(search_dir.c_str());
    });
    return true;
}

static bool SafeName(const char* name)
{
    return name[0] != '/' && !strstr(name, "..") && access(name, F_OK) != 0;
}

static void ReadMember(const char* name, const char* mode = "prb")
{
    PackHandle* h = pfopen(name, mode);
    if (!h)
        return;
    if (pfseek(h, 0, 2) != 0 || pftell(h) != int64_t(h->length) || pfseek(h, 0, 0) != 0)
        abort();
    if (pfseek(h, 1, 2) != 1 || pfseek(h, -int64_t(h->length) - 1, 2) != 1)
        abort();
    uint8_t chunk[1000];
    uint64_t got = 0;
    while (pfread(chunk, sizeof chunk, 1, h) == 1)
        got += sizeof chunk;
    uint64_t rest = h->length - got;
    if (rest >= sizeof chunk || (rest && pfread(chunk, rest, 1, h) != 1))
        abort();
    if (pfread(chunk, 1, 1, h) != 0 || pftell(h) != int64_t(h->length))
        abort();
    // Moves from where the handle is, as a demo index's offsets move it: never
    // outside the member, whatever the distance.
    const int64_t length = int64_t(h->length);
    if (pfseek(h, 1, 1) != 1 || pfseek(h, INT64_MIN, 1) != 1 || pfseek(h, -length - 1, 1) != 1 ||
        pfseek(h, -1, 0) != 1 || pfseek(h, 0, 3) != 1 || pftell(h) != length)
        abort();
    if (pfseek(h, -length, 1) != 0 || pftell(h) != 0 || pfseek(h, length / 2, 1) != 0 || pftell(h) != length / 2)
        abort();
    pfclose(h);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Init();
    (void)ready;
    FILE* f = fopen(archive_path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    size_t zone_before = Z_Count();
    if (AddPackFile(archive_path.c_str()) == 0) {
        const PackFile* pack = Pack_Files();
        if (!pack || uint64_t(pack->count) * 64 > size)
            abort();
        for (int32_t i = 0; i < pack->count; i++) {
            const char* name = pack->entries[i].name;
            if (strlen(name) > 55)
                abort();
            if (*name && SafeName(name))
                ReadMember(name);
        }
        if (pack->count > 0 && *pack->entries[0].name && SafeName(pack->entries[0].name)) {
            Block b;
            int64_t n = Pack_LoadFile(pack->entries[0].name, &b);
            if (n > int64_t(size))
                abort();
            Z_Free(b.data);
        }
    }
    RemovePackFile(archive_path.c_str());
    RemoveAllPackFiles();

    // The archive as a search directory's pak0.pak.
    if (rename(archive_path.c_str(), dir_archive.c_str()) != 0)
        abort();
    Block whole;
    // A second search directory that holds nothing, searched first.
    const std::string empty_dir = search_dir + "/empty";
    AddPackDir(search_dir.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    AddPackDir(empty_dir.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    if (LoadFile(archive_path.c_str(), &whole) != -1 || whole.data)
        abort();
    const PackFile* pack = Pack_Files();
    if (LoadFile(dir_archive.c_str(), &whole) != int64_t(size) && size)
        abort();
    Z_Free(whole.data);
    const int32_t count = pack ? pack->count : 0;
    for (int32_t i = 0; i <= count; i++) {
        const char* name = i < count ? pack->entries[i].name : "pak0.pak";
        if (!*name && (pfopen(name, "prb") || Pack_OpenSearch(name)))
            abort();
        if (!Pack_SafeName(name))
            continue;
        PackLocation where;
        if (Pack_Locate(name, &where) && where.offset + where.length < where.offset)
            abort();
        if (PackHandle* h = Pack_OpenSearch(name)) {
            Block b;
            int64_t n = Pack_ReadAll(h, &b);
            if (n > int64_t(size))
                abort();
            Z_Free(b.data);
            pfclose(h);
        }
        if (*name && SafeName(name))
            ReadMember(name, i & 1 ? "pvrt" : "rbpv");
    }
    // A game directory named by the input, as a recording names its own: it
    // may be too long for its archives' names; and a name asked for that is
    // too long for any directory.
    std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size < 160 ? size : 160));
    if (Pack_SafeName(name.c_str())) {
        const std::string game_dir = search_dir + "/game/" + name;
        AddPackDir(game_dir.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
        PackLocation where;
        const std::string asked = name + "/" + name;
        Pack_Locate(asked.c_str(), &where);
        pfclose(Pack_OpenSearch(asked.c_str()));
        RemovePackDir(game_dir.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    }
    // The archive deleted while it is registered: its members are no longer found.
    unlink(dir_archive.c_str());
    for (int32_t i = 0; i < count; i++) {
        PackLocation where;
        if (Pack_Locate(pack->entries[i].name, &where) && where.archived)
            abort();
        if (Pack_SafeName(pack->entries[i].name) && SafeName(pack->entries[i].name))
            ReadMember(pack->entries[i].name);
    }

    // Gone by the names they came by: one directory, then all the rest.
    RemovePackFile(nullptr);
    RemovePackFile(empty_dir.c_str());
    RemovePackDir(search_dir.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    if (Pack_Files() || !Pack_Dirs())
        abort();
    RemoveAllPackDirs();
    if (Pack_Files() || Pack_Dirs())
        abort();
    if (Z_Count() != zone_before)
        abort();
    ClearOutput();
    return 0;
}
