// Client messages, the sign-on sequence and the string commands of a client.
#pragma once
#include <cstdint>

#include "server/core/server.h"

inline constexpr int CLC_BAD = 0, CLC_NOP = 1, CLC_MOVE = 2, CLC_USERINFO = 3, CLC_STRINGCMD = 4;

// The server data player number of every spectator. A stock client never
// draws entity playernum + 1 and hears it as its own; no entity is numbered
// 1024, so a spectator in free flight or behind a chase camera sees every
// body, the recording client's too. A spectator locked in a player's view is
// simply not sent that body, and the recording's sounds reach clients placed
// where their entity is, so none depends on the client knowing the entity.
// Never -1, which stock clients take for a cinematic (no level banner, a
// search for a video file).
inline constexpr int NO_BODY_PLAYERNUM = MAX_EDICTS - 1;

// What the spectator side does with a client, wired once at start-up
// (Server_Init; null: nothing): a move it sent, a string command that is none
// of the connection's own, and its entry into the game ("begin").
struct ClientEvents {
    void (*move)(Client* cl, const UserCmd* cmd);
    void (*command)(Client* cl);
    void (*begin)(Client* cl);
};
extern ClientEvents client_events;

// Parsing stops as soon as the slot is freed (a "disconnect" or a drop).
void ParseClientPacket(Block* msg, Client* cl, uint32_t w1, uint32_t w2);
// Runs the current argument list as a string command of the client: the
// sign-on steps, "disconnect", a quiet "nextserver", else a spectator command.
// Sign-on replies are chunked so that each, with its closing stuffed command,
// fills one packet; a single message too large for any packet is skipped.
void ExecuteClientCommand(Client* cl);
// Reads one move-command delta on top of *cmd.
void ReadDeltaUsercmd(Block* msg, UserCmd* cmd);
