// The director inside the host: a second handle on the recording walked a
// few seconds ahead of playback, the shared director scoring the recorded
// players once a host frame, and the spectators in director mode following
// its pick. A spectator starts in that mode in a relay recording (several
// players to follow) unless `director` is 0; `player auto` and the Players
// page's Director line put it back in, choosing a player takes it out.
//
// Playback's place is read off the file: the read-ahead notes where each
// block it read ends, so the block playback stands at is known without
// playback counting; when playback stands anywhere else (a level change the
// read-ahead does not follow), the read-ahead starts over from there.
#include <cstring>

#include "common/block.h"
#include "common/director.h"
#include "common/dm2_walk.h"
#include "common/pack.h"
#include "common/zone.h"
#include "game/g_local.h"

namespace {

constexpr int64_t kAhead = 60;   // blocks read ahead of playback (6 s)
constexpr int kCatchUp = 30;     // blocks read ahead in one host frame at most
constexpr int kMarks = 256;      // ends of the last blocks read ahead

cvar_t* director_var;
cvar_t* hold_var;
cvar_t* say_var;

PackHandle* g_file;
DemoState g_state;
DM2Walk g_walk;
Director g_director;
uint8_t g_block[MAX_DEMO_BLOCK];
bool g_ready;
bool g_stalled;
int64_t g_played;
struct Mark {
    int64_t end;     // file offset just past the block
    int64_t blocks;  // blocks read ahead up to it
};
Mark g_marks[kMarks];
int64_t g_mark_count;
int g_pick = -1;

int Sees(const float a[3], const float b[3]) { return gi.inPVS(a, b); }

int HoldBlocks()
{
    int s = int(hold_var ? hold_var->value : 3);
    s = s < 1 ? 1 : s > 10 ? 10 : s;
    return s * 10;
}

int Feed(const DM2Message* m, void*)
{
    Director_AheadMessage(&g_director, &g_state, m);
    return 0;
}

void CopyState()
{
    DM2_CopyState(&g_state, &dm2in);
    DM2_WalkInit(&g_walk, &g_state);
}

void Mark(int64_t end, int64_t blocks)
{
    g_marks[g_mark_count % kMarks] = {end, blocks};
    g_mark_count++;
}

// Blocks playback has played, from where it stands in the file; -1 when the
// read-ahead has not been there.
int64_t PlayedAt(int64_t offset)
{
    for (int64_t i = g_mark_count - 1; i >= 0 && i >= g_mark_count - kMarks; i--)
        if (g_marks[i % kMarks].end == offset)
            return g_marks[i % kMarks].blocks;
    return -1;
}

void StartOver(int64_t played)
{
    g_stalled = false;
    g_mark_count = 0;
    const int64_t at = infile ? pftell(infile) : -1;
    if (!g_file || at < 0 || pfseek(g_file, at, 0) != 0) {
        g_stalled = true;
    } else {
        CopyState();
        Mark(at, played);
    }
    Director_Restart(&g_director, played, true);
}

bool Directed(const edict_t* ent) { return ent->inuse && ent->client && (ent->client->flags & SF_DIRECTOR); }

void Follow(edict_t* ent)
{
    gclient_t* cl = ent->client;
    if (g_pick < 0 || cl->followed == g_pick || ChangePlayer(ent, g_pick) < 0)
        return;
    if ((cl->flags & SF_STATUSBAR) && dm2in.players && cl->followed >= 0 && cl->followed < dm2in.num_players)
        memcpy(cl->inventory, dm2in.players[cl->followed].inventory, sizeof cl->inventory);
}

} // namespace

void G_DirectorInit()
{
    director_var = gi.cvar("director", "1", 0);
    hold_var = gi.cvar("director_hold", "3", 0);
    say_var = gi.cvar("director_say", "1", 0);
}

bool G_DirectorDefault()
{
    return !FixedPlayerMode() && director_var && director_var->value != 0 && dm2in.serverdata.attract == DEMO_RELAY;
}

void G_DirectorLevel(const char* path)
{
    G_DirectorFree();
    if (FixedPlayerMode() || !infile)
        return;
    const int64_t at = pftell(infile);
    g_file = at >= 0 ? pfopen(path, "pvrb") : nullptr;
    if (g_file && (pfseek(g_file, at, 0) != 0 || pftell(g_file) != at)) {
        pfclose(g_file);
        g_file = nullptr;
    }
    DirectorSettings settings = Director_DefaultSettings();
    settings.hold = HoldBlocks();
    Director_Init(&g_director, &settings, nullptr, 0);
    g_director.sees = Sees;
    g_played = 0;
    g_mark_count = 0;
    g_stalled = !g_file;
    if (g_file) {
        CopyState();
        Mark(at, 0);
    }
    g_pick = -1;
    g_ready = true;
}

void G_DirectorFree()
{
    if (g_file)
        pfclose(g_file);
    g_file = nullptr;
    Z_Free(g_state.players);
    g_state.players = nullptr;
    g_state.num_players = 0;
    g_ready = false;
    g_pick = -1;
}

void G_DirectorFrame()
{
    if (!g_ready || !infile)
        return;
    g_director.settings.hold = HoldBlocks();
    int64_t played = PlayedAt(pftell(infile));
    if (played < 0) {
        played = g_played + 1;
        StartOver(played);
    }
    g_played = played;
    for (int n = 0; !g_stalled && n < kCatchUp && Director_AheadBlocks(&g_director) < played + kAhead; n++) {
        Block b;
        BlockInit(&b, g_block, sizeof g_block);
        if (DM2_ReadBlock(&b, g_file) < 0 || b.length == DM2_END_MARKER) {
            g_stalled = true;
            break;
        }
        g_walk.ds = &g_state;
        g_walk.header = 0;
        const int r = DM2_WalkBlock(&g_walk, &b, Feed, nullptr);
        // A fault, or another level: the read-ahead waits for playback to get there.
        if ((r < 0 && strcmp(g_walk.error, "message id") != 0) || g_walk.header) {
            g_stalled = true;
            break;
        }
        Director_AheadBlock(&g_director, &g_state);
        Mark(pftell(g_file), Director_AheadBlocks(&g_director));
    }
    if (Director_AheadBlocks(&g_director) < played)
        Director_AheadBlock(&g_director, &dm2in, int(played - Director_AheadBlocks(&g_director)));
    const int32_t cuts = g_director.cuts;
    const int pick = Director_Frame(&g_director, &dm2in, played);
    const bool cut = g_director.cuts != cuts;
    // Relay players are followed by their client slot.
    g_pick = pick >= 0 && pick < dm2in.num_players ? pick : g_pick;
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* ent = EntityNum(i);
        if (!Directed(ent))
            continue;
        Follow(ent);
        if (cut && (ent->client->flags & SF_DIRECTOR_LINE) && say_var && say_var->value != 0)
            G_ClientPrint(ent, PRINT_MEDIUM, "%s\n", g_director.line);
    }
}

void G_DirectorEnter(edict_t* ent)
{
    ent->client->flags |= SF_DIRECTOR;
    Follow(ent);
}

void G_DirectorLeave(edict_t* ent) { ent->client->flags &= ~SF_DIRECTOR; }

const char* G_DirectorLine() { return g_director.line; }
