/*
 * Plays a demo held in memory through the Director and notes for each block whom it showed, then
 * scores such lists of picks against the frags that happened. RunDirector comes first: it fills a
 * DirectorRun whose per-block vectors are indexed by block number minus one, block 1 being the
 * first after the opening header. The baselines (leader, random, planned with foresight) build
 * their own picks from the run's presence masks, and the measuring functions take any such list,
 * counting ten blocks as one second. Frags read from a log or a second recording are first mapped
 * onto the run's blocks by server frame and matched to its slots by name.
 */
#include "tests/support/director_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <sstream>

#include "common/block.h"
#include "common/dm2_walk.h"
#include "common/obituary.h"
#include "tests/support/demo_blocks.h"

namespace cinetest {

namespace {

// One walk of the recording, a level's header read whole as playback reads it.
class Walker {
public:
    // Keeps references to the file and its block list, so both must outlive the walker. The
    // opening header is consumed here, which is why the first Step already yields a frame block.
    Walker(const std::vector<uint8_t>& file, const std::vector<BlockSpan>& blocks)
        : file_(file), blocks_(blocks), ds_(std::make_unique<DemoState>())
    {
        DM2_Init(ds_.get());
        players_.resize(1);
        ds_->players = players_.data();
        ds_->num_players = 1;
        DM2_WalkInit(&w_, ds_.get());
        w_.header = 1;
        while (w_.header && next_ < blocks_.size())
            WalkOne(nullptr, nullptr);
        Level();
    }
    // The same pointer for the walker's whole life: Level changes the state in place, so callers
    // may keep it across steps.
    const DemoState* State() const { return ds_.get(); }
    // A frame block, or a new level's header whole: the blocks read, 0 at the end.
    int Step(DM2MessageFn fn, void* user, bool* new_level)
    {
        *new_level = false;
        if (next_ >= blocks_.size())
            return 0;
        int n = 0;
        // Cleared first, so that a nonzero value after the walk means this very block opened a new
        // level.
        w_.header = 0;
        WalkOne(fn, user);
        n++;
        if (w_.header) {
            *new_level = true;
            // The header's remaining blocks go into the same step and into n, so a caller's block
            // count stays true across a level change: a header of 5 blocks returns 5, not 1.
            while (w_.header && next_ < blocks_.size()) {
                WalkOne(fn, user);
                n++;
            }
            Level();
        }
        return n;
    }

private:
    void WalkOne(DM2MessageFn fn, void* user)
    {
        const BlockSpan& s = blocks_[next_++];
        // The offset is that of the length field, so the payload starts 4 bytes on. It is copied
        // because the walker reads from a writable buffer while the file is const.
        data_.assign(file_.begin() + long(s.offset + 4), file_.begin() + long(s.offset + 4 + s.length));
        Block b;
        BlockInit(&b, data_.data(), data_.size());
        b.length = data_.size();
        w_.ds = ds_.get();
        DM2_WalkBlock(&w_, &b, fn, user);
    }
    void Level()
    {
        DM2_FillConfigstrings(ds_->configstrings);
        const int n = DM2_PlayerCount(ds_.get());
        // The assign clears what the last level left and may move the storage, so the state's
        // pointer and count have to be set again right after it.
        players_.assign(size_t(n > 0 ? n : 0), DemoPlayer{});
        ds_->players = players_.empty() ? nullptr : players_.data();
        ds_->num_players = int32_t(players_.size());
    }

    const std::vector<uint8_t>& file_;
    const std::vector<BlockSpan>& blocks_;
    size_t next_ = 0;
    std::unique_ptr<DemoState> ds_;
    std::vector<DemoPlayer> players_;
    DM2Walk w_{};
    std::vector<uint8_t> data_;
};

// Monotonic, so a change of the wall clock cannot disturb a measurement; only differences between
// two readings mean anything.
double NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// What FeedAhead gets through the walker's user pointer; ns points at the run's total and is added
// to.
struct Ahead {
    Director* d;
    const DemoState* ds;
    double* ns;
};

int FeedAhead(const DM2Message* m, void* user)
{
    auto* a = static_cast<Ahead*>(user);
    // Only what can concern the director is timed (the rest it passes over at once).
    if (m->id == SVC_PRINT || m->id == SVC_SOUND || m->id == SVC_MUZZLEFLASH || m->id == SVC_TEMP_ENTITY) {
        const double t0 = NowNs();
        Director_AheadMessage(a->d, a->ds, m);
        *a->ns += NowNs() - t0;
    }
    return 0;
}

// The caller sets the block number that new frags are given; the walker does not pass one to the
// callback.
struct Obituaries {
    const DemoState* ds;
    int64_t block;
    std::vector<Frag>* out;
};

// Appends f unless the same killer and victim stand within the last 10 blocks. With f at block 50
// a twin at 40 suppresses it, one at 39 does not. The backward search stops at the first older
// entry, so frags must be added in block order.
void AddFrag(std::vector<Frag>* out, const Frag& f)
{
    // A relay recording holds each line once for each of its players.
    for (auto it = out->rbegin(); it != out->rend() && it->block >= f.block - 10; ++it)
        if (it->victim == f.victim && it->killer == f.killer)
            return;
    out->push_back(f);
}

int CollectObituary(const DM2Message* m, void* user)
{
    auto* o = static_cast<Obituaries*>(user);
    Obituary ob;
    if (m->id == SVC_PRINT && m->level == 1 && m->text && Obituary_Parse(m->text, o->ds, &ob))
        AddFrag(o->out, Frag{o->block, ob.killer, ob.victim});
    return 0;
}

// An otherwise blank state holding the run's player skin strings, enough for the obituary parser
// and the name lookup to turn names into this run's slots.
std::unique_ptr<DemoState> NamesState(const DirectorRun& run)
{
    auto ds = std::make_unique<DemoState>();
    DM2_Init(ds.get());
    for (size_t i = 0; i < run.names.size() && i < size_t(MAX_MATCH_SLOTS); i++)
        snprintf(ds->configstrings[CS_PLAYERSKINS + i], CS_SIZE, "%s", run.names[i].c_str());
    return ds;
}

// Blocks played when the frame numbered `frame` (or the first after it) is shown; 0 when none is.
int64_t BlockOfFrame(const DirectorRun& run, int64_t frame)
{
    // Index i stands for block i + 1. With frames 100, 100, 102, frame 101 gives block 3, frame
    // 100 gives block 1, and 99 or 103 gives 0.
    const auto& f = run.frame_of_block;
    if (f.empty() || frame < f.front())
        return 0;
    for (size_t i = 0; i < f.size(); i++)
        if (f[i] >= frame)
            return int64_t(i) + 1;
    return 0;
}

} // namespace

DirectorRun RunDirector(const std::vector<uint8_t>& file, const DirectorRunOptions& options)
{
    DirectorRun run;
    const std::vector<BlockSpan> blocks = DemoBlocks(file);
    // Two separate walks, each with its own state: one is what the viewer sees, the other runs in
    // front of it. Both skip the same opening header, so their block counts can be compared.
    Walker play(file, blocks), ahead(file, blocks);
    auto d = std::make_unique<Director>();
    Director_Init(d.get(), &options.settings, options.map, 0);
    Ahead feed{d.get(), ahead.State(), &run.ahead_ns};
    int64_t played = 0, ahead_played = 0;
    bool ahead_done = false;
    for (;;) {
        bool new_level = false;
        // Made anew for each step, since played moves. Everything found in a step of several
        // blocks gets the number of its first block.
        Obituaries ob{play.State(), played + 1, &run.obituaries};
        const int n = play.Step(CollectObituary, &ob, &new_level);
        if (n == 0)
            break;
        played += n;
        // (The recordings measured hold one level; the read-ahead walks on
        // through a level change as playback does.)
        (void)new_level;
        // Reads ahead before the frame is decided, so the director knows what is coming. With
        // lookahead 50 and 10 blocks played, it goes on until at least 60 are read; a level header
        // may carry it past that.
        while (!ahead_done && ahead_played < played + options.lookahead) {
            bool level = false;
            const int a = ahead.Step(FeedAhead, &feed, &level);
            if (a == 0) {
                ahead_done = true;
                break;
            }
            ahead_played += a;
            const double t0 = NowNs();
            Director_AheadBlock(d.get(), ahead.State(), a);
            run.ahead_ns += NowNs() - t0;
        }
        // Cuts and applied events are noted before the call; comparing them afterwards shows what
        // this one frame did.
        const int before = d->cuts;
        const int64_t applied = d->applied;
        const double t0 = NowNs();
        const int pick = Director_Frame(d.get(), play.State(), played);
        run.frame_ns += NowNs() - t0;
        for (int64_t e = applied; e < d->applied; e++) {
            // The events lie in a ring and applied only counts up, hence the modulo. They are
            // copied right after the frame, before later events can take their places.
            const DirectorEvent& ev = d->events[e % DIRECTOR_EVENTS];
            if (ev.kind == DIRECTOR_FRAG)
                run.heard.push_back(Frag{ev.block, ev.actor, ev.subject});
        }
        if (d->cuts != before)
            run.lines.emplace_back(d->line);
        // One bit per slot, so only slots below 64 can be recorded. The dead mask is what the
        // played frame shows, the thought mask what the director believes, kept apart so the two
        // can be compared.
        uint64_t bits = 0, dead = 0, thought = 0;
        for (int i = 0; i < d->present_count; i++)
            if (d->present[i] < 64) {
                bits |= uint64_t(1) << d->present[i];
                if (DeadInFrame(play.State(), d->present[i]))
                    dead |= uint64_t(1) << d->present[i];
                if (d->players[d->present[i]].dead)
                    thought |= uint64_t(1) << d->present[i];
            }
        const DemoState* ds = play.State();
        const int64_t frame = ds->current_frame >= 0 ? ds->frames[ds->current_frame & UPDATE_MASK].serverframe : -1;
        // A step of several blocks repeats its result for each, which keeps index and block number
        // together: a step from 7 to 10 played fills indexes 7, 8 and 9.
        for (int i = 0; i < n; i++) {
            run.picks.push_back(pick);
            run.present.push_back(bits);
            run.dead.push_back(dead);
            run.thought_dead.push_back(thought);
            run.frame_of_block.push_back(frame);
        }
    }
    // Taken from the state after the last block, one entry per slot even when empty, so that the
    // index in names remains the slot.
    for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
        const char* cs = play.State()->configstrings[CS_PLAYERSKINS + s];
        run.names.emplace_back(cs, strnlen(cs, CS_SIZE));
    }
    return run;
}

bool DeadInFrame(const DemoState* ds, int slot)
{
    // The match's own knowledge decides when there is some; the entity is looked at only when that
    // is unknown.
    const int life = Match_PlayerLife(ds, slot);
    if (life != MATCH_LIFE_UNKNOWN)
        return life == MATCH_DEAD;
    const DemoFrame* f = DM2_CurrentFrame(ds);
    const int e = slot + 1;
    // A player whose entity is not in a valid current frame counts as not dead. Entity numbers
    // start one above the slots.
    if (ds->current_frame < 0 || f->serverframe != ds->current_frame || e >= MAX_EDICTS || !BitTest(f->present, e))
        return false;
    // A body still drawn but no longer solid is taken for a corpse; without a model there is
    // nothing to judge.
    return f->entities[e].modelindex != 0 && f->entities[e].solid == 0;
}

DeadFigures MeasureDead(const std::vector<int>& picks, const DirectorRun& run, int hold)
{
    DeadFigures f;
    // The range checks come before the shift, since picks may hold -1 and a shift by 64 or more is
    // undefined.
    auto dead = [&](size_t i) { return picks[i] >= 0 && picks[i] < 64 && i < run.dead.size() && (run.dead[i] >> picks[i] & 1); };
    int64_t stretch = 0, on_dead = 0;
    for (size_t i = 0; i < picks.size(); i++) {
        // Counts dead blocks in a row on one player, starting again at a cut. Picks 3, 3, 3, 5
        // with dead 0, 1, 1, 1 give 0, 1, 2, 1: longest 0.2 s, total 0.3 s.
        stretch = dead(i) && i > 0 && picks[i] == picks[i - 1] ? stretch + 1 : dead(i) ? 1 : 0;
        on_dead += dead(i);
        if (double(stretch) / 10.0 > f.longest)
            f.longest = double(stretch) / 10.0;
    }
    f.total = double(on_dead) / 10.0;
    size_t start = 0;
    for (size_t i = 1; i < picks.size(); i++) {
        if (picks[i] == picks[i - 1])
            continue;
        // Only changes from one player to another count; going to or from nobody is no cut, and
        // the stretch running when the picks end is left out.
        if (picks[start] >= 0 && picks[i] >= 0) {
            const double held = double(i - start) / 10.0;
            // An early cut is one made before hold blocks were up, away from a player dead in the
            // last block shown. Any other cut goes into shortest_other, where 0 means none yet, as
            // a real stretch is at least 0.1.
            if (int64_t(i - start) < hold && dead(i - 1)) {
                f.early_cuts++;
                f.shortest_early = f.early_cuts == 1 || held < f.shortest_early ? held : f.shortest_early;
                f.longest_early = held > f.longest_early ? held : f.longest_early;
            } else if (f.shortest_other == 0 || held < f.shortest_other) {
                f.shortest_other = held;
            }
        }
        start = i;
    }
    return f;
}

int FragsSeenFromCorpses(const std::vector<int>& picks, const DirectorRun& run, const std::vector<Frag>& truth, int corpse)
{
    int n = 0;
    for (const Frag& t : truth) {
        if (t.block < 1 || t.block > int64_t(picks.size()))
            continue;
        const size_t i = size_t(t.block - 1);
        const int p = picks[i];
        if (p < 0 || p >= 64 || (p != t.victim && p != t.killer))
            continue;
        int dead_for = 0;
        // Walks back from the frag's own block, that block included, for as long as the player was
        // dead. A victim whose dead bit first appears in the frag's block has dead_for 1, which a
        // corpse limit of 1 still allows.
        for (size_t j = i + 1; j-- > 0 && j < run.dead.size() && (run.dead[j] >> p & 1);)
            dead_for++;
        n += dead_for > corpse;
    }
    return n;
}

// Baseline that shows whoever leads on frags. truth must be in block order, as it is read through
// once; frags of a block count before that block's pick.
std::vector<int> LeaderPicks(const DirectorRun& run, const std::vector<Frag>& truth, int hold)
{
    MatchScore score;
    Score_Clear(&score);
    std::vector<int> picks;
    size_t next = 0;
    int pick = -1, leader = -1;
    int64_t since = 0;
    for (size_t i = 0; i < run.present.size(); i++) {
        const int64_t block = int64_t(i) + 1;
        for (; next < truth.size() && truth[next].block <= block; next++) {
            const Obituary o{truth[next].victim, truth[next].killer, 0};
            Score_Apply(&score, &o);
        }
        const uint64_t here = run.present[i];
        if (leader < 0 || !(here >> leader & 1))
            leader = -1;
        // Strictly more frags are needed to take the lead, so a tie keeps the present leader, and
        // the lowest slot wins when there was none.
        for (int s = 0; s < 64; s++)
            if ((here >> s & 1) && (leader < 0 || score.frags[s] > score.frags[leader]))
                leader = s;
        // A player who left is replaced at once, a mere change of leader waits out the hold: with
        // hold 50 and a cut at block 100, someone leading from 120 is shown at 150.
        if (pick < 0 || !(here >> pick & 1) || (leader != pick && block - since >= hold)) {
            if (leader != pick)
                since = block;
            pick = leader;
        }
        picks.push_back(pick);
    }
    return picks;
}

std::vector<int> RandomPicks(const DirectorRun& run, int hold, unsigned seed)
{
    // The same seed repeats the same picks, though the distribution's results may differ between
    // standard libraries.
    std::mt19937 rng(seed);
    std::vector<int> picks;
    int pick = -1;
    int64_t since = 0;
    for (size_t i = 0; i < run.present.size(); i++) {
        const int64_t block = int64_t(i) + 1;
        const uint64_t here = run.present[i];
        if (pick < 0 || !(here >> pick & 1) || block - since >= hold) {
            std::vector<int> others;
            for (int s = 0; s < 64; s++)
                if ((here >> s & 1) && s != pick)
                    others.push_back(s);
            // If the shown player is alone, he stays and since is not moved, so the cut comes in
            // the first block where somebody else is present.
            if (!others.empty()) {
                pick = others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(rng)];
                since = block;
            } else if (!(pick >= 0 && (here >> pick & 1))) {
                pick = -1;
            }
        }
        picks.push_back(pick);
    }
    return picks;
}

std::vector<int> BestPicks(const DirectorRun& run, const std::vector<Frag>& truth, int hold, int corpse)
{
    // Backwards over the blocks: value[p][h] is the most frags shown from
    // block i on, showing p there after h blocks of it (h capped at hold).
    const size_t n = run.present.size();
    const int P = 64;
    // gain[i][s] is 1 when showing slot s at index i shows a frag.
    std::vector<std::vector<int>> gain(n, std::vector<int>(P, 0));
    for (const Frag& t : truth)
        if (t.block >= 1 && t.block <= int64_t(n)) {
            for (int s : {t.killer, t.victim})
                if (s >= 0 && s < P)
                    gain[size_t(t.block - 1)][s] = 1; // one frag shown, from either side
        }
    const int H = hold;
    // Who may not be shown at block i (dead longer than `corpse` blocks), and
    // who may not be cut to (dead, past the block it died in, unless it is
    // back before that).
    std::vector<uint64_t> gone(n, 0), closed(n, 0);
    if (corpse > 0) {
        auto dead = [&](size_t i, int p) { return i < run.dead.size() && (run.dead[i] >> p & 1); };
        for (int p = 0; p < P; p++)
            for (size_t i = 0; i < n;) {
                if (!dead(i, p)) {
                    i++;
                    continue;
                }
                size_t end = i;
                while (end < n && dead(end, p))
                    end++;
                // With corpse 3 and a player dead at indexes 10 to 15, 13 to 15 are gone and 11 to
                // 15 closed. Index 10 stays open, and a death of 3 blocks or fewer closes nothing.
                for (size_t j = i; j < end; j++) {
                    if (int(j - i) >= corpse)
                        gone[j] |= uint64_t(1) << p;
                    if (j > i && int(end - i) > corpse)
                        closed[j] |= uint64_t(1) << p;
                }
                i = end;
            }
    }
    // The slot to show at block i when p was shown before it for h blocks. This table is the bulk
    // of the memory: 6000 blocks with hold 50 make 6000 * 64 * 51, about 19.6 million ints.
    std::vector<std::vector<std::vector<int>>> choice(n, std::vector<std::vector<int>>(P, std::vector<int>(size_t(H + 1), -1)));
    std::vector<std::vector<int>> next(P, std::vector<int>(size_t(H + 1), 0)), cur = next;
    for (size_t i = n; i-- > 0;) {
        // The two best slots to cut to are found once per block. The second serves when the best
        // is p itself, which spares a search for each p and h.
        int best = -1, best_v = -1, second = -1, second_v = -1;
        const uint64_t here = run.present[i] & ~gone[i], open = here & ~closed[i];
        for (int q = 0; q < P; q++) {
            if (!(open >> q & 1))
                continue;
            // After the block cut to, the new player has been shown for 1 block, capped at H so
            // that a hold of 0 or 1 stays inside the table.
            const int v = gain[i][q] + next[q][1 < H ? 1 : H];
            if (v > best_v) {
                second = best, second_v = best_v, best = q, best_v = v;
            } else if (v > second_v) {
                second = q, second_v = v;
            }
        }
        for (int p = 0; p < P; p++)
            for (int h = 0; h <= H; h++) {
                int v = -1, c = -1;
                if (here >> p & 1) {
                    v = gain[i][p] + next[p][h + 1 < H ? h + 1 : H];
                    c = p;
                }
                // Leaving p is allowed once the hold is full, or at any time when p is absent or
                // too long dead. A cut must gain strictly more, so on equal value the plan stays.
                if (h >= H || !(here >> p & 1)) {
                    const int q = best != p ? best : second;
                    const int qv = best != p ? best_v : second_v;
                    if (q >= 0 && qv > v) {
                        v = qv;
                        c = q;
                    }
                }
                cur[p][h] = v < 0 ? 0 : v;
                choice[i][p][h] = c;
            }
        // next now holds the values of block i for the step to i - 1. cur needs no clearing, as
        // each of its entries is written again.
        std::swap(cur, next);
    }
    std::vector<int> picks;
    int p = -1, h = H;
    for (size_t i = 0; i < n; i++) {
        int c = -1;
        // Nobody is shown yet, so there is no row to follow. A slot the plan would keep at full
        // hold is preferred, else the first open one, and its own choice is then taken.
        if (p < 0) {
            int bv = -1;
            for (int q = 0; q < P; q++)
                if ((run.present[i] & ~gone[i] & ~closed[i]) >> q & 1) {
                    const int v = choice[i][q][H] == q ? 1 : 0; // any present player may start
                    if (c < 0 || v > bv)
                        c = q, bv = v;
                }
            // start with whoever the plan from an open start would show
            if (c >= 0)
                c = choice[i][c][H];
        } else {
            c = choice[i][p][h];
        }
        // h counts the blocks shown before the current one, as in the tables. With H = 3 it goes
        // 0, 1, 2, 3 after a cut, so the next free cut is 3 blocks later.
        if (c != p)
            h = 0;
        p = c;
        h = h + 1 < H ? h + 1 : H;
        picks.push_back(p);
    }
    return picks;
}

DirectorFigures Measure(const std::vector<int>& picks, const std::vector<Frag>& truth)
{
    DirectorFigures f;
    for (const Frag& t : truth) {
        if (t.block < 1 || t.block > int64_t(picks.size()))
            continue;
        const int p = picks[size_t(t.block - 1)];
        f.frags++;
        if (p >= 0 && (p == t.victim || p == t.killer))
            f.shown++;
        // Falls, where killer and victim are the same, do not count as the killer shown. The test
        // for p >= 0 keeps a pick of nobody from matching an unknown killer of -1.
        if (p >= 0 && p == t.killer && t.killer != t.victim)
            f.killer_shown++;
    }
    std::vector<double> holds;
    int cuts = 0;
    size_t start = 0;
    for (size_t i = 1; i <= picks.size(); i++) {
        if (i < picks.size() && picks[i] == picks[i - 1])
            continue;
        // The stretch [start, i) ends here; only one ended by a cut is a hold.
        if (i < picks.size() && picks[start] >= 0 && picks[i] >= 0) {
            holds.push_back(double(i - start) / 10.0);
            cuts++;
        }
        start = i;
    }
    if (!holds.empty()) {
        std::sort(holds.begin(), holds.end());
        f.shortest_hold = holds.front();
        // With an even number of holds this is the upper of the middle two: of 4 it takes the
        // third.
        f.median_hold = holds[holds.size() / 2];
    }
    // 600 blocks are a minute: 10 cuts in 1200 blocks give 5 per minute.
    f.cuts_per_minute = picks.empty() ? 0 : cuts / (double(picks.size()) / 600.0);
    return f;
}

DirectorFigures MeasureRandom(const DirectorRun& run, const std::vector<Frag>& truth, int hold, int runs)
{
    // Supplies the frag count, which does not depend on the seed, and the hold figures, which
    // remain those of seed 1. Only shown, killer_shown and cuts are averaged, and runs must be at
    // least 1 as it divides them.
    DirectorFigures sum = Measure(RandomPicks(run, hold, 1), truth);
    double shown = 0, killer = 0, cuts = 0;
    for (int i = 0; i < runs; i++) {
        const DirectorFigures f = Measure(RandomPicks(run, hold, unsigned(i + 1)), truth);
        shown += f.shown;
        killer += f.killer_shown;
        cuts += f.cuts_per_minute;
    }
    // Shares kept as whole counts would round; the mean is carried in the counts' place.
    sum.shown = int(shown / runs + 0.5);
    sum.killer_shown = int(killer / runs + 0.5);
    sum.cuts_per_minute = cuts / runs;
    return sum;
}

std::vector<Frag> FragsFromLog(const std::string& log_text, const DirectorRun& run)
{
    auto ds = NamesState(run);
    std::vector<Frag> out;
    std::istringstream in(log_text);
    std::string line;
    while (std::getline(in, line)) {
        // A line is frame, level and text, parted by tabs. For frame 1200 at level 1 the tabs are
        // at 4 and 6, so the level is the one character at 5 and the text starts at 7. Lines with
        // fewer tabs or another level are passed over.
        const size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos || line.substr(a + 1, b - a - 1) != "1")
            continue;
        Obituary o;
        // getline took the newline off; it is put back so the parser sees the line as it stands in
        // a print.
        if (!Obituary_Parse((line.substr(b + 1) + "\n").c_str(), ds.get(), &o))
            continue;
        // The first column must begin with a number, or stoll throws.
        const int64_t block = BlockOfFrame(run, std::stoll(line.substr(0, a)));
        if (block > 0)
            AddFrag(&out, Frag{block, o.killer, o.victim});
    }
    return out;
}

std::vector<Frag> FragsFromRecording(const std::vector<uint8_t>& other, const DirectorRun& run)
{
    const std::vector<BlockSpan> blocks = DemoBlocks(other);
    Walker w(other, blocks);
    std::vector<Frag> found;
    Obituaries ob{w.State(), 0, &found};
    std::vector<int64_t> frames;
    for (;;) {
        bool level = false;
        const size_t before = found.size();
        // Counts steps of the other recording, not blocks of this run; it serves only AddFrag's
        // search for duplicates.
        ob.block++;
        if (w.Step(CollectObituary, &ob, &level) == 0)
            break;
        const DemoState* ds = w.State();
        const int64_t frame = ds->current_frame >= 0 ? ds->frames[ds->current_frame & UPDATE_MASK].serverframe : -1;
        // Keeps frames parallel to found, with the frame the state is at after the step that
        // brought the frag. Server frames are what ties the two recordings together, so both must
        // come from the same match.
        for (size_t i = before; i < found.size(); i++)
            frames.push_back(frame);
    }
    // The other recording's slots are renamed to this one's by name.
    auto names = NamesState(run);
    std::vector<Frag> out;
    for (size_t i = 0; i < found.size(); i++) {
        // Names come from the other recording's final state. An empty name here never matches, and
        // a slot without a counterpart becomes -1.
        auto slot_here = [&](int slot) {
            if (slot < 0)
                return -1;
            char name[64];
            Match_PlayerName(w.State(), slot, name, sizeof name);
            for (int s = 0; s < MAX_MATCH_SLOTS; s++) {
                char here[64];
                Match_PlayerName(names.get(), s, here, sizeof here);
                if (here[0] && strcmp(here, name) == 0)
                    return s;
            }
            return -1;
        };
        const int64_t block = BlockOfFrame(run, frames[i]);
        const int victim = slot_here(found[i].victim);
        // A frag is dropped when its victim is unknown here or no block shows its frame; an
        // unknown killer is kept as -1.
        if (block > 0 && victim >= 0)
            AddFrag(&out, Frag{block, slot_here(found[i].killer), victim});
    }
    return out;
}

} // namespace cinetest
