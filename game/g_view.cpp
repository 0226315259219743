// The followed player's view: where a spectator stands and looks, what it
// shows of the recorded player, and the layouts and inventories it is sent.
#include <cstring>

#include "common/block.h"
#include "common/vecmath.h"
#include "game/g_local.h"

namespace {

// ClientEndServerFrame builds what a spectator sees for one frame: it moves the spectator, merges
// in the recorded view, settles tint and field of view, writes the movement state, and lastly
// sends waiting text, layout or inventory. ChangePlayer picks the recorded player to follow, with
// -1 for free flight, where SV_CalcBlend takes the tint from the spectator's own eye instead of
// the recording. The choice is kept in the client's followed, flags and menu fields. When
// RecordedState gives null, the spectator keeps the place it has.
constexpr float kLayoutInterval = 0.2f;

// Keeps the low 16 bits, so angles wrap as they should: 270 degrees is 49152 and becomes -16384,
// the same direction. Positions in 1/8 unit fit only below 4096 units, since 4096 * 8 is already
// 32768.
int16_t ToShort(double v) { return int16_t(Q_ftol(v)); }

void ClearGun(player_state_t* ps)
{
    ps->gunindex = 0;
    ps->gunframe = 0;
    memset(ps->gunoffset, 0, sizeof ps->gunoffset);
    memset(ps->gunangles, 0, sizeof ps->gunangles);
}

// Prints that waited, then what changed of the status bar, the layout and
// the inventory, in that order, each once it fits the client's datagram; layouts and inventories
// at most one every 0.2 s of level time.
void SendLayoutOrInventory(edict_t* ent)
{
    G_SendWaitingPrints(ent);
    G_SendPendingStatusbar(ent, false);
    gclient_t* cl = ent->client;
    if (level.time < cl->next_layout_time)
        return;
    // A changed layout goes before a changed inventory, and one call sends at most one of the two.
    // strcmp ignores leftover bytes behind the end of the text.
    if (strcmp(cl->layout, cl->sent_layout) != 0) {
        // The id, the text and its end must fit one host message.
        char text[HOST_MSGLEN - 1];
        // At most 1398 characters are taken; with the id byte and the terminator that makes n + 2
        // = 1400, exactly HOST_MSGLEN.
        size_t n = strnlen(cl->layout, sizeof text - 1);
        memcpy(text, cl->layout, n);
        text[n] = 0;
        // Returning before sent_layout is updated leaves the difference in place, so a later frame
        // tries again.
        if (!G_Fits(ent, n + 2))
            return;
        // The whole layout is remembered, not the shortened text; otherwise a layout that was cut
        // would differ every time and be sent again and again.
        memcpy(cl->sent_layout, cl->layout, sizeof cl->sent_layout);
        gi.WriteByte(SVC_LAYOUT);
        gi.WriteString(text);
        G_Unicast(ent, n + 2, 0);
        cl->next_layout_time = level.time + kLayoutInterval;
    } else if (memcmp(cl->inventory, cl->sent_inventory, sizeof cl->inventory) != 0) {
        // One id byte and a 16-bit count for each of the MAX_ITEMS slots.
        if (!G_Fits(ent, 1 + 2 * MAX_ITEMS))
            return;
        memcpy(cl->sent_inventory, cl->inventory, sizeof cl->sent_inventory);
        gi.WriteByte(SVC_INVENTORY);
        for (int16_t count : cl->inventory)
            gi.WriteShort(count);
        G_Unicast(ent, 1 + 2 * MAX_ITEMS, 0);
        cl->next_layout_time = level.time + kLayoutInterval;
    }
}

} // namespace

// Returns 0 when the view changed and -1 when refused. The refusals all come before the first
// change, so a refused call leaves the current view as it was.
int ChangePlayer(edict_t* ent, int index)
{
    gclient_t* cl = ent->client;
    player_state_t* ps = &cl->ps;
    if (index == -1) {
        cl->followed = -1;
        G_SendStatusbar(ent, "", 0);
        // What was last copied from the recorded player would otherwise stay on a view that no
        // longer follows anyone.
        pmove_state_t* pm = Movement(ps);
        pm->pm_flags = 0;
        pm->pm_time = 0;
        pm->gravity = 0;
        ClearGun(ps);
        memset(ps->viewoffset, 0, sizeof ps->viewoffset);
        memset(ps->kick_angles, 0, sizeof ps->kick_angles);
        ps->stats[STAT_LAYOUTS] = 0;
        return 0;
    }
    const uint8_t type = dm2in.serverdata.attract;
    if (type == DEMO_RELAY) {
        // A relay names several players, and a slot counts only while its bit in current_connected
        // is set.
        if (index < 0 || index >= dm2in.num_players || !BitTest(current_connected, index))
            return -1;
    } else {
        // A server's own recording carries no player's view to follow.
        if (type == DEMO_SERVER)
            return -1;
        // Outside a relay there is one recorded view, so whatever other index was asked for
        // becomes 0.
        index = 0;
    }
    if (!RecordedState(index))
        return -1;
    // Another player's view is mostly other entities: a big frame.
    if (index != cl->followed)
        G_QuietFrame(ent);
    cl->followed = index;
    if (cl->flags & SF_STATUSBAR)
        G_SendStatusbar(ent, DemoStatusbar(), 0);
    // An open menu keeps cl->layout untouched.
    if ((cl->flags & SF_LAYOUT) && !cl->menu)
        memcpy(cl->layout, dm2in.players[index].layout, sizeof cl->layout);
    return 0;
}

void UpdatePlayerOrigin(edict_t* ent)
{
    gclient_t* cl = ent->client;
    const PlayerState* s = cl->followed == -1 ? nullptr : RecordedState(cl->followed);
    if (!s)
        return;
    const pmove_state_t* rec = Movement(s);
    // SF_LOCKPOS wins when both lock flags are set. Recorded positions are in 1/8 unit, so 1000
    // becomes 125.0.
    if (cl->flags & SF_LOCKPOS) {
        for (int k = 0; k < 3; k++)
            ent->s.origin[k] = rec->origin[k] * 0.125f;
    } else if (cl->flags & SF_LOCKVIEW) {
        // The camera starts at the recorded eye and backs off chase_dist against the view
        // direction. With SF_CHASEVIEW the client's own angles are added to the recorded ones, so
        // it can look around relative to the player.
        float eye[3], angles[3], forward[3], end[3];
        for (int k = 0; k < 3; k++) {
            eye[k] = rec->origin[k] * 0.125f + s->viewoffset[k];
            angles[k] = cl->cmd_angles[k] + ((cl->flags & SF_CHASEVIEW) ? s->viewangles[k] : 0.0f);
        }
        AngleVectors(angles, forward, nullptr, nullptr);
        for (int k = 0; k < 3; k++)
            end[k] = eye[k] - forward[k] * cl->chase_dist;
        // The camera stops short of walls.
        static const float kMins[3] = {-16, -16, -16}, kMaxs[3] = {16, 16, 16};
        trace_t tr = gi.trace(eye, kMins, kMaxs, end, nullptr, MASK_SOLID);
        memcpy(ent->s.origin, tr.endpos, sizeof ent->s.origin);
    }
}

void ClientEndServerFrame(edict_t* ent)
{
    gclient_t* cl = ent->client;
    player_state_t* ps = &cl->ps;
    pmove_state_t* pm = Movement(ps);
    // Here the client gets the recorded state whole, and none of the spectator steps below apply.
    // PM_FREEZE is set after the copy, which would overwrite it.
    if (FixedPlayerMode()) {
        if (const PlayerState* s = RecordedState(game.player))
            *ps = *s;
        pm->pm_type = PM_FREEZE;
        G_SendWaitingPrints(ent);
        return;
    }
    const int flags = cl->flags;
    // Must come before the recorded state is fetched, so that a player who has left the relay is
    // not shown for one more frame.
    if (dm2in.serverdata.attract == DEMO_RELAY && cl->followed != -1 && !BitTest(current_connected, cl->followed))
        ChangePlayer(ent, -1);

    const PlayerState* s = cl->followed == -1 ? nullptr : RecordedState(cl->followed);
    if (s) {
        // The origin is settled first because SpectatorView is handed it.
        UpdatePlayerOrigin(ent);
        SpectatorView(ps, s, flags, ent->s.origin);
        if (flags & SF_LAYOUT)
            ps->stats[STAT_LAYOUTS] = int16_t(cl->layout_visible ? (s->stats[STAT_LAYOUTS] & 1) : 0);
    }

    if (!(flags & SF_TINT)) {
        ps->stats[STAT_FLASHES] = 0;
        memset(ps->blend, 0, sizeof ps->blend);
    } else if (!s) {
        SV_CalcBlend(ent);
    } else {
        ps->stats[STAT_FLASHES] = s->stats[STAT_FLASHES];
        memcpy(ps->blend, s->blend, sizeof ps->blend);
    }

    // Too small a value is raised to 1, but one above 160 falls back to 90: 170 gives 90, not 160.
    if (ps->fov < 1)
        ps->fov = 1;
    else if (ps->fov > 160)
        ps->fov = 90;

    // The inverse of the 0.125 scaling in UpdatePlayerOrigin: 125.0 goes back to 1000.
    for (int k = 0; k < 3; k++)
        pm->origin[k] = ToShort(ent->s.origin[k] * 8.0);
    // A frozen view shows exactly viewangles whatever the client's own angles are.
    if (pm->pm_type == PM_FREEZE)
        for (int k = 0; k < 3; k++)
            pm->delta_angles[k] = ToShort((ps->viewangles[k] - cl->cmd_angles[k]) * 65536.0 / 360.0);

    // Comes after ChangePlayer may have run, so a statusbar or layout change made in this frame
    // can go out with it.
    SendLayoutOrInventory(ent);
    // Overrides the value taken from the recording above; the menu has to show even when the
    // recorded player has no layout up.
    if (cl->menu)
        ps->stats[STAT_LAYOUTS] = 1;
}

void SV_CalcBlend(edict_t* ent)
{
    player_state_t* ps = &ent->client->ps;
    memset(ps->blend, 0, sizeof ps->blend);
    float eye[3];
    for (int k = 0; k < 3; k++)
        eye[k] = ent->s.origin[k] + ps->viewoffset[k];
    // Tested at the eye, not at the feet, so wading does not tint the view.
    const int contents = gi.pointcontents(eye);
    if (contents & MASK_WATER)
        ps->rdflags |= RDF_UNDERWATER;
    else
        ps->rdflags &= ~RDF_UNDERWATER;
    // The first match decides, so an eye in both lava and water gets the lava colour.
    if (contents & (CONTENTS_SOLID | CONTENTS_LAVA))
        SV_AddBlend(1.0f, 0.3f, 0.0f, 0.6f, ps->blend);
    else if (contents & CONTENTS_SLIME)
        SV_AddBlend(0.0f, 0.1f, 0.05f, 0.6f, ps->blend);
    else if (contents & CONTENTS_WATER)
        SV_AddBlend(0.5f, 0.3f, 0.2f, 0.4f, ps->blend);
}

// Lays a colour over what blend already holds, with alphas from 0 to 1. Putting 0.6 over 0.4 gives
// a2 = 0.4 + 0.6 * 0.6 = 0.76 and k = 0.4 / 0.76, about 0.53, the share the old colour keeps. On
// an empty blend k is 0 and the new colour is taken as it is.
void SV_AddBlend(float r, float g, float b, float a, float* blend)
{
    // Also keeps the division below from being 0 / 0 when blend is still empty.
    if (a <= 0)
        return;
    const float a2 = blend[3] + (1 - blend[3]) * a;
    const float k = blend[3] / a2;
    blend[0] = blend[0] * k + r * (1 - k);
    blend[1] = blend[1] * k + g * (1 - k);
    blend[2] = blend[2] * k + b * (1 - k);
    blend[3] = a2;
}
