#include "server/playback.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/cmd.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/info.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/bsp.h"
#include "server/clients.h"
#include "server/cull.h"
#include "server/cvar.h"
#include "server/demo.h"
#include "server/worldmap.h"

namespace {

constexpr int kStuffTextCapacity = 1400;
constexpr size_t kTableBytes = size_t(MAX_CONFIGSTRINGS) * CS_SIZE;

uint8_t g_block_data[MAX_DEMO_BLOCK];
// A configstring is read whole, however long, so it needs room for a whole block.
char g_text[MAX_DEMO_BLOCK + 1];

// The slot that packet entities and player states of this block go to.
DemoFrame* g_slot;

bool Fail(const char* text)
{
    ServerError("%s", text);
    return false;
}

int PlayerSlotIndex() { return int(demostate.current_frame & UPDATE_MASK); }

DemoFrame* CurrentSlot()
{
    if (demostate.current_frame == -1)
        return &demostate.baseline;
    return &demostate.frames[demostate.current_frame & UPDATE_MASK];
}

// The recorded player a message belongs to; null when the recording has no such player.
DemoPlayer* TargetPlayer(int target)
{
    int p = target < 0 ? 0 : target;
    if (!demostate.players || p >= demostate.num_players)
        return nullptr;
    return &demostate.players[p];
}

// Copies a string into the configstring table from slot index on, never past its end.
void StoreConfigstring(int index, const char* text)
{
    char* dst = demostate.configstrings[index];
    size_t room = kTableBytes - size_t(index) * CS_SIZE;
    size_t n = strnlen(text, room - 1);
    memcpy(dst, text, n);
    dst[n] = 0;
}

bool ReadFrameHeader(Block* b)
{
    int64_t frame = 0, delta = -1;
    int area_len = 0, connected_len = 0;
    uint8_t area[255], connected[255];
    if (DM2_ReadFrame(b, &demostate.serverdata, &frame, &delta, &area_len, area, &connected_len, connected) < 0)
        return Fail("Frame_Parse: Error reading SVC_FRAME message\n");
    demostate.current_frame = frame;
    DemoFrame* f = &demostate.frames[frame & UPDATE_MASK];
    const int ps_slot = int(frame & UPDATE_MASK);

    if (demostate.serverdata.attract == DEMO_SERVER) {
        // A server's recording lists every entity of a frame whole, coded from
        // the zero state, so each frame starts empty in its own slot.
        memset(f->present, 0, sizeof f->present);
        memset(f->areabits, 0, sizeof f->areabits);
        // A client's removal of an entity is written under the number the new
        // slot holds for it, so every entry keeps its own number.
        for (int n = 0; n < MAX_EDICTS; n++)
            f->entities[n].number = n;
        f->serverframe = frame;
        g_slot = f;
        return true;
    }

    demostate.delta_frame = delta;
    if (delta < 0) {
        // Not delta-coded: the frame lists everything it holds, from the baselines.
        memset(f->present, 0, sizeof f->present);
        for (int p = 0; demostate.players && p < demostate.num_players; p++)
            memset(&demostate.players[p].ps[ps_slot], 0, sizeof(PlayerState));
    } else {
        const DemoFrame* src = &demostate.frames[delta & UPDATE_MASK];
        if (src != f)
            memcpy(f, src, sizeof *f);
        const int from = int(delta & UPDATE_MASK);
        for (int p = 0; demostate.players && p < demostate.num_players; p++)
            if (from != ps_slot)
                demostate.players[p].ps[ps_slot] = demostate.players[p].ps[from];
    }
    for (int p = 0; demostate.players && p < demostate.num_players; p++)
        demostate.players[p].ps[ps_slot].stats[15] = 0;

    f->serverframe = frame;
    memset(f->areabits, 0, sizeof f->areabits);
    memcpy(f->areabits, area, size_t(area_len < MAX_AREABITS ? area_len : MAX_AREABITS));
    if (demostate.serverdata.attract == DEMO_RELAY) {
        const int room = int(sizeof f->connected);
        memset(f->connected, 0, sizeof f->connected);
        memcpy(f->connected, connected, size_t(connected_len < room ? connected_len : room));
        memcpy(server.connected, f->connected, sizeof server.connected);
    }
    for (int n = 1; n < MAX_EDICTS; n++) {
        EntityState* e = &f->entities[n];
        e->number = n;
        e->event = 0;
        memcpy(e->old_origin, e->origin, sizeof e->origin);
    }
    g_slot = f;
    return true;
}

// Reads the rest of a header (configstrings, baselines, "precache") that a
// level change starts inside a frame block. 1 when the block ends the header,
// 0 when more header blocks follow, -1 on a fault.
int ReadHeaderRest(Block* b)
{
    bool precache = false;
    while (b->readpos < b->length) {
        int id = ReadByte(b);
        if (id & RELAY_FLAG) {
            ReadByte(b);
            id &= ~RELAY_FLAG;
        }
        if (b->read_overflow)
            return -1;
        switch (id) {
        case SVC_STUFFTEXT: {
            char text[kStuffTextCapacity];
            if (DM2_ReadGenericString(b, text, sizeof text) < 0)
                return -1;
            for (const char* p = text; p && *p;) {
                p = Cmd_TokenizeString(p);
                if (Cmd_Argc() > 0 && strcmp(Cmd_Argv(0), "precache") == 0)
                    precache = true;
            }
            break;
        }
        case SVC_SERVERDATA:
            if (DM2_ReadServerdata(b, &demostate.serverdata) < 0)
                return -1;
            break;
        case SVC_CONFIGSTRING: {
            int index = -1;
            if (DM2_ReadConfigstring(b, &index, g_text) < 0 || index < 0 || index >= MAX_CONFIGSTRINGS)
                return -1;
            StoreConfigstring(index, g_text);
            break;
        }
        case SVC_SPAWNBASELINE:
            if (DM2_ReadBaselineEntity(b, &demostate.baseline) < 0)
                return -1;
            break;
        default:
            return -1;
        }
    }
    return precache || demostate.serverdata.attract == DEMO_SERVER ? 1 : 0;
}

bool ReloadMap(const char* path)
{
    if (WorldMap_Load(path) == WORLDMAP_UNREADABLE) {
        ServerError("Unable to read BSP file %s\n", path);
        return false;
    }
    return true;
}

// A second server data inside the recording: the recorded client followed the
// server to a new level. Read the new header into the demo state and send every
// spectator through the reconnect, as a map change does.
bool ChangeLevel(Block* b)
{
    Serverdata sd;
    if (DM2_ReadServerdata(b, &sd) < 0)
        return Fail("Frame_Parse: Error reading SVC_SERVERDATA message\n");

    char old_map[CS_SIZE];
    memcpy(old_map, demostate.configstrings[CS_MODELS + 1], CS_SIZE);
    old_map[CS_SIZE - 1] = 0;
    DemoPlayer* players = demostate.players;
    const int old_count = demostate.num_players;

    DM2_Init(&demostate);
    demostate.serverdata = sd;
    demostate.players = players;
    demostate.num_players = old_count;

    int r = ReadHeaderRest(b);
    if (r == 0 && DM2_ReadPreFrame(&demostate.serverdata, demostate.configstrings, &demostate.baseline, server.demo) > 0)
        r = 1;
    if (r <= 0) {
        ServerError("Unable to read pre-frame information from demos/%s\n",
                    server.demoname ? server.demoname->string : "");
        return false;
    }
    DM2_FillConfigstrings(demostate.configstrings);

    int count = 1;
    if (demostate.serverdata.attract == DEMO_RELAY) {
        count = atoi(demostate.configstrings[CS_MAXCLIENTS]);
        count = count < 0 ? 0 : count > MAX_RELAY_PLAYERS ? MAX_RELAY_PLAYERS : count;
    }
    if (count != old_count || !players) {
        if (players)
            Z_Free(players);
        players = count > 0 ? static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(count))) : nullptr;
    }
    if (players)
        memset(players, 0, sizeof(DemoPlayer) * size_t(count));
    demostate.players = players;
    demostate.num_players = count;
    memset(server.connected, 0, sizeof server.connected);

    const char* map = demostate.configstrings[CS_MODELS + 1];
    if (strncmp(map, old_map, CS_SIZE) != 0 && !ReloadMap(map))
        return false;

    server.out_serverdata = demostate.serverdata;
    server.out_serverdata.protocol = server.protocol ? int64_t(server.protocol->value) : 34;
    server.out_serverdata.attract = 0;
    server.out_serverdata.playernum = -1;
    Cull_NewFrame();
    g_slot = CurrentSlot();
    RestartServer();
    return true;
}

// Handles one message whose id (and relay target) have been read.
bool ParseMessage(Block* b, int id, int target)
{
    const uint64_t start = b->readpos;
    auto body = [&] { return b->data + start; };
    auto size = [&] { return b->readpos - start; };

    switch (id) {
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2: {
        int entity = 0;
        if (DM2_ReadMuzzleflash(b, &entity, nullptr) < 0)
            return Fail("Frame_Parse: Error reading SVC_MUZZLEFLASH message\n");
        if (entity >= MAX_EDICTS)
            return Fail("Frame_Parse: SVC_MUZZLEFLASH ent >= MAX_EDICTS\n");
        Multicast(body(), size(), id, target, g_slot->entities[entity].origin, MULTICAST_PVS, 0);
        return true;
    }
    case SVC_TEMP_ENTITY: {
        TempEntity te;
        if (DM2_ReadTempEntity(b, &demostate.serverdata, &te) < 0)
            return Fail("Frame_Parse: Error reading SVC_TEMP_ENTITY message\n");
        Multicast(body(), size(), id, target, te.pos1, MULTICAST_PVS, 0);
        return true;
    }
    case SVC_LAYOUT: {
        DemoPlayer* p = TargetPlayer(target);
        char* text = p ? p->layout : g_text;
        if (DM2_ReadGenericString(b, text, MAX_LAYOUT_TEXT) < 0)
            return Fail("Frame_Parse: Error reading SVC_LAYOUT message\n");
        Multicast(body(), size(), id, target, nullptr, MULTICAST_ALL, 1);
        return true;
    }
    case SVC_INVENTORY: {
        DemoPlayer* p = TargetPlayer(target);
        if (DM2_ReadInventory(b, p ? p->inventory : nullptr) < 0)
            return Fail("Frame_Parse: Error reading SVC_INVENTORY message\n");
        Multicast(body(), size(), id, target, nullptr, MULTICAST_ALL, 1);
        return true;
    }
    case SVC_NOP:
    case SVC_DISCONNECT:
    case SVC_RECONNECT:
        return true;
    case SVC_SOUND: {
        int entity = 0, has_pos = 0;
        float pos[3] = {0, 0, 0};
        if (DM2_ReadSound(b, nullptr, nullptr, nullptr, nullptr, &entity, nullptr, pos, &has_pos) < 0)
            return Fail("Frame_Parse: Error reading SVC_SOUND message\n");
        if (!has_pos) {
            if (entity == 0)
                entity = demostate.serverdata.playernum + 1;
            // An entity number the frame cannot hold has no place to be heard from.
            if (entity < 0 || entity >= MAX_EDICTS)
                return true;
            memcpy(pos, g_slot->entities[entity].origin, sizeof pos);
        }
        Multicast(body(), size(), id, target, pos, MULTICAST_PHS, 0);
        return true;
    }
    case SVC_PRINT:
        if (DM2_ReadPrint(b, nullptr, nullptr, 0) < 0)
            return Fail("Frame_Parse: Error reading SVC_PRINT message\n");
        Multicast(body(), size(), id, target, nullptr, MULTICAST_ALL, 1);
        return true;
    case SVC_STUFFTEXT: {
        char text[kStuffTextCapacity];
        if (DM2_ReadGenericString(b, text, sizeof text) < 0)
            return Fail("Frame_Parse: Error reading SVC_STUFFTEXT message\n");
        if (target == 128)
            Multicast(body(), size(), id, target, nullptr, MULTICAST_ALL, 1);
        else
            Cmd_AddText(&server.demo_text, text);
        return true;
    }
    case SVC_SERVERDATA:
        return ChangeLevel(b);
    case SVC_SPAWNBASELINE:
        ServerError("Frame_Parse: Pre-frame server command %d\n", id);
        return false;
    case SVC_CONFIGSTRING: {
        int index = -1;
        if (DM2_ReadConfigstring(b, &index, g_text) < 0)
            return Fail("Frame_Parse: Error reading SVC_CONFIGSTRING message\n");
        // An index outside the table names no configstring: neither kept nor passed on.
        if (index < 0 || index >= MAX_CONFIGSTRINGS)
            return true;
        if (target == -1)
            StoreConfigstring(index, g_text);
        Multicast(body(), size(), id, target, nullptr, MULTICAST_ALL, 1);
        return true;
    }
    case SVC_CENTERPRINT:
        if (DM2_ReadGenericString(b, nullptr, 0) < 0)
            return Fail("Frame_Parse: Error reading SVC_CENTERPRINT message\n");
        Multicast(body(), size(), id, target, nullptr, MULTICAST_ALL, 0);
        return true;
    case SVC_PLAYERINFO: {
        // Player states of players the recording does not have are read and dropped.
        DemoPlayer* p = TargetPlayer(target);
        PlayerState scratch{};
        if (DM2_ReadPS(b, p ? &p->ps[PlayerSlotIndex()] : &scratch) < 0)
            return Fail("Frame_Parse: Error reading SVC_PLAYERINFO message\n");
        return true;
    }
    case SVC_PACKETENTITIES:
        for (;;) {
            int r = DM2_ReadPacketEntity(b, g_slot, &demostate.baseline);
            if (r < 0)
                return Fail("Frame_Parse: Error reading SVC_PACKETENTITIES message\n");
            if (r == 0)
                return true;
        }
    case SVC_FRAME:
        return ReadFrameHeader(b);
    default:
        ServerError("Frame_Parse: Unknown server command id %d\n", id);
        return false;
    }
}

} // namespace

int Frame_Parse()
{
    if (!server.demo)
        return 0;
    Block b;
    BlockInit(&b, g_block_data, sizeof g_block_data);
    if (DM2_ReadBlock(&b, server.demo) < 0) {
        // A short read leaves the file at its end, so reading on would only
        // repeat the failure: playback stops here, once, and the spectators
        // stay on the last frame until the next map.
        BroadcastPrint(1, 2, "ReadFrame: Error reading from demo file\n");
        pfclose(server.demo);
        server.demo = nullptr;
        return -1;
    }
    if (b.length == DM2_END_MARKER) {
        BroadcastPrint(1, 2, "End of demo reached\n");
        pfclose(server.demo);
        server.demo = nullptr;
        return 0;
    }

    Cull_NewFrame();
    g_slot = CurrentSlot();
    while (b.readpos < b.length) {
        int id = ReadByte(&b);
        int target = -1;
        if (id & RELAY_FLAG) {
            target = ReadByte(&b);
            id &= ~RELAY_FLAG;
        }
        if (b.read_overflow)
            return -1;
        if (!ParseMessage(&b, id, target))
            return -1;
        // A level change has already consumed the whole header.
        if (server.state != 1 || !server.demo)
            return -1;
    }
    // A recording's stuffed commands are never run; dropping the text whole
    // keeps a block packed with separators from costing a pass per command.
    Z_Free(server.demo_text);
    server.demo_text = nullptr;
    return int(b.length);
}

void Multicast(const uint8_t* payload, uint64_t length, int id, int target, const float origin[3], int kind, int reliable)
{
    if (!server.clients || (kind != MULTICAST_ALL && !origin))
        return;
    int c1 = -1, c2 = -1;
    if (kind != MULTICAST_ALL)
        Cull_PointClusters(origin, &c1, &c2);
    const bool loading_ok = id == SVC_PRINT || id == SVC_CONFIGSTRING;
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        if (loading_ok ? cl->state < CS_SERVERDATA : cl->state != CS_ACTIVE)
            continue;
        if (target != -1 && cl->player != target)
            continue;
        // An open menu is the spectator's layout; the recorded one is kept in
        // the demo state and comes back when the menu closes.
        if (id == SVC_LAYOUT && cl->menu)
            continue;
        if (kind != MULTICAST_ALL && !Cull_EventReaches(Cull_ClientRows(cl), kind, c1, c2))
            continue;
        Block* dst = reliable ? &cl->reliable : &cl->datagram;
        // Either the whole message goes in or none of it: a lone id byte would
        // make the client misread everything after it.
        if (dst->length > dst->size || 1 + length > dst->size - dst->length) {
            dst->attempted += 1 + length;
            dst->write_overflow = 1;
            continue;
        }
        WriteByte(dst, id);
        BlockWrite(dst, payload, length);
    }
}
