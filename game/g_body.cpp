// The followed player's own body: a spectator at a recorded player's eye
// must not be sent that player's body, or its view is from inside the model.
// The host sends an entity to every client that can see it, except that a
// stock client never draws its own entity (its player number + 1). So a
// body that one spectator looks out of is moved into that spectator's own
// entity, where every other client still sees it; a body that several look
// out of is sent to nobody.
#include <cstring>

#include "common/dm2_walk.h"
#include "game/g_local.h"

namespace {

constexpr int kMaxSlots = 256;

// The recorded entity each client entity carries this frame, 0 for none.
int16_t carried[kMaxSlots + 1];
// Recorded bodies this module hid from every client, by recorded number.
uint8_t hidden[MAX_EDICTS / 8];

// Whether the recording shows entity n now (its host entity mirrors that).
bool Shown(int n)
{
    const edict_t* e = EntityNum(edict_table[n]);
    return e->inuse && BitTest(DM2_CurrentFrame(&dm2in)->present, n);
}

// The recorded body the spectator in this entity must not be sent, or -1.
int HiddenBody(const edict_t* ent)
{
    if (FixedPlayerMode() || !ent->inuse || !ent->client)
        return -1;
    const gclient_t* cl = ent->client;
    if (cl->followed < 0 || !RecordedState(cl->followed))
        return -1;
    return SpectatorHiddenBody(&dm2in, cl->flags, cl->followed);
}

// The client entity stops carrying a body: nothing of it is drawn any more.
void Drop(edict_t* ent)
{
    float origin[3];
    memcpy(origin, ent->s.origin, sizeof origin);
    const int number = ent->s.number;
    ent->s = EntityState{};
    ent->s.number = number;
    memcpy(ent->s.origin, origin, sizeof origin);
    memset(ent->mins, 0, sizeof ent->mins);
    memset(ent->maxs, 0, sizeof ent->maxs);
    ent->solid = SOLID_NOT;
    gi.unlinkentity(ent);
}

void Carry(edict_t* ent, const edict_t* body)
{
    const int number = ent->s.number;
    ent->s = body->s;
    ent->s.number = number;
    memcpy(ent->mins, body->mins, sizeof ent->mins);
    memcpy(ent->maxs, body->maxs, sizeof ent->maxs);
    ent->solid = body->solid;
    ent->svflags &= ~SVF_NOCLIENT;
    gi.linkentity(ent);
    // Linking sets old_origin from origin on a first link; keep the recorded one.
    memcpy(ent->s.old_origin, body->s.old_origin, sizeof ent->s.old_origin);
}

} // namespace

void G_HideFollowedBodies()
{
    const int slots = game.maxclients < kMaxSlots ? game.maxclients : kMaxSlots;
    // Who looks out of which body: the count of spectators, and the first one.
    int16_t viewers[MAX_EDICTS] = {};
    int16_t first[MAX_EDICTS] = {};
    int in_game = 0;
    for (int i = 1; i <= slots; i++) {
        const edict_t* ent = EntityNum(i);
        in_game += ent->inuse && ent->client;
        const int b = HiddenBody(ent);
        if (b <= 0 || b >= MAX_EDICTS)
            continue;
        if (viewers[b]++ == 0)
            first[b] = int16_t(i);
    }
    int16_t now[kMaxSlots + 1] = {};
    for (int b = 1; b < MAX_EDICTS; b++) {
        if (edict_table[b] == 0)
            continue;
        edict_t* body = EntityNum(edict_table[b]);
        // What was hidden last frame is the recording's to show again.
        if (BitTest(hidden, b)) {
            BitClear(hidden, b);
            if (Shown(b))
                body->svflags &= ~SVF_NOCLIENT;
        }
        if (!viewers[b] || !Shown(b))
            continue;
        body->svflags |= SVF_NOCLIENT;
        BitSet(hidden, b);
        // Carried only where somebody else may want to see it.
        if (viewers[b] == 1 && in_game > 1)
            now[first[b]] = int16_t(b);
    }
    for (int i = 1; i <= slots; i++) {
        edict_t* ent = EntityNum(i);
        if (now[i])
            Carry(ent, EntityNum(edict_table[now[i]]));
        else if (carried[i])
            Drop(ent);
        carried[i] = now[i];
    }
}

void G_ForgetBodies()
{
    memset(carried, 0, sizeof carried);
    memset(hidden, 0, sizeof hidden);
}

int G_EntityNumberFor(const edict_t* viewer, int n)
{
    if (n <= 0 || n >= MAX_EDICTS)
        return 0;
    // Its own body's events come to a spectator as its own, which a stock
    // client plays at the listener, as the recorded player heard them.
    if (n == HiddenBody(viewer))
        return EntityIndex(viewer);
    const int slots = game.maxclients < kMaxSlots ? game.maxclients : kMaxSlots;
    for (int i = 1; i <= slots; i++)
        if (carried[i] == n)
            return i;
    return edict_table[n];
}
