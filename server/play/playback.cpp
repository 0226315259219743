#include "server/play/playback.h"

#include <cstring>

#include "common/bsp.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/obituary.h"
#include "common/pack.h"
#include "common/stufftext.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/play/ahead.h"
#include "server/play/demo.h"
#include "server/play/live.h"
#include "server/view/cull.h"
#include "server/view/view.h"
#include "server/view/worldmap.h"

namespace {

uint8_t g_block_data[MAX_DEMO_BLOCK];
Block g_block;
DM2Walk g_walk;

// The timeline a walk decodes, and what it met besides the events it handed out.
struct Walked {
    Timeline* tl;
    bool new_level;  // a server data: the recording went on to another level
};

const char* DemoName() { return server.demoname ? server.demoname->string : ""; }

// On the console and to every spectator of the shared timeline (the others
// are elsewhere in the recording).
void SharedPrint(const char* text)
{
    Com_Printf("%s", text);
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state != CS_FREE && OnSharedTimeline(cl))
            BlockPrintf(&cl->reliable, 2, "%s", text);
    }
}

StuffLog stuff_log;

void DropStuffedText(const char* text)
{
    const StuffVerdict v = Stuff_Judge(text);
    if (v.kind == STUFF_LEVEL)
        return; // a level change's own commands: the spectators get ours
    char line[160];
    if (Stuff_Refused(&stuff_log, v, mstime(), line, sizeof line))
        Com_Printf("%s", line);
}

// The next level's map. One that cannot be read is played without, as one
// that is missing: the level's header is already in the demo state.
void ReloadMap(const char* path)
{
    if (WorldMap_Load(path) == WORLDMAP_UNREADABLE)
        WorldMap_PlayWithout(path, "is not a readable BSP file");
}

// The recorded players' records, as many as the new level has (their contents
// were cleared with the old level).
void SizePlayers(DemoState* ds)
{
    const int count = DM2_PlayerCount(ds);
    if (count == ds->num_players && (count == 0 || ds->players))
        return;
    Z_Free(ds->players);
    ds->players = nullptr;
    if (count > 0) {
        ds->players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * size_t(count)));
        memset(static_cast<void*>(ds->players), 0, sizeof(DemoPlayer) * size_t(count));
    }
    ds->num_players = count;
}

// The recorded client followed the server to a new level, whose header is now
// in the demo state: load its map when it is another one and send every
// spectator of the shared timeline through the reconnect, as a map change does.
void StartLevel(const char* old_map)
{
    const char* map = demostate.configstrings[CS_MODELS + 1];
    if (strncmp(map, old_map, CS_SIZE) != 0)
        ReloadMap(map);
    server.out_serverdata = demostate.serverdata;
    server.out_serverdata.protocol = server.protocol ? int64_t(server.protocol->value) : 34;
    server.out_serverdata.attract = 0;
    server.out_serverdata.playernum = -1;
    Cull_NewFrame();
    RestartServer();
}

// Hands one recorded event to the spectators it is for; 1 stops the walk.
int Deliver(const DM2Message* m, void* user)
{
    // Nothing of a new level's header goes out now: the spectators reconnect
    // and get all of it with the sign-on.
    if (g_walk.header) {
        static_cast<Walked*>(user)->new_level |= m->id == SVC_SERVERDATA;
        return 0;
    }
    Timeline* tl = static_cast<Walked*>(user)->tl;
    const DemoState* ds = tl->ds;
    if (tl == &shared_timeline)
        Ahead_Played(m);
    const uint8_t* body = g_block.data + m->body;
    const uint64_t size = m->end - m->body;
    switch (m->id) {
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2:
        if (m->entity >= MAX_EDICTS) {
            if (tl == &shared_timeline)
                ServerError("Frame_Parse: SVC_MUZZLEFLASH ent >= MAX_EDICTS\n");
            return 1;
        }
        Multicast(body, size, m->id, m->player, DM2_EntityOrigin(ds, m->entity), MULTICAST_PVS, 0, tl);
        break;
    case SVC_TEMP_ENTITY:
        Multicast(body, size, m->id, m->player, m->te.pos1, MULTICAST_PVS, 0, tl);
        break;
    case SVC_SOUND: {
        // Without a position a sound is heard from its entity; entity 0 is the
        // recorded player's own. An entity the frame cannot hold is heard nowhere.
        if (m->has_pos) {
            Multicast(body, size, m->id, m->player, m->pos, MULTICAST_PHS, 0, tl);
            break;
        }
        const int n = m->entity ? m->entity : DM2_PlayerEntity(ds, m->player < 0 ? 0 : m->player);
        const float* origin = DM2_EntityOrigin(ds, n);
        if (!origin)
            break;
        // The spectator's client may not hold that entity (out of its view, or
        // the body it looks out of) and would play the sound where it last saw
        // it: the sound goes out placed. The position ends the message.
        uint8_t placed[32];
        Block pb;
        BlockInit(&pb, placed, sizeof placed);
        BlockWrite(&pb, body, size);
        WritePosition(&pb, origin);
        if (WriteOverflow(&pb))
            break;
        placed[0] |= SOUND_POSITION;
        Multicast(placed, pb.length, m->id, m->player, origin, MULTICAST_PHS, 0, tl);
        break;
    }
    case SVC_PRINT:
        // What the match shows is the shared timeline's.
        if (playback_events.print && m->text && tl == &shared_timeline)
            playback_events.print(m->player, m->level, m->text, ds);
        Multicast(body, size, m->id, m->player, nullptr, MULTICAST_ALL, 1, tl);
        break;
    case SVC_LAYOUT:
    case SVC_INVENTORY:
        Multicast(body, size, m->id, m->player, nullptr, MULTICAST_ALL, 1, tl);
        break;
    case SVC_STUFFTEXT:
        // Never run here, and never sent on, whoever a relay addresses it to:
        // a stock client would run it in its console. (A replay meets it again:
        // the shared timeline's playback says so once.)
        if (tl == &shared_timeline)
            DropStuffedText(m->text);
        break;
    case SVC_SPAWNBASELINE:
        if (tl == &shared_timeline)
            ServerError("Frame_Parse: Pre-frame server command %d\n", m->id);
        return 1;
    case SVC_CONFIGSTRING:
        // An index outside the table names no configstring: neither kept nor
        // passed on. The status bar program reaches each spectator as its
        // settings and timeline make it.
        if (m->index == CS_STATUSBAR && m->player < 0)
            SendStatusbars(tl);
        else if (m->index == CS_REPLAY && tl != &shared_timeline)
            break; // the slot of the line that shows where the timeline stands
        else if (m->index >= 0 && m->index < MAX_CONFIGSTRINGS)
            Multicast(body, size, m->id, m->player, nullptr, MULTICAST_ALL, 1, tl);
        break;
    case SVC_CENTERPRINT:
        Multicast(body, size, m->id, m->player, nullptr, MULTICAST_ALL, 0, tl);
        break;
    case SVC_FRAME:
        if (ds->serverdata.attract == DEMO_RELAY)
            memcpy(tl->connected, DM2_CurrentFrame(ds)->connected, MAX_RELAY_PLAYERS / 8);
        break;
    default:
        break;
    }
    return 0;
}

// The walk of a block failed: say what failed, as the message it was.
void ReportFault(const DM2Walk& w)
{
    if (w.header) {
        ServerError("Unable to read pre-frame information from demos/%s\n", DemoName());
        return;
    }
    // An id or relay byte cut short by the block's end ends the block quietly.
    if (strcmp(w.error, "message id") == 0)
        return;
    if (strcmp(w.error, "bad message id") == 0)
        ServerError("Frame_Parse: Unknown server command id %d\n", w.msg.id);
    else
        ServerError("Frame_Parse: Error reading %s message\n", w.error);
}

// Walks one block; false when playback must stop (the shared timeline's
// fault is reported).
bool Walk(Walked* walked)
{
    g_walk.ds = walked->tl->ds;
    int r = DM2_WalkBlock(&g_walk, &g_block, Deliver, walked);
    // In a server's recording the players to follow are the bodies the frame holds.
    if (walked->tl->ds->serverdata.attract == DEMO_SERVER)
        Match_Followable(walked->tl->ds, walked->tl->connected);
    if (r < 0 && walked->tl == &shared_timeline)
        ReportFault(g_walk);
    // An id or relay byte cut short by the block's end ends the block quietly.
    if (r < 0 && !g_walk.header && strcmp(g_walk.error, "message id") == 0)
        return walked->tl != &shared_timeline;
    return r == 0;
}

// The rest of a new level's header, from the blocks after the one that
// started it.
bool ReadLevelHeader(Timeline* tl, PackHandle* f, int* blocks)
{
    while (g_walk.header) {
        BlockInit(&g_block, g_block_data, sizeof g_block_data);
        if (DM2_ReadBlock(&g_block, f) < 0 || g_block.length == DM2_END_MARKER) {
            if (tl == &shared_timeline)
                ServerError("Unable to read pre-frame information from demos/%s\n", DemoName());
            return false;
        }
        ++*blocks;
        Walked more{tl, false};
        if (!Walk(&more))
            return false;
    }
    return true;
}

} // namespace

PlaybackEvents playback_events;

int Frame_ParseTimeline(Timeline* tl, bool* new_level)
{
    *new_level = false;
    BlockInit(&g_block, g_block_data, sizeof g_block_data);
    if (DM2_ReadBlock(&g_block, tl->file) < 0 || g_block.length == DM2_END_MARKER)
        return 0;
    Cull_NewFrame();
    g_walk.header = 0;
    Walked walked{tl, false};
    int blocks = 1;
    if (!Walk(&walked))
        return -1;
    if (walked.new_level) {
        if (!ReadLevelHeader(tl, tl->file, &blocks))
            return -1;
        DM2_FillConfigstrings(tl->ds->configstrings);
        SizePlayers(tl->ds);
        memset(tl->connected, 0, MAX_RELAY_PLAYERS / 8);
        *new_level = true;
    }
    return blocks;
}

void SendStatusbars(const Timeline* tl)
{
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state >= CS_SERVERDATA && TimelineOf(cl) == tl)
            SendStatusbar(cl);
    }
}

int Frame_Parse()
{
    if (!server.demo)
        return 0;
    BlockInit(&g_block, g_block_data, sizeof g_block_data);
    if (DM2_ReadBlock(&g_block, server.demo) < 0) {
        // A short read leaves the file at its end, so reading on would only
        // repeat the failure: playback stops here, once, and the spectators
        // stay on the last frame until the next map.
        SharedPrint("ReadFrame: Error reading from demo file\n");
        pfclose(server.demo);
        server.demo = nullptr;
        return -1;
    }
    if (g_block.length == DM2_END_MARKER) {
        SharedPrint("End of demo reached\n");
        pfclose(server.demo);
        server.demo = nullptr;
        return 0;
    }
    const int length = int(g_block.length);
    // A level change clears the table before the map it named can be compared.
    char old_map[CS_SIZE];
    memcpy(old_map, demostate.configstrings[CS_MODELS + 1], CS_SIZE);

    Cull_NewFrame();
    g_walk.header = 0;
    Walked walked{&shared_timeline, false};
    int blocks = 1;
    if (!Walk(&walked) || (walked.new_level && !ReadLevelHeader(&shared_timeline, server.demo, &blocks))) {
        // A new level's header that fails half-way leaves the demo state
        // holding neither level: nobody can watch it.
        if (walked.new_level)
            LevelLost();
        return -1;
    }
    if (walked.new_level) {
        DM2_FillConfigstrings(demostate.configstrings);
        SizePlayers(&demostate);
        memset(server.connected, 0, sizeof server.connected);
        StartLevel(old_map);
    }
    if (playback_events.played)
        playback_events.played(walked.new_level);
    return length;
}

uint64_t Playback_StuffDropped() { return stuff_log.refused; }

void Multicast(const uint8_t* payload, uint64_t length, int id, int target, const float origin[3], int kind,
               int reliable, const Timeline* tl)
{
    if (!tl)
        tl = &shared_timeline;
    if (!server.clients || (tl == &shared_timeline && Live_Quiet()) || (kind != MULTICAST_ALL && !origin))
        return;
    // The event's clusters are looked up once, for the first client it may reach.
    int c1 = -1, c2 = -1;
    bool placed = kind == MULTICAST_ALL;
    // A configstring reaches clients still signing on, so what they were sent
    // stays current. Nothing else does, prints included, as from stock
    // servers: a stock client records its sign-on as the next level's header,
    // which holds nothing else, and a print would take the reliable slot the
    // next sign-on chunk waits for.
    const bool loading_ok = id == SVC_CONFIGSTRING;
    // Spectators in the same cluster get the same answer: asked once per run of them.
    int asked_cluster = -2;
    bool reaches = false;
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        if (loading_ok ? cl->state < CS_SERVERDATA : cl->state != CS_ACTIVE)
            continue;
        if (TimelineOf(cl) != tl)
            continue;
        if (target != -1 && cl->player != target)
            continue;
        // An open menu is the spectator's layout; the recorded one is kept in
        // the demo state and comes back when the menu closes.
        if (id == SVC_LAYOUT && cl->menu)
            continue;
        if (!placed) {
            Cull_PointClusters(origin, &c1, &c2, tl);
            placed = true;
        }
        if (kind != MULTICAST_ALL) {
            const ViewRows view = Cull_ClientRows(cl);
            if (view.cluster != asked_cluster || !Cull_Sharing()) {
                asked_cluster = view.cluster;
                reaches = Cull_EventReaches(view, kind, c1, c2);
            }
            if (!reaches)
                continue;
        }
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
