// Per-spectator view: frame building, moves, following and entity culling.
#pragma once
#include <cstdint>

#include "server/core/server.h"

// Movement part of a player state plus the command driving it.
struct MoveRecord {
    int32_t pm_type;
    int16_t origin[3];
    int16_t velocity[3];
    uint8_t pm_flags;
    uint8_t pm_time;
    int16_t gravity;
    int16_t delta_angles[3];
    UserCmd cmd;
    float viewangles[3];
};

// A spectator on a timeline of its own sees where it stands ("-0:12") on its
// status bar: statistic 31 of its frames names configstring 2079, which holds
// the text, and a line drawing it ends its status bar program.
inline constexpr int STAT_REPLAY = 31;
inline constexpr int CS_REPLAY = MAX_CONFIGSTRINGS - 1;

void BuildClientFrame(Client* cl);
// The status bar program the client is due: its timeline's recorded one when
// the status bar is on and a player is followed, else none; on a timeline of
// its own, with the line of where it stands.
void SendStatusbar(Client* cl);
// The text of configstring CS_REPLAY the client is due: where its own
// timeline stands, or the recorded one on the shared timeline.
void SendReplayLine(Client* cl);
void UpdateViewOrigin(Client* cl);
void ClientMove(Client* cl, const UserCmd* cmd);
void FlyMove(MoveRecord* move);
// Follows recorded player n (in a server's recording: the player of client
// slot n), -1 for nobody; 0 when followed, -1 when refused.
int FollowPlayer(Client* cl, int n);
// Entity number of the followed player's body, -1 for none.
int FollowedBody(const Client* cl);
// Culls the frame for the client into its `visible` set and appends the entity
// list as a delta from frame `delta` (-1 or NO_FRAME: from the baselines). The
// list never outgrows the room left in msg: updates and removals of entities
// the client holds always go in, entities new to it only while they fit; those
// left out are cleared from `visible`, so the next delta brings them. Clients
// with the same culled set and the same acknowledged set share one encoding
// per frame (bytes identical to encoding each on its own).
void WritePacketEntities(Block* msg, Client* cl, int64_t delta);
