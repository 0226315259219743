// The frag log of the recording playing and the count at the position.
#include "server/web/match.h"

#include <vector>

#include "common/match_trace.h"

namespace {

// Enough for hours of a busy match; past it, later frags are not logged.
constexpr size_t kMaxLogged = 1 << 18;
// A move forward by at most this many blocks is playback going on (a late
// writer's burst included): its frags are events. Anything else is a jump.
constexpr int64_t kStep = 20;

std::vector<MatchFrag> logged;
int64_t complete;      // positions up to this are fully logged
int64_t open_at = -1;  // the block the dedup below belongs to
PrintDedup dedup;
MatchScore score;
int64_t counted;       // the count includes every frag with at <= counted
size_t next_frag;      // first entry not yet counted

void Recount(int64_t position)
{
    Score_Clear(&score);
    next_frag = 0;
    while (next_frag < logged.size() && logged[next_frag].at <= position) {
        const MatchFrag& f = logged[next_frag++];
        if (f.ob.victim < 0)
            Score_Clear(&score);
        else
            Score_Apply(&score, &f.ob);
    }
    counted = position;
}

} // namespace

void Match_Reset()
{
    logged.clear();
    complete = 0;
    open_at = -1;
    Score_Clear(&score);
    counted = 0;
    next_frag = 0;
}

void Match_Print(int64_t at, const char* text, const DemoState* ds)
{
    if (at <= complete || logged.size() >= kMaxLogged)
        return;
    if (at != open_at) {
        open_at = at;
        dedup.Begin();
    }
    if (dedup.Seen(text))
        return;
    Obituary o;
    if (!Obituary_Parse(text, ds, &o))
        return;
    MatchFrag f{};
    f.at = at;
    f.ob = o;
    float angles[3];
    f.placed = Match_PlayerPlace(ds, o.victim, f.pos, angles);
    logged.push_back(f);
}

void Match_Read(int64_t at)
{
    if (at > complete)
        complete = at;
}

void Match_Level(int64_t at)
{
    if (at <= complete || logged.size() >= kMaxLogged)
        return;
    MatchFrag f{};
    f.at = at;
    f.ob = {-1, -1, 0};
    logged.push_back(f);
}

void Match_Advance(int64_t position, void (*passed)(const MatchFrag& f))
{
    if (position < counted || position - counted > kStep || next_frag > logged.size()) {
        Recount(position);
        return;
    }
    while (next_frag < logged.size() && logged[next_frag].at <= position) {
        const MatchFrag& f = logged[next_frag++];
        if (f.ob.victim < 0) {
            Score_Clear(&score);
            continue;
        }
        Score_Apply(&score, &f.ob);
        if (passed)
            passed(f);
    }
    counted = position;
}

const MatchScore* Match_Score() { return &score; }
int64_t Match_Logged() { return int64_t(logged.size()); }
