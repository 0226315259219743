// Key frames: the builder's walk over the file and the compact form of a
// demo state.
//
// A key frame holds what differs from its level's header (configstrings,
// layouts, inventories, where entities were last seen) and the frame slots the
// blocks after it read: a delta frame starts from an older slot of the ring,
// so each slot is kept unless the builder saw it overwritten before any later
// frame read it (in practice only the current frame is kept). Records are
// stored as the 4-byte words that differ from a reference (the level's
// baseline for entities, zero for player states), which is exact and needs no
// knowledge of the fields.
#include "server/play/keyframe.h"

#include <cstring>

#include "common/block.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/play/source.h"

namespace {

constexpr uint16_t kEndList = 0xFFFF;

uint8_t g_block_data[MAX_DEMO_BLOCK];
Block g_block;

// Encoding room: a whole table of configstrings, every entity in every slot
// and the player states of 256 relay players fit.
constexpr size_t kScratch = 6u << 20;
uint8_t g_scratch[kScratch];

// --- compact records -----------------------------------------------------

// A mask of the words of `cur` that differ from `base`, then those words.
void PutDiff(Block* b, const void* cur, const void* base, size_t bytes)
{
    const size_t words = bytes / 4;
    uint8_t mask[64] = {};
    const auto* c = static_cast<const uint8_t*>(cur);
    const auto* r = static_cast<const uint8_t*>(base);
    for (size_t i = 0; i < words; i++)
        if (memcmp(c + 4 * i, r + 4 * i, 4) != 0)
            mask[i >> 3] |= uint8_t(1u << (i & 7));
    BlockWrite(b, mask, (words + 7) / 8);
    for (size_t i = 0; i < words; i++)
        if (mask[i >> 3] >> (i & 7) & 1)
            BlockWrite(b, c + 4 * i, 4);
}

void GetDiff(Block* b, void* out, const void* base, size_t bytes)
{
    const size_t words = bytes / 4;
    uint8_t mask[64] = {};
    BlockRead(b, mask, (words + 7) / 8);
    auto* o = static_cast<uint8_t*>(out);
    if (o != base)
        memcpy(o, base, bytes);
    for (size_t i = 0; i < words; i++)
        if (mask[i >> 3] >> (i & 7) & 1)
            BlockRead(b, o + 4 * i, 4);
}

// Bytes up to the last one that is not zero.
size_t Trimmed(const void* p, size_t n)
{
    const auto* c = static_cast<const uint8_t*>(p);
    while (n && c[n - 1] == 0)
        n--;
    return n;
}

void PutInt64(Block* b, int64_t v) { BlockWrite(b, &v, 8); }
int64_t GetInt64(Block* b)
{
    int64_t v = 0;
    BlockRead(b, &v, 8);
    return v;
}

EntityState DefaultEntity(int n)
{
    EntityState e{};
    e.number = n;
    return e;
}

// Slots of `cs` that differ from `base` (zero when null), each as its bytes
// up to the last non-zero one: the table's raw contents, leftovers included.
void PutConfigstrings(Block* b, const char (*cs)[CS_SIZE], const char (*base)[CS_SIZE])
{
    static const char kZero[CS_SIZE] = {};
    for (int i = 0; i < MAX_CONFIGSTRINGS; i++) {
        const char* ref = base ? base[i] : kZero;
        if (memcmp(cs[i], ref, CS_SIZE) == 0)
            continue;
        WriteShort(b, i);
        const size_t n = Trimmed(cs[i], CS_SIZE);
        WriteByte(b, int(n));
        BlockWrite(b, cs[i], n);
    }
    WriteShort(b, kEndList);
}

void GetConfigstrings(Block* b, char (*cs)[CS_SIZE])
{
    for (;;) {
        const int i = ReadShort(b);
        if (i == kEndList || ReadOverflow(b) || i >= MAX_CONFIGSTRINGS)
            return;
        const int n = ReadByte(b);
        memset(cs[i], 0, CS_SIZE);
        BlockRead(b, cs[i], size_t(n <= CS_SIZE ? n : CS_SIZE));
    }
}

// The entities of `f` whose present bit is set, against the baseline.
void PutEntities(Block* b, const DemoFrame* f, const DemoFrame* baseline)
{
    for (int n = 0; n < MAX_EDICTS; n++)
        if (BitTest(f->present, n)) {
            WriteShort(b, n);
            PutDiff(b, &f->entities[n], &baseline->entities[n], sizeof(EntityState));
        }
    WriteShort(b, kEndList);
}

void GetEntities(Block* b, DemoFrame* f, const DemoFrame* baseline)
{
    for (;;) {
        const int n = ReadShort(b);
        if (n == kEndList || ReadOverflow(b) || n >= MAX_EDICTS)
            return;
        GetDiff(b, &f->entities[n], &baseline->entities[n], sizeof(EntityState));
    }
}

// --- the record of a level's header --------------------------------------

struct Level {
    int64_t start;  // blocks before its first frame block
    uint32_t size;
    uint8_t* data;
};

Level g_levels[MAX_KEY_LEVELS];
int g_level_count;

uint8_t* Keep(const Block& b, uint32_t* size)
{
    *size = uint32_t(b.length);
    auto* p = static_cast<uint8_t*>(Z_Malloc(b.length ? b.length : 1));
    memcpy(p, b.data, b.length);
    return p;
}

void EncodeLevel(Block* b, const DemoState* ds)
{
    BlockWrite(b, &ds->serverdata, sizeof ds->serverdata);
    WriteShort(b, ds->num_players);
    PutConfigstrings(b, ds->configstrings, nullptr);
    PutInt64(b, ds->baseline.serverframe);
    BlockWrite(b, ds->baseline.present, sizeof ds->baseline.present);
    BlockWrite(b, ds->baseline.areabits, sizeof ds->baseline.areabits);
    BlockWrite(b, ds->baseline.connected, sizeof ds->baseline.connected);
    for (int n = 0; n < MAX_EDICTS; n++) {
        const EntityState def = DefaultEntity(n);
        if (memcmp(&ds->baseline.entities[n], &def, sizeof def) == 0)
            continue;
        WriteShort(b, n);
        PutDiff(b, &ds->baseline.entities[n], &def, sizeof def);
    }
    WriteShort(b, kEndList);
}

void SizePlayers(DemoState* ds, int count)
{
    if (count != ds->num_players || (count > 0 && !ds->players)) {
        Z_Free(ds->players);
        ds->players = nullptr;
        if (count > 0)
            ds->players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(count)));
        ds->num_players = count;
    }
    if (ds->players)
        memset(static_cast<void*>(ds->players), 0, sizeof(DemoPlayer) * size_t(count));
}

// The level's header into ds, with empty frames and player records.
bool DecodeLevel(const Level& l, DemoState* ds)
{
    Block b;
    BlockInit(&b, l.data, l.size);
    b.length = l.size;
    BlockRead(&b, &ds->serverdata, sizeof ds->serverdata);
    const int players = ReadShort(&b);
    memset(ds->configstrings, 0, sizeof ds->configstrings);
    GetConfigstrings(&b, ds->configstrings);
    ds->baseline.serverframe = GetInt64(&b);
    BlockRead(&b, ds->baseline.present, sizeof ds->baseline.present);
    BlockRead(&b, ds->baseline.areabits, sizeof ds->baseline.areabits);
    BlockRead(&b, ds->baseline.connected, sizeof ds->baseline.connected);
    for (int n = 0; n < MAX_EDICTS; n++)
        ds->baseline.entities[n] = DefaultEntity(n);
    for (;;) {
        const int n = ReadShort(&b);
        if (n == kEndList || ReadOverflow(&b) || n >= MAX_EDICTS)
            break;
        const EntityState def = DefaultEntity(n);
        GetDiff(&b, &ds->baseline.entities[n], &def, sizeof def);
    }
    for (DemoFrame& f : ds->frames) {
        f.serverframe = -1;
        memset(f.present, 0, sizeof f.present);
    }
    // The ring is written here and by a key frame restored on top: the walk
    // carries every record again until it has decoded a run of its own.
    DM2_RingChanged(ds);
    memset(ds->seen_origin, 0, sizeof ds->seen_origin);
    ds->current_frame = -1;
    ds->delta_frame = -1;
    SizePlayers(ds, players > MAX_RELAY_PLAYERS ? 0 : players);
    return !ReadOverflow(&b) && players <= MAX_RELAY_PLAYERS;
}

// --- key frames ----------------------------------------------------------

KeyFrame* g_keys;
int64_t g_key_count, g_key_capacity;

// The builder: its own handle, state and walk.
PackHandle* g_file;
DemoState g_state;
DM2Walk g_walk;
int64_t g_built;
bool g_done;
bool g_followed = false; // held to what a followed recording has released
bool g_seekable;
char g_base_cs[MAX_CONFIGSTRINGS][CS_SIZE]; // the builder's level's header table

// The newest key frame waits for the blocks after it: which ring slots they
// read before overwriting them.
struct Pending {
    bool open;
    DemoFrame frames[UPDATE_BACKUP];
    DemoFrame baseline;
    PlayerState* ps;  // num_players x UPDATE_BACKUP
    int players;
    bool server_recording;
    int64_t current;
    bool needed[UPDATE_BACKUP];
    bool overwritten[UPDATE_BACKUP];
};
Pending g_pend;

// The slots into the newest key frame's data: every slot still unresolved is kept.
void FinishPending()
{
    if (!g_pend.open)
        return;
    g_pend.open = false;
    KeyFrame* k = &g_keys[g_key_count - 1];
    Block b;
    BlockInit(&b, g_scratch, sizeof g_scratch);
    BlockWrite(&b, k->data, k->size);
    for (int s = 0; s < UPDATE_BACKUP; s++) {
        // The current frame is part of the state shown; older slots only
        // when a later frame may start from them.
        const bool current = g_pend.current >= 0 && (g_pend.current & UPDATE_MASK) == s;
        const bool keep = current || (!g_pend.server_recording && (g_pend.needed[s] || !g_pend.overwritten[s]));
        WriteByte(&b, keep);
        if (!keep)
            continue;
        const DemoFrame* f = &g_pend.frames[s];
        PutInt64(&b, f->serverframe);
        BlockWrite(&b, f->present, sizeof f->present);
        const size_t alen = Trimmed(f->areabits, sizeof f->areabits);
        WriteByte(&b, int(alen));
        BlockWrite(&b, f->areabits, alen);
        BlockWrite(&b, f->connected, sizeof f->connected);
        PutEntities(&b, f, &g_pend.baseline);
        static const PlayerState kZero{};
        for (int p = 0; p < g_pend.players; p++)
            PutDiff(&b, &g_pend.ps[size_t(p) * UPDATE_BACKUP + size_t(s)], &kZero, sizeof kZero);
    }
    Z_Free(k->data);
    k->data = nullptr;
    k->size = 0;
    if (WriteOverflow(&b)) {
        g_key_count--; // cannot happen with the scratch's room; the key is dropped
        return;
    }
    k->data = Keep(b, &k->size);
}

void AddKey(const DemoState* ds, int64_t offset)
{
    FinishPending();
    if (g_key_count == g_key_capacity) {
        const int64_t grown = g_key_capacity ? g_key_capacity * 2 : 64;
        auto* bigger = static_cast<KeyFrame*>(Z_Malloc(sizeof(KeyFrame) * size_t(grown)));
        if (g_key_count)
            memcpy(bigger, g_keys, sizeof(KeyFrame) * size_t(g_key_count));
        Z_Free(g_keys);
        g_keys = bigger;
        g_key_capacity = grown;
    }
    Block b;
    BlockInit(&b, g_scratch, sizeof g_scratch);
    PutInt64(&b, ds->current_frame);
    PutInt64(&b, ds->delta_frame);
    PutConfigstrings(&b, ds->configstrings, g_base_cs);
    WriteShort(&b, ds->num_players);
    static const int16_t kNoItems[MAX_ITEMS] = {};
    for (int p = 0; p < ds->num_players; p++) {
        const DemoPlayer& pl = ds->players[p];
        const size_t n = Trimmed(pl.layout, sizeof pl.layout);
        WriteShort(&b, int(n));
        BlockWrite(&b, pl.layout, n);
        PutDiff(&b, pl.inventory, kNoItems, sizeof pl.inventory);
    }
    for (int n = 0; n < MAX_EDICTS; n++)
        if (ds->seen_origin[n][0] != 0 || ds->seen_origin[n][1] != 0 || ds->seen_origin[n][2] != 0) {
            WriteShort(&b, n);
            BlockWrite(&b, ds->seen_origin[n], sizeof ds->seen_origin[n]);
        }
    WriteShort(&b, kEndList);
    if (WriteOverflow(&b))
        return;
    KeyFrame* k = &g_keys[g_key_count++];
    k->block = g_built;
    k->offset = offset;
    k->level = g_level_count - 1;
    k->data = Keep(b, &k->size);

    memcpy(g_pend.frames, ds->frames, sizeof g_pend.frames);
    g_pend.baseline = ds->baseline;
    if (g_pend.players != ds->num_players) {
        Z_Free(g_pend.ps);
        g_pend.ps = nullptr;
        g_pend.players = ds->num_players;
        if (g_pend.players > 0)
            g_pend.ps = static_cast<PlayerState*>(Z_Malloc(sizeof(PlayerState) * UPDATE_BACKUP * size_t(g_pend.players)));
    }
    for (int p = 0; p < ds->num_players; p++)
        memcpy(&g_pend.ps[size_t(p) * UPDATE_BACKUP], ds->players[p].ps, sizeof ds->players[p].ps);
    g_pend.server_recording = ds->serverdata.attract == DEMO_SERVER;
    g_pend.current = ds->current_frame;
    memset(g_pend.needed, 0, sizeof g_pend.needed);
    memset(g_pend.overwritten, 0, sizeof g_pend.overwritten);
    g_pend.open = true;
}

void AddLevel(const DemoState* ds)
{
    Block b;
    BlockInit(&b, g_scratch, sizeof g_scratch);
    EncodeLevel(&b, ds);
    Level& l = g_levels[g_level_count++];
    l.start = g_built;
    l.data = Keep(b, &l.size);
    memcpy(g_base_cs, ds->configstrings, sizeof g_base_cs);
}

// Which slots the frames after the newest key frame read, and which they replace.
int Watch(const DM2Message* m, void*)
{
    if (key_events.message && !g_walk.header)
        key_events.message(g_built + 1, m, &g_state);
    if (!g_pend.open)
        return 0;
    if (m->id == SVC_SERVERDATA) {
        // A new level clears the ring: nothing after it reads the old slots.
        for (bool& o : g_pend.overwritten)
            o = true;
    } else if (m->id == SVC_FRAME && !g_walk.header) {
        if (m->delta >= 0 && !g_pend.overwritten[m->delta & UPDATE_MASK])
            g_pend.needed[m->delta & UPDATE_MASK] = true;
        g_pend.overwritten[m->frame & UPDATE_MASK] = true;
    }
    return 0;
}

struct Observer {
    DM2Walk* w;
    DM2MessageFn fn;
    void* user;
    bool new_level;
};

// Playback's own refusals while it walks a block, so a decode stops where it would.
int Observe(const DM2Message* m, void* user)
{
    auto* o = static_cast<Observer*>(user);
    if (o->w->header) {
        o->new_level |= m->id == SVC_SERVERDATA;
    } else if (m->id == SVC_SPAWNBASELINE ||
               ((m->id == SVC_MUZZLEFLASH || m->id == SVC_MUZZLEFLASH2) && m->entity >= MAX_EDICTS)) {
        return 1;
    }
    return o->fn ? o->fn(m, o->user) : 0;
}

} // namespace

int Key_Step(PackHandle* f, DM2Walk* w, DemoState* ds, DM2MessageFn fn, void* user, bool* new_level)
{
    const int64_t start = pftell(f);
    Observer o{w, fn, user, false};
    w->ds = ds;
    w->header = 0;
    int blocks = 0;
    do {
        BlockInit(&g_block, g_block_data, sizeof g_block_data);
        if (DM2_ReadBlock(&g_block, f) < 0 || g_block.length == DM2_END_MARKER) {
            if (blocks > 0)
                return -1; // a level's header cut short
            if (start >= 0)
                pfseek(f, start, 0);
            return 0;
        }
        blocks++;
        const int r = DM2_WalkBlock(w, &g_block, Observe, &o);
        // An id cut short by the block's end ends that block quietly.
        if (r != 0 && !(r < 0 && !w->header && strcmp(w->error, "message id") == 0))
            return -1;
    } while (w->header);
    if (o.new_level) {
        DM2_FillConfigstrings(ds->configstrings);
        SizePlayers(ds, DM2_PlayerCount(ds));
    }
    if (new_level)
        *new_level = o.new_level;
    return blocks;
}

void Key_Free()
{
    for (int64_t i = 0; i < g_key_count; i++)
        Z_Free(g_keys[i].data);
    Z_Free(g_keys);
    g_keys = nullptr;
    g_key_count = g_key_capacity = 0;
    for (int i = 0; i < g_level_count; i++)
        Z_Free(g_levels[i].data);
    g_level_count = 0;
    Z_Free(g_pend.ps);
    g_pend.ps = nullptr;
    g_pend.players = 0;
    g_pend.open = false;
    Z_Free(g_state.players);
    g_state.players = nullptr;
    g_state.num_players = 0;
    if (g_file)
        pfclose(g_file);
    g_file = nullptr;
    g_built = 0;
    g_done = true;
    g_seekable = false;
    g_followed = false;
}

void Key_Reset(const char* path, PackHandle* f, const DemoState* ds)
{
    Key_Free();
    const int64_t at = f ? pftell(f) : -1;
    if (at < 0 || !path)
        return;
    g_file = Source_Reader(path);
    if (!g_file || pfseek(g_file, at, 0) != 0 || pftell(g_file) != at) {
        if (g_file)
            pfclose(g_file);
        g_file = nullptr;
        return;
    }
    // The builder starts from the header as the loader read it.
    DemoPlayer* players = g_state.players;
    memcpy(static_cast<void*>(&g_state), ds, sizeof g_state);
    g_state.players = players;
    g_state.num_players = 0;
    SizePlayers(&g_state, ds->num_players);
    if (ds->players && ds->num_players > 0)
        memcpy(static_cast<void*>(g_state.players), ds->players, sizeof(DemoPlayer) * size_t(ds->num_players));
    DM2_WalkInit(&g_walk, &g_state);
    g_seekable = true;
    g_done = false;
    AddLevel(&g_state);
    AddKey(&g_state, at);
}

void Key_LimitTo(const PackHandle* playback)
{
    g_followed = true;
    if (!g_file || !playback || playback->start != g_file->start || playback->length == g_file->length)
        return;
    g_file->length = playback->length;
    clearerr(g_file->file); // an end met before is no end now
}

bool Key_Seekable() { return g_seekable; }
int64_t Key_Built() { return g_built; }
bool Key_Done() { return g_done; }

KeyEvents key_events;

int64_t Key_Build(int64_t block, int64_t budget)
{
    for (int64_t n = 0; !g_done && g_built < block && (budget <= 0 || n < budget); n++) {
        bool new_level = false;
        const int r = Key_Step(g_file, &g_walk, &g_state, Watch, nullptr, &new_level);
        const int64_t offset = r > 0 ? pftell(g_file) : 0;
        if (r <= 0 || offset < 0) {
            // The end, or a fault: the keys so far are final. Only a file
            // still being written may hold more later.
            FinishPending();
            g_done = r != 0 || !g_followed;
            break;
        }
        g_built += r;
        if (key_events.read)
            key_events.read(g_built, new_level);
        if (new_level) {
            if (g_level_count == MAX_KEY_LEVELS) {
                FinishPending();
                g_done = true;
                break;
            }
            AddLevel(&g_state);
            AddKey(&g_state, offset);
        } else if (g_key_count == 0 || g_built - g_keys[g_key_count - 1].block >= KEY_INTERVAL) {
            AddKey(&g_state, offset);
        }
    }
    return g_built;
}

const KeyFrame* Key_Find(int64_t block)
{
    int64_t lo = 0, hi = g_key_count; // first key after block
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (g_keys[mid].block <= block)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return nullptr;
    if (lo == g_key_count)
        FinishPending();
    return lo - 1 < g_key_count ? &g_keys[lo - 1] : nullptr;
}

int Key_LevelAt(int64_t block)
{
    int l = 0;
    while (l + 1 < g_level_count && g_levels[l + 1].start <= block)
        l++;
    return l;
}

bool Key_Restore(const KeyFrame* k, DemoState* ds)
{
    if (!k || k->level < 0 || k->level >= g_level_count || !DecodeLevel(g_levels[k->level], ds))
        return false;
    Block b;
    BlockInit(&b, k->data, k->size);
    b.length = k->size;
    ds->current_frame = GetInt64(&b);
    ds->delta_frame = GetInt64(&b);
    GetConfigstrings(&b, ds->configstrings);
    const int players = ReadShort(&b);
    if (players != ds->num_players)
        return false;
    static const int16_t kNoItems[MAX_ITEMS] = {};
    for (int p = 0; p < players; p++) {
        DemoPlayer& pl = ds->players[p];
        const int n = ReadShort(&b);
        if (n > int(sizeof pl.layout))
            return false;
        BlockRead(&b, pl.layout, size_t(n));
        GetDiff(&b, pl.inventory, kNoItems, sizeof pl.inventory);
    }
    for (;;) {
        const int n = ReadShort(&b);
        if (n == kEndList || ReadOverflow(&b) || n >= MAX_EDICTS)
            break;
        BlockRead(&b, ds->seen_origin[n], sizeof ds->seen_origin[n]);
    }
    for (int s = 0; s < UPDATE_BACKUP && !ReadOverflow(&b); s++) {
        if (!ReadByte(&b))
            continue;
        DemoFrame* f = &ds->frames[s];
        f->serverframe = GetInt64(&b);
        BlockRead(&b, f->present, sizeof f->present);
        memset(f->areabits, 0, sizeof f->areabits);
        const int alen = ReadByte(&b);
        BlockRead(&b, f->areabits, size_t(alen <= MAX_AREABITS ? alen : MAX_AREABITS));
        BlockRead(&b, f->connected, sizeof f->connected);
        GetEntities(&b, f, &ds->baseline);
        static const PlayerState kZero{};
        for (int p = 0; p < players; p++)
            GetDiff(&b, &ds->players[p].ps[s], &kZero, sizeof kZero);
    }
    return !ReadOverflow(&b);
}

KeyMemory Key_Memory()
{
    KeyMemory m{g_key_count, sizeof(KeyFrame) * uint64_t(g_key_capacity), g_level_count, 0};
    for (int64_t i = 0; i < g_key_count; i++)
        m.frame_bytes += g_keys[i].size;
    for (int i = 0; i < g_level_count; i++)
        m.level_bytes += g_levels[i].size;
    return m;
}
