// Program entry and the main loop, with the routing of every datagram.
//
// Where things hook in: a connectionless request is a row of kRequests, work
// on the clock (at a turn's start, or idle work before the loop waits) a row
// of tasks, both in main.cpp; a string command of the connection a row of
// kClientCommands in signon.cpp (spectator commands are in spectator.cpp).
#pragma once
#include <cstdint>

#include "server/core/server.h"

// Runs start-up and the main loop; returns only through ExitServer.
[[noreturn]] void Server_Main(int argc, char** argv);
// One turn of the main loop (exposed for in-process drivers such as benchmarks).
void Server_Turn();
// Registers the console variables and keeps their references in `server`,
// and wires what loading tells the layers above it (start-up step;
// in-process drivers call it before anything else).
void Server_Init();
// Milliseconds between frame ticks at the current timescale (at least 1).
uint64_t Server_FrameInterval();

// Reads every datagram waiting on the socket and routes each (ProcessPacket).
void ReadPackets();
// Routes one datagram: connectionless lines to HandleConnectionless, sequenced
// packets to the occupied slot with the sender's address and qport (free slots
// get nothing).
void ProcessPacket(Block* msg, const NetAddress* from);
// Runs the current argument list as a connectionless request from `from`
// (the table of requests is in main.cpp: one row per request word).
void HandleConnectionless(const NetAddress* from);
