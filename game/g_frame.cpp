// Demo blocks played inside the host: the shared walker applies each message
// to the demo state; here the recorded entities are mirrored into host
// entities and the one-off events re-sent, with host entity numbers, to the
// spectators who may see or hear them.
#include <cstring>

#include "common/block.h"
#include "common/dm2_events.h"
#include "common/dm2_walk.h"
#include "common/pack.h"
#include "common/stufftext.h"
#include "common/sys.h"
#include "game/g_local.h"

namespace {

// Recorded commands never reach a client (common/stufftext.h): a stock
// client would run them. Those that are not the recording's own level
// changes are counted and said on the host's console.
StuffLog stuff_log;

void DropStuffedText(const char* text)
{
    const StuffVerdict v = Stuff_Judge(text);
    if (v.kind == STUFF_LEVEL)
        return;
    char line[160];
    if (Stuff_Refused(&stuff_log, v, mstime(), line, sizeof line))
        G_Print("%s", line);
}

uint8_t g_block[MAX_DEMO_BLOCK];
DM2Walk g_walk;
bool g_new_level; // the block held the server data of the recording's next level

// A recorded brush model's state carries this in place of a packed box.
constexpr int kSolidBrush = 31;

bool ValidEntity(int n) { return n >= 0 && n < MAX_EDICTS; }

// The host works out the sent `solid` from the entity's own solidity and box,
// so both are set to what gives back the recorded value.
void SetSolidity(edict_t* ent, int packed)
{
    memset(ent->mins, 0, sizeof ent->mins);
    memset(ent->maxs, 0, sizeof ent->maxs);
    if (packed == 0) {
        ent->solid = SOLID_NOT;
        return;
    }
    if (packed == kSolidBrush) {
        ent->solid = SOLID_BSP;
        return;
    }
    const float x = float(8 * (packed & 31));
    const float down = float(8 * ((packed >> 5) & 31));
    const float up = float(8 * ((packed >> 10) & 63) - 32);
    ent->mins[0] = ent->mins[1] = -x;
    ent->mins[2] = -down;
    ent->maxs[0] = ent->maxs[1] = x;
    ent->maxs[2] = up;
    ent->solid = SOLID_BBOX;
}

// Demo entity n (whose state is only read when it is visible) into its host entity.
void MirrorEntity(int n, const EntityState* state, int visible)
{
    if (!ValidEntity(n))
        return;
    const int e = edict_table[n];
    if (e == 0) {
        if (visible)
            G_Print("UpdateEntity: no entity space available, try reducing maxclients\n");
        return;
    }
    edict_t* ent = EntityNum(e);
    if (!visible) {
        ent->svflags |= SVF_NOCLIENT;
        return;
    }
    ent->inuse = 1;
    ent->s = *state;
    ent->s.number = e;
    SetSolidity(ent, state->solid);
    if (state->solid == kSolidBrush && state->modelindex > 0 && state->modelindex < MAX_MODELS_CS) {
        // Only the map's inline models: the host would add any other name to its model table.
        const char* model = dm2in.configstrings[CS_MODELS + state->modelindex];
        if (model[0] == '*')
            gi.setmodel(ent, model);
    }
    ent->svflags &= ~SVF_NOCLIENT;
    gi.linkentity(ent);
    // A first link copies the origin over old_origin, which a beam needs as its other end.
    memcpy(ent->s.old_origin, state->old_origin, sizeof ent->s.old_origin);
}

bool Listens(const edict_t* ent, int target)
{
    return ent->inuse && ent->client && (target < 0 || ent->client->followed == target);
}

// Sends the message to every client of its audience for which the test holds
// (no test when `test` is null).
void ToAudience(int id, const Block* out, int target, qboolean (*test)(const float*, const float*), const float* point)
{
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* ent = EntityNum(i);
        if (!Listens(ent, target))
            continue;
        if (test && !test(ent->s.origin, point))
            continue;
        G_SendToClient(ent, id, out->data, out->length, 0);
    }
}

// The same for an event that names a recorded entity (m->entity): written
// for each client with the number that client knows the entity by.
template <class Encode>
void ToAudienceAs(const DM2Message* m, qboolean (*test)(const float*, const float*), const float* point,
                  const Encode& encode)
{
    uint8_t data[HOST_MSGLEN];
    Block out;
    BlockInit(&out, data, sizeof data);
    int written = -1;
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* ent = EntityNum(i);
        if (!Listens(ent, m->player))
            continue;
        if (test && !test(ent->s.origin, point))
            continue;
        const int number = G_EntityNumberFor(ent, m->entity);
        if (number <= 0)
            continue;
        if (number != written) {
            BlockRewind(&out);
            encode(&out, number);
            written = number;
        }
        G_SendToClient(ent, m->id, out.data, out.length, 0);
    }
}

void SendRecorded(const DM2Message* m, const Block* b)
{
    for (int i = 1; i <= game.maxclients; i++) {
        edict_t* ent = EntityNum(i);
        if (Listens(ent, m->player))
            G_SendToClient(ent, m->id, b->data + m->body, m->end - m->body, 0);
    }
}

// Where a sound without a position of its own is heard from; null when it has none.
const float* HearingPosition(const DM2Message* m, float* pos)
{
    if (m->has_pos)
        return m->pos;
    if (m->entity != 0)
        return DM2_EntityOrigin(&dm2in, m->entity);
    // The recording player's own sound: at that player. A relay message names
    // its player; a server recording has no player to hear it at.
    const uint8_t type = dm2in.serverdata.attract;
    int player = -1;
    if (type == DEMO_NETWORK || type == DEMO_CLIENT)
        player = 0;
    else if (type == DEMO_RELAY)
        player = m->player;
    const PlayerState* ps = RecordedState(player);
    if (!ps)
        return nullptr;
    const pmove_state_t* pm = Movement(ps);
    for (int k = 0; k < 3; k++)
        pos[k] = pm->origin[k] * 0.125f;
    return pos;
}

void StoreConfigstring(int index, const char* text)
{
    // Strings are kept whole from their slot on, while they fit the table.
    size_t n = strlen(text);
    if (n + 1 <= size_t(MAX_CONFIGSTRINGS - index) * CS_SIZE)
        memcpy(dm2in.configstrings[index], text, n + 1);
}

void StartFrame()
{
    DemoFrame* f = DM2_CurrentFrame(&dm2in);
    if (dm2in.serverdata.attract == DEMO_RELAY) {
        for (int q = 1; q <= numportals && q < MAX_AREABITS * 8; q++)
            gi.SetAreaPortalState(q, BitTest(f->areabits, q));
        memcpy(current_connected, f->connected, CONNECTED_BYTES);
    } else {
        memset(current_connected, 0, CONNECTED_BYTES);
        BitSet(current_connected, 0);
    }
    for (int n = 1; n < MAX_EDICTS; n++)
        MirrorEntity(n, &f->entities[n], BitTest(f->present, n));
}

int OnMessage(const DM2Message* m, void* user)
{
    // A new level's header goes to the host with the spawn on its map.
    if (g_walk.header) {
        g_new_level |= m->id == SVC_SERVERDATA;
        return 0;
    }
    const Block* b = static_cast<const Block*>(user);
    uint8_t out_data[HOST_MSGLEN];
    Block out;
    BlockInit(&out, out_data, sizeof out_data);

    switch (m->id) {
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2: {
        if (!ValidEntity(m->entity))
            G_Error("Frame_Parse: SVC_MUZZLEFLASH: invalid entity %u\n", unsigned(m->entity));
        // Clients drop the connection over a flash on an entity below 1.
        const int e = edict_table[m->entity];
        if (e == 0)
            break;
        ToAudienceAs(m, gi.inPVS, EntityNum(e)->s.origin,
                     [m](Block* o, int number) { DM2_WriteMuzzleflash(o, number, m->flash); });
        break;
    }
    case SVC_TEMP_ENTITY: {
        TempEntity te = m->te;
        if (!ValidEntity(te.entity))
            G_Error("Frame_Parse: SVC_TEMP_ENTITY: invalid entity %u\n", unsigned(uint16_t(te.entity)));
        if (!ValidEntity(te.dest_entity))
            G_Error("Frame_Parse: SVC_TEMP_ENTITY: invalid dest_entity %u\n", unsigned(uint16_t(te.dest_entity)));
        te.entity = edict_table[te.entity];
        te.dest_entity = edict_table[te.dest_entity];
        DM2_WriteTempEntity(&out, &dm2in.serverdata, &te);
        ToAudience(m->id, &out, m->player, gi.inPVS, te.pos1);
        break;
    }
    case SVC_LAYOUT:
        for (int i = 1; i <= game.maxclients; i++) {
            edict_t* ent = EntityNum(i);
            if (!Listens(ent, m->player) || ent->client->menu)
                continue;
            gclient_t* cl = ent->client;
            size_t n = strnlen(m->text, sizeof cl->layout - 1);
            memcpy(cl->layout, m->text, n);
            cl->layout[n] = 0;
            cl->layout_visible = 1;
        }
        break;
    case SVC_INVENTORY: {
        const int p = m->player < 0 ? 0 : m->player;
        if (!dm2in.players || p >= dm2in.num_players)
            break;
        for (int i = 1; i <= game.maxclients; i++) {
            edict_t* ent = EntityNum(i);
            if (Listens(ent, m->player))
                memcpy(ent->client->inventory, dm2in.players[p].inventory, sizeof ent->client->inventory);
        }
        break;
    }
    case SVC_SOUND: {
        if (!ValidEntity(m->entity))
            G_Error("Frame_Parse: SVC_SOUND: invalid entity %u\n", unsigned(m->entity));
        float pos[3];
        const float* at = HearingPosition(m, pos);
        // Placed wherever it is heard: a client that does not hold the entity
        // (out of its view, or the recorder's entity 0) would play it where it
        // last saw that entity.
        const float* place = at ? at : m->pos;
        const int has_pos = at ? 1 : m->has_pos;
        auto encode = [&](Block* o, int number) {
            DM2_WriteSound(o, m->sound, number, m->channel, place, has_pos, m->volume, m->attenuation, m->time_offset);
        };
        // The recording player's own sounds (entity 0) name no entity.
        if (m->entity == 0) {
            encode(&out, 0);
            ToAudience(m->id, &out, m->player, at ? gi.inPHS : nullptr, at);
        } else {
            ToAudienceAs(m, at ? gi.inPHS : nullptr, at, encode);
        }
        break;
    }
    case SVC_PRINT:
    case SVC_CENTERPRINT:
        SendRecorded(m, b);
        break;
    case SVC_CONFIGSTRING:
        // An index outside the table names no configstring: neither kept nor passed on.
        if (m->index < 0 || m->index >= MAX_CONFIGSTRINGS)
            break;
        if (m->player >= 0)
            StoreConfigstring(m->index, m->text);
        G_SetConfigstring(m->index, m->text);
        break;
    case SVC_PLAYERINFO:
        if (m->player < 0)
            break;
        for (int i = 1; i <= game.maxclients; i++) {
            edict_t* ent = EntityNum(i);
            if (ent->inuse && ent->client && ent->client->followed != -1 && ent->client->followed == m->player)
                UpdatePlayerOrigin(ent);
        }
        break;
    case SVC_PACKETENTITIES: {
        const DemoFrame* f = DM2_CurrentFrame(&dm2in);
        for (int i = 0; i < m->entity_count; i++) {
            const int n = m->entities[i];
            MirrorEntity(n, &f->entities[n], BitTest(f->present, n));
        }
        break;
    }
    case SVC_FRAME:
        StartFrame();
        break;
    case SVC_SPAWNBASELINE:
        G_Error("Frame_Parse: Invalid server command id %02x\n", unsigned(m->id));
    case SVC_STUFFTEXT:
        DropStuffedText(m->text);
        break;
    default:
        // Bodiless messages.
        break;
    }
    return 0;
}

[[noreturn]] void WalkFault()
{
    if (g_walk.header)
        G_Error("Frame_Parse: Error reading the next level's header\n");
    if (strcmp(g_walk.error, "message id") == 0)
        G_Error("Frame_Parse: Overflow reading command id\n");
    // Baselines belong in a level's header: invalid here, whatever follows them.
    const int id = g_walk.msg.id;
    if (strcmp(g_walk.error, "bad message id") == 0 || id == SVC_SPAWNBASELINE)
        G_Error("Frame_Parse: Invalid server command id %02x\n", unsigned(id));
    G_Error("Frame_Parse: Error reading %s message\n", g_walk.error);
}

} // namespace

void UpdateEntity(const EntityState* state, int visible) { MirrorEntity(state->number, state, visible); }

int Frame_Parse(Block* block)
{
    DM2_WalkInit(&g_walk, &dm2in);
    g_new_level = false;
    if (DM2_WalkBlock(&g_walk, block, OnMessage, block) < 0)
        WalkFault();
    if (!g_new_level)
        return 0;
    // The recorded client followed its server to another level: the rest of
    // that level's header is in the blocks that follow.
    while (g_walk.header) {
        Block more;
        BlockInit(&more, g_block, sizeof g_block);
        if (DM2_ReadBlock(&more, infile) < 0 || more.length == DM2_END_MARKER ||
            DM2_WalkBlock(&g_walk, &more, OnMessage, &more) < 0)
            G_Error("Frame_Parse: Error reading the next level's header\n");
    }
    G_NextLevel();
    return 0;
}

int AdvanceFrame()
{
    Block b;
    BlockInit(&b, g_block, sizeof g_block);
    if (DM2_ReadBlock(&b, infile) < 0)
        G_Error("AdvanceFrame: Error reading dm2 block\n");
    if (b.length == DM2_END_MARKER) {
        pfclose(infile);
        infile = nullptr;
        if (FixedPlayerMode())
            gi.AddCommandString("killserver\n");
        else
            gi.bprintf(PRINT_HIGH, "%s", "End of demo reached\n");
        return 0;
    }
    return Frame_Parse(&b);
}
