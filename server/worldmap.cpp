// The recording's map for visibility, or playback without it.
#include "server/worldmap.h"

#include <cstring>

#include "common/block.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/bsp.h"
#include "server/cull.h"
#include "server/cvar.h"

namespace {

// Loads a recording's map into bspmap, or empties bspmap and switches culling to mapless when the
// file cannot be opened. The path then stays in a static buffer until a later load opens its file.
constexpr size_t kPath = 256;
char missing[kPath];

// Nothing of the old map may answer for the new recording.
void ClearMap()
{
    memset(bspmap.counts, 0, sizeof bspmap.counts);
    bspmap.numclusters = 0;
}

void Bounded(char (&out)[kPath], const char* path)
{
    // One byte is kept for the terminator: a path of 300 characters is cut to 255.
    size_t n = strnlen(path, kPath - 1);
    memcpy(out, path, n);
    out[n] = 0;
}

void SetMapName(const char* path)
{
    char bounded[kPath], base[kPath];
    Bounded(bounded, path);
    COM_FileBase(bounded, base);
    Cvar_Force("mapname", base);
}

} // namespace

int WorldMap_Load(const char* path)
{
    PackHandle* h = pfopen(path, "pvrb");
    if (!h) {
        ClearMap();
        Bounded(missing, path);
        Cull_SetMapless(true);
        Com_Printf("WARNING: map %s not found: playing without it, every spectator sees and hears everything\n",
                   missing);
        SetMapName(path);
        return WORLDMAP_MISSING;
    }
    Block file;
    int64_t size = Pack_ReadAll(h, &file);
    pfclose(h);
    int r = -1;
    // After a failed read r stays -1, so the map is reported as unreadable.
    if (size < 0)
        ClearMap();
    else
        r = LoadBSP(&bspmap, &file);
    Z_Free(file.data);
    // An unreadable map gets here too: it was found, so mapless mode ends, but mapname keeps its
    // earlier value.
    missing[0] = 0;
    Cull_SetMapless(false);
    if (r < 0)
        return WORLDMAP_UNREADABLE;
    SetMapName(path);
    return WORLDMAP_LOADED;
}

const char* WorldMap_Missing() { return missing[0] ? missing : nullptr; }
