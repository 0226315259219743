// The host's map start: the demo named by `demofile` is opened, the host is
// sent to the demo's map when it runs another, the demo's configstrings and
// baselines are shown, and the map's entity string gives only its area portals
// and a spawn point. Also the edict utilities a game module exports.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/dm2_header.h"
#include "common/info.h"
#include "common/pack.h"
#include "common/vecmath.h"
#include "game/g_local.h"

namespace {

enum FieldType : int { F_INT = 0, F_FLOAT = 1, F_LSTRING = 2, F_VECTOR = 4, F_ANGLEHACK = 5 };

struct Field {
    const char* name;
    size_t ofs;
    int type;
    int flags;
};

const Field kFields[] = {
    {"classname", offsetof(edict_t, classname), F_LSTRING, 0},
    {"origin", offsetof(edict_t, s) + offsetof(EntityState, origin), F_VECTOR, 0},
    {"angles", offsetof(edict_t, s) + offsetof(EntityState, angles), F_VECTOR, 0},
    {"angle", offsetof(edict_t, s) + offsetof(EntityState, angles), F_ANGLEHACK, 0},
    {nullptr, 0, 0, 0},
};

edict_t g_scratch;

constexpr size_t kPathSize = 256;

// The map a demo was recorded on: the base name of its world model (map holds kPathSize).
void DemoMap(char* map)
{
    char path[kPathSize];
    const char* world = dm2in.configstrings[CS_MODELS + 1];
    size_t n = strnlen(world, sizeof path - 1);
    memcpy(path, world, n);
    path[n] = 0;
    COM_FileBase(path, map);
}

// The name goes into the host's console text: only characters that cannot
// end, add to or expand a console command.
bool SafeMapName(const char* name)
{
    if (!name[0])
        return false;
    for (const char* c = name; *c; c++)
        if (!isalnum(static_cast<unsigned char>(*c)) && !strchr("_-+.", *c))
            return false;
    return true;
}

void BuildEdictTable()
{
    memset(edict_table, 0, sizeof edict_table);
    if (FixedPlayerMode()) {
        for (int n = 1; n < MAX_EDICTS; n++)
            edict_table[n] = int16_t(n);
        // The watching client (the first slot's) hides its own entity and
        // hears its sounds as its own: that entity must be the fixed player's
        // body, whichever slot recorded it, and the player it displaces
        // takes the body's number.
        const int body = DM2_PlayerEntity(&dm2in, game.player);
        if (body > 1 && body < MAX_EDICTS) {
            edict_table[body] = 1;
            edict_table[1] = int16_t(body);
        }
        return;
    }
    for (int n = 1; n <= MAX_EDICTS - 1 - game.maxclients; n++)
        edict_table[n] = int16_t(n + game.maxclients);
}

char opened_name[64]; // the recording's file name, its default extension added

void OpenDemo()
{
    char* name = opened_name;
    constexpr size_t kNameSize = sizeof opened_name;
    snprintf(name, kNameSize, "%s", demofile->string);
    if (!name[0])
        G_Error("Need to set demofile to run!\ne.g. \"set demofile demo1.dm2\"\n");
    // Recordings are looked up under demos/ only, as the standalone server does.
    if (!Pack_SafeName(name))
        G_Error("demofile %s is outside demos/, refused\n", name);
    COM_DefaultExtension(name, kNameSize, ".rla");
    char path[80];
    snprintf(path, sizeof path, "demos/%s", name);
    G_Print("Reading demo file: %s\n", path);
    infile = pfopen(path, "pvrb");
    if (!infile)
        G_Error("Unable to open demo\n");
    if (DM2_ReadPreFrame(&dm2in.serverdata, dm2in.configstrings, &dm2in.baseline, infile) < 0)
        G_Error("SpawnEntities: Error reading demo file\n");
}

void SendConfigstrings()
{
    if (dm2in.configstrings[0][0])
        G_SetConfigstring(0, dm2in.configstrings[0]);
    for (int i = 1; i < MAX_CONFIGSTRINGS; i++) {
        // A longer predecessor runs into this slot.
        if (dm2in.configstrings[i][0] && strnlen(dm2in.configstrings[i - 1], CS_SIZE) < size_t(CS_SIZE))
            G_SetConfigstring(i, dm2in.configstrings[i]);
    }
}

void AllocatePlayers()
{
    int count = 1;
    if (dm2in.serverdata.attract == DEMO_RELAY) {
        // A relay recording that names no players still gets the one record
        // its messages without a player index go to.
        long n = strtol(dm2in.configstrings[CS_MAXCLIENTS], nullptr, 10);
        count = n < 1 ? 1 : n > MAX_RELAY_PLAYERS ? MAX_RELAY_PLAYERS : int(n);
    }
    dm2in.num_players = count;
    dm2in.players = static_cast<DemoPlayer*>(gi.TagMalloc(int(sizeof(DemoPlayer)) * count, TAG_LEVEL));
}

void ParseMapEntities(const char* data)
{
    numportals = 0;
    while (data) {
        const char* token = COM_Parse(&data);
        if (!data)
            break;
        if (token[0] != '{')
            G_Error("ED_LoadFromFile: found %s when expecting {", token);
        memset(&g_scratch, 0, sizeof g_scratch);
        data = ED_ParseEdict(data, &g_scratch);
        if (!g_scratch.classname)
            continue;
        if (Q_stricmp(g_scratch.classname, "func_areaportal") == 0)
            numportals++;
        else if (Q_strncasecmp(g_scratch.classname, "info_player_", 12) == 0)
            memcpy(spawnpoints, g_scratch.s.origin, sizeof spawnpoints);
        gi.TagFree(g_scratch.classname);
        g_scratch.classname = nullptr;
    }
}

// The map the host is changing to for the recording's next level, whose
// header is in dm2in and whose first frame is next in the file; empty when
// no level change is under way.
char next_map[kPathSize];

// Queues the host's change to the demo's map (its name checked first, since
// it goes into the host's console text).
void QueueMapChange(const char* map)
{
    if (!SafeMapName(map))
        G_Error("SpawnEntities: Invalid map name in demo file\n");
    char command[kPathSize + 16];
    snprintf(command, sizeof command, "gamemap %s\n", map);
    gi.AddCommandString(command);
}

} // namespace

bool G_LevelPending() { return next_map[0] != 0; }

void G_NextLevel()
{
    // The clients reconnect to the next level as the recorded client did,
    // also when it is on the same map.
    char map[kPathSize];
    DemoMap(map);
    QueueMapChange(map);
    snprintf(next_map, sizeof next_map, "%s", map);
}

void SpawnEntities(const char* mapname, char* entities, const char*)
{
    // The level change this module asked for plays on from where the file
    // is; any other spawn starts the recording from its beginning.
    const bool next_level = infile && next_map[0] && Q_stricmp(next_map, mapname ? mapname : "") == 0;
    next_map[0] = 0;
    gi.FreeTags(TAG_LEVEL);
    dm2in.players = nullptr;
    G_Print("=== SpawnEntities ===\n");
    // A demo still open from the last map is done with.
    if (infile && !next_level) {
        pfclose(infile);
        infile = nullptr;
    }
    level = level_locals_t{};
    // The demo clock starts again with the level's.
    nextframe_time = 0;
    memset(current_connected, 0, sizeof current_connected);
    memset(old_connected, 0, sizeof old_connected);
    memset(g_edicts, 0, sizeof(edict_t) * size_t(game.maxentities));
    G_ForgetBodies();
    relayflags = gi.cvar("relayflags", "0", CVAR_LATCH);
    for (int j = 0; j < game.maxclients; j++)
        EntityNum(j + 1)->client = &game.clients[j];

    if (!next_level) {
        DM2_Init(&dm2in);
        demofile = gi.cvar("demofile", "", 0);
        OpenDemo();
        char map[kPathSize];
        DemoMap(map);
        if (Q_stricmp(map, mapname ? mapname : "") != 0) {
            pfclose(infile);
            infile = nullptr;
            QueueMapChange(map);
            G_Error("Changing map from %s to %s...\n", mapname ? mapname : "", map);
        }
    }

    SendConfigstrings();
    AllocatePlayers();
    if (next_level)
        G_DemoInfoFrame();
    else
        G_DemoInfoLevel(opened_name);
    char path[80];
    snprintf(path, sizeof path, "demos/%s", opened_name);
    G_DirectorLevel(path);
    globals.num_edicts = MAX_EDICTS;

    if (FixedPlayerMode()) {
        if (game.player < 0 || game.player >= dm2in.num_players)
            G_Error("Player out of range (%d > %d)\n", game.player, dm2in.num_players - 1);
        for (int j = 0; j < game.maxclients; j++)
            if (j != game.player)
                EntityNum(j + 1)->inuse = 1;
    }

    BuildEdictTable();
    ParseMapEntities(entities ? entities : "");

    for (int n = 1; n < MAX_EDICTS; n++)
        if (dm2in.baseline.entities[n].modelindex)
            UpdateEntity(&dm2in.baseline.entities[n], 1);

    // Relay recordings set their portals frame by frame.
    if (dm2in.serverdata.attract != DEMO_RELAY)
        for (int p = 1; p <= numportals; p++)
            gi.SetAreaPortalState(p, 1);
}

const char* ED_ParseEdict(const char* data, edict_t* ent)
{
    for (;;) {
        char key[256];
        const char* token = COM_Parse(&data);
        if (token[0] == '}')
            return data;
        if (!data)
            G_Error("ED_ParseEntity: EOF without closing brace");
        snprintf(key, sizeof key, "%s", token);
        token = COM_Parse(&data);
        if (!data)
            G_Error("ED_ParseEntity: EOF without closing brace");
        if (token[0] == '}')
            G_Error("ED_ParseEntity: closing brace without data");
        if (key[0] != '_')
            ED_ParseField(key, token, ent);
    }
}

void ED_ParseField(const char* key, const char* value, edict_t* ent)
{
    for (const Field* f = kFields; f->name; f++) {
        if (Q_stricmp(f->name, key) != 0)
            continue;
        auto* b = reinterpret_cast<uint8_t*>(ent);
        switch (f->type) {
        case F_INT: *reinterpret_cast<int*>(b + f->ofs) = atoi(value); break;
        case F_FLOAT: *reinterpret_cast<float*>(b + f->ofs) = float(atof(value)); break;
        case F_LSTRING: *reinterpret_cast<char**>(b + f->ofs) = G_CopyString(value); break;
        case F_VECTOR: {
            float v[3] = {0, 0, 0};
            sscanf(value, "%f %f %f", &v[0], &v[1], &v[2]);
            memcpy(b + f->ofs, v, sizeof v);
            break;
        }
        case F_ANGLEHACK: {
            float v[3] = {0, float(atof(value)), 0};
            memcpy(b + f->ofs, v, sizeof v);
            break;
        }
        default: break;
        }
        return;
    }
}

void G_InitEdict(edict_t* e)
{
    e->inuse = 1;
    e->classname = const_cast<char*>("noclass");
    e->s.number = EntityIndex(e);
}

char* G_CopyString(const char* in)
{
    size_t n = strlen(in);
    auto* out = static_cast<char*>(gi.TagMalloc(int(n + 1), TAG_LEVEL));
    memcpy(out, in, n + 1);
    return out;
}

edict_t* G_Spawn()
{
    int i = game.maxclients + 1;
    for (; i < globals.num_edicts; i++) {
        edict_t* e = EntityNum(i);
        // A freed record is left alone for a while so clients do not lerp its new use.
        if (!e->inuse && (e->freetime < 2 || level.time - e->freetime > 0.5f)) {
            G_InitEdict(e);
            return e;
        }
    }
    if (i == game.maxentities)
        G_Error("ED_Alloc: no free edicts");
    globals.num_edicts++;
    edict_t* e = EntityNum(i);
    G_InitEdict(e);
    return e;
}

void G_FreeEdict(edict_t* e)
{
    gi.unlinkentity(e);
    if (EntityIndex(e) <= game.maxclients)
        return;
    memset(e, 0, sizeof *e);
    e->classname = const_cast<char*>("freed");
    e->freetime = level.time;
}

edict_t* G_Find(edict_t* from, size_t fieldofs, const char* match)
{
    edict_t* e = from ? from + 1 : g_edicts;
    for (; e < EntityNum(globals.num_edicts); e++) {
        if (!e->inuse)
            continue;
        const char* s = *reinterpret_cast<char* const*>(reinterpret_cast<const uint8_t*>(e) + fieldofs);
        if (s && Q_stricmp(s, match) == 0)
            return e;
    }
    return nullptr;
}

edict_t* findradius(edict_t* from, const float* org, float rad)
{
    edict_t* e = from ? from + 1 : g_edicts;
    for (; e < EntityNum(globals.num_edicts); e++) {
        if (!e->inuse || e->solid == SOLID_NOT)
            continue;
        float d[3];
        for (int k = 0; k < 3; k++)
            d[k] = org[k] - (e->s.origin[k] + (e->mins[k] + e->maxs[k]) * 0.5f);
        if (VectorLength(d) <= rad)
            return e;
    }
    return nullptr;
}

void G_SetMovedir(float* angles, float* movedir)
{
    auto equals = [angles](float x, float y, float z) { return angles[0] == x && angles[1] == y && angles[2] == z; };
    if (equals(0, -1, 0)) {
        movedir[0] = 0, movedir[1] = 0, movedir[2] = 1;
    } else if (equals(0, -2, 0)) {
        movedir[0] = 0, movedir[1] = 0, movedir[2] = -1;
    } else {
        AngleVectors(angles, movedir, nullptr, nullptr);
    }
    angles[0] = angles[1] = angles[2] = 0;
}
