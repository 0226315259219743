// Client messages, the sign-on sequence and the per-turn send step.
#pragma once
#include <cstdint>

#include "server/server.h"

inline constexpr int CLC_BAD = 0, CLC_NOP = 1, CLC_MOVE = 2, CLC_USERINFO = 3, CLC_STRINGCMD = 4;

// Parsing stops as soon as the slot is freed (a "disconnect" or a drop).
void ParseClientPacket(Block* msg, Client* cl, uint32_t w1, uint32_t w2);
// Sign-on replies are chunked at about 1 KB as a demo header is, but a chunk
// never grows past what the 1400-byte reliable block can hold with its closing
// stuffed command; a single message too large for any packet is skipped.
void ExecuteClientCommand(Client* cl);
void BeginClient(Client* cl);
void DropClient(Client* cl, const char* fmt = nullptr, ...) __attribute__((format(printf, 2, 3)));
void SendClientMessages();
// Reads one move-command delta on top of *cmd.
void ReadDeltaUsercmd(Block* msg, UserCmd* cmd);
