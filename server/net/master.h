// Master servers: with `public` on, a heartbeat (the status text) goes to
// every master set with `setmaster`, 10 s after the server starts and every
// 300 s after that, and "shutdown" when it stops. Names are resolved once,
// when `setmaster` runs; nothing goes to a master nobody configured.
#pragma once
#include <cstdint>

#include "server/core/server.h"

inline constexpr int MAX_MASTERS = 8;
inline constexpr uint16_t PORT_MASTER = 27900;
inline constexpr uint64_t HEARTBEAT_MS = 300000;
inline constexpr uint64_t FIRST_HEARTBEAT_MS = 10000;

// Console command: "setmaster host[:port] ..." replaces the list, "setmaster
// none" empties it, "setmaster" alone lists it.
int Cmd_SetMaster();
// Console command: "heartbeat" sends one now (when public and masters are set).
int Cmd_Heartbeat();
// Every main-loop turn while the server runs: a heartbeat when one is due.
void Master_Frame(uint64_t now);
// The server stops: "shutdown" to every master (when public), and the next
// start begins its schedule anew.
void Master_Shutdown();
int Master_Count();
const NetAddress* Master_Address(int i);
// "host", "host:port" or "a.b.c.d[:port]" into an IPv4 address (port 27900 when
// none is given); false when it does not resolve or the port is no port.
bool Master_Resolve(const char* text, NetAddress* out);
void Master_Clear();
