// Program entry and the main loop, with the routing of every datagram.
#pragma once
#include <cstdint>

#include "server/server.h"

// Runs start-up and the main loop; returns only through ExitServer.
[[noreturn]] void Server_Main(int argc, char** argv);
// One turn of the main loop (exposed for in-process drivers such as benchmarks).
void Server_Turn();
// Registers the console variables and keeps their references in `server`
// (start-up step; in-process drivers call it before anything else).
void Server_RegisterCvars();
// Milliseconds between frame ticks at the current timescale (at least 1).
uint64_t Server_FrameInterval();

// Reads every datagram waiting on the socket and routes each (ProcessPacket).
void ReadPackets();
// Routes one datagram: connectionless lines to HandleConnectionless, sequenced
// packets to the occupied slot with the sender's address and qport (free slots
// get nothing).
void ProcessPacket(Block* msg, const NetAddress* from);
// Runs the current argument list as a connectionless request from `from`.
void HandleConnectionless(const NetAddress* from);
