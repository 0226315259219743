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
// of the connection's own, its entry into the game ("begin"), and the send of
// what it has queued.
struct ClientEvents {
    void (*move)(Client* cl, const UserCmd* cmd);
    void (*command)(Client* cl);
    void (*begin)(Client* cl);
    // Reliable messages were queued outside the client's own packets (the
    // first sign-on reply, with the answer to "connect"): send them now.
    void (*send_now)(Client* cl);
};
extern ClientEvents client_events;

// Parsing stops as soon as the slot is freed (a "disconnect" or a drop).
void ParseClientPacket(Block* msg, Client* cl, uint32_t w1, uint32_t w2);
// Runs the current argument list as a string command of the client: the
// sign-on steps, "disconnect", a quiet "nextserver", else a spectator command.
// The sign-on goes in pieces of one datagram, each ending in the question
// that a client answers; a single message too large for any packet is skipped.
void ExecuteClientCommand(Client* cl);
// The sign-on's first reply (server data and the first configstrings), as to
// "new": a stock client asks for it as soon as it is connected, so it goes
// out with the connection's answer.
void Signon_Start(Client* cl);
// The client is told to leave the game and sign on again over its
// connection ("changing", "reconnect"), and asked for that sign-on.
void Signon_Reconnect(Client* cl);
// A new recording or level: the slot starts over (told "Server restart") and
// signs on again over its connection; its address and reliable data in
// flight stay.
void Signon_Restart(Client* cl);
// The send step, for a client signing on: pieces of its sign-on unanswered
// for a round trip go out again.
void Signon_Resend(Client* cl, uint64_t now);
// Its reliable message went out again unanswered: asks the client a question
// it answers at once, so that the next packet tells whether the message or
// the answer was lost.
void Signon_Prod(Client* cl);
// A configstring of the demo changed. For a client signing on, whose pieces
// send the table as it is when they are written, it is noted instead of
// queued (true): a later piece holds it, or the client gets it when it
// enters the game. False: queue the change as usual.
bool Signon_Hold(Client* cl, int index);
// Reads one move-command delta on top of *cmd.
void ReadDeltaUsercmd(Block* msg, UserCmd* cmd);
