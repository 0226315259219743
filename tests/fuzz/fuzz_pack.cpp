// Feeds arbitrary bytes to the archive loader as a PACK file, then opens and
// reads every member it lists. A member the loader refuses falls through to
// the plain path, so names that exist on disk (and absolute or parent paths)
// are left alone: only the archive is ever read.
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

static bool Init()
{
    archive_path = "/tmp/fuzz_pack_" + std::to_string(getpid()) + ".pak";
    atexit([] { unlink(archive_path.c_str()); });
    return true;
}

static bool SafeName(const char* name)
{
    return name[0] != '/' && !strstr(name, "..") && access(name, F_OK) != 0;
}

static void ReadMember(const char* name)
{
    PackHandle* h = pfopen(name, "prb");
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
    RemoveAllPackFiles();
    if (Z_Count() != zone_before)
        abort();
    ClearOutput();
    return 0;
}
