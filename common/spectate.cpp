/*
 * Builds the player state a spectator is shown from recorded data, and reads weapon names from
 * "use" commands. SpectatorView changes a state the caller already holds, as the settings bits
 * ask, while BodyView makes a fresh one from the player's entity alone. FollowedPlayerBody turns a
 * followed player into an entity number, which SpectatorHiddenBody returns when the camera stands
 * inside that body. Nothing is kept between calls, and the recording is only read.
 */
#include "common/spectate.h"

#include <cstring>
#include <iterator>

#include "common/block.h"
#include "common/dm2.h"
#include "common/info.h"
#include "common/vecmath.h"

namespace {

// The weapon names a stock client's weapon keys send with "use", in key order.
constexpr const char* kWeapons[] = {
    "Blaster", "Shotgun", "Super Shotgun", "Machinegun", "Chaingun",
    "Grenade Launcher", "Rocket Launcher", "HyperBlaster", "Railgun", "BFG10K",
};

constexpr int kStatLayouts = 13;
constexpr int kPmSpectator = 1;
constexpr int kPmFreeze = 4;

// When off, the fields are cleared rather than skipped, so no gun or number from an earlier view
// stays on screen.
void ShowStatus(PlayerState* ps, const PlayerState* rec, bool on)
{
    ps->gunindex = on ? rec->gunindex : 0;
    ps->gunframe = on ? rec->gunframe : 0;
    for (int k = 0; k < 3; k++) {
        ps->gunoffset[k] = on ? rec->gunoffset[k] : 0;
        ps->gunangles[k] = on ? rec->gunangles[k] : 0;
    }
    for (int i = 0; i < MAX_STATS; i++)
        if (i != kStatLayouts)
            ps->stats[i] = on ? rec->stats[i] : 0;
}

} // namespace

// The caller must set ps->origin, which is not written here. Without a locked view, the view
// angles and field of view also stay as the caller left them.
void SpectatorView(PlayerState* ps, const PlayerState* rec, int flags, const float origin[3])
{
    if (flags & SF_LOCKPOS) {
        memcpy(ps->velocity, rec->velocity, sizeof ps->velocity);
        ps->pm_flags = rec->pm_flags;
        ps->pm_time = rec->pm_time;
        ps->gravity = rec->gravity;
        memcpy(ps->viewoffset, rec->viewoffset, sizeof ps->viewoffset);
        ps->rdflags = rec->rdflags;
        if (flags & SF_LOCKVIEW) {
            memcpy(ps->viewangles, rec->viewangles, sizeof ps->viewangles);
            memcpy(ps->kick_angles, rec->kick_angles, sizeof ps->kick_angles);
            ps->fov = rec->fov;
            ps->pm_type = kPmFreeze;
        } else {
            ps->pm_type = kPmSpectator;
        }
    } else {
        ps->rdflags = 0;
        memset(ps->velocity, 0, sizeof ps->velocity);
        ps->pm_flags = 0;
        ps->pm_time = 0;
        ps->gravity = 0;
        memset(ps->viewoffset, 0, sizeof ps->viewoffset);
        memset(ps->kick_angles, 0, sizeof ps->kick_angles);
        if (flags & SF_LOCKVIEW) {
            vec3_t dir;
            // Recorded origins count eighths of a unit, while the spectator's own is in whole
            // units: 800 becomes 100.
            for (int i = 0; i < 3; i++)
                dir[i] = rec->origin[i] * 0.125f - origin[i];
            VectorNormalize(dir);
            vectoangles(dir, ps->viewangles);
            ps->pm_type = kPmFreeze;
        }
    }
    ShowStatus(ps, rec, flags & SF_STATUSBAR);
}

int FollowedPlayerBody(const DemoState* ds, int followed)
{
    if (followed < 0)
        return -1;
    if (ds->serverdata.attract == DEMO_SERVER)
        return followed + 1 < MAX_EDICTS ? followed + 1 : -1;
    return DM2_PlayerEntity(ds, followed);
}

int SpectatorHiddenBody(const DemoState* ds, int flags, int followed)
{
    // Locked on a player, the camera is inside that player's own body.
    if (!(flags & SF_LOCKPOS))
        return -1;
    return FollowedPlayerBody(ds, followed);
}

int WeaponNumber(const char* args)
{
    if (!args)
        return 0;
    char text[64];
    size_t n = strnlen(args, sizeof text);
    // Text that fills the buffer is refused, which leaves room for the NUL at text[n].
    if (n >= sizeof text)
        return 0;
    memcpy(text, args, n);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t'))
        n--;
    text[n] = 0;
    const char* word = text;
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
        text[n - 1] = 0;
        word = text + 1;
    }
    for (int i = 0; i < int(std::size(kWeapons)); i++)
        if (Q_stricmp(word, kWeapons[i]) == 0)
            return i + 1;
    return 0;
}

bool BodyView(const DemoState* ds, int slot, PlayerState* out)
{
    const int e = slot + 1;
    if (slot < 0 || e >= MAX_EDICTS || ds->current_frame < 0)
        return false;
    const DemoFrame* f = &ds->frames[ds->current_frame & UPDATE_MASK];
    // The frames form a ring, so the slot may still hold an older frame. Its number must match
    // before its entities are used.
    if (f->serverframe != ds->current_frame || !BitTest(f->present, e))
        return false;
    const EntityState& body = f->entities[e];
    *out = PlayerState{};
    out->pm_type = kPmFreeze;
    for (int k = 0; k < 3; k++)
        out->origin[k] = int16_t(Q_ftol(double(body.origin[k]) * 8.0));
    // A packed box holds the top of the box in its bits 10 to 15 (8 units each, 32 below zero).
    const int top = ((body.solid >> 10) & 63) * 8 - 32;
    // A stored 8 gives a top of 32 and the standing eye, while 4 gives 0 and the crouching one.
    out->viewoffset[2] = top < 16 ? -2.0f : 22.0f;
    float pitch = body.angles[0] * 3;
    // Tripling can leave the usual range: 350 becomes 1050, and three turns less make it -30.
    while (pitch > 180)
        pitch -= 360;
    while (pitch < -180)
        pitch += 360;
    out->viewangles[0] = pitch < -89 ? -89 : pitch > 89 ? 89 : pitch;
    out->viewangles[1] = body.angles[1];
    out->fov = 90;
    return true;
}
