// mksample DIR: writes a small self-made game tree for trying the server out.
//   DIR/baseq2/maps/sample.bsp    four rooms A-B-C-D joined by three corridors
//   DIR/baseq2/demos/sample.dm2   a client recording (player 0's view) of a match on it
//   DIR/baseq2/demos/sample.rla   a relay recording of the same match, all four players
// Everything comes from fixed tables and a fixed-step simulation, so two runs
// give identical bytes. A Quake II client that wants to watch needs the map
// too: copy maps/sample.bsp into its own baseq2/maps.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/hooks.h"
#include "common/pack.h"
#include "tools/sample_map.h"

// Plays a fixed four-player rocket match on a generated map and records it twice, once as one
// player saw it and once in full. main builds and writes the map, fills the configstrings and
// baselines and places the players, all of which must be done before WriteDemos starts its frame
// loop. In each frame Simulate moves players and rockets and queues events through Emit,
// BuildWorld turns the match into entity states, and WriteDemos encodes these with BuildPS's
// player states into one block per recording. The parts share file-level globals, with the match's
// frame number as the common clock.
void Com_Printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

// Prints the message as given, adding no newline, and ends the program with status 1.
void Sys_Error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    exit(1);
}

namespace {

using sample_map::ClusterSees;

// Assigned by main before the simulation starts, since the cluster lookups read it.
sample_map::Map the_map;

// A negative result is taken as solid wall; MoveRocket relies on this to find where a rocket hits.
int PointCluster(const float p[3]) { return sample_map::PointCluster(the_map, p); }

// ---------------------------------------------------------------- the match

constexpr int kPlayers = 4;
constexpr int kFirstFrame = 1;
// Play lasts up to frame 601, the scoreboard starts at frame 602 and the last frame is 631.
constexpr int kMatchFrames = 600;       // 60 s of play
constexpr int kIntermission = 30;       // then 3 s of scoreboard
constexpr int kLeaveFrame = 450, kReturnFrame = 500; // player 3 drops out and comes back
// Entity numbers follow from these: players are 1 to 4, items 5 to 8 and rockets 9 to 40. Player i
// is entity i + 1.
constexpr int kItems = 4, kFirstItem = kPlayers + 1, kFirstRocket = kFirstItem + kItems, kRockets = 32;

// Configstring indexes (models 32+, sounds 288+, images 544+, items 1056+).
enum { MODEL_ROCKET = 2, MODEL_VROCKET = 3, MODEL_AMMO = 4, MODEL_PLAYER = 5 };
// Messages carry these small numbers, while the names sit at the table's base plus the number:
// SND_PICKUP is 2 on the wire and configstring 290.
enum { SND_ROCKFLY = 1, SND_PICKUP = 2, SND_DEATH = 3, SND_PAIN = 4, SND_TELEPORT = 5 };
enum { PIC_HEALTH = 1, PIC_ROCKETS = 2, PIC_LAUNCHER = 3 };
enum { ITEM_BLASTER = 1, ITEM_LAUNCHER = 2, ITEM_ROCKETS = 3 };
constexpr int CS_SOUNDS = 288, CS_IMAGES = 544, CS_LIGHTS = 800, CS_ITEMS = 1056;
constexpr int MZ_ROCKET = 7, MZ_LOGIN = 9, MZ_LOGOUT = 10;
constexpr int EV_ITEM_RESPAWN = 1, EV_FOOTSTEP = 2, EV_PLAYER_TELEPORT = 6;
constexpr int TE_ROCKET_EXPLOSION = 7;
constexpr int SOLID_PLAYER = 8290, SOLID_ROCKET = 4129, SOLID_ITEM = 5153;

// Indexed by player number. The part before the backslash is the player's name, which Name cuts
// out, so each entry needs a backslash.
constexpr const char* kSkins[kPlayers] = {"Ranger\\male/grunt", "Phobos\\female/athena",
                                          "Deimos\\male/cipher", "Hydra\\female/jezebel"};
// Corners of the one route that all players share, as x and y. Positions along it are measured as
// a distance from the first point.
constexpr float kPath[][2] = {{192, 192}, {384, 304}, {640, 304}, {832, 192}, {1024, 80},
                              {1280, 80}, {1472, 192}, {1664, 304}, {1920, 304}, {2112, 192}};
constexpr int kPathPoints = sizeof kPath / sizeof kPath[0];
constexpr float kItemSpots[kItems][2] = {{96, 96}, {832, 320}, {1472, 64}, {2208, 96}};

// s and dir are what moves a player; pos and yaw are derived from them by PlaceOnPath. dead,
// cooldown, firing and hurt are counters in frames, with zero meaning off. Simulate runs down the
// first two, WriteDemos the other two once both recordings have used them.
struct Player {
    float s;          // distance along the path
    float dir;        // +1 towards D, -1 towards A
    float pos[3], vel[3], yaw;
    int health, ammo, frags, dead, cooldown, firing, hurt, pickup;
    // teleported lasts for one frame: Simulate clears it at its start, and BuildWorld turns it
    // into an event.
    bool connected, teleported;
};
// A slot is free when live is false. Its index decides the rocket's entity number, so a rocket
// keeps its slot for its whole flight.
struct Rocket { bool live; int owner; float pos[3], vel[3]; };

struct Match {
    Player pl[kPlayers];
    Rocket rk[kRockets];
    int item_away[kItems];
    int frame;
} m;

// The table that goes into both headers. SetSkin also changes it during the match.
char cs[MAX_CONFIGSTRINGS][CS_SIZE];
// The _prev frames are what the next frame is written against. The client recording needs its own
// pair, because its entities are culled. empty_frame is never written to and serves as the
// reference for the first frame.
DemoFrame baseline, world, world_prev, view, view_prev, empty_frame;
// The last state written for each player in the relay recording, and separately the last one in
// the client recording.
PlayerState ps_last[kPlayers], ps_dm2_last;
// Events of the frame in progress collect in the first two buffers and are appended behind that
// frame's entities; out_buf serves both recordings in turn.
uint8_t dm2_events_buf[MAX_DEMO_BLOCK], rla_events_buf[MAX_DEMO_BLOCK], out_buf[MAX_DEMO_BLOCK];
Block dm2_events, rla_events;

void SetCS(int index, const char* text)
{
    // The limit is the rest of the table, not one slot, so a long text such as the status bar may
    // run on into the slots after it. Setting one of those slots afterwards would cut it.
    size_t room = sizeof cs - size_t(index) * CS_SIZE;
    snprintf(cs[index], room, "%s", text);
}

// Sums the straight pieces, about 2102 units for this route.
float PathLength()
{
    float total = 0;
    for (int i = 1; i < kPathPoints; i++)
        total += std::hypot(kPath[i][0] - kPath[i - 1][0], kPath[i][1] - kPath[i - 1][1]);
    return total;
}

// Walks the pieces, taking off each length until s falls inside one. For s = 300 the first piece
// uses up 222.3, and the remaining 77.7 lead along the second from (384, 304) to about (461.7,
// 304).
void PlaceOnPath(Player& p)
{
    float s = p.s;
    for (int i = 1; i < kPathPoints; i++) {
        float dx = kPath[i][0] - kPath[i - 1][0], dy = kPath[i][1] - kPath[i - 1][1];
        float len = std::hypot(dx, dy);
        // The last piece takes whatever remains, so a rounding error in s cannot leave the player
        // unplaced; the min then keeps the position from passing the end point.
        if (s <= len || i == kPathPoints - 1) {
            float t = std::min(s / len, 1.0f);
            p.pos[0] = kPath[i - 1][0] + dx * t;
            p.pos[1] = kPath[i - 1][1] + dy * t;
            p.pos[2] = 24;
            // Multiplying both parts by dir turns the heading round for a player running back.
            p.yaw = std::atan2(dy * p.dir, dx * p.dir) * float(180 / M_PI);
            return;
        }
        s -= len;
    }
}

// Even players start at the first point and odd ones at the last, each facing inwards. Frags are
// kept, and ammo is only topped up to 10, so a player holding 18 still has 18. The caller sets
// connected.
void Spawn(int i)
{
    Player& p = m.pl[i];
    p.s = (i & 1) ? PathLength() : 0;
    p.dir = (i & 1) ? -1 : 1;
    p.health = 100;
    p.ammo = std::max(p.ammo, 10);
    p.dead = 0;
    p.teleported = true;
    PlaceOnPath(p);
}

bool Perceived(int vis, const float* org)
{
    // Returned before org is looked at, so events without a place may pass a null one.
    if (vis == 0)
        return true;
    // Judged from the eye, 22 units above the player's position.
    float eye[3] = {m.pl[0].pos[0], m.pl[0].pos[1], m.pl[0].pos[2] + 22};
    int from = PointCluster(eye), to = PointCluster(org);
    return (vis == 1 || ClusterSees(from, to, 0)) && ClusterSees(from, to, 1);
}

// One recorded event. The client recording keeps what reached player 0 (its
// own messages and what its eye could see or hear, vis 1 hearing, 2 sight);
// the relay recording keeps everything, tagging messages meant for one player.
template <class F>
void Emit(int id, int target, int vis, const float* org, F body)
{
    // Target -1 is everybody and 0 is player 0, so both may reach the client recording, while 1 to
    // 3 go to the relay alone. The body may run twice and must therefore write the same bytes each
    // time and change nothing else.
    if (target <= 0 && Perceived(vis, org)) {
        WriteByte(&dm2_events, id);
        body(&dm2_events);
    }
    // A message for player 2 is stored as its id with the relay flag, then the byte 2, then the
    // body. The client recording stores the bare id, as its reader is the only receiver.
    if (target >= 0) {
        WriteByte(&rla_events, id | RELAY_FLAG);
        WriteByte(&rla_events, target);
    } else {
        WriteByte(&rla_events, id);
    }
    body(&rla_events);
}

// The lambda may hold the text by reference, because Emit runs it before returning.
void Print(int target, int level, const std::string& text)
{
    Emit(SVC_PRINT, target, 0, nullptr, [&](Block* b) { DM2_WritePrint(b, level, text.c_str()); });
}

// ent is an entity number and must be a player's, hence the minus one. The sound is written
// without a position of its own, but the player's place decides whether player 0 hears it.
void EntitySound(int ent, int index, int channel)
{
    const float* org = m.pl[ent - 1].pos;
    Emit(SVC_SOUND, -1, 1, org, [&](Block* b) { DM2_WriteSound(b, index, ent, channel, nullptr, 0, 1, 1, 0); });
}

void SendLayout(int i)
{
    std::string text;
    int order[kPlayers] = {0, 1, 2, 3};
    // A stable sort keeps equal scores in player order. With a plain sort the order of ties could
    // differ between libraries, and so could the bytes written.
    std::stable_sort(order, order + kPlayers, [](int a, int b) { return m.pl[a].frags > m.pl[b].frags; });
    int row = 0;
    for (int k : order) {
        if (!m.pl[k].connected)
            continue;
        char line[96];
        // Fills two columns row by row: the fourth connected player has row 3 and lands at x 160,
        // y 64. The last number is the time in minutes, at 600 frames each.
        snprintf(line, sizeof line, "client %d %d %d %d %d %d ", (row & 1) * 160, 32 + (row >> 1) * 32, k,
                 m.pl[k].frags, 20 + 7 * k, m.frame / 600);
        text += line;
        row++;
    }
    Emit(SVC_LAYOUT, i, 0, nullptr, [&](Block* b) { DM2_WriteGenericString(b, text.c_str()); });
}

// Sends the whole table to player i alone, with zero for the items not set here.
void SendInventory(int i)
{
    int16_t inv[MAX_ITEMS] = {};
    inv[ITEM_BLASTER] = 1;
    inv[ITEM_LAUNCHER] = 1;
    inv[ITEM_ROCKETS] = int16_t(m.pl[i].ammo);
    Emit(SVC_INVENTORY, i, 0, nullptr, [&](Block* b) { DM2_WriteInventory(b, inv); });
}

void SetSkin(int i, bool on)
{
    // The table is changed first because the lambda reads the text back from it. Clearing the
    // string is how a player's leaving shows in the configstrings.
    SetCS(CS_PLAYERSKINS + i, on ? kSkins[i] : "");
    Emit(SVC_CONFIGSTRING, -1, 0, nullptr, [&](Block* b) { DM2_WriteConfigstring(b, CS_PLAYERSKINS + i, cs[CS_PLAYERSKINS + i]); });
}

std::string Name(int i) { return std::string(kSkins[i], strchr(kSkins[i], '\\')); }

// The callers leave out the shooter, dead players and absent ones, so an attacker never scores on
// himself and no one dies twice. Health may drop below zero here; BuildPS shows it as zero.
void Damage(int victim, int attacker, int amount)
{
    Player& v = m.pl[victim];
    v.health -= amount;
    v.hurt = 3;
    if (v.health > 0) {
        EntitySound(victim + 1, SND_PAIN, 2);
        return;
    }
    // Fifteen frames until the respawn. The frag is added before SendLayout so that the scoreboard
    // the victim gets already includes it.
    v.dead = 15;
    m.pl[attacker].frags++;
    EntitySound(victim + 1, SND_DEATH, 2);
    Print(-1, 1, Name(victim) + " was blasted by " + Name(attacker) + "\n");
    SendLayout(victim);
}

// Frees the slot, records the explosion and hurts those near it. The owner is still read from the
// slot afterwards, which works because only live was changed.
void Explode(Rocket& r, const float at[3])
{
    r.live = false;
    TempEntity te{};
    te.type = TE_ROCKET_EXPLOSION;
    memcpy(te.pos1, at, sizeof te.pos1);
    te.id = -1;
    Serverdata sd{};
    sd.protocol = 34;
    Emit(SVC_TEMP_ENTITY, -1, 1, at, [&](Block* b) { DM2_WriteTempEntity(b, &sd, &te); });
    for (int i = 0; i < kPlayers; i++) {
        Player& v = m.pl[i];
        if (i == r.owner || !v.connected || v.dead)
            continue;
        // Damage is 120 minus the distance, so 30 units away costs 90 health and from 120 on
        // nothing. A direct hit, which MoveRocket counts below 30 units, therefore costs at least
        // 90.
        float d = std::hypot(v.pos[0] - at[0], v.pos[1] - at[1], v.pos[2] - at[2]);
        if (d < 120)
            Damage(i, r.owner, int(120 - d));
    }
}

// Moves a rocket by one frame, 65 units at its speed, testing players along the way first and
// walls after.
void MoveRocket(Rocket& r)
{
    float to[3], hit[3];
    for (int k = 0; k < 3; k++)
        to[k] = r.pos[k] + r.vel[k] * 0.1f;
    for (int i = 0; i < kPlayers; i++) {
        const Player& v = m.pl[i];
        if (i == r.owner || !v.connected || v.dead)
            continue;
        float seg[3], rel[3], len2 = 0, t = 0;
        for (int k = 0; k < 3; k++) {
            seg[k] = to[k] - r.pos[k];
            rel[k] = v.pos[k] - r.pos[k];
            len2 += seg[k] * seg[k];
            t += seg[k] * rel[k];
        }
        // t is the point of the step closest to the player. With a step of 65, a player 40 ahead
        // and 10 to the side gives 65 * 40 / 4225 = 0.615, a point 40 along the step and 10 from
        // the player, which is a hit. Testing only the end point would let rockets pass through
        // people. Clamping keeps the point inside the step.
        t = std::clamp(t / len2, 0.0f, 1.0f);
        for (int k = 0; k < 3; k++)
            hit[k] = r.pos[k] + seg[k] * t;
        if (std::hypot(hit[0] - v.pos[0], hit[1] - v.pos[1], hit[2] - v.pos[2]) < 30)
            return Explode(r, hit);
    }
    // The position only changes when the new one is open space, so a rocket in flight always
    // stands in the open. The search below needs that as its starting point.
    if (PointCluster(to) >= 0) {
        memcpy(r.pos, to, sizeof r.pos);
        return;
    }
    // lo stays in the open and hi in the wall. Twelve halvings of 65 units leave about 0.016, and
    // exploding at lo gives the explosion a cluster that sight and hearing tests can use.
    float lo = 0, hi = 1; // find the wall between the two points
    for (int step = 0; step < 12; step++) {
        float mid = (lo + hi) / 2, p[3];
        for (int k = 0; k < 3; k++)
            p[k] = r.pos[k] + (to[k] - r.pos[k]) * mid;
        (PointCluster(p) >= 0 ? lo : hi) = mid;
    }
    for (int k = 0; k < 3; k++)
        hit[k] = r.pos[k] + (to[k] - r.pos[k]) * lo;
    Explode(r, hit);
}

void Fire(int i)
{
    Player& p = m.pl[i];
    float eye[3] = {p.pos[0], p.pos[1], p.pos[2] + 22};
    int best = -1;
    // Doubles as the range limit: a target must be nearer than 900 units, and each closer one
    // found lowers the bound.
    float best_d = 900;
    for (int j = 0; j < kPlayers; j++) {
        const Player& q = m.pl[j];
        if (j == i || !q.connected || q.dead || !ClusterSees(PointCluster(eye), PointCluster(q.pos), 0))
            continue;
        float d = std::hypot(q.pos[0] - p.pos[0], q.pos[1] - p.pos[1]);
        if (d < best_d)
            best = j, best_d = d;
    }
    if (best < 0 || p.ammo <= 0)
        return;
    // Takes the first free slot. With all 32 in flight nothing is fired, no ammo is spent and the
    // player tries again next frame.
    for (Rocket& r : m.rk) {
        if (r.live)
            continue;
        // Lead the target a little so that some rockets miss and hit walls.
        const Player& q = m.pl[best];
        // Aims a quarter of a second ahead, 50 units for a target running at 200. Both ends are at
        // height 32, so rockets fly level.
        float aim[3] = {q.pos[0] + q.vel[0] * 0.25f, q.pos[1] + q.vel[1] * 0.25f, 32};
        float d[3] = {aim[0] - p.pos[0], aim[1] - p.pos[1], aim[2] - 32};
        float len = std::hypot(d[0], d[1], d[2]);
        r = {true, i, {p.pos[0], p.pos[1], 32}, {d[0] / len * 650, d[1] / len * 650, d[2] / len * 650}};
        p.ammo--;
        // The wait differs by player so that they do not shoot in step. For player 0 the next shot
        // can come 13 frames later: twelve to count down, then one that finds zero.
        p.cooldown = 12 + 3 * i;
        p.firing = 4;
        Emit(SVC_MUZZLEFLASH, -1, 2, p.pos, [&](Block* b) { DM2_WriteMuzzleflash(b, i + 1, MZ_ROCKET); });
        // The ammo count also goes out with each player state, so the inventory is sent only at
        // multiples of five.
        if (p.ammo % 5 == 0)
            SendInventory(i);
        return;
    }
}

// One tenth of a second of the match. Players go before rockets, so a rocket fired in this frame
// already makes its first move in it.
void Simulate()
{
    const float total = PathLength();
    const bool intermission = m.frame > kFirstFrame + kMatchFrames;
    for (Player& p : m.pl)
        p.teleported = false;
    if (m.frame == kFirstFrame + kMatchFrames + 1) {
        Print(-1, 2, "Timelimit hit.\n");
        for (Rocket& r : m.rk)
            r.live = false;
        for (int i = 0; i < kPlayers; i++) {
            Player& p = m.pl[i];
            // All players share one fixed spot and direction for the scoreboard, and marking them
            // as teleported stops clients from sliding them there.
            p.pos[0] = 832, p.pos[1] = 192, p.pos[2] = 120, p.yaw = 90;
            p.dead = 0, p.teleported = true;
            SendLayout(i);
        }
    }
    if (m.frame == kLeaveFrame) {
        Emit(SVC_MUZZLEFLASH, -1, 2, m.pl[3].pos, [](Block* b) { DM2_WriteMuzzleflash(b, 4, MZ_LOGOUT); });
        Print(-1, 2, Name(3) + " disconnected\n");
        m.pl[3].connected = false;
        SetSkin(3, false);
    }
    if (m.frame == kReturnFrame) {
        // Spawn comes before the flash because the flash is judged from the player's new place.
        m.pl[3].connected = true;
        SetSkin(3, true);
        Spawn(3);
        Print(-1, 2, Name(3) + " entered the game\n");
        Emit(SVC_MUZZLEFLASH, -1, 2, m.pl[3].pos, [](Block* b) { DM2_WriteMuzzleflash(b, 4, MZ_LOGIN); });
        SendInventory(3);
    }
    if (intermission)
        return;
    for (int i = 0; i < kPlayers; i++) {
        Player& p = m.pl[i];
        // Cleared before the checks, so absent and dead players have no speed.
        p.vel[0] = p.vel[1] = p.vel[2] = 0;
        if (!p.connected)
            continue;
        if (p.dead) {
            // On the frame this reaches zero the player is put back on the path but does not run
            // or shoot until the next one.
            if (--p.dead == 0) {
                Spawn(i);
                EntitySound(i + 1, SND_TELEPORT, 0);
                SendInventory(i);
            }
            continue;
        }
        // Each player is a little faster than the one before, from 200 to 245 units a second, so
        // their meetings vary.
        float speed = 200 + 15.0f * i;
        p.s += p.dir * speed * 0.1f;
        // At either end the player stops exactly on the last point and turns round.
        if (p.s < 0 || p.s > total) {
            p.s = std::clamp(p.s, 0.0f, total);
            p.dir = -p.dir;
        }
        float old[2] = {p.pos[0], p.pos[1]};
        PlaceOnPath(p);
        // Taken from the distance really covered, times ten for tenth-second frames, so it follows
        // the bends of the route and is what Fire aims by.
        p.vel[0] = (p.pos[0] - old[0]) * 10;
        p.vel[1] = (p.pos[1] - old[1]) * 10;
        for (int k = 0; k < kItems; k++)
            if (!m.item_away[k] && p.ammo < 40 &&
                std::hypot(p.pos[0] - kItemSpots[k][0], p.pos[1] - kItemSpots[k][1]) < 64) {
                m.item_away[k] = 100;
                p.ammo += 10;
                p.pickup = 30;
                EntitySound(i + 1, SND_PICKUP, 3);
                SendInventory(i);
            }
        if (p.cooldown > 0)
            p.cooldown--;
        else
            Fire(i);
    }
    for (Rocket& r : m.rk)
        if (r.live)
            MoveRocket(r);
}

void BuildWorld()
{
    // Saved before the presence bits are cleared, as the relay frame is written against it. Entity
    // fields are kept from frame to frame; only presence is rebuilt from nothing.
    world_prev = world;
    memset(world.present, 0, sizeof world.present);
    for (int n = 1; n < MAX_EDICTS; n++) {
        EntityState& e = world.entities[n];
        // Must run before the new origins are set, since it keeps last frame's place for the
        // client to move from. Events are cleared here because each lasts one frame.
        memcpy(e.old_origin, e.origin, sizeof e.origin);
        e.event = 0;
        e.number = n;
    }
    for (int i = 0; i < kPlayers; i++) {
        const Player& p = m.pl[i];
        EntityState& e = world.entities[i + 1];
        if (!p.connected)
            continue;
        BitSet(world.present, i + 1);
        memcpy(e.origin, p.pos, sizeof e.origin);
        e.angles[1] = p.yaw;
        // 255 makes a Quake II client take the model from the skin configstring of the player in
        // skinnum.
        e.modelindex = 255;
        e.modelindex2 = 255;
        e.skinnum = i;
        e.solid = SOLID_PLAYER;
        // Dying plays frames 178 to 183 as dead falls from 15 to 10 and then holds the last one.
        // Running cycles through 40 to 45, standing through 0 to 39.
        e.frame = p.dead ? 178 + std::min(5, 15 - p.dead) : p.vel[0] || p.vel[1] ? 40 + m.frame % 6 : m.frame % 40;
        if (p.teleported) {
            memcpy(e.old_origin, e.origin, sizeof e.origin);
            e.event = EV_PLAYER_TELEPORT;
        } else if (!p.dead && (p.vel[0] || p.vel[1]) && m.frame % 4 == i) {
            // The remainder is compared with the player number, so the runners take turns and each
            // steps every fourth frame.
            e.event = EV_FOOTSTEP;
        }
    }
    for (int k = 0; k < kItems; k++) {
        if (m.item_away[k] && --m.item_away[k])
            continue;
        BitSet(world.present, kFirstItem + k);
        if (!BitTest(world_prev.present, kFirstItem + k) && m.frame > kFirstFrame)
            world.entities[kFirstItem + k].event = EV_ITEM_RESPAWN;
    }
    for (int r = 0; r < kRockets; r++) {
        if (!m.rk[r].live)
            continue;
        EntityState& e = world.entities[kFirstRocket + r];
        // A new rocket has no earlier place, and its slot may still hold the end point of another.
        // Without this the client would draw it streaking across from there. A slot freed in one
        // frame is missing from that frame's entities, so reuse always shows up here as new.
        if (!BitTest(world_prev.present, kFirstRocket + r))
            memcpy(e.old_origin, m.rk[r].pos, sizeof e.old_origin);
        BitSet(world.present, kFirstRocket + r);
        memcpy(e.origin, m.rk[r].pos, sizeof e.origin);
        e.angles[1] = std::atan2(m.rk[r].vel[1], m.rk[r].vel[0]) * float(180 / M_PI);
        e.modelindex = MODEL_ROCKET;
        e.effects = 0x10; // rocket trail
        e.solid = SOLID_ROCKET;
        e.sound = SND_ROCKFLY;
    }
}

PlayerState BuildPS(int i)
{
    const Player& p = m.pl[i];
    PlayerState ps{};
    bool intermission = m.frame > kFirstFrame + kMatchFrames;
    ps.pm_type = intermission ? 4 : p.dead ? 2 : 0;
    for (int k = 0; k < 3; k++) {
        // Stored in eighths of a unit, so x = 832 becomes 6656. A 16-bit value ends just short of
        // 4096 units, which the map has to stay within.
        ps.origin[k] = int16_t(p.pos[k] * 8);
        ps.velocity[k] = int16_t(p.vel[k] * 8);
    }
    ps.pm_flags = p.dead || intermission ? 0 : 4;
    ps.gravity = 800;
    ps.viewangles[1] = p.yaw;
    ps.viewangles[2] = p.dead ? 40 : 0;
    ps.viewoffset[2] = p.dead ? -8 : 22;
    // hurt is 3 only in the frame of the hit, so the view jerks once while the red tint fades over
    // three frames, 0.3, 0.2 and 0.1.
    ps.kick_angles[0] = p.hurt == 3 ? -5 : 0;
    ps.gunindex = p.dead || intermission ? 0 : MODEL_VROCKET;
    // firing runs 4, 3, 2, 1, which plays gun frames 4 to 7; otherwise the weapon idles through 13
    // to 32.
    ps.gunframe = p.firing ? 8 - p.firing : 13 + m.frame % 20;
    if (p.hurt) {
        ps.blend[0] = 1;
        ps.blend[3] = 0.1f * p.hurt;
    }
    ps.fov = 90;
    // The status bar program in SetupConfigstrings refers to these entries by index, for instance
    // 14 for the frags and 13 to show the scores. Moving one means changing both.
    ps.stats[0] = PIC_HEALTH;
    ps.stats[1] = int16_t(std::max(p.health, 0));
    ps.stats[2] = PIC_ROCKETS;
    ps.stats[3] = int16_t(p.ammo);
    ps.stats[6] = PIC_LAUNCHER;
    ps.stats[7] = p.pickup ? PIC_ROCKETS : 0;
    ps.stats[8] = p.pickup ? CS_ITEMS + ITEM_ROCKETS : 0;
    ps.stats[12] = ITEM_LAUNCHER;
    ps.stats[13] = p.dead || intermission ? 1 : 0;
    ps.stats[14] = int16_t(p.frags);
    ps.stats[15] = p.hurt == 3 ? 1 : 0;
    return ps;
}

// Must run before WriteDemos, which saves the table in both headers. The map checksum is added by
// main, as it needs the finished map file.
void SetupConfigstrings()
{
    SetCS(0, "cinehall sample hall");
    SetCS(1, "0");
    SetCS(2, "unit1_");
    SetCS(3, "0.000000 0.000000 0.000000");
    SetCS(4, "0.000000");
    SetCS(CS_STATUSBAR,
          "yb -24 xv 0 hnum xv 50 pic 0 if 2 xv 100 anum xv 150 pic 2 endif "
          "if 4 xv 200 rnum xv 250 pic 4 endif if 6 xv 296 pic 6 endif "
          "yb -50 if 7 xv 0 pic 7 xv 26 yb -42 stat_string 8 yb -50 endif "
          "xr -50 yt 2 num 3 14 if 13 xv 0 yb -80 string \"scores\" endif ");
    SetCS(29, "0");
    SetCS(CS_MAXCLIENTS, "4");
    SetCS(CS_MODELS + 1, "maps/sample.bsp");
    SetCS(CS_MODELS + MODEL_ROCKET, "models/objects/rocket/tris.md2");
    SetCS(CS_MODELS + MODEL_VROCKET, "models/weapons/v_rocket/tris.md2");
    SetCS(CS_MODELS + MODEL_AMMO, "models/items/ammo/rockets/medium/tris.md2");
    SetCS(CS_MODELS + MODEL_PLAYER, "players/male/tris.md2");
    SetCS(CS_SOUNDS + SND_ROCKFLY, "weapons/rockfly.wav");
    SetCS(CS_SOUNDS + SND_PICKUP, "items/pkup.wav");
    SetCS(CS_SOUNDS + SND_DEATH, "*death1.wav");
    SetCS(CS_SOUNDS + SND_PAIN, "*pain100_1.wav");
    SetCS(CS_SOUNDS + SND_TELEPORT, "misc/tele1.wav");
    SetCS(CS_IMAGES + PIC_HEALTH, "i_health");
    SetCS(CS_IMAGES + PIC_ROCKETS, "a_rockets");
    SetCS(CS_IMAGES + PIC_LAUNCHER, "w_rlauncher");
    SetCS(CS_LIGHTS, "m");
    SetCS(CS_ITEMS + ITEM_BLASTER, "Blaster");
    SetCS(CS_ITEMS + ITEM_LAUNCHER, "Rocket Launcher");
    SetCS(CS_ITEMS + ITEM_ROCKETS, "Rockets");
    for (int i = 0; i < kPlayers; i++)
        SetCS(CS_PLAYERSKINS + i, kSkins[i]);
}

// Items lie on the floor from the start, so they have baselines; players and
// rockets enter from the zero state.
void SetupBaseline()
{
    // Each baseline carries its own number, also those left otherwise zero.
    for (int n = 0; n < MAX_EDICTS; n++)
        baseline.entities[n].number = n;
    for (int k = 0; k < kItems; k++) {
        EntityState& e = baseline.entities[kFirstItem + k];
        e.origin[0] = kItemSpots[k][0];
        e.origin[1] = kItemSpots[k][1];
        e.origin[2] = 16;
        e.modelindex = MODEL_AMMO;
        e.effects = 1;        // rotate
        e.renderfx = 0x200;   // glow
        e.solid = SOLID_ITEM;
        // The world starts from the same state, and BuildWorld does not set an item's place or
        // model again, so this copy is where they come from.
        world.entities[kFirstItem + k] = e;
    }
}

bool WriteDemos(const std::string& dir)
{
    PackHandle* dm2 = pfopen((dir + "/sample.dm2").c_str(), "wb");
    PackHandle* rla = pfopen((dir + "/sample.rla").c_str(), "wb");
    if (!dm2 || !rla) {
        printf("mksample: cannot create the recordings in %s\n", dir.c_str());
        pfclose(dm2);
        pfclose(rla);
        return false;
    }
    Serverdata sd_dm2{34, 0, 1, DEMO_CLIENT, "", 0, "cinehall sample hall"};
    Serverdata sd_rla{34, 1, 1, DEMO_RELAY, "", 0, "cinehall sample hall"};
    // The headers have to be in the files before the first frame block, and both use the baselines
    // and configstrings as they stand now.
    bool ok = DM2_WritePreFrame(&sd_dm2, cs, &baseline, dm2) > 0 && DM2_WritePreFrame(&sd_rla, cs, &baseline, rla) > 0;
    const uint8_t areabits[1] = {0xFF};
    Block out;
    const int last = kFirstFrame + kMatchFrames + kIntermission;
    // The counter is the match's own frame number, which Simulate, BuildWorld and BuildPS read.
    // The first failed write ends the loop.
    for (m.frame = kFirstFrame; ok && m.frame <= last; m.frame++) {
        BlockInit(&dm2_events, dm2_events_buf, sizeof dm2_events_buf);
        BlockInit(&rla_events, rla_events_buf, sizeof rla_events_buf);
        // Queued after the event blocks are reset and before the match moves, so these are the
        // first events in both recordings.
        if (m.frame == kFirstFrame) {
            Emit(SVC_CENTERPRINT, 0, 0, nullptr, [](Block* b) { DM2_WriteGenericString(b, "Welcome to the cinehall sample\n"); });
            for (int i = 0; i < kPlayers; i++)
                SendInventory(i);
        }
        Simulate();
        BuildWorld();
        // The first frame refers to no earlier one. Afterwards this must name the frame whose
        // entities are passed as the reference below.
        const int64_t delta = m.frame == kFirstFrame ? -1 : m.frame - 1;
        // Client recording: player 0's view, entities culled from its eye.
        view_prev = view;
        // The previous view is saved in its culled form, since a reader of the client recording
        // knows only those entities. Using the full world as reference would refer to entities it
        // never got.
        view = world;
        float eye[3] = {m.pl[0].pos[0], m.pl[0].pos[1], m.pl[0].pos[2] + 22};
        int vc = PointCluster(eye);
        // Starts at 2 so that player 0's own entity is never culled.
        for (int n = 2; n < MAX_EDICTS; n++) {
            if (!BitTest(view.present, n))
                continue;
            int c = PointCluster(view.entities[n].origin);
            // An entity out of sight stays if it makes a sound that can be heard, as a flying
            // rocket does.
            if (!ClusterSees(vc, c, 0) && !(view.entities[n].sound && ClusterSees(vc, c, 1)))
                BitClear(view.present, n);
        }
        PlayerState ps0 = BuildPS(0);
        BlockInit(&out, out_buf, sizeof out_buf);
        WriteByte(&out, SVC_FRAME);
        DM2_WriteFrame(&out, &sd_dm2, m.frame, delta, 1, areabits, 0, nullptr);
        WriteByte(&out, SVC_PLAYERINFO);
        DM2_WritePS(&out, &ps0, &ps_dm2_last);
        WriteByte(&out, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&out, &view, m.frame == kFirstFrame ? &empty_frame : &view_prev, &baseline);
        BlockWrite(&out, dm2_events.data, dm2_events.length);
        ok = !out.write_overflow && DM2_WriteBlock(&out, dm2) == 0;
        ps_dm2_last = ps0;
        // Relay recording: every player's view and every entity.
        uint8_t connected[1] = {0};
        // One bit per player: 0x0F with all four in, 0x07 while player 3 is away.
        for (int i = 0; i < kPlayers; i++)
            if (m.pl[i].connected)
                connected[0] |= uint8_t(1 << i);
        BlockInit(&out, out_buf, sizeof out_buf);
        WriteByte(&out, SVC_FRAME);
        DM2_WriteFrame(&out, &sd_rla, m.frame, delta, 1, areabits, 1, connected);
        for (int i = 0; i < kPlayers; i++) {
            // An absent player's last state is left alone, so the one in frame 500 is written
            // against that of frame 449.
            if (!m.pl[i].connected)
                continue;
            PlayerState ps = BuildPS(i);
            WriteByte(&out, SVC_PLAYERINFO | RELAY_FLAG);
            WriteByte(&out, i);
            DM2_WritePS(&out, &ps, &ps_last[i]);
            ps_last[i] = ps;
        }
        WriteByte(&out, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&out, &world, m.frame == kFirstFrame ? &empty_frame : &world_prev, &baseline);
        BlockWrite(&out, rla_events.data, rla_events.length);
        // An overflow in either event buffer is caught here, so a block that lost events counts as
        // a failure and ends the run.
        ok = ok && !out.write_overflow && !dm2_events.write_overflow && !rla_events.write_overflow &&
             DM2_WriteBlock(&out, rla) == 0;
        // Counted down only after both recordings are written, so they show the same moment.
        for (Player& p : m.pl) {
            p.firing = std::max(0, p.firing - 1);
            p.hurt = std::max(0, p.hurt - 1);
            p.pickup = std::max(0, p.pickup - 1);
        }
    }
    const uint32_t end = DM2_END_MARKER;
    // The end marker is written only when everything before it succeeded.
    ok = ok && pfwrite(&end, 4, 1, dm2) == 1 && pfwrite(&end, 4, 1, rla) == 1;
    pfclose(dm2);
    pfclose(rla);
    if (!ok)
        printf("mksample: writing the recordings failed\n");
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    static constexpr char kUsage[] =
        "usage: mksample DIR\n"
        "\n"
        "Writes the sample game tree into DIR: baseq2/maps/sample.bsp, a small map\n"
        "of our own, and two recordings on it, baseq2/demos/sample.dm2 (a client\n"
        "demo) and sample.rla (a relay recording of four players).\n";
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    // An argument that starts with a dash is refused, but a lone "-" is accepted as a directory
    // name.
    if (argc != 2 || (argv[1][0] == '-' && argv[1][1])) {
        if (argc == 2)
            printf("mksample: unknown option %s\n", argv[1]);
        fputs(kUsage, stdout);
        return 1;
    }
    const std::string base = std::string(argv[1]) + "/baseq2";
    // Errors from creating the directories are not looked at here; they show when the files cannot
    // be opened.
    std::error_code ec;
    std::filesystem::create_directories(base + "/maps", ec);
    std::filesystem::create_directories(base + "/demos", ec);
    the_map = sample_map::BuildMap();
    std::vector<uint8_t> bsp = sample_map::WriteBsp(the_map);
    FILE* f = fopen((base + "/maps/sample.bsp").c_str(), "wb");
    bool written = f && fwrite(bsp.data(), 1, bsp.size(), f) == bsp.size();
    // Closing is checked as well, because buffered data may reach the disk only then.
    if (f && fclose(f) != 0)
        written = false;
    if (!written) {
        printf("mksample: cannot write %s/maps/sample.bsp\n", base.c_str());
        return 1;
    }
    SetupConfigstrings();
    char sum[16];
    // The checksum is stored as signed decimal text, so a high value appears as a negative number.
    snprintf(sum, sizeof sum, "%d", int32_t(sample_map::MapChecksum(bsp)));
    SetCS(31, sum);
    SetupBaseline();
    for (int i = 0; i < kPlayers; i++) {
        m.pl[i].connected = true;
        Spawn(i);
        // Set after Spawn, which on its own gives a new player 10.
        m.pl[i].ammo = 25;
        if (i >= 2) { // the other two start mid-way, running the other way
            // Changing s is not enough; PlaceOnPath has to bring the position and heading in line.
            // Player 2 starts about 736 units along and player 3 about 1366, and dir stays as
            // Spawn set it, so the two run towards each other.
            m.pl[i].s = PathLength() * (i == 2 ? 0.35f : 0.65f);
            PlaceOnPath(m.pl[i]);
        }
    }
    if (!WriteDemos(base + "/demos"))
        return 1;
    printf("mksample: wrote %s/maps/sample.bsp and %s/demos/sample.dm2, sample.rla\n", base.c_str(), base.c_str());
    return 0;
}
