// Remote console: "rcon <password> <command>" runs one console command and
// sends what it prints back to the sender in "print\n" replies. The password
// travels in the clear, as with every Quake II server: rcon is for trusted
// networks. An empty rcon_password refuses everything.
#pragma once
#include <cstddef>

#include "server/core/server.h"

// Text of a reply after the 0xFFFFFFFF word and "print\n": a whole datagram
// stays below the 1400 bytes stock clients accept.
inline constexpr size_t RCON_REPLY_TEXT = 1399 - 4 - 6;

void RconRequest(const NetAddress* from);
// Compares in time that depends on the lengths only, not on where they differ.
bool Rcon_PasswordMatches(const char* given, const char* expected);
// The command as the console log shows it: control characters as '?', the
// password and anything after the word rcon_password as "********", cut to
// size - 1 characters.
void Rcon_LoggedCommand(char* out, size_t size, const char* command, const char* password);
