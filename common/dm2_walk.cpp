#include "common/dm2_walk.h"

#include <cstring>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"

namespace {

int Fail(DM2Walk* w, const char* what)
{
    w->error = what;
    w->error_offset = w->msg.offset;
    return -1;
}

DemoPlayer* PlayerOf(DemoState* ds, int target)
{
    int p = target < 0 ? 0 : target;
    if (!ds->players || p >= ds->num_players)
        return nullptr;
    return &ds->players[p];
}

// A new frame: its slot starts as the delta frame (or empty when it is not
// delta-coded), with the one-frame values reset.
void StartFrame(DemoState* ds, int64_t frame, int64_t delta, int alen, const uint8_t* areabits,
                int clen, const uint8_t* connected)
{
    ds->current_frame = frame;
    DemoFrame* cur = &ds->frames[frame & UPDATE_MASK];
    if (ds->serverdata.attract == DEMO_SERVER) {
        // A server's recording lists every entity of every frame from the zero
        // state; nothing carries over from earlier frames.
        memset(cur->present, 0, sizeof cur->present);
        cur->serverframe = frame;
        return;
    }
    ds->delta_frame = delta;
    const DemoFrame* from = &ds->frames[delta & UPDATE_MASK];
    if (delta >= 0) {
        if (from != cur)
            memcpy(cur, from, sizeof *cur);
    } else {
        memset(cur->present, 0, sizeof cur->present);
    }
    for (int p = 0; ds->players && p < ds->num_players; p++) {
        PlayerState* ps = ds->players[p].ps;
        if (delta >= 0)
            ps[frame & UPDATE_MASK] = ps[delta & UPDATE_MASK];
        else
            ps[frame & UPDATE_MASK] = PlayerState{};
        ps[frame & UPDATE_MASK].stats[15] = 0;
    }
    cur->serverframe = frame;
    memset(cur->areabits, 0, sizeof cur->areabits);
    memcpy(cur->areabits, areabits, size_t(alen < MAX_AREABITS ? alen : MAX_AREABITS));
    if (ds->serverdata.attract == DEMO_RELAY) {
        memset(cur->connected, 0, sizeof cur->connected);
        memcpy(cur->connected, connected, size_t(clen < 32 ? clen : 32));
    }
    for (int n = 1; n < MAX_EDICTS; n++) {
        EntityState* e = &cur->entities[n];
        e->event = 0;
        e->old_origin[0] = e->origin[0];
        e->old_origin[1] = e->origin[1];
        e->old_origin[2] = e->origin[2];
    }
}

// A second server data starts a new level: the old level's tables go.
void StartLevel(DemoState* ds)
{
    memset(ds->configstrings, 0, sizeof ds->configstrings);
    for (int n = 0; n < MAX_EDICTS; n++) {
        ds->baseline.entities[n] = EntityState{};
        ds->baseline.entities[n].number = n;
    }
    for (DemoFrame& f : ds->frames) {
        f.serverframe = -1;
        memset(f.present, 0, sizeof f.present);
    }
    ds->current_frame = -1;
    ds->delta_frame = -1;
}

} // namespace

DemoFrame* DM2_CurrentFrame(DemoState* ds)
{
    return ds->current_frame < 0 ? &ds->baseline : &ds->frames[ds->current_frame & UPDATE_MASK];
}

void DM2_WalkInit(DM2Walk* w, DemoState* ds)
{
    memset(w, 0, sizeof *w);
    w->ds = ds;
}

int DM2_WalkBlock(DM2Walk* w, Block* b, DM2MessageFn fn, void* user)
{
    DemoState* ds = w->ds;
    DM2Message* m = &w->msg;
    DemoFrame* cur = DM2_CurrentFrame(ds);
    w->error = nullptr;
    while (b->readpos < b->length) {
        m->offset = b->readpos;
        m->player = -1;
        int id = ReadByte(b);
        if (id & RELAY_FLAG) {
            m->player = ReadByte(b);
            id &= ~RELAY_FLAG;
        }
        m->id = id;
        m->body = b->readpos;
        if (b->read_overflow)
            return Fail(w, "message id");
        switch (id) {
        case SVC_MUZZLEFLASH:
        case SVC_MUZZLEFLASH2:
            if (DM2_ReadMuzzleflash(b, &m->entity, &m->flash) < 0)
                return Fail(w, "SVC_MUZZLEFLASH");
            break;
        case SVC_TEMP_ENTITY:
            if (DM2_ReadTempEntity(b, &ds->serverdata, &m->te) < 0)
                return Fail(w, "SVC_TEMP_ENTITY");
            break;
        case SVC_LAYOUT: {
            m->text = ReadString(b);
            if (b->read_overflow)
                return Fail(w, "SVC_LAYOUT");
            if (DemoPlayer* p = PlayerOf(ds, m->player)) {
                size_t n = strnlen(m->text, MAX_LAYOUT_TEXT - 1);
                memcpy(p->layout, m->text, n);
                p->layout[n] = 0;
            }
            break;
        }
        case SVC_INVENTORY: {
            DemoPlayer* p = PlayerOf(ds, m->player);
            if (DM2_ReadInventory(b, p ? p->inventory : nullptr) < 0)
                return Fail(w, "SVC_INVENTORY");
            break;
        }
        case SVC_NOP:
        case SVC_DISCONNECT:
        case SVC_RECONNECT:
            break;
        case SVC_SOUND:
            if (DM2_ReadSound(b, &m->sound, &m->volume, &m->attenuation, &m->time_offset, &m->entity,
                              &m->channel, m->pos, &m->has_pos) < 0)
                return Fail(w, "SVC_SOUND");
            break;
        case SVC_PRINT:
            m->level = ReadByte(b);
            m->text = ReadString(b);
            if (b->read_overflow)
                return Fail(w, "SVC_PRINT");
            break;
        case SVC_STUFFTEXT:
        case SVC_CENTERPRINT:
            m->text = ReadString(b);
            if (b->read_overflow)
                return Fail(w, id == SVC_STUFFTEXT ? "SVC_STUFFTEXT" : "SVC_CENTERPRINT");
            break;
        case SVC_SERVERDATA: {
            Serverdata sd;
            if (DM2_ReadServerdata(b, &sd) < 0)
                return Fail(w, "SVC_SERVERDATA");
            StartLevel(ds);
            ds->serverdata = sd;
            m->serverdata = &ds->serverdata;
            cur = DM2_CurrentFrame(ds);
            break;
        }
        case SVC_CONFIGSTRING: {
            m->index = int16_t(ReadShort(b));
            m->text = ReadString(b);
            if (b->read_overflow)
                return Fail(w, "SVC_CONFIGSTRING");
            // Only strings that fit the table from their slot are kept.
            size_t n = strlen(m->text);
            if (m->player < 0 && m->index >= 0 && m->index < MAX_CONFIGSTRINGS &&
                n + 1 <= size_t(MAX_CONFIGSTRINGS - m->index) * CS_SIZE)
                memcpy(ds->configstrings[m->index], m->text, n + 1);
            break;
        }
        case SVC_SPAWNBASELINE:
            m->index = DM2_ReadBaselineEntity(b, &ds->baseline);
            if (m->index < 0)
                return Fail(w, "SVC_SPAWNBASELINE");
            break;
        case SVC_PLAYERINFO: {
            DemoPlayer* p = PlayerOf(ds, m->player);
            int slot = int(ds->current_frame & UPDATE_MASK);
            if (DM2_ReadPS(b, p ? &p->ps[slot] : &w->scratch_ps) < 0)
                return Fail(w, "SVC_PLAYERINFO");
            break;
        }
        case SVC_PACKETENTITIES: {
            m->entity_count = 0;
            for (;;) {
                int n = DM2_ReadPacketEntity(b, cur, &ds->baseline);
                if (n < 0)
                    return Fail(w, "SVC_PACKETENTITIES");
                if (n == 0)
                    break;
                if (m->entity_count < MAX_EDICTS)
                    m->entities[m->entity_count++] = uint16_t(n);
            }
            break;
        }
        case SVC_FRAME: {
            uint8_t areabits[256], connected[256];
            m->delta = -1;
            m->areabits_len = 0;
            m->connected_len = 0;
            if (DM2_ReadFrame(b, &ds->serverdata, &m->frame, &m->delta, &m->areabits_len, areabits,
                              &m->connected_len, connected) < 0)
                return Fail(w, "SVC_FRAME");
            StartFrame(ds, m->frame, m->delta, m->areabits_len, areabits, m->connected_len, connected);
            cur = DM2_CurrentFrame(ds);
            break;
        }
        default:
            return Fail(w, "bad message id");
        }
        m->end = b->readpos;
        if (fn && fn(m, user))
            return 1;
    }
    return 0;
}
