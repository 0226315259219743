#include "common/dm2_walk.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/zone.h"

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

// One record carried into a new frame: the same, but with no event, and the
// previous position is where it stands now. Carrying is bound by stores:
// with SSE2 the record goes out in five 16-byte stores with its old origin
// shuffled in from the registers, and the event word after them.
inline void CarryEntity(EntityState* dst, const EntityState* src)
{
#if defined(__SSE2__)
    static_assert(offsetof(EntityState, origin) == 4 && offsetof(EntityState, angles) == 16 &&
                  offsetof(EntityState, old_origin) == 28 && offsetof(EntityState, modelindex) == 40 &&
                  offsetof(EntityState, event) == 80 && sizeof(EntityState) == 84);
    const char* s = reinterpret_cast<const char*>(src);
    char* d = reinterpret_cast<char*>(dst);
    // c0: number, origin; c1: angles, old_origin[0]; c2: old_origin[1..2], two models.
    const __m128 c0 = _mm_loadu_ps(reinterpret_cast<const float*>(s));
    const __m128 c1 = _mm_loadu_ps(reinterpret_cast<const float*>(s + 16));
    const __m128 c2 = _mm_loadu_ps(reinterpret_cast<const float*>(s + 32));
    const __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    const __m128i c4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 64));
    const __m128 t = _mm_shuffle_ps(c1, c0, _MM_SHUFFLE(1, 1, 2, 2));    // angles[2], origin[0]
    const __m128 n1 = _mm_shuffle_ps(c1, t, _MM_SHUFFLE(2, 0, 1, 0));    // angles, origin[0]
    const __m128 n2 = _mm_shuffle_ps(c0, c2, _MM_SHUFFLE(3, 2, 3, 2));   // origin[1..2], models
    _mm_storeu_ps(reinterpret_cast<float*>(d), c0);
    _mm_storeu_ps(reinterpret_cast<float*>(d + 16), n1);
    _mm_storeu_ps(reinterpret_cast<float*>(d + 32), n2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), c3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 64), c4);
    dst->event = 0;
#else
    EntityState e = *src;
    e.event = 0;
    e.old_origin[0] = e.origin[0];
    e.old_origin[1] = e.origin[1];
    e.old_origin[2] = e.origin[2];
    *dst = e;
#endif
}

// Brings the entities of `from` into `cur` (only those present; a slot
// delta-coded from itself keeps its own) and starts their one-frame values
// afresh. The presence words are taken from the source and stored as they
// go: read back from the bytes just stored, each would wait on the store.
//
// With `kept` the slot holds the frame of sixteen frames back, and every
// frame since was decoded in a run (see DemoRun): an entity present in both
// that no entry changed since that frame has the same record in both, with
// its one-frame values already reset, and is left as it is. Carrying is bound
// by its stores, and most entities of most frames stand still.
void CarryEntities(const DemoRun* run, DemoFrame* cur, const DemoFrame* from, bool kept)
{
    // First the presence words and which of them name records to copy, with
    // no branch; then only the words that do, as most are empty.
    constexpr int kWords = MAX_EDICTS / 64;
    uint64_t copy[kWords];
    uint32_t busy = 0;
    const uint64_t keep_mask = kept ? ~uint64_t(0) : 0;
    for (int w = 0; w < kWords; w++) {
        uint64_t word, held;
        memcpy(&word, from->present + w * 8, sizeof word);
        memcpy(&held, cur->present + w * 8, sizeof held);
        if (w == 0)
            word &= ~uint64_t(1); // entity 0 is never in a frame
        copy[w] = word & ~(held & ~run->recent[w] & keep_mask);
        busy |= uint32_t(copy[w] != 0) << w;
        memcpy(cur->present + w * 8, &word, sizeof word);
    }
    while (busy) {
        const int w = __builtin_ctz(busy);
        busy &= busy - 1;
        uint64_t bits = copy[w];
        do {
            const int n = w * 64 + __builtin_ctzll(bits);
            bits &= bits - 1;
            CarryEntity(&cur->entities[n], &from->entities[n]);
        } while (bits);
    }
}

// Entities last changed seventeen frames before `frame` are no longer recent
// for it; the list of this frame's changes starts empty.
void AgeChanges(DemoRun* run, int64_t frame)
{
    constexpr int64_t kSlots = 2 * UPDATE_BACKUP;
    const int64_t old = frame - UPDATE_BACKUP - 1;
    const int a = int(old & (kSlots - 1));
    if (run->changes_of[a] == old) {
        for (int i = 0; i < run->change_count[a]; i++) {
            const int n = run->changes[a][i];
            if (run->changed_at[n] == old)
                run->recent[n >> 6] &= ~(uint64_t(1) << (n & 63));
        }
    }
    const int s = int(frame & (kSlots - 1));
    run->changes_of[s] = frame;
    run->change_count[s] = 0;
}

// A new frame: its slot starts as the delta frame (or empty when it is not
// delta-coded), with the one-frame values reset.
void StartFrame(DemoState* ds, int64_t frame, int64_t delta, int alen, const uint8_t* areabits,
                int clen, const uint8_t* connected)
{
    ds->current_frame = frame;
    DemoFrame* cur = &ds->frames[frame & UPDATE_MASK];
    const int64_t held = cur->serverframe;
    cur->serverframe = frame;
    DemoRun* run = &ds->run;
    if (ds->serverdata.attract == DEMO_SERVER) {
        // A server's recording lists every entity of every frame from the zero
        // state; nothing carries over from earlier frames.
        memset(cur->areabits, 0, sizeof cur->areabits);
        memset(cur->present, 0, sizeof cur->present);
        run->length = 0;
        return;
    }
    ds->delta_frame = delta;
    const bool follows = run->length > 0 && frame == run->last + 1 && delta == run->last;
    // The slot holds the frame sixteen back, and all frames since are in the run.
    const bool kept = follows && run->length >= UPDATE_BACKUP && held == frame - UPDATE_BACKUP;
    run->length = follows ? run->length + 1 : 1;
    run->last = frame;
    AgeChanges(run, frame);
    if (delta >= 0)
        CarryEntities(run, cur, &ds->frames[delta & UPDATE_MASK], kept);
    else
        memset(cur->present, 0, sizeof cur->present);
    for (int p = 0; ds->players && p < ds->num_players; p++) {
        PlayerState* ps = ds->players[p].ps;
        if (delta >= 0)
            ps[frame & UPDATE_MASK] = ps[delta & UPDATE_MASK];
        else
            ps[frame & UPDATE_MASK] = PlayerState{};
        ps[frame & UPDATE_MASK].stats[15] = 0;
    }
    const size_t areabytes = size_t(alen < MAX_AREABITS ? alen : MAX_AREABITS);
    memcpy(cur->areabits, areabits, areabytes);
    memset(cur->areabits + areabytes, 0, sizeof cur->areabits - areabytes);
    if (ds->serverdata.attract == DEMO_RELAY) {
        memset(cur->connected, 0, sizeof cur->connected);
        memcpy(cur->connected, connected, size_t(clen < 32 ? clen : 32));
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
    if (ds->players && ds->num_players > 0)
        memset(static_cast<void*>(ds->players), 0, sizeof(DemoPlayer) * size_t(ds->num_players));
    memset(ds->seen_origin, 0, sizeof ds->seen_origin);
    ds->current_frame = -1;
    ds->delta_frame = -1;
    DM2_RingChanged(ds);
}

// Copies a string into the table from slot index on, cut at the table's end.
void StoreConfigstring(DemoState* ds, int index, const char* text)
{
    char* dst = ds->configstrings[index];
    size_t room = sizeof ds->configstrings - size_t(index) * CS_SIZE;
    size_t n = strnlen(text, room - 1);
    memcpy(dst, text, n);
    dst[n] = 0;
}

// The list into the current frame; where each listed entity now stands is
// where it was last seen.
int ReadPacketEntities(DM2Walk* w, Block* b, DemoFrame* cur)
{
    DM2Message* m = &w->msg;
    DemoState* ds = w->ds;
    // What the entries change is recent in the run when the list is of the
    // run's last frame; a list of no frame in the run (one before any frame,
    // or in a server's recording) starts the run over.
    DemoRun* run = &ds->run;
    if (ds->current_frame < 0 || run->length == 0 || run->last != ds->current_frame) {
        run->length = 0;
        run = nullptr;
    }
    return DM2_ReadPacketEntities(b, cur, &ds->baseline, m->entities, &m->entity_count, ds->seen_origin, run);
}

} // namespace

DemoFrame* DM2_CurrentFrame(DemoState* ds)
{
    return ds->current_frame < 0 ? &ds->baseline : &ds->frames[ds->current_frame & UPDATE_MASK];
}

const DemoFrame* DM2_CurrentFrame(const DemoState* ds)
{
    return ds->current_frame < 0 ? &ds->baseline : &ds->frames[ds->current_frame & UPDATE_MASK];
}

const float* DM2_EntityOrigin(const DemoState* ds, int n)
{
    if (n < 0 || n >= MAX_EDICTS)
        return nullptr;
    // Before the first frame the spawn baselines are all there is.
    if (ds->current_frame < 0)
        return ds->baseline.entities[n].origin;
    const DemoFrame* f = &ds->frames[ds->current_frame & UPDATE_MASK];
    return BitTest(f->present, n) ? f->entities[n].origin : ds->seen_origin[n];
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
    bool precache = false;     // this block ends the header it reads
    bool serverdata = false;   // this block holds a server data
    w->error = nullptr;
    while (b->readpos < b->length) {
        m->offset = b->readpos;
        m->player = -1;
        // The loop's own test leaves only the storage check for the id byte.
        int id = b->length <= b->size ? b->data[b->readpos++] : ReadByte(b);
        if (id & RELAY_FLAG) {
            m->player = ReadByte(b);
            id &= ~RELAY_FLAG;
        }
        m->id = id;
        m->body = b->readpos;
        if (b->read_overflow)
            return Fail(w, "message id");
        if (w->header && (id < SVC_STUFFTEXT || id > SVC_SPAWNBASELINE || m->player >= 0))
            return Fail(w, "header message");
        // A frame's own messages come in the same order in every block: as
        // tests of their own, ahead of the others, they are told apart by
        // branches that history predicts.
        if (id == SVC_FRAME) {
            uint8_t areabits[256], connected[256];
            m->delta = -1;
            m->areabits_len = 0;
            m->connected_len = 0;
            if (DM2_ReadFrame(b, &ds->serverdata, &m->frame, &m->delta, &m->areabits_len, areabits,
                              &m->connected_len, connected) < 0)
                return Fail(w, "SVC_FRAME");
            StartFrame(ds, m->frame, m->delta, m->areabits_len, areabits, m->connected_len, connected);
            cur = DM2_CurrentFrame(ds);
        } else if (id == SVC_PLAYERINFO) {
            DemoPlayer* p = PlayerOf(ds, m->player);
            int slot = int(ds->current_frame & UPDATE_MASK);
            if (DM2_ReadPS(b, p ? &p->ps[slot] : &w->scratch_ps) < 0)
                return Fail(w, "SVC_PLAYERINFO");
        } else if (id == SVC_PACKETENTITIES) {
            if (ReadPacketEntities(w, b, cur) < 0)
                return Fail(w, "SVC_PACKETENTITIES");
        } else switch (id) {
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
            if (w->header && id == SVC_STUFFTEXT && DM2_StuffTextEndsHeader(m->text))
                precache = true;
            break;
        case SVC_SERVERDATA: {
            Serverdata sd;
            if (DM2_ReadServerdata(b, &sd) < 0)
                return Fail(w, "SVC_SERVERDATA");
            StartLevel(ds);
            ds->serverdata = sd;
            m->serverdata = &ds->serverdata;
            cur = DM2_CurrentFrame(ds);
            w->header = 1;
            serverdata = true;
            break;
        }
        case SVC_CONFIGSTRING: {
            m->index = int16_t(ReadShort(b));
            m->text = ReadString(b);
            if (b->read_overflow)
                return Fail(w, "SVC_CONFIGSTRING");
            if (w->header) {
                size_t n = strlen(m->text);
                if (!DM2_HeaderConfigstringFits(m->index, n))
                    return Fail(w, "header configstring");
                memcpy(ds->configstrings[m->index], m->text, n + 1);
            } else if (m->player < 0 && m->index >= 0 && m->index < MAX_CONFIGSTRINGS) {
                StoreConfigstring(ds, m->index, m->text);
            }
            break;
        }
        case SVC_SPAWNBASELINE:
            m->index = DM2_ReadBaselineEntity(b, &ds->baseline);
            if (m->index < 0)
                return Fail(w, "SVC_SPAWNBASELINE");
            break;
        default:
            return Fail(w, "bad message id");
        }
        m->end = b->readpos;
        if (fn && fn(m, user))
            return 1;
    }
    if (w->header && (precache || (serverdata && ds->serverdata.attract == DEMO_SERVER)))
        w->header = 0;
    return 0;
}

void DM2_CopyState(DemoState* to, const DemoState* from)
{
    DemoPlayer* players = to->players;
    const int had = to->num_players;
    memcpy(static_cast<void*>(to), from, sizeof *to);
    to->players = players;
    to->num_players = had;
    if (had != from->num_players || (!players && from->num_players > 0)) {
        Z_Free(to->players);
        to->players = nullptr;
        if (from->num_players > 0)
            to->players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(from->num_players)));
        to->num_players = from->num_players;
    }
    if (to->players && from->players)
        memcpy(static_cast<void*>(to->players), from->players, sizeof(DemoPlayer) * size_t(to->num_players));
}
