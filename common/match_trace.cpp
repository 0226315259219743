// Reading a recording whole into its trace: paths, frags and names.
#include "common/match_trace.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/block.h"
#include "common/dm2_header.h"
#include "common/dm2_walk.h"
#include "common/info.h"
#include "common/pack.h"

namespace {

// State shared by the message callback, the sampler and the read loop; index and sample must be
// filled in before the first PlayerOf or Sample call.
struct Reader {
    MatchTrace* out;
    DemoState* ds;
    DM2Walk* walk;
    int64_t at = 0;
    bool new_level = false;
    bool names_changed = true;
    PrintDedup prints;
    MatchScore score;
    int index[MAX_MATCH_SLOTS];   // slot -> entry of out->players, -1 none
    int sample[MAX_MATCH_SLOTS];  // blocks between samples, per slot
};

// Finds the slot's entry or makes one on first use. Making one can move the others, so a returned
// pointer holds only until the next insertion. Null for a slot out of range.
TracePlayer* PlayerOf(Reader& r, int slot)
{
    if (slot < 0 || slot >= MAX_MATCH_SLOTS)
        return nullptr;
    if (r.index[slot] < 0) {
        // Kept in slot order.
        auto& players = r.out->players;
        size_t at = 0;
        while (at < players.size() && players[at].slot < slot)
            at++;
        TracePlayer p;
        p.slot = slot;
        players.insert(players.begin() + long(at), p);
        // Entries from the insertion point on have moved up by one. With slots 2 and 5 at entries
        // 0 and 1, adding slot 3 inserts at 1 and slot 5 now maps to 2.
        for (int s = 0; s < MAX_MATCH_SLOTS; s++)
            if (r.index[s] >= int(at))
                r.index[s]++;
        r.index[slot] = int(at);
    }
    return &r.out->players[size_t(r.index[slot])];
}

// Names of the slots the player configstrings fill now.
void NoteNames(Reader& r)
{
    for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
        char raw[CS_SIZE], name[CS_SIZE];
        Match_PlayerName(r.ds, s, raw, sizeof raw);
        // An emptied slot is skipped, so a player who left keeps the last name noted.
        if (!raw[0])
            continue;
        PlainText(raw, name, sizeof name);
        PlayerOf(r, s)->name = name;
    }
    r.names_changed = false;
}

int OnMessage(const DM2Message* m, void* user)
{
    Reader& r = *static_cast<Reader*>(user);
    if (m->id == SVC_SERVERDATA && r.at > 0) {
        r.new_level = true;
        return 1;
    }
    if (m->id == SVC_CONFIGSTRING && m->index >= CS_PLAYERSKINS && m->index < CS_PLAYERSKINS + MAX_MATCH_SLOTS)
        r.names_changed = true;
    // Seen records the text it is given, so it is tested last: only level 1 prints with a text
    // reach it.
    if (m->id != SVC_PRINT || m->level != 1 || !m->text || r.prints.Seen(m->text))
        return 0;
    // Noted before the block ends, because a later message in it may empty a slot that still needs
    // an entry.
    if (r.names_changed)
        NoteNames(r);
    Obituary o;
    // A frag past the limit is not scored either, so the totals agree with the stored list.
    if (!Obituary_Parse(m->text, r.ds, &o) || r.out->frags.size() >= TRACE_MAX_FRAGS)
        return 0;
    TraceFrag f{};
    f.at = r.at;
    f.ob = o;
    float angles[3];
    f.placed = Match_PlayerPlace(r.ds, o.victim, f.pos, angles);
    r.out->frags.push_back(f);
    Score_Apply(&r.score, &o);
    return 0;
}

void Sample(Reader& r)
{
    for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
        if (r.index[s] < 0 || r.at % r.sample[s] != 0)
            continue;
        float origin[3], angles[3];
        if (!Match_PlayerPlace(r.ds, s, origin, angles) || !Match_PlayerInPlay(r.ds, s))
            continue;
        TracePlayer& p = r.out->players[size_t(r.index[s])];
        // A full path drops every second point and doubles its interval, so it still spans the
        // recording at bounded size. At interval 8 and block 24, this point is still added, and
        // the next falls due at block 32.
        if (p.path.size() >= TRACE_MAX_POINTS) {
            size_t kept = 0;
            for (size_t i = 0; i < p.path.size(); i += 2)
                p.path[kept++] = p.path[i];
            p.path.resize(kept);
            r.sample[s] *= 2;
        }
        p.path.push_back({r.at, origin[0], origin[1], origin[2]});
    }
}

// Player records for the header's players, owned by `storage`.
void SizePlayers(DemoState* ds, std::unique_ptr<DemoPlayer[]>& storage)
{
    const int n = DM2_PlayerCount(ds);
    storage.reset(n > 0 ? new DemoPlayer[size_t(n)]() : nullptr);
    // The state only borrows the array; storage must outlive its use by the walk.
    ds->players = storage.get();
    ds->num_players = n > 0 ? n : 0;
}

} // namespace

// Compares 32-bit FNV-1a hashes, not texts, so colliding texts count as repeats. Once kKept hashes
// are held, further new texts are not remembered and their repeats count as new.
bool PrintDedup::Seen(const char* text)
{
    uint32_t h = 2166136261u;
    for (const char* c = text; *c; c++)
        h = (h ^ uint8_t(*c)) * 16777619u;
    for (int i = 0; i < count; i++)
        if (hashes[i] == h)
            return true;
    if (count < kKept)
        hashes[count++] = h;
    return false;
}

// False only without a handle or when the header cannot be read; a later fault still returns true,
// with what was gathered up to there.
bool MatchTrace_Read(PackHandle* h, MatchTrace* out)
{
    *out = MatchTrace{};
    auto ds = std::make_unique<DemoState>();
    DM2_Init(ds.get());
    if (!h || DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, h) < 0)
        return false;
    DM2_FillConfigstrings(ds->configstrings);
    out->readable = true;
    char text[CS_SIZE + 1];
    // The precision stops the read at CS_SIZE bytes even when the entry has no terminator.
    snprintf(text, sizeof text, "%.*s", CS_SIZE, ds->configstrings[CS_MODELS + 1]);
    out->map = text;
    PlainText(ds->configstrings[0], text, sizeof text);
    out->levelname = text;

    std::unique_ptr<DemoPlayer[]> players;
    SizePlayers(ds.get(), players);
    auto walk = std::make_unique<DM2Walk>();
    DM2_WalkInit(walk.get(), ds.get());
    auto reader = std::make_unique<Reader>();
    Reader& r = *reader;
    r.out = out;
    r.ds = ds.get();
    r.walk = walk.get();
    Score_Clear(&r.score);
    for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
        r.index[s] = -1;
        r.sample[s] = TRACE_SAMPLE_BLOCKS;
    }
    NoteNames(r);

    std::vector<uint8_t> data(MAX_DEMO_BLOCK);
    for (;;) {
        Block b;
        BlockInit(&b, data.data(), MAX_DEMO_BLOCK);
        // Taken before the read, to tell a clean end from a cut block: with length 1000, a failed
        // read from 1000 is complete, one from 990 is not.
        const int64_t start = pftell(h);
        if (DM2_ReadBlock(&b, h) < 0) {
            // The end of what the handle shows (a server's recording has no
            // end marker), or a block cut short.
            out->complete = start >= 0 && uint64_t(start) == h->length;
            break;
        }
        if (b.length == DM2_END_MARKER) {
            out->complete = true;
            break;
        }
        r.at++;
        r.prints.Begin();
        const int w = DM2_WalkBlock(walk.get(), &b, OnMessage, &r);
        if (r.new_level) {
            out->levels = 2;
            r.at--; // that block starts the next level
            out->complete = true;
            break;
        }
        // A cut id or relay byte ends only its block; reading goes on with the next.
        if (w < 0 && strcmp(walk->error, "message id") != 0)
            break; // a fault: playback stops there too
        if (r.names_changed)
            NoteNames(r);
        // No positions are sampled inside a level header or before the first frame.
        if (!walk->header && ds->current_frame >= 0)
            Sample(r);
    }
    out->blocks = r.at;
    for (TracePlayer& p : out->players) {
        // Scores are indexed by slot, not by position in the players list.
        p.frags = r.score.frags[p.slot];
        p.deaths = r.score.deaths[p.slot];
    }
    return true;
}
