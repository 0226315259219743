// How a spectator moves between timelines: the replay commands done (back,
// ahead, hold, golive), what it is shown when it lands (the moment whole, or
// a sign-on to another level), and its return to the shared timeline.
#include "server/play/timeline_moves.h"

#include <cstring>

#include "common/dm2.h"
#include "server/net/clients.h"
#include "server/play/live.h"
#include "server/play/seek.h"
#include "server/play/timeline.h"
#include "server/view/keep.h"
#include "server/view/replay.h"
#include "server/view/view.h"

namespace {

// The configstrings and level a spectator was shown before its timeline moved.
char g_old_cs[MAX_CONFIGSTRINGS][CS_SIZE];
int g_old_level;

bool Own(const Timeline* tl) { return tl && tl != &shared_timeline; }

// A spectator about to be shown another moment: what it has now.
void Remember(const Client* cl)
{
    memcpy(g_old_cs, DemoOf(cl)->configstrings, sizeof g_old_cs);
    g_old_level = Timeline_LevelOf(TimelineOf(cl));
}

// The spectator sent through the sign-on again, in place: a stock client
// takes "changing" and "reconnect" as a stock server's map change and asks
// for the level anew on the same connection, so the slot keeps its timeline;
// its settings come back at its "begin".
void SignOnAgain(Client* cl)
{
    // A client fetching the map ignores both until it is done; its "begin"
    // then names the old level, and the sign-on starts again from there.
    if (cl->state != CS_ACTIVE && cl->download)
        return;
    Keep_Save(cl);
    BlockRewind(&cl->datagram);
    Seek_DropStale(&cl->reliable);
    cl->state = CS_CONNECTED;
    cl->lastframe = NO_FRAME;
    for (ClientFrame& f : cl->frames)
        f.serverframe = -1;
    WriteByte(&cl->reliable, SVC_STUFFTEXT);
    DM2_WriteGenericString(&cl->reliable, "changing\nreconnect\n");
}

// What the spectator sees now that it watches `to`: the moment whole (as a
// seek gives it) when it jumped, a new sign-on when `to` is on another level
// than the one it signed on to, and where it stands.
void Show(Client* cl, Timeline* to, bool jumped)
{
    Timeline* from = TimelineOf(cl);
    if (from != to) {
        from->spectators--;
        to->spectators++;
    }
    cl->timeline = Own(to) ? to : nullptr;
    if (Timeline_LevelOf(to) != g_old_level) {
        SignOnAgain(cl);
        return;
    }
    if (jumped) {
        static int changed[MAX_CONFIGSTRINGS];
        Seek_Refresh(cl, changed, Seek_ChangedConfigstrings(g_old_cs, to->ds->configstrings, changed));
    }
    SendStatusbar(cl);
    SendReplayLine(cl);
    Replay_Changed(cl);
}

void GoLive(Client* cl, bool tell)
{
    if (!Own(TimelineOf(cl))) {
        if (tell)
            BlockPrintf(&cl->datagram, 2, "Already live\n");
        return;
    }
    Remember(cl);
    Show(cl, &shared_timeline, true);
    if (tell)
        BlockPrintf(&cl->reliable, 2, "Live\n");
}

// "Watching -0:10", "Held at -0:10": the position without the word the
// status bar adds for a held timeline.
void TellWhere(Client* cl, const char* what)
{
    const char* shown = TimelineOf(cl)->shown;
    const char* held = strstr(shown, " held");
    const int n = held ? int(held - shown) : int(strlen(shown));
    BlockPrintf(&cl->reliable, 2, "%s %.*s\n", what, n, shown);
}

void RefuseRoom(Client* cl)
{
    BlockPrintf(&cl->reliable, 2, "No room for another timeline (maxtimelines %d in use); try again later\n",
                Timeline_Max());
}

// Where a move of the client's timeline by `blocks` lands (held to the first
// frame and the end); -1 when it reaches the shared timeline, which a move
// that gets to it or past it joins (a followed recording has nothing past it).
int64_t MoveTarget(const Client* cl, int64_t blocks)
{
    const Timeline* tl = TimelineOf(cl);
    const int64_t shared = Timeline_SharedPosition();
    const int64_t from = Own(tl) ? tl->position : shared;
    const int64_t target = from + blocks;
    if ((Live_Following() && target >= shared) || (from < shared && target >= shared && server.demo))
        return -1;
    const int64_t length = Seek_Length();
    return target < 1 ? 1 : target > length ? length : target;
}

// Whether the client's commands can be done without restoring or copying a
// demo state: those are left for the next tick once this one has spent its time.
bool Cheap(const Client* cl)
{
    const Timeline* tl = TimelineOf(cl);
    const bool alone = Own(tl) && tl->spectators == 1;
    if ((cl->replay_hold && !alone) || (cl->replay_live && cl->replay_move))
        return false;
    if (!cl->replay_move)
        return true;
    const int64_t target = MoveTarget(cl, cl->replay_move);
    if (target < 0)
        return true;
    const Timeline* other = Timeline_Find(target, Own(tl) && tl->held, Own(tl) ? tl : nullptr);
    return other && other->level == Timeline_LevelAt(target);
}

void Move(Client* cl, int64_t blocks)
{
    Timeline* tl = TimelineOf(cl);
    const int64_t target = MoveTarget(cl, blocks);
    if (target < 0) {
        if (Own(tl))
            GoLive(cl, true);
        else
            BlockPrintf(&cl->datagram, 2, "Already live\n");
        return;
    }
    const bool held = Own(tl) && tl->held;
    Remember(cl);
    Timeline* dest = nullptr;
    if (Own(tl) && tl->spectators == 1) {
        if (!Timeline_Place(tl, target, false)) {
            BlockPrintf(&cl->reliable, 2, "Replay: the recording cannot be read there\n");
            GoLive(cl, false);
            return;
        }
        dest = tl;
    } else if (Timeline* other = Timeline_Find(target, held, Own(tl) ? tl : nullptr);
               other && other->level == Timeline_LevelAt(target)) {
        dest = other;
    } else {
        dest = Timeline_New();
        if (!dest) {
            RefuseRoom(cl);
            return;
        }
        if (!Timeline_Place(dest, target, true)) {
            Timeline_Release(dest);
            BlockPrintf(&cl->reliable, 2, "Replay: the recording cannot be read there\n");
            return;
        }
        dest->held = held;
    }
    Timeline_Shown(dest);
    Show(cl, dest, true);
    if (cl->state == CS_ACTIVE || cl->state == CS_CONNECTED)
        TellWhere(cl, "Watching");
}

void Hold(Client* cl)
{
    Timeline* tl = TimelineOf(cl);
    if (Own(tl) && tl->spectators == 1) {
        tl->held = !tl->held;
        Timeline_UpdateShown(tl);
        Replay_Changed(cl);
        TellWhere(cl, tl->held ? "Held at" : "Playing from");
        return;
    }
    const bool held = !(Own(tl) && tl->held);
    Timeline* dest = Timeline_New();
    if (!dest) {
        RefuseRoom(cl);
        return;
    }
    if (!Timeline_CopyFrom(dest, tl)) {
        Timeline_Release(dest);
        // Nothing to copy (the shared recording was played out): from the key frames.
        Remember(cl);
        dest = Timeline_New();
        if (!dest || !Timeline_Place(dest, Timeline_SharedPosition(), true)) {
            if (dest)
                Timeline_Release(dest);
            BlockPrintf(&cl->reliable, 2, "Replay: the recording cannot be read there\n");
            return;
        }
        dest->held = held;
        Timeline_Shown(dest);
        Show(cl, dest, true);
        TellWhere(cl, "Held at");
        return;
    }
    dest->held = held;
    Timeline_Shown(dest);
    Remember(cl);
    Show(cl, dest, false);
    TellWhere(cl, held ? "Held at" : "Playing from");
}

// The replay commands a client gave since the last frame, in the order
// their meaning needs: a return to the shared timeline (which dropped what
// came before it), then the move, then the hold.
void RunCommands(Client* cl)
{
    const bool live = cl->replay_live, hold = cl->replay_hold;
    const int32_t move = cl->replay_move;
    cl->replay_live = cl->replay_hold = 0;
    cl->replay_move = 0;
    if (!Timeline_Available())
        return;
    if (live)
        GoLive(cl, true);
    if (move && cl->state == CS_ACTIVE)
        Move(cl, move);
    if (hold && cl->state == CS_ACTIVE)
        Hold(cl);
}

} // namespace

void Moves_Run(Client* cl) { RunCommands(cl); }
bool Moves_Cheap(const Client* cl) { return Cheap(cl); }
void Moves_SignOnAgain(Client* cl) { SignOnAgain(cl); }

void Moves_ToShared(Client* cl, const Timeline* from)
{
    memcpy(g_old_cs, from->ds->configstrings, sizeof g_old_cs);
    g_old_level = from->level;
    Show(cl, &shared_timeline, true);
}
