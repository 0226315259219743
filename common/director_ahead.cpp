// The read-ahead's half of the director: what the messages of the blocks
// ahead of playback tell of the match, turned into events (frags, shots and
// whom they were aimed at, pain), and where each player is.
#include <cmath>
#include <cstring>

#include "common/director.h"
#include "common/director_parts.h"

using namespace director_parts;

namespace {

constexpr float kAimRange = 3000;
constexpr float kAimCone = 0.9063078f; // cosine of 25 degrees either side of a shooter's yaw
constexpr int kSameDeath = 10;       // a death heard and an obituary this close are one frag
constexpr int kAttackMemory = 30;    // a death heard is the last attacker's frag within this
constexpr int kPainMemory = 15;
constexpr int kEventTeleport = 6;    // the stock game's event on a body that respawns (or takes a teleporter)

// Whether the frame as decoded so far shows the player alive: its recorded
// state, else its body, which a stock server sends as a solid box only while
// the player lives (a corpse or a gibbed head is not solid).
bool Standing(const DemoState* ds, int slot)
{
    const int life = Match_PlayerLife(ds, slot);
    if (life != MATCH_LIFE_UNKNOWN)
        return life == MATCH_ALIVE;
    const DemoFrame* f = DM2_CurrentFrame(ds);
    const int e = slot + 1;
    return ds->current_frame >= 0 && e < MAX_EDICTS && BitTest(f->present, e) && f->entities[e].solid != 0;
}

void Died(Director* d, const DemoState* ds, int slot, int64_t block)
{
    DirectorAheadPlayer& a = d->ahead[slot];
    if (a.dead)
        return;
    a.dead = 1;
    // Respawned and killed in one frame (on a spawn point someone else took
    // at the same time): it was never seen alive, its death goes on.
    DirectorEvent* back = a.respawned_at == block ? EventAt(d, a.respawn_event) : nullptr;
    if (back && back->kind == DIRECTOR_RESPAWN && back->subject == slot && !Standing(ds, slot)) {
        back->kind = 0;
        return;
    }
    a.died_at = block;
    Push(d, DIRECTOR_DIED, -1, slot, block);
}

// Back in the game. Once a block, and not in the block it died in: the
// signs of life read in that block (its state, its body) may be from before
// its death.
void Respawned(Director* d, int slot, int64_t block)
{
    DirectorAheadPlayer& a = d->ahead[slot];
    if (!a.dead || a.died_at >= block || a.respawned_at == block)
        return;
    a.dead = 0;
    a.respawned_at = block;
    a.respawn_event = d->next_event;
    Push(d, DIRECTOR_RESPAWN, -1, slot, block);
}

// What the frame as decoded so far says of a player's life: its recorded
// state tells it outright; a body only that it respawned (the teleport of a
// respawn on it).
void ReadLife(Director* d, const DemoState* ds, int slot, int64_t block)
{
    const int life = Match_PlayerLife(ds, slot);
    if (life == MATCH_DEAD) {
        Died(d, ds, slot, block);
    } else if (life == MATCH_ALIVE) {
        Respawned(d, slot, block);
    } else if (d->ahead[slot].dead) {
        const DemoFrame* f = DM2_CurrentFrame(ds);
        const int e = slot + 1;
        if (ds->current_frame >= 0 && e < MAX_EDICTS && BitTest(f->present, e) && f->entities[e].event == kEventTeleport)
            Respawned(d, slot, block);
    }
}

// A dead player neither feels pain nor fires: one that does is back, unless
// its recorded state, which tells its life outright, says otherwise.
void SignOfLife(Director* d, const DemoState* ds, int slot, int64_t block)
{
    if (Match_PlayerLife(ds, slot) == MATCH_LIFE_UNKNOWN)
        Respawned(d, slot, block);
}

// The player the shooter is aiming at: the one nearest its line of fire
// among those it can see, -1 when none is near it.
int AimedAt(const Director* d, int shooter)
{
    const DirectorAheadPlayer& s = d->ahead[shooter];
    if (!s.present)
        return -1;
    int best = -1;
    float best_cost = 1e30f;
    for (int i = 0; i < d->ahead_count; i++) {
        const int q = d->ahead_present[i];
        const DirectorAheadPlayer& t = d->ahead[q];
        if (q == shooter || t.dead)
            continue;
        const float dx = t.origin[0] - s.origin[0], dy = t.origin[1] - s.origin[1];
        const float dd = dx * dx + dy * dy;
        if (dd > kAimRange * kAimRange || dd < 1)
            continue;
        const float dist = std::sqrt(dd);
        // The cosine of the angle off the shooter's line.
        const float c = (dx * s.facing[0] + dy * s.facing[1]) / dist;
        if (c < kAimCone || !Sees(d, s.origin, s.cluster, t.origin, t.cluster))
            continue;
        const float cost = (1 - c) * 200 + dist / 200;
        if (cost < best_cost) {
            best_cost = cost;
            best = q;
        }
    }
    return best;
}

void ReadObituary(Director* d, const DemoState* ds, const char* text, int64_t block)
{
    Obituary o;
    if (!Obituary_Parse(text, ds, &o))
        return;
    DirectorAheadPlayer& v = d->ahead[o.victim];
    // A relay recording holds the line once for each of its players.
    if (block - v.obituary_at <= kSameDeath)
        return;
    v.obituary_at = block;
    v.attacker = -1;
    // A death told while the player seemed dead already: its respawn went unseen.
    if (v.dead && block - v.died_at > kSameDeath)
        Respawned(d, o.victim, block);
    Died(d, ds, o.victim, block);
    const int killer = o.killer;
    DirectorEvent* heard = block - v.death_at <= kSameDeath ? EventAt(d, v.death_event) : nullptr;
    DirectorEvent* e = heard && !heard->exact ? heard : Push(d, DIRECTOR_FRAG, killer, o.victim, block);
    e->actor = int16_t(killer);
    e->exact = 1;
    e->mod = int16_t(o.mod);
}

// A player who has just respawned where the victim stood: the stock game
// marks a respawn with the teleport event on the body, and whoever stood in
// the spot dies with it.
int Telefragger(const DemoState* ds, int victim, const float where[3])
{
    const DemoFrame* f = DM2_CurrentFrame(ds);
    for (int slot = 0; slot < MAX_MATCH_SLOTS; slot++) {
        const int e = slot + 1;
        if (slot == victim || !BitTest(f->present, e) || f->entities[e].event != kEventTeleport || !Named(ds, slot))
            continue;
        if (Distance(f->entities[e].origin, where) < 96)
            return slot;
    }
    return -1;
}

void HeardDeath(Director* d, const DemoState* ds, int victim, int64_t block)
{
    DirectorAheadPlayer& v = d->ahead[victim];
    ReadLife(d, ds, victim, block);
    // Told already, or heard again while dead (its body torn apart): no
    // second death. Nor when it came back in this very frame and stands
    // there: the death was its old body's, torn apart just before.
    if (block - v.obituary_at <= kSameDeath || v.dead || (v.respawned_at == block && Standing(ds, victim)))
        return;
    Died(d, ds, victim, block);
    // Where it died: its body in the frame as decoded so far (a server's
    // recording holds the frame before the sounds), else where it was.
    float where[3], angles[3];
    if (!Match_PlayerPlace(ds, victim, where, angles))
        memcpy(where, v.origin, sizeof where);
    int killer = Telefragger(ds, victim, where);
    if (killer < 0)
        killer = block - v.attacked_at <= kAttackMemory ? v.attacker : -1;
    Push(d, DIRECTOR_FRAG, killer, victim, block);
    v.death_at = block;
    v.death_event = d->next_event - 1;
    v.attacker = -1;
}

void HeardPain(Director* d, const DemoState* ds, int victim, int64_t block)
{
    SignOfLife(d, ds, victim, block);
    DirectorAheadPlayer& v = d->ahead[victim];
    const int attacker = block - v.attacked_at <= kPainMemory ? v.attacker : -1;
    Push(d, DIRECTOR_HURT, attacker, victim, block);
    if (attacker >= 0)
        v.attacked_at = block;
}

void SawShot(Director* d, const DemoState* ds, int shooter, int flash, int64_t block)
{
    SignOfLife(d, ds, shooter, block);
    // A rocket or a grenade hits later, where it explodes.
    constexpr int kRocket = 7, kGrenade = 8;
    if ((flash & 0x7F) == kRocket || (flash & 0x7F) == kGrenade) {
        DirectorAheadPlayer& a = d->ahead[shooter];
        a.launched_at = block;
        memcpy(a.launch_origin, a.origin, sizeof a.launch_origin);
        a.launch_yaw = a.yaw;
    }
    const int target = AimedAt(d, shooter);
    // A chaingun flashes every frame: one event per target a few blocks apart.
    for (int64_t i = d->next_event - 1; i >= d->first_event; i--) {
        const DirectorEvent* e = &d->events[i % DIRECTOR_EVENTS];
        if (e->block < block - 2)
            break;
        if (e->kind == DIRECTOR_SHOT && e->actor == shooter && e->subject == target)
            return;
    }
    Push(d, DIRECTOR_SHOT, shooter, target, block);
    if (target >= 0) {
        d->ahead[target].attacker = int16_t(shooter);
        d->ahead[target].attacked_at = block;
    }
}

// The present player nearest `p`, within `range`; -1 none.
int NearestTo(const Director* d, const float p[3], float range)
{
    int best = -1;
    for (int i = 0; i < d->ahead_count; i++) {
        const int q = d->ahead_present[i];
        const float dist = Distance(d->ahead[q].origin, p);
        if (dist < range) {
            range = dist;
            best = q;
        }
    }
    return best;
}

// Distance from p to the segment a-b.
float SegmentDistance(const float p[3], const float a[3], const float b[3])
{
    float ab[3], ap[3];
    float len = 0, t = 0;
    for (int k = 0; k < 3; k++) {
        ab[k] = b[k] - a[k];
        ap[k] = p[k] - a[k];
        len += ab[k] * ab[k];
        t += ap[k] * ab[k];
    }
    t = len > 0 ? t / len : 0;
    t = t < 0 ? 0 : t > 1 ? 1 : t;
    float q[3];
    for (int k = 0; k < 3; k++)
        q[k] = a[k] + ab[k] * t;
    return Distance(p, q);
}

void Attacked(Director* d, int victim, int attacker, int64_t block)
{
    d->ahead[victim].attacker = int16_t(attacker);
    d->ahead[victim].attacked_at = block;
}

// A rail's trail runs from its shooter's gun through whoever it hits.
void SawRail(Director* d, const TempEntity* te, int64_t block)
{
    const int shooter = NearestTo(d, te->pos1, 64);
    if (shooter < 0)
        return;
    for (int i = 0; i < d->ahead_count; i++) {
        const int q = d->ahead_present[i];
        if (q != shooter && SegmentDistance(d->ahead[q].origin, te->pos1, te->pos2) < 40)
            Attacked(d, q, shooter, block);
    }
}

// An explosion is the rocket or grenade of the player who last fired one
// along a line that passes near it; everyone near it was hit by that player.
void SawBlast(Director* d, const float at[3], int64_t block)
{
    int owner = -1;
    float best = 1e30f;
    for (int i = 0; i < d->ahead_count; i++) {
        const int q = d->ahead_present[i];
        const DirectorAheadPlayer& a = d->ahead[q];
        if (block - a.launched_at > 40)
            continue;
        const float dx = at[0] - a.launch_origin[0], dy = at[1] - a.launch_origin[1];
        const float off = std::fabs(Wrap180(std::atan2(dy, dx) * float(180 / M_PI) - a.launch_yaw));
        const float dist = std::sqrt(dx * dx + dy * dy);
        if (dist > 64 && off > 20)
            continue;
        const float cost = off + float(block - a.launched_at);
        if (cost < best) {
            best = cost;
            owner = q;
        }
    }
    if (owner < 0)
        return;
    for (int i = 0; i < d->ahead_count; i++) {
        const int q = d->ahead_present[i];
        if (Distance(d->ahead[q].origin, at) < 160)
            Attacked(d, q, owner, block);
    }
}

} // namespace

void director_parts::ForgetAhead(Director* d)
{
    d->ahead_count = 0;
    for (DirectorAheadPlayer& a : d->ahead) {
        a = DirectorAheadPlayer{};
        a.cluster = -1;
        a.attacker = -1;
        a.attacked_at = a.obituary_at = a.death_at = kLongAgo;
        a.death_event = -1;
        a.launched_at = kLongAgo;
        a.died_at = a.respawned_at = kLongAgo;
        a.respawn_event = -1;
    }
}

void Director_AheadMessage(Director* d, const DemoState* ds, const DM2Message* m)
{
    const int64_t block = d->ahead_block + 1;
    int slot = -1;
    switch (m->id) {
    case SVC_PRINT:
        // Obituaries are the stock game's medium-level prints.
        if (m->level == 1 && m->text)
            ReadObituary(d, ds, m->text, block);
        break;
    case SVC_SOUND: {
        const int kind = Match_SoundKind(ds, m->sound, m->entity, m->player, &slot);
        if (kind == MATCH_SOUND_DEATH)
            HeardDeath(d, ds, slot, block);
        else if (kind == MATCH_SOUND_PAIN)
            HeardPain(d, ds, slot, block);
        break;
    }
    case SVC_TEMP_ENTITY: {
        // The stock game's rail trail, and its rocket and grenade explosions (in air and water).
        constexpr int kRailTrail = 3, kGrenadeBlast = 8, kRocketBlast = 7, kRocketWater = 17, kGrenadeWater = 18;
        const int type = m->te.type;
        if (type == kRailTrail)
            SawRail(d, &m->te, block);
        else if (type == kRocketBlast || type == kGrenadeBlast || type == kRocketWater || type == kGrenadeWater)
            SawBlast(d, m->te.pos1, block);
        break;
    }
    case SVC_MUZZLEFLASH:
        slot = Match_Shot(ds, m->entity, m->flash);
        if (slot >= 0)
            SawShot(d, ds, slot, m->flash, block);
        break;
    default:
        break;
    }
}

void Director_AheadBlock(Director* d, const DemoState* ds, int blocks)
{
    d->ahead_block += blocks;
    const int64_t block = d->ahead_block;
    // Those of the last frame are marked, to tell who came back.
    int16_t before[MAX_MATCH_SLOTS];
    const int had = d->ahead_count;
    for (int i = 0; i < had; i++) {
        before[i] = d->ahead_present[i];
        d->ahead[before[i]].present = 2;
    }
    d->ahead_count = 0;
    const int slots = Slots(ds);
    for (int slot = 0; slot < slots; slot++) {
        DirectorAheadPlayer& a = d->ahead[slot];
        float origin[3], angles[3];
        const bool was = a.present == 2;
        a.present = 0;
        if (!Named(ds, slot) || !Match_PlayerPlace(ds, slot, origin, angles))
            continue;
        // Back after being away, or moved as far as a respawn moves it. One
        // seen for the first time (the read-ahead starts, the player joins)
        // is as its body or state shows it.
        if (!was && !Standing(ds, slot))
            Died(d, ds, slot, block);
        else if (!was || Distance(origin, a.origin) > kTeleport)
            Respawned(d, slot, block);
        ReadLife(d, ds, slot, block);
        memcpy(a.origin, origin, sizeof a.origin);
        a.present = 1;
        a.yaw = angles[1];
        a.facing[0] = std::cos(a.yaw * float(M_PI / 180));
        a.facing[1] = std::sin(a.yaw * float(M_PI / 180));
        a.cluster = int16_t(Cluster(d, a.origin));
        d->ahead_present[d->ahead_count++] = int16_t(slot);
    }
    for (int i = 0; i < had; i++)
        if (d->ahead[before[i]].present == 2)
            d->ahead[before[i]].present = 0;
}
