// Limits on what strangers can make the server do: replies to connectionless
// queries (small requests, big replies: a reflector in the making), rcon
// attempts with a wrong password, and console lines about stray packets. Each
// is a token bucket per source address (IPv4 address, any port) under a
// global one; what the limits held back is counted for the console's status.
#pragma once
#include <cstdint>

#include "server/core/server.h"

// A status, info or ping reply may go to this address now.
bool Limit_Reply(const NetAddress* from, uint64_t now);
// This address may try an rcon password now (it has not spent its bad attempts).
bool Limit_RconAttempt(const NetAddress* from, uint64_t now);
// A wrong rcon password from this address: one attempt spent.
void Limit_RconFailed(const NetAddress* from, uint64_t now);
// A console line about a stray or refused packet may be printed now.
bool Limit_LogLine(uint64_t now);

struct LimitCounters {
    uint64_t replies;          // replies let through
    uint64_t dropped_address;  // replies held back by the per-address limit
    uint64_t dropped_global;   // replies held back by the global cap
    uint64_t rcon_refused;     // rcon attempts ignored (too many wrong passwords)
    uint64_t lines_dropped;    // console lines left out
};
const LimitCounters* Limit_Counters();
// Forgets every address and zeroes the counters (tests).
void Limit_Reset();

// Rates: per second, with bursts of the same size unless noted.
inline constexpr int LIMIT_REPLY_RATE = 3, LIMIT_REPLY_BURST = 6;  // per address
inline constexpr int LIMIT_REPLY_GLOBAL = 200;                     // all addresses
inline constexpr int LIMIT_RCON_BURST = 4;                         // wrong passwords per address...
inline constexpr int LIMIT_RCON_PERIOD_MS = 2000;                  // ...then one more every 2 s
inline constexpr int LIMIT_RCON_GLOBAL = 20;                       // wrong passwords, all addresses
inline constexpr int LIMIT_LOG_RATE = 20;                          // console lines
