// Client callbacks: every client is a spectator, admitted by address and
// password, placed at a recorded player's eye or the map's spawn point, and
// moved freely through the host's player movement when it follows nobody.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "common/info.h"
#include "common/menu.h"
#include "game/g_local.h"

namespace {

constexpr float kAngleUnit = 360.0f / 65536;

gclient_t* LinkClient(edict_t* ent)
{
    // Client entities are numbered from 1, so entity 1 owns clients[0].
    ent->client = &game.clients[EntityIndex(ent) - 1];
    return ent->client;
}

int16_t ToShort(double v) { return int16_t(Q_ftol(v)); }

// ClientThink uses this to detect a state changed since its last move.
bool SameMovement(const pmove_state_t& a, const pmove_state_t& b)
{
    return a.pm_type == b.pm_type && memcmp(a.origin, b.origin, sizeof a.origin) == 0 &&
           memcmp(a.velocity, b.velocity, sizeof a.velocity) == 0 && a.pm_flags == b.pm_flags &&
           a.pm_time == b.pm_time && a.gravity == b.gravity &&
           memcmp(a.delta_angles, b.delta_angles, sizeof a.delta_angles) == 0;
}

trace_t PM_trace(float* start, float* mins, float* maxs, float* end)
{
    // The trace callback has no parameter for the moving entity, so ClientThink leaves it in
    // pm_passent before calling Pmove.
    return gi.trace(start, mins, maxs, end, pm_passent, MASK_PLAYERSOLID);
}

// Stands the spectator at the eye of the first recorded player present, looking
// where that player looks; at the map's spawn point when nobody is there.
void PlaceAtFirstPlayer(edict_t* ent)
{
    gclient_t* cl = ent->client;
    // A server's own recording holds no player's view to start from.
    for (int j = 0; dm2in.serverdata.attract != DEMO_SERVER && j < dm2in.num_players && j < MAX_RELAY_PLAYERS; j++) {
        if (!BitTest(current_connected, j))
            continue;
        const PlayerState* s = RecordedState(j);
        if (!s)
            break;
        const pmove_state_t* rec = Movement(s);
        pmove_state_t* pm = Movement(&cl->ps);
        for (int k = 0; k < 3; k++)
            ent->s.origin[k] = rec->origin[k] * 0.125f + s->viewoffset[k] + (k == 2 ? 32.0f : 0.0f);
        memcpy(cl->ps.viewangles, s->viewangles, sizeof cl->ps.viewangles);
        for (int k = 0; k < 3; k++) {
            pm->delta_angles[k] = ToShort((cl->ps.viewangles[k] - cl->cmd_angles[k]) * 65536.0 / 360.0);
            pm->origin[k] = ToShort(ent->s.origin[k] * 8.0);
        }
        return;
    }
    memcpy(ent->s.origin, spawnpoints, sizeof spawnpoints);
}

} // namespace

qboolean ClientConnect(edict_t* ent, char* userinfo)
{
    if (SV_FilterPacket(Info_ValueForKey(userinfo, "ip"))) {
        Info_SetValueForKey(userinfo, "rejmsg", "Banned.");
        return 0;
    }
    const char* pass = password->string;
    if (pass[0] && strcmp(pass, "none") != 0 && strcmp(pass, Info_ValueForKey(userinfo, "password")) != 0) {
        Info_SetValueForKey(userinfo, "rejmsg", "Password required or incorrect.");
        return 0;
    }
    gclient_t* cl = LinkClient(ent);
    // Menus left open by the slot's last client go with it.
    Menu_CloseAll(&cl->menu);
    memset(cl, 0, sizeof *cl);
    G_ForgetWaitingPrints(ent);
    G_ChatSlotReset(EntityIndex(ent) - 1);
    cl->flags = SF_GAME_DEFAULT | SF_DIRECTOR_LINE;
    cl->chase_dist = 100;
    ClientUserinfoChanged(ent, userinfo);
    if (game.maxclients > 1)
        G_Print("%s connected\n", cl->name);
    ent->svflags = 0;
    return 1;
}

void ClientUserinfoChanged(edict_t* ent, char* userinfo)
{
    gclient_t* cl = ent->client;
    if (!cl)
        return;
    // The replacement is written into the caller's buffer, so the fields below are read from the
    // valid text.
    if (!Info_Validate(userinfo))
        strcpy(userinfo, "\\name\\badinfo\\skin\\male/grunt");
    snprintf(cl->name, sizeof cl->name, "%s", Info_ValueForKey(userinfo, "name"));
    long fov = strtol(Info_ValueForKey(userinfo, "fov"), nullptr, 10);
    // Missing or non-numeric text parses as 0 and becomes 90; 200 is held to 160.
    cl->ps.fov = fov < 1 ? 90.0f : fov > 160 ? 160.0f : float(fov);
    snprintf(cl->userinfo, sizeof cl->userinfo, "%s", userinfo);
}

void ClientBegin(edict_t* ent)
{
    gclient_t* cl = LinkClient(ent);
    G_InitEdict(ent);
    // A client entering a new level (a map change keeps its record) has
    // cleared its layout and inventory, and level time starts again at 0.
    cl->sent_layout[0] = 0;
    memset(cl->sent_inventory, 0, sizeof cl->sent_inventory);
    cl->next_layout_time = 0;
    G_ClientHasDemoStatusbar(ent);
    // Its first frame is a full one.
    G_QuietFrame(ent);
    if (FixedPlayerMode()) {
        cl->followed = game.player;
        // Nothing played yet: play on until the fixed player is in the recording.
        if (dm2in.current_frame < 0)
            while (infile && !G_LevelPending() && !BitTest(current_connected, game.player))
                AdvanceFrame();
    } else {
        const char* bar = "";
        if (dm2in.serverdata.attract > DEMO_CLIENT) {  // server and relay recordings (0x80 too)
            cl->followed = -1;
        } else {
            cl->followed = 0;
            bar = DemoStatusbar();
        }
        // The client has the demo's status bar from its sign-on; when it
        // should show none it is told before its first frame.
        G_SendStatusbar(ent, (cl->flags & SF_STATUSBAR) ? bar : "", 1);
        PlaceAtFirstPlayer(ent);
        if (G_DirectorDefault())
            G_DirectorEnter(ent);
    }
    ClientEndServerFrame(ent);
}

void ClientDisconnect(edict_t* ent)
{
    gclient_t* cl = ent->client;
    // ent->client stays set after a disconnect; inuse is what marks the entity as free.
    if (!cl)
        return;
    G_Print("%s disconnected\n", cl->name);
    gi.unlinkentity(ent);
    Menu_CloseAll(&cl->menu);
    ent->s.modelindex = 0;
    ent->solid = SOLID_NOT;
    ent->inuse = 0;
    ent->classname = const_cast<char*>("disconnected");
}

void ClientThink(edict_t* ent, usercmd_t* cmd)
{
    gclient_t* cl = ent->client;
    if (!cl)
        return;
    // Stored before the early returns, so the angles stay current while following. 16384 becomes
    // 90 degrees.
    for (int k = 0; k < 3; k++)
        cl->cmd_angles[k] = cmd->angles[k] * kAngleUnit;
    // A locked position takes no movement input. With only the view locked, the forward key sets
    // the chase distance; everything else goes on to Pmove.
    if (cl->followed != -1 && (cl->flags & SF_LOCKPOS))
        return;
    if (cl->followed != -1 && (cl->flags & SF_LOCKVIEW)) {
        // Forward pulls the chase camera in, back pushes it out.
        float d = cl->chase_dist - float(cmd->msec) * float(cmd->forwardmove) * 0.0005f;
        // 50 ms at forwardmove 400 brings the camera 10 units closer. It stops at 32 units, with
        // no upper limit.
        cl->chase_dist = d < 32 ? 32 : d;
        return;
    }
    pm_passent = ent;
    pmove_t pm;
    memset(&pm, 0, sizeof pm);
    pmove_state_t* state = Movement(&cl->ps);
    state->pm_type = PM_SPECTATOR;
    pm.s = *state;
    for (int k = 0; k < 3; k++) {
        // The entity's floats are the source for each move, converted to eighths: 12.5 becomes
        // 100.
        pm.s.origin[k] = ToShort(ent->s.origin[k] * 8.0);
        pm.s.velocity[k] = ToShort(ent->velocity[k] * 8.0);
    }
    // A difference means something other than the last Pmove changed the position, velocity or
    // other movement state, so Pmove is told to snap the new start.
    if (!SameMovement(pm.s, cl->old_pmove))
        pm.snapinitial = 1;
    pm.cmd = *cmd;
    pm.trace = PM_trace;
    pm.pointcontents = gi.pointcontents;
    gi.Pmove(&pm);
    *state = pm.s;
    cl->old_pmove = pm.s;
    // Eighths convert to float and back without loss, so an entity nobody else moves compares
    // equal to old_pmove next time.
    for (int k = 0; k < 3; k++) {
        ent->s.origin[k] = pm.s.origin[k] * 0.125f;
        ent->velocity[k] = pm.s.velocity[k] * 0.125f;
    }
}

void ClientBeginServerFrame(edict_t*) {}
