#include "server/view/view.h"

#include <cstring>

#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/spectate.h"
#include "common/vecmath.h"
#include "server/core/timeline.h"
#include "server/view/cull.h"

namespace {

constexpr int kStatLayouts = 13;
constexpr int kStatFlash = 15;
constexpr int kPmSpectator = 1;
constexpr int kPmFreeze = 4;

// The recorded state of the followed player in the current frame, or null
// when the client follows nobody the recording has. A server's recording
// holds no player's state: the view is made from the followed body.
const PlayerState* Recorded(const Client* cl)
{
    const DemoState* ds = DemoOf(cl);
    if (ds->serverdata.attract == DEMO_SERVER) {
        static PlayerState body;
        return cl->player >= 0 && BodyView(ds, cl->player, &body) ? &body : nullptr;
    }
    if (cl->player < 0 || !ds->players || cl->player >= ds->num_players)
        return nullptr;
    return &ds->players[cl->player].ps[ds->current_frame & UPDATE_MASK];
}

// A body has no statistics to show in a status bar.
int ShownFlags(const Client* cl)
{
    return DemoOf(cl)->serverdata.attract == DEMO_SERVER ? cl->flags & ~SF_STATUSBAR : cl->flags;
}

int16_t ToShort(double v) { return int16_t(Q_ftol(v)); }

// The line a shifted spectator's status bar ends with: below the frag count
// of the stock status bars, drawn only while the statistic names the text.
constexpr char kReplayLine[] = " if 31 xr -96 yt 30 stat_string 31 endif ";

} // namespace

void SendStatusbar(Client* cl)
{
    // The statusbar text is stored whole from its slot on, across the slots after it.
    const DemoState* ds = DemoOf(cl);
    const size_t room = sizeof ds->configstrings - size_t(CS_STATUSBAR) * CS_SIZE;
    const char* recorded = (cl->flags & SF_STATUSBAR) && cl->player >= 0 ? ds->configstrings[CS_STATUSBAR] : "";
    if (OnSharedTimeline(cl)) {
        WriteByte(&cl->reliable, SVC_CONFIGSTRING);
        DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR, recorded);
        return;
    }
    // A program too long for one message with the line goes without it.
    static char text[MAX_PAYLOAD];
    const size_t n = strnlen(recorded, room);
    if (n + sizeof kReplayLine + 16 > sizeof text) {
        WriteByte(&cl->reliable, SVC_CONFIGSTRING);
        DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR, recorded);
        return;
    }
    memcpy(text, recorded, n);
    memcpy(text + n, kReplayLine, sizeof kReplayLine);
    WriteByte(&cl->reliable, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR, text);
}

void SendReplayLine(Client* cl)
{
    const Timeline* tl = TimelineOf(cl);
    WriteByte(&cl->reliable, SVC_CONFIGSTRING);
    const char* text = OnSharedTimeline(cl) ? tl->ds->configstrings[CS_REPLAY] : tl->shown;
    DM2_WriteConfigstring(&cl->reliable, CS_REPLAY, text);
}

void BuildClientFrame(Client* cl)
{
    PlayerState* ps = &cl->ps;
    const PlayerState* rec = Recorded(cl);
    const int flags = ShownFlags(cl);

    if (rec) {
        UpdateViewOrigin(cl);
        SpectatorView(ps, rec, flags, cl->origin);
        // Without the layout setting the layout bit is cleared rather than left
        // as a closed menu set it, so the recorded scoreboard stays hidden.
        if (flags & SF_LAYOUT)
            ps->stats[kStatLayouts] = int16_t((ps->stats[kStatLayouts] & ~1) | (rec->stats[kStatLayouts] & 1));
        else
            ps->stats[kStatLayouts] = int16_t(ps->stats[kStatLayouts] & ~1);
    }

    if (rec && (flags & SF_TINT)) {
        memcpy(ps->blend, rec->blend, sizeof ps->blend);
        ps->stats[kStatFlash] = rec->stats[kStatFlash];
    } else {
        memset(ps->blend, 0, sizeof ps->blend);
        ps->stats[kStatFlash] = 0;
    }

    // A field of view outside what the client draws: too wide falls back to the default.
    if (!(ps->fov >= 1.0f))
        ps->fov = 1.0f;
    else if (ps->fov > 160.0f)
        ps->fov = 90.0f;

    for (int i = 0; i < 3; i++)
        ps->origin[i] = ToShort(double(cl->origin[i]) * 8.0);
    if (ps->pm_type == kPmFreeze)
        for (int i = 0; i < 3; i++)
            ps->delta_angles[i] = ToShort(double(ps->viewangles[i] - cl->viewangles[i]) * 65536.0 / 360.0);

    Block* rel = &cl->reliable;
    if (cl->layout_changed) {
        uint64_t need = strnlen(cl->layout, sizeof cl->layout) + 2;
        if (rel->length + need < rel->size) {
            cl->layout_changed = 0;
            WriteByte(rel, SVC_LAYOUT);
            DM2_WriteGenericString(rel, cl->layout);
        }
    }
    if (cl->inventory_changed && rel->length + 513 < rel->size) {
        cl->inventory_changed = 0;
        WriteByte(rel, SVC_INVENTORY);
        DM2_WriteInventory(rel, cl->inventory);
    }
    if (cl->menu)
        ps->stats[kStatLayouts] = 1;
    if (!OnSharedTimeline(cl))
        ps->stats[STAT_REPLAY] = CS_REPLAY;
    else if (!rec)
        ps->stats[STAT_REPLAY] = 0;
}

void UpdateViewOrigin(Client* cl)
{
    const PlayerState* rec = Recorded(cl);
    if (!rec || !(cl->flags & (SF_LOCKPOS | SF_LOCKVIEW)))
        return;
    if (cl->flags & SF_LOCKPOS) {
        for (int i = 0; i < 3; i++)
            cl->origin[i] = rec->origin[i] * 0.125f;
        return;
    }
    vec3_t eye, angles, forward;
    for (int i = 0; i < 3; i++) {
        eye[i] = rec->origin[i] * 0.125f + rec->viewoffset[i];
        angles[i] = cl->viewangles[i];
        if (cl->flags & SF_CHASEVIEW)
            angles[i] += rec->viewangles[i];
    }
    AngleVectors(angles, forward, nullptr, nullptr);
    VectorMA(eye, -cl->chase_distance, forward, cl->origin);
}

void ClientMove(Client* cl, const UserCmd* cmd)
{
    for (int i = 0; i < 3; i++)
        cl->viewangles[i] = float(cmd->angles[i] * 360.0 / 65536.0);
    const bool following = Recorded(cl) != nullptr;
    if (following && (cl->flags & SF_LOCKPOS))
        return;
    if (following && (cl->flags & SF_LOCKVIEW)) {
        float d = cl->chase_distance + float(cmd->forwardmove * cmd->msec * -0.0005);
        cl->chase_distance = d < 32.0f ? 32.0f : d;
        return;
    }

    PlayerState* ps = &cl->ps;
    ps->pm_type = kPmSpectator;
    MoveRecord m{};
    m.pm_type = ps->pm_type;
    m.pm_flags = ps->pm_flags;
    m.pm_time = ps->pm_time;
    m.gravity = ps->gravity;
    memcpy(m.delta_angles, ps->delta_angles, sizeof m.delta_angles);
    for (int i = 0; i < 3; i++) {
        m.origin[i] = ToShort(double(cl->origin[i]) * 8.0);
        m.velocity[i] = ToShort(double(cl->velocity[i]) * 8.0);
    }
    m.cmd = *cmd;
    FlyMove(&m);

    ps->pm_type = m.pm_type;
    memcpy(ps->origin, m.origin, sizeof ps->origin);
    memcpy(ps->velocity, m.velocity, sizeof ps->velocity);
    ps->pm_flags = m.pm_flags;
    ps->pm_time = m.pm_time;
    ps->gravity = m.gravity;
    memcpy(ps->delta_angles, m.delta_angles, sizeof ps->delta_angles);
    for (int i = 0; i < 3; i++) {
        cl->origin[i] = m.origin[i] * 0.125f;
        cl->velocity[i] = m.velocity[i] * 0.125f;
        ps->viewangles[i] = m.viewangles[i];
    }
    cl->buttons = cmd->buttons;
}

void FlyMove(MoveRecord* m)
{
    if (m->pm_type != kPmSpectator)
        return;
    vec3_t angles, forward, right;
    for (int i = 0; i < 3; i++)
        angles[i] = float(m->cmd.angles[i] * 360.0 / 65536.0);
    AngleVectors(angles, forward, right, nullptr);
    VectorNormalize(forward);
    VectorNormalize(right);
    const float fmove = m->cmd.forwardmove;
    const float smove = m->cmd.sidemove;
    vec3_t wish;
    wish[0] = forward[0] * fmove + right[0] * smove;
    wish[1] = forward[1] * fmove + right[1] * smove;
    wish[2] = forward[2] * fmove + right[2] * smove + float(m->cmd.upmove);
    for (int i = 0; i < 3; i++) {
        m->velocity[i] = ToShort(double(wish[i]) * 8.0);
        m->origin[i] = ToShort(m->origin[i] + m->velocity[i] * m->cmd.msec * 0.001);
        m->viewangles[i] = angles[i];
    }
}

int FollowedBody(const Client* cl) { return FollowedPlayerBody(DemoOf(cl), cl->player); }

int FollowPlayer(Client* cl, int n)
{
    PlayerState* ps = &cl->ps;
    if (n == -1) {
        cl->player = -1;
        SendStatusbar(cl);
        for (int i = 0; i < 3; i++)
            cl->origin[i] += ps->viewoffset[i];
        ps->pm_flags = 0;
        ps->pm_time = 0;
        ps->gravity = 0;
        ps->stats[kStatLayouts] = 0;
        ps->viewangles[2] = 0;
        memset(ps->viewoffset, 0, sizeof ps->viewoffset);
        memset(ps->kick_angles, 0, sizeof ps->kick_angles);
        memset(ps->gunangles, 0, sizeof ps->gunangles);
        memset(ps->gunoffset, 0, sizeof ps->gunoffset);
        ps->gunindex = 0;
        ps->gunframe = 0;
        memset(ps->blend, 0, sizeof ps->blend);
        return 0;
    }
    const DemoState* ds = DemoOf(cl);
    const uint8_t type = ds->serverdata.attract;
    if (type == DEMO_SERVER) {
        // A server's own recording: a player's body, seen from its eye.
        if (n < 0 || n >= MAX_RELAY_PLAYERS || !BitTest(TimelineOf(cl)->connected, n))
            return -1;
        cl->player = n;
        return 0;
    }
    if (type == DEMO_RELAY) {
        if (n < 0 || n >= ds->num_players || n >= MAX_RELAY_PLAYERS || !BitTest(TimelineOf(cl)->connected, n))
            return -1;
    } else {
        n = 0;
    }
    if (!ds->players || n >= ds->num_players)
        return -1;
    const int before = cl->player;
    cl->player = n;
    if (before == -1 && (cl->flags & SF_STATUSBAR))
        SendStatusbar(cl);
    if (!cl->menu && (cl->flags & SF_LAYOUT)) {
        memcpy(cl->layout, ds->players[n].layout, sizeof cl->layout);
        cl->layout[sizeof cl->layout - 1] = 0;
        cl->layout_changed = 1;
    }
    return 0;
}

namespace {

// The longest entity delta is 43 bytes (every field at its widest).
constexpr uint64_t kEntityRoom = 64;

struct Piece {
    uint32_t offset;
    uint16_t length;
    uint16_t number;
    bool held;  // the client has this entity: its update or removal must go out
};

uint8_t g_piece_bytes[MAX_EDICTS * kEntityRoom];
Piece g_pieces[MAX_EDICTS];

// Encoded lists of this frame, shared by spectators that have the same
// acknowledged frame, the same entities in it and the same culled set now.
constexpr int kListEntries = 128;
struct EncodedList {
    uint64_t generation;
    const DemoFrame* frame;
    int64_t delta;  // -1: coded from the baselines
    uint8_t old_visible[MAX_EDICTS / 8];
    uint8_t visible[MAX_EDICTS / 8];
    uint32_t length;
    uint8_t bytes[MAX_MSGLEN];
};
EncodedList g_lists[kListEntries];
int g_list_next;

EncodedList* FindList(const DemoFrame* cur, int64_t delta, const uint8_t* old_visible, const uint8_t* visible)
{
    const uint64_t gen = Cull_Generation();
    for (EncodedList& e : g_lists)
        if (e.generation == gen && e.frame == cur && e.delta == delta &&
            memcmp(e.visible, visible, sizeof e.visible) == 0 &&
            (delta < 0 || memcmp(e.old_visible, old_visible, sizeof e.old_visible) == 0))
            return &e;
    return nullptr;
}

void KeepList(const DemoFrame* cur, int64_t delta, const uint8_t* old_visible, const uint8_t* visible,
              const uint8_t* bytes, uint64_t length)
{
    if (length > sizeof g_lists[0].bytes)
        return;
    const uint64_t gen = Cull_Generation();
    int victim = -1;
    for (int i = 0; i < kListEntries && victim < 0; i++)
        if (g_lists[i].generation != gen)
            victim = i;
    if (victim < 0) {
        victim = g_list_next;
        g_list_next = (g_list_next + 1) % kListEntries;
    }
    EncodedList& e = g_lists[victim];
    e.generation = gen;
    e.frame = cur;
    e.delta = delta;
    if (delta >= 0)
        memcpy(e.old_visible, old_visible, sizeof e.old_visible);
    memcpy(e.visible, visible, sizeof e.visible);
    e.length = uint32_t(length);
    memcpy(e.bytes, bytes, length);
}

// Encodes every entity of the old or the new set, in increasing number, each
// into its own piece; returns the number of pieces.
int EncodePieces(const DemoFrame* baseline, const DemoFrame* cur, const DemoFrame* old, const uint8_t* old_visible,
                 const uint8_t* visible)
{
    int count = 0;
    uint32_t offset = 0;
    for (int w = 0; w < MAX_EDICTS / 64; w++) {
        uint64_t now_word, old_word = 0;
        memcpy(&now_word, visible + w * 8, 8);
        if (old)
            memcpy(&old_word, old_visible + w * 8, 8);
        uint64_t any = now_word | old_word;
        if (w == 0)
            any &= ~uint64_t(1); // entity 0 is never listed
        while (any) {
            const int bit = __builtin_ctzll(any);
            any &= any - 1;
            const int n = w * 64 + bit;
            const bool held = (old_word >> bit) & 1;
            const int now = int((now_word >> bit) & 1);
            Block b;
            BlockInit(&b, g_piece_bytes + offset, kEntityRoom);
            // A frame holds the states of its present entities only: a
            // removal is written from the state the client has.
            if (held)
                DM2_WriteEntity(&b, now ? &cur->entities[n] : &old->entities[n], &old->entities[n], now, 1);
            else
                DM2_WriteEntity(&b, &cur->entities[n], &baseline->entities[n], now, 0);
            if (b.length == 0)
                continue;
            g_pieces[count++] = Piece{offset, uint16_t(b.length), uint16_t(n), held};
            offset += uint32_t(b.length);
        }
    }
    return count;
}

} // namespace

void WritePacketEntities(Block* msg, Client* cl, int64_t delta)
{
    const DemoState* ds = DemoOf(cl);
    const DemoFrame* cur = &ds->frames[ds->current_frame & UPDATE_MASK];
    const EyeView view = Cull_ClientView(cl);
    const int own_body = SpectatorHiddenBody(ds, cl->flags, cl->player);
    memcpy(cl->visible, Cull_VisibleSet(cur, view, own_body), sizeof cl->visible);

    // The send step names "no delta" either as -1 or as the acknowledgement's 0xFFFFFFFF.
    const DemoFrame* old = nullptr;
    const uint8_t* old_visible = nullptr;
    int64_t key = -1;
    if (delta >= 0 && uint64_t(delta) != NO_FRAME && ds->frames[delta & UPDATE_MASK].serverframe == delta) {
        old = &ds->frames[delta & UPDATE_MASK];
        old_visible = cl->frames[delta & UPDATE_MASK].visible;
        key = delta;
    }

    const bool bounded = !WriteOverflow(msg) && msg->length <= msg->size;
    const uint64_t room = bounded ? msg->size - msg->length : 0;
    const bool sharing = Cull_Sharing();
    if (sharing && bounded) {
        if (const EncodedList* e = FindList(cur, key, old_visible, cl->visible); e && e->length <= room) {
            BlockWrite(msg, e->bytes, e->length);
            return;
        }
    }

    const int count = EncodePieces(&ds->baseline, cur, old, old_visible, cl->visible);
    uint64_t total = 3; // id and the end of the list
    uint64_t held_total = 3;
    for (int i = 0; i < count; i++) {
        total += g_pieces[i].length;
        if (g_pieces[i].held)
            held_total += g_pieces[i].length;
    }

    const uint64_t start = msg->length;
    WriteByte(msg, SVC_PACKETENTITIES);
    if (!bounded || total <= room) {
        for (int i = 0; i < count; i++)
            BlockWrite(msg, g_piece_bytes + g_pieces[i].offset, g_pieces[i].length);
        WriteShort(msg, 0);
        if (sharing && bounded && !WriteOverflow(msg))
            KeepList(cur, key, old_visible, cl->visible, msg->data + start, msg->length - start);
        return;
    }
    // Too much for the packet (a full frame of a crowded view, for one): what
    // the client holds is always brought up to date, entities it does not
    // have yet come while there is room and the rest on a later frame (they
    // are left out of the set recorded for this frame, so the next delta
    // brings them as new).
    uint64_t spare = room > held_total ? room - held_total : 0;
    for (int i = 0; i < count; i++) {
        const Piece& p = g_pieces[i];
        if (!p.held) {
            if (p.length > spare) {
                BitClear(cl->visible, p.number);
                continue;
            }
            spare -= p.length;
        }
        BlockWrite(msg, g_piece_bytes + p.offset, p.length);
    }
    WriteShort(msg, 0);
}
