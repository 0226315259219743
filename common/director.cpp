#include "common/director.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/bsp.h"
#include "common/chat.h"
#include "common/director_parts.h"

using namespace director_parts;

namespace {

constexpr int kRecent = 30;          // blocks of the past a score still looks at (shots, pain)
// What showing a player earns in one step of the plan.
constexpr float kKill = 1.0f;        // a frag, shown from its killer
constexpr float kDeath = 0.8f;       // ... or from its victim
constexpr float kBuildUp = 0.3f;     // the killer shown for a second or more before its frag
constexpr float kFight = 0.05f;      // a shot at or from the player, pain
constexpr float kFightCap = 0.25f;   // fights of one step at most
constexpr float kPowerup = 0.2f;     // carrying a powerup (first steps, fading)
constexpr float kClosing = 0.15f;    // drawing near an opponent in sight (first steps)
constexpr float kLeader = 0.02f;     // the frag leader, each step
constexpr float kCut = 0.35f;       // what a cut costs
constexpr float kCutEdge = 0.05f;    // a cut must gain at least this
constexpr int kFightSpan = 20;       // shots and pain this far from now name a rival
constexpr float kSightRange = 1500;  // opponents further off are not "in sight"
constexpr int kClosingSpan = 10;     // blocks over which closing in is judged
constexpr float kClosingBy = 100;    // units drawn nearer over them
constexpr int kJustNow = 30;         // blocks a frag is still news on the line

// The player `slot`'s score is about `rival` with this weight: the one of the
// greatest weight is its rival, whom its line names.
void Rival(Director* d, int slot, float w, int rival)
{
    if (slot < 0 || slot >= MAX_MATCH_SLOTS || w <= 0 || !d->players[slot].present)
        return;
    DirectorPlayer& p = d->players[slot];
    if (rival >= 0 && rival != slot && d->players[rival].present && w > p.rival_weight) {
        p.rival_weight = w;
        p.rival = int16_t(rival);
    }
}

void ReadPlayers(Director* d, const DemoState* ds, int64_t block)
{
    // Those present last frame are marked, so a trail goes on where it may
    // and nobody stays present who is not.
    int16_t before[MAX_MATCH_SLOTS];
    const int had = d->present_count;
    for (int i = 0; i < had; i++) {
        before[i] = d->present[i];
        d->players[before[i]].present = 2;
    }
    d->present_count = 0;
    const int slots = Slots(ds);
    for (int slot = 0; slot < slots; slot++) {
        DirectorPlayer& p = d->players[slot];
        float origin[3], angles[3];
        const bool was = p.present == 2;
        p.present = 0;
        if (!Named(ds, slot) || !Match_PlayerPlace(ds, slot, origin, angles))
            continue;
        if (!was || Distance(origin, p.origin) > kTeleport)
            p.trail_since = block;
        p.present = 1;
        memcpy(p.origin, origin, sizeof p.origin);
        memcpy(p.trail[block & (DIRECTOR_TRAIL - 1)], origin, sizeof origin);
        p.cluster = int16_t(Cluster(d, origin));
        p.effects = Match_PlayerEffects(ds, slot);
        p.score = 0;
        p.rival = -1;
        p.rival_weight = 0;
        p.seen = -1;
        p.seen_distance = 0;
        p.closing = 0;
        d->present[d->present_count++] = int16_t(slot);
    }
    for (int i = 0; i < had; i++)
        if (d->players[before[i]].present == 2)
            d->players[before[i]].present = 0;
}

// The nearest opponent each player can see, and whether they are drawing nearer.
void ReadSight(Director* d, int64_t block)
{
    const int64_t then = block - kClosingSpan;
    for (int i = 0; i < d->present_count; i++) {
        DirectorPlayer& p = d->players[d->present[i]];
        if (p.dead)
            continue;
        for (int j = i + 1; j < d->present_count; j++) {
            DirectorPlayer& q = d->players[d->present[j]];
            if (q.dead)
                continue;
            const float dx = p.origin[0] - q.origin[0], dy = p.origin[1] - q.origin[1], dz = p.origin[2] - q.origin[2];
            const float dd = dx * dx + dy * dy + dz * dz;
            if (dd > kSightRange * kSightRange || !Sees(d, p.origin, p.cluster, q.origin, q.cluster))
                continue;
            const float dist = std::sqrt(dd);
            bool closing = false;
            if (p.trail_since <= then && q.trail_since <= then)
                closing = Distance(p.trail[then & (DIRECTOR_TRAIL - 1)], q.trail[then & (DIRECTOR_TRAIL - 1)]) - dist > kClosingBy;
            if (p.seen < 0 || dist < p.seen_distance) {
                p.seen = d->present[j];
                p.seen_distance = dist;
                p.closing = closing;
            }
            if (q.seen < 0 || dist < q.seen_distance) {
                q.seen = d->present[i];
                q.seen_distance = dist;
                q.closing = closing;
            }
        }
    }
}

int StepOf(const Director* d, int64_t block, int steps)
{
    if (block < d->now)
        return -1;
    const int64_t k = (block - d->now) / DIRECTOR_STEP;
    return k < steps ? int(k) : -1;
}

// Who is alive, dying or a corpse at the start of each step ahead: from each
// player's life as playback stands, then the deaths and respawns read ahead.
void Lives(Director* d, int steps, const int16_t* index)
{
    const int n = d->present_count;
    uint8_t dead[MAX_MATCH_SLOTS];
    int64_t since[MAX_MATCH_SLOTS];
    int16_t killer[MAX_MATCH_SLOTS];
    for (int i = 0; i < n; i++) {
        const DirectorPlayer& p = d->players[d->present[i]];
        dead[i] = p.dead;
        since[i] = p.died_at;
        killer[i] = p.killer >= 0 && d->players[p.killer].present ? index[p.killer] : -1;
    }
    int64_t e = d->applied > d->first_event ? d->applied : d->first_event;
    for (int k = 0; k < steps; k++) {
        const int64_t at = d->now + int64_t(k) * DIRECTOR_STEP;
        for (; e < d->next_event && d->events[e % DIRECTOR_EVENTS].block <= at; e++) {
            const DirectorEvent& ev = d->events[e % DIRECTOR_EVENTS];
            if (ev.subject < 0 || !d->players[ev.subject].present)
                continue;
            const int i = index[ev.subject];
            if (ev.kind == DIRECTOR_DIED && !dead[i]) {
                dead[i] = 1;
                since[i] = ev.block;
            } else if (ev.kind == DIRECTOR_RESPAWN) {
                dead[i] = 0;
                killer[i] = -1;
            } else if (ev.kind == DIRECTOR_FRAG) {
                killer[i] = ev.actor >= 0 && ev.actor != ev.subject && d->players[ev.actor].present ? index[ev.actor] : -1;
            }
        }
        for (int i = 0; i < n; i++)
            d->killer[k][i] = dead[i] ? killer[i] : -1;
        for (int i = 0; i < n; i++)
            d->life[k][i] = !dead[i] || since[i] == at             ? DIRECTOR_ALIVE
                            : at - since[i] < DIRECTOR_DEATH_SHOWN ? DIRECTOR_DYING
                                                                   : DIRECTOR_CORPSE;
    }
    // The dying are open to a cut only when they are back before they are a
    // corpse (not known past the last step: then not).
    for (int i = 0; i < n; i++) {
        uint8_t back = 0;
        for (int k = steps - 1; k >= 0; k--) {
            back = d->life[k][i] == DIRECTOR_ALIVE ? 1 : d->life[k][i] == DIRECTOR_CORPSE ? 0 : back;
            d->open[k][i] = back;
        }
    }
}

// What showing each present player earns in each step ahead, and whom its
// score is most about.
void Rewards(Director* d, int steps)
{
    const int n = d->present_count;
    int16_t index[MAX_MATCH_SLOTS];
    for (int i = 0; i < n; i++)
        index[d->present[i]] = int16_t(i);
    Lives(d, steps, index);
    for (int k = 0; k < steps; k++)
        for (int i = 0; i < n; i++)
            d->reward[k][i] = d->kills[k][i] = 0;
    float fights[DIRECTOR_STEPS][MAX_MATCH_SLOTS];
    for (int k = 0; k < steps; k++)
        for (int i = 0; i < n; i++)
            fights[k][i] = 0;
    auto fight = [&](int slot, int k, float w) {
        if (slot >= 0 && d->players[slot].present && k >= 0)
            fights[k][index[slot]] += w;
    };
    const int64_t end = d->now + int64_t(steps) * DIRECTOR_STEP;
    for (int64_t e = d->first_event; e < d->next_event; e++) {
        const DirectorEvent& ev = d->events[e % DIRECTOR_EVENTS];
        if (ev.block >= end)
            break;
        const int64_t dt = ev.block - d->now;
        // Fights of the last second are part of what is seen now.
        const int k = dt < 0 && dt >= -10 ? 0 : StepOf(d, ev.block, steps);
        const float near = dt < 0 ? 0.5f : 1.0f;
        switch (ev.kind) {
        case DIRECTOR_FRAG:
            if (dt < 0)
                break;
            if (ev.actor >= 0 && ev.actor != ev.subject && d->players[ev.actor].present) {
                d->reward[k][index[ev.actor]] += kKill;
                d->kills[k][index[ev.actor]] += 1;
            }
            if (ev.subject >= 0 && d->players[ev.subject].present)
                d->reward[k][index[ev.subject]] += kDeath;
            Rival(d, ev.actor, 3.0f / float(1 + dt / DIRECTOR_STEP), ev.subject);
            Rival(d, ev.subject, 2.0f / float(1 + dt / DIRECTOR_STEP), ev.actor);
            break;
        case DIRECTOR_SHOT:
        case DIRECTOR_HURT:
            if (dt < -10)
                break;
            fight(ev.actor, k, kFight * near);
            fight(ev.subject, k, kFight * near);
            if (ev.actor >= 0 && ev.subject >= 0 && dt <= kFightSpan && dt >= -kFightSpan) {
                Rival(d, ev.actor, 0.5f, ev.subject);
                Rival(d, ev.subject, 0.5f, ev.actor);
            }
            break;
        default:
            break;
        }
    }
    int32_t lead = 0;
    for (int i = 0; i < n; i++)
        if (d->score.frags[d->present[i]] > lead)
            lead = d->score.frags[d->present[i]];
    for (int i = 0; i < n; i++) {
        DirectorPlayer& p = d->players[d->present[i]];
        const bool leader = lead > 0 && d->score.frags[d->present[i]] == lead;
        for (int k = 0; k < steps; k++) {
            // A corpse earns nothing; the moment of a death counts as any other.
            if (d->life[k][i] == DIRECTOR_CORPSE)
                continue;
            float r = fights[k][i] < kFightCap ? fights[k][i] : kFightCap;
            if ((p.effects & MATCH_POWERUPS) && k < 4)
                r += kPowerup * float(4 - k) / 4;
            if (p.seen >= 0 && p.closing && k < 2)
                r += kClosing;
            if (leader)
                r += kLeader;
            d->reward[k][i] += r;
        }
        if (p.seen >= 0 && p.closing && p.rival < 0)
            p.rival = p.seen;
    }
}

// The best plan from each step on, for each player shown and how long it has
// been held (in steps), backwards from the last step; returns the step-1
// values in d->value[1] and each player's worth if shown from now in
// players[].score.
void Plan(Director* d, int steps, int hold_steps)
{
    const int n = d->present_count;
    float (*next)[DIRECTOR_HOLD_STEPS + 1] = d->value[0];
    float (*cur)[DIRECTOR_HOLD_STEPS + 1] = d->value[1];
    for (int i = 0; i < n; i++)
        for (int h = 0; h <= hold_steps; h++)
            next[i][h] = 0;
    const int first = hold_steps < 1 ? 0 : 1;
    for (int k = steps - 1; k >= 1; k--) {
        // Cutting to j at this step: its reward, the cut, then held one step;
        // only to those open to a cut while there are any.
        bool living = false;
        for (int j = 0; j < n; j++)
            living = living || d->open[k][j];
        int best = -1, second = -1;
        float sw_best = 0, sw_second = 0;
        for (int j = 0; j < n; j++) {
            if (living && !d->open[k][j])
                continue;
            const float v = d->reward[k][j] - kCut + next[j][first];
            if (best < 0 || v > sw_best) {
                second = best;
                sw_second = sw_best;
                best = j;
                sw_best = v;
            } else if (second < 0 || v > sw_second) {
                second = j;
                sw_second = v;
            }
        }
        for (int i = 0; i < n; i++) {
            // A hold ends on a corpse whatever its length: the cut is taken.
            const bool corpse = living && d->life[k][i] == DIRECTOR_CORPSE;
            const int j = best != i ? best : second;
            const float alt = j == best ? sw_best : sw_second;
            // Off the dead, to its killer: the shot the viewer expects next,
            // no cut to pay for.
            const int killer = d->killer[k][i];
            const bool to_killer = killer >= 0 && killer != i && d->life[k][killer] == DIRECTOR_ALIVE;
            const float killer_value = to_killer ? d->reward[k][killer] + next[killer][first] : 0;
            const float buildup = kBuildUp * d->kills[k][i];
            for (int h = 0; h <= hold_steps; h++) {
                const int later = h + 1 < hold_steps ? h + 1 : hold_steps;
                float v = d->reward[k][i] + (h >= 2 ? buildup : 0) + next[i][later];
                if (h >= hold_steps || corpse) {
                    if (j >= 0 && (alt > v || corpse))
                        v = alt;
                    if (to_killer && (killer_value > v || (corpse && j < 0)))
                        v = killer_value;
                }
                cur[i][h] = v;
            }
        }
        float (*t)[DIRECTOR_HOLD_STEPS + 1] = next;
        next = cur;
        cur = t;
    }
    // `next` holds step 1 now; keep it in value[1].
    if (next != d->value[1])
        for (int i = 0; i < n; i++)
            for (int h = 0; h <= hold_steps; h++)
                d->value[1][i][h] = next[i][h];
    if (steps <= 1)
        for (int i = 0; i < n; i++)
            for (int h = 0; h <= hold_steps; h++)
                d->value[1][i][h] = 0;
    for (int i = 0; i < n; i++)
        d->players[d->present[i]].score = d->reward[0][i] + d->value[1][i][first];
}

// Shots between the two in the last kFightSpan blocks, either way.
bool Fighting(const Director* d, int a, int b)
{
    for (int64_t i = d->next_event - 1; i >= d->first_event; i--) {
        const DirectorEvent& e = d->events[i % DIRECTOR_EVENTS];
        if (e.block > d->now)
            continue;
        if (e.block < d->now - kFightSpan)
            break;
        if ((e.kind == DIRECTOR_SHOT || e.kind == DIRECTOR_HURT) &&
            ((e.actor == a && e.subject == b) || (e.actor == b && e.subject == a)))
            return true;
    }
    return false;
}

bool Leads(const Director* d, int slot)
{
    for (int i = 0; i < d->present_count; i++)
        if (d->score.frags[d->present[i]] > d->score.frags[slot])
            return false;
    return true;
}

// The reason for a pick, from what can be seen now (never what is to come).
void Describe(Director* d, const DemoState* ds, int slot)
{
    d->line[0] = 0;
    if (slot < 0)
        return;
    const DirectorPlayer& p = d->players[slot];
    auto alive = [d](int s) { return s >= 0 && d->players[s].present && !d->players[s].dead; };
    // Who the line names besides: whom it killed or was killed by, else its
    // rival, else the nearest opponent in sight; never a corpse it is not
    // about.
    const bool fragged = alive(slot) && p.fragged >= 0 && d->now - p.fragged_at <= kJustNow;
    int rival = p.dead ? p.killer : fragged ? p.fragged : alive(p.rival) ? p.rival : p.seen;
    if (rival == slot || (rival >= 0 && !d->players[rival].present))
        rival = -1;
    // Names as a recording has them, cleaned as a chat line's: the line is one line.
    char raw[32], name[32], other[32] = "", why[64];
    Match_PlayerName(ds, slot, raw, sizeof raw);
    Chat_Clean(raw, name, sizeof name, CHAT_NAME);
    if (rival >= 0) {
        Match_PlayerName(ds, rival, raw, sizeof raw);
        Chat_Clean(raw, other, sizeof other, CHAT_NAME);
    }
    if (p.dead && rival >= 0)
        snprintf(why, sizeof why, "fragged by %s", other);
    else if (p.dead)
        snprintf(why, sizeof why, "down");
    else if (p.effects & EF_QUAD)
        snprintf(why, sizeof why, "has the Quad Damage");
    else if (p.effects & EF_PENT)
        snprintf(why, sizeof why, "is invulnerable");
    else if (p.effects & EF_DOUBLE)
        snprintf(why, sizeof why, "has the Double Damage");
    else if (p.effects & (EF_FLAG1 | EF_FLAG2))
        snprintf(why, sizeof why, "carries the flag");
    else if (fragged && rival >= 0)
        snprintf(why, sizeof why, "fragged %s", other);
    else if (rival >= 0 && Fighting(d, slot, rival))
        snprintf(why, sizeof why, "fighting %s", other);
    else if (rival >= 0 && p.seen == rival)
        snprintf(why, sizeof why, "closing in on %s", other);
    else if (rival >= 0)
        snprintf(why, sizeof why, "hunting %s", other);
    else if (d->score.frags[slot] > 0 && Leads(d, slot))
        snprintf(why, sizeof why, "leads with %d frags", int(d->score.frags[slot]));
    else
        snprintf(why, sizeof why, "on the move");
    snprintf(d->line, sizeof d->line, "Director: %.31s - %.51s", name, why);
}

} // namespace

DirectorSettings Director_DefaultSettings() { return DirectorSettings{30, 60, 2.5f}; }

void Director_Init(Director* d, const DirectorSettings* settings, const BspMap* map, int64_t block)
{
    memset(static_cast<void*>(d), 0, sizeof *d);
    d->settings = settings ? *settings : Director_DefaultSettings();
    if (d->settings.hold < 1)
        d->settings.hold = 1;
    if (d->settings.horizon < 0)
        d->settings.horizon = 0;
    d->map = map;
    d->pick = -1;
    Director_Restart(d, block, true);
}

void Director_Restart(Director* d, int64_t block, bool new_level)
{
    d->first_event = d->next_event = d->applied = 0;
    d->ahead_block = d->now = block;
    ForgetAhead(d);
    for (DirectorPlayer& p : d->players) {
        p.present = 0;
        p.dead = 0;
        p.died_at = p.fragged_at = kLongAgo;
        p.killer = p.fragged = -1;
    }
    d->present_count = 0;
    d->pick_since = block;
    if (new_level) {
        Score_Clear(&d->score);
        d->pick = -1;
        d->line[0] = 0;
    }
}

int Director_Frame(Director* d, const DemoState* ds, int64_t block)
{
    d->now = block;
    ReadPlayers(d, ds, block);
    // What is past is counted; what is long past is let go.
    if (d->applied < d->first_event)
        d->applied = d->first_event;
    for (; d->applied < d->next_event; d->applied++) {
        const DirectorEvent& e = d->events[d->applied % DIRECTOR_EVENTS];
        if (e.block > block)
            break;
        if (e.subject < 0)
            continue;
        DirectorPlayer& p = d->players[e.subject];
        if (e.kind == DIRECTOR_FRAG) {
            const Obituary o{e.subject, e.actor, e.mod};
            Score_Apply(&d->score, &o);
            p.killer = e.actor != e.subject ? e.actor : -1;
            if (e.actor >= 0 && e.actor != e.subject) {
                d->players[e.actor].fragged = e.subject;
                d->players[e.actor].fragged_at = e.block;
            }
        } else if (e.kind == DIRECTOR_DIED && !p.dead) {
            p.dead = 1;
            p.died_at = e.block;
        } else if (e.kind == DIRECTOR_RESPAWN) {
            p.dead = 0;
            p.killer = -1;
        }
    }
    while (d->first_event < d->applied && d->events[d->first_event % DIRECTOR_EVENTS].block < block - kRecent)
        d->first_event++;
    ReadSight(d, block);

    int steps = d->settings.horizon / DIRECTOR_STEP + 1;
    steps = steps > DIRECTOR_STEPS ? DIRECTOR_STEPS : steps;
    int hold_steps = (d->settings.hold + DIRECTOR_STEP - 1) / DIRECTOR_STEP;
    hold_steps = hold_steps > DIRECTOR_HOLD_STEPS ? DIRECTOR_HOLD_STEPS : hold_steps;
    Rewards(d, steps);
    Plan(d, steps, hold_steps);

    // Cutting now: the best other player's plan; staying: the current one's.
    const int n = d->present_count;
    int cur = -1;
    for (int i = 0; i < n; i++)
        if (d->present[i] == d->pick)
            cur = i;
    // A cut goes only to those open to one while there are any.
    bool living = false;
    for (int i = 0; i < n; i++)
        living = living || (i != cur && d->open[0][i]);
    int best = -1;
    float sw = 0;
    for (int i = 0; i < n; i++) {
        if (i == cur || (living && !d->open[0][i]))
            continue;
        const float v = d->players[d->present[i]].score - kCut;
        if (best < 0 || v > sw || (v == sw && d->score.frags[d->present[i]] > d->score.frags[d->present[best]])) {
            best = i;
            sw = v;
        }
    }
    // Off a dead pick, its killer is the natural next shot (the viewer has
    // just seen it fire), and a cut to it costs nothing.
    if (cur >= 0 && d->life[0][cur] != DIRECTOR_ALIVE) {
        const int killer = d->killer[0][cur];
        if (killer >= 0 && killer != cur && d->life[0][killer] == DIRECTOR_ALIVE &&
            (best < 0 || d->players[d->present[killer]].score >= sw)) {
            best = killer;
            sw = d->players[d->present[killer]].score;
        }
    }
    bool cut = false;
    if (cur < 0) {
        cut = true;
    } else if (d->life[0][cur] == DIRECTOR_CORPSE && best >= 0 && d->open[0][best]) {
        // A corpse is left at once, inside the hold or not.
        cut = true;
    } else if (best >= 0) {
        const int64_t held = block - d->pick_since;
        int h = int(held / DIRECTOR_STEP);
        h = h > hold_steps ? hold_steps : h;
        const int later = h + 1 < hold_steps ? h + 1 : hold_steps;
        const float stay = d->reward[0][cur] + (h >= 2 ? kBuildUp * d->kills[0][cur] : 0) + d->value[1][cur][later];
        if (held >= d->settings.hold)
            cut = sw > stay + kCutEdge;
        else if (d->settings.early_margin > 0)
            cut = sw > stay + d->settings.early_margin;
    }
    if (cut) {
        const int to = best >= 0 ? d->present[best] : -1;
        if (to != d->pick) {
            d->pick = to;
            d->pick_since = block;
            if (to >= 0)
                d->cuts++;
            Describe(d, ds, to);
        }
    }
    return d->pick;
}
