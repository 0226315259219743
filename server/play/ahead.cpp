#include "server/play/ahead.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/director.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/play/keyframe.h"
#include "server/play/live.h"
#include "server/play/seek.h"
#include "server/play/source.h"
#include "server/view/directed.h"
#include "server/view/worldmap.h"

namespace {

// Blocks the read-ahead may decode in one tick: catching up after a jump
// takes a few ticks rather than one long one.
constexpr int kCatchUp = 30;

Cvar* hold_var;
PackHandle* g_file;
DemoState g_state;
DM2Walk g_walk;
Director g_director;
bool g_ready;      // the director serves the loaded recording
bool g_stalled;    // the read-ahead met a fault: it waits for the next start over
bool g_behind;     // playback read past it: its handle and state are out of date
int64_t g_played;  // blocks played at the last tick
int64_t g_servercount;
char g_map[CS_SIZE];

int HoldBlocks()
{
    int s = Cvar_Int(hold_var, 3);
    s = s < 1 ? 1 : s > 10 ? 10 : s;
    return s * int(BLOCKS_PER_SECOND);
}

const BspMap* Map() { return WorldMap_Missing() ? nullptr : &bspmap; }

int Feed(const DM2Message* m, void*)
{
    Director_AheadMessage(&g_director, &g_state, m);
    return 0;
}

// The read-ahead's state becomes playback's, with player records of its own.
void CopyState()
{
    DM2_CopyState(&g_state, &demostate);
    DM2_WalkInit(&g_walk, &g_state);
}

// The read-ahead stands where playback stands.
void StartOver(int64_t played, bool new_level)
{
    g_stalled = false;
    g_behind = false;
    // Played to its end, the recording has no place to read ahead from
    // (until a seek opens it again): the read-ahead waits.
    const int64_t at = server.demo ? pftell(server.demo) : -1;
    if (g_file && at < 0) {
        g_stalled = true;
    } else if (g_file) {
        if (pfseek(g_file, at, 0) != 0) {
            pfclose(g_file);
            g_file = nullptr;
        } else {
            clearerr(g_file->file);
            CopyState();
        }
    }
    g_director.map = Map();
    Director_Restart(&g_director, played, new_level);
    g_servercount = demostate.serverdata.servercount;
    memcpy(g_map, demostate.configstrings[CS_MODELS + 1], CS_SIZE);
}

// On a recording followed live, the read-ahead reads what the file holds,
// but never further ahead of the broadcast than its delay: what the director
// knows of the match, and a cut shows, is never nearer the present than the
// delay lets spectators be.
int64_t LiveAhead()
{
    const Cvar* delay = Cvar_Find("delay");
    double s = delay ? double(delay->value) : 0;
    s = s > 0 ? s : 0;
    const int64_t blocks = int64_t(s * double(BLOCKS_PER_SECOND));
    return blocks < AHEAD_BLOCKS ? blocks : AHEAD_BLOCKS;
}

// The file as written so far (a block written in part reads as not yet there).
void SeeWritten()
{
    struct stat st;
    if (g_file->start != 0 || fstat(fileno(g_file->file), &st) != 0 || uint64_t(st.st_size) == g_file->length)
        return;
    g_file->length = uint64_t(st.st_size);
    clearerr(g_file->file);
}

} // namespace

void Ahead_RegisterCvars() { hold_var = Cvar_Lookup("director_hold", "3", 0); }

void Ahead_Free()
{
    if (g_file)
        pfclose(g_file);
    g_file = nullptr;
    Z_Free(g_state.players);
    g_state.players = nullptr;
    g_state.num_players = 0;
    g_ready = false;
}

void Ahead_Loaded()
{
    Ahead_Free();
    char path[1100];
    snprintf(path, sizeof path, "demos/%s", server.demoname ? server.demoname->string : "");
    const int64_t at = server.demo ? pftell(server.demo) : -1;
    // From the recording's source: standard input and URLs are read from
    // what has arrived.
    g_file = at >= 0 ? Source_Reader(path) : nullptr;
    if (g_file && (pfseek(g_file, at, 0) != 0 || pftell(g_file) != at)) {
        pfclose(g_file);
        g_file = nullptr;
    }
    DirectorSettings settings = Director_DefaultSettings();
    settings.hold = HoldBlocks();
    g_played = Seek_Position();
    Director_Init(&g_director, &settings, Map(), g_played);
    if (g_file)
        CopyState();
    g_stalled = false;
    g_behind = false;
    g_servercount = demostate.serverdata.servercount;
    memcpy(g_map, demostate.configstrings[CS_MODELS + 1], CS_SIZE);
    g_ready = true;
    Directed_Pick(-1, "");
}

void Ahead_Played(const DM2Message* m)
{
    // Only what the read-ahead has not read (it cannot open the recording, or
    // it stopped at a fault): playback tells the director as it plays.
    if (g_ready && (!g_file || Director_AheadBlocks(&g_director) <= g_played))
        Director_AheadMessage(&g_director, &demostate, m);
}

void Ahead_Frame()
{
    if (!g_ready)
        return;
    g_director.settings.hold = HoldBlocks();
    const int64_t played = Seek_Position();
    const bool new_level =
        demostate.serverdata.servercount != g_servercount || memcmp(g_map, demostate.configstrings[CS_MODELS + 1], CS_SIZE) != 0;
    // After a jump the frag count so far is no longer the match's: it starts
    // over, and so does the pick.
    if (new_level || (played != g_played && played != g_played + 1))
        StartOver(played, true);
    g_played = played;
    if (g_file) {
        const bool live = Live_Following();
        const int64_t limit = played + (live ? LiveAhead() : AHEAD_BLOCKS);
        if (live)
            SeeWritten();
        // Playback went on without it (no delay to read ahead within): the
        // read-ahead takes up from where playback stands before it reads on.
        if (g_behind && !g_stalled && Director_AheadBlocks(&g_director) < limit && server.demo) {
            const int64_t at = pftell(server.demo);
            if (at >= 0 && pfseek(g_file, at, 0) == 0) {
                clearerr(g_file->file);
                CopyState();
                g_behind = false;
            }
        }
        for (int n = 0; !g_stalled && !g_behind && n < kCatchUp && Director_AheadBlocks(&g_director) < limit; n++) {
            const int64_t at = pftell(g_file);
            const int r = Key_Step(g_file, &g_walk, &g_state, Feed, nullptr);
            // A level's header half written is not yet there: tried again later.
            if (r < 0 && live && at >= 0) {
                pfseek(g_file, at, 0);
                break;
            }
            if (r < 0)
                g_stalled = true;
            if (r <= 0)
                break;
            Director_AheadBlock(&g_director, &g_state, r);
        }
    }
    if (Director_AheadBlocks(&g_director) < played) {
        Director_AheadBlock(&g_director, &demostate, int(played - Director_AheadBlocks(&g_director)));
        g_behind = g_file != nullptr;
    }
    const int32_t cuts = g_director.cuts;
    const int pick = Director_Frame(&g_director, &demostate, played);
    Directed_Pick(pick, g_director.cuts != cuts ? g_director.line : nullptr);
}
