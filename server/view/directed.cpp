#include "server/view/directed.h"

#include <cstdio>
#include <cstring>

#include "common/spectate.h"
#include "server/core/cvar.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/view/view.h"

namespace {

Cvar* director_var;
Cvar* say_var;
int current = -1;
char line[128];

// The recorded player FollowPlayer takes for a client slot of the recording: the
// slot itself in relay and server recordings, the one recorded view in any other.
int PlayerOfSlot(int slot)
{
    if (slot < 0)
        return -1;
    const uint8_t type = demostate.serverdata.attract;
    if (type == DEMO_RELAY || type == DEMO_SERVER)
        return slot;
    return DM2_PlayerSlot(&demostate, 0) == slot ? 0 : -1;
}

// The director picks for the shared timeline's moment: a spectator replaying
// on a timeline of its own keeps the player it was shown until it is back.
void Show(Client* cl)
{
    if (!OnSharedTimeline(cl))
        return;
    const int n = PlayerOfSlot(current);
    if (n >= 0 && cl->player != n)
        FollowPlayer(cl, n);
}

void Tell(Client* cl)
{
    if (line[0] && (cl->flags & SF_DIRECTOR_LINE) && Cvar_Int(say_var, 1) != 0)
        BlockPrintf(&cl->reliable, 1, "%s\n", line);
}

} // namespace

void Directed_RegisterCvars()
{
    director_var = Cvar_Lookup("director", "1", 0);
    say_var = Cvar_Lookup("director_say", "1", 0);
}

bool Directed_Default()
{
    const uint8_t type = demostate.serverdata.attract;
    return Cvar_Int(director_var, 1) != 0 && (type == DEMO_RELAY || type == DEMO_SERVER);
}

void Directed_Pick(int slot, const char* why)
{
    const bool cut = why != nullptr;
    if (cut)
        snprintf(line, sizeof line, "%s", why);
    current = slot;
    if (!server.clients)
        return;
    for (int i = 0; i < server.maxclients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state != CS_ACTIVE || !(cl->flags & SF_DIRECTOR) || !OnSharedTimeline(cl))
            continue;
        Show(cl);
        if (cut)
            Tell(cl);
    }
}

int Directed_Current() { return current; }
const char* Directed_Line() { return line; }

void Directed_Enter(Client* cl)
{
    cl->flags |= SF_DIRECTOR;
    Show(cl);
}

void Directed_Leave(Client* cl) { cl->flags &= ~SF_DIRECTOR; }

void Directed_Tell(Client* cl)
{
    if ((cl->flags & SF_DIRECTOR) && OnSharedTimeline(cl))
        Tell(cl);
}
