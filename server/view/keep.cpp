// Spectator settings carried across a restart.
#include "server/view/keep.h"

#include <cstdio>
#include <cstring>

#include "common/info.h"
#include "common/menu_pages.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/net/net.h"

namespace {

struct Kept {
    bool valid;
    NetAddress address;
    uint16_t qport;
    int32_t flags;
    int32_t player;     // index in the old recording, -1 none
    float chase_distance;
    char name[32];      // the followed player's name, "" when unknown (a level change)
};

// One per slot of the restart; a client that comes back into another slot
// still finds its entry by address.
Kept kept[MAX_CLIENTS];
char noted[MAX_CLIENTS][32];
bool noted_valid[MAX_CLIENTS];
char notice[MAX_PRINT];

int SlotOf(const Client* cl)
{
    if (!server.clients || cl < server.clients || cl >= server.clients + server.maxclients)
        return -1;
    return int(cl - server.clients);
}

// Recorded players a spectator can follow: a server's recording's by client slot.
int Followable(const DemoState* ds)
{
    return ds->serverdata.attract == DEMO_SERVER ? MAX_RELAY_PLAYERS : ds->num_players;
}

// The recorded player of the new recording that carries this name; -1 none.
int PlayerNamed(const DemoState* ds, const char* name)
{
    if (!name[0] || !ds->players)
        return -1;
    for (int i = 0; i < Followable(ds) && i < MAX_RELAY_PLAYERS; i++)
        if (strcmp(RecordedPlayerName(ds, i), name) == 0)
            return i;
    return -1;
}

void CopyName(char (&dst)[32], const char* src) { snprintf(dst, sizeof dst, "%s", src); }

Kept* Find(const NetAddress* address, uint16_t qport)
{
    for (Kept& e : kept)
        if (e.valid && e.qport == qport && Net_CompareAddress(&e.address, address) == 0)
            return &e;
    return nullptr;
}

} // namespace

void Keep_NoteNames()
{
    for (int i = 0; i < MAX_CLIENTS; i++)
        noted_valid[i] = false;
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        const Client* cl = &server.clients[i];
        const DemoState* ds = DemoOf(cl);
        if (cl->state == CS_FREE || cl->player < 0 || !ds->players || cl->player >= Followable(ds))
            continue;
        CopyName(noted[i], RecordedPlayerName(ds, cl->player));
        noted_valid[i] = true;
    }
}

void Keep_Save(const Client* cl)
{
    const int slot = SlotOf(cl);
    if (slot < 0)
        return;
    // A client still signing on holds only the defaults of a new slot: what it
    // had before the last restart is still the thing to give back.
    if (cl->state != CS_ACTIVE) {
        noted_valid[slot] = false;
        return;
    }
    if (Kept* before = Find(&cl->chan.address, cl->qport))
        before->valid = false;
    Kept& k = kept[slot];
    k.valid = true;
    k.address = cl->chan.address;
    k.qport = cl->qport;
    k.flags = cl->flags;
    k.player = cl->player;
    k.chase_distance = cl->chase_distance;
    if (noted_valid[slot])
        CopyName(k.name, noted[slot]);
    else
        k.name[0] = 0;
    noted_valid[slot] = false;
}

void Keep_Restore(Client* cl)
{
    Kept* k = Find(&cl->chan.address, cl->qport);
    if (!k)
        return;
    k->valid = false;
    cl->flags = k->flags;
    cl->chase_distance = k->chase_distance;
    const DemoState* ds = DemoOf(cl);
    const uint8_t type = ds->serverdata.attract;
    if (k->player < 0) {
        cl->player = -1;
    } else if (type == DEMO_RELAY || type == DEMO_SERVER) {
        // By name in another recording; by index across a level change, where
        // the recorded server kept its clients in their slots.
        const int n = k->name[0] ? PlayerNamed(ds, k->name) : k->player;
        cl->player = n >= 0 && n < Followable(ds) ? n : -1;
    } else {
        cl->player = 0; // the one recorded view
    }
    if (notice[0])
        BlockPrintf(&cl->reliable, 2, "%s", notice);
}

void Keep_SetNotice(const char* text) { snprintf(notice, sizeof notice, "%s", text ? text : ""); }

void Keep_Clear()
{
    for (Kept& e : kept)
        e.valid = false;
    for (bool& n : noted_valid)
        n = false;
}
