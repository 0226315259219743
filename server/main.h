// Program entry, main loop and the console printing helpers.
#pragma once
#include <cstdint>

// Runs start-up and the main loop; returns only through ExitServer.
[[noreturn]] void Server_Main(int argc, char** argv);
// One turn of the main loop (exposed for in-process drivers such as benchmarks).
void Server_Turn();
// Registers the ten console variables and keeps their references in `server`
// (start-up step; in-process drivers call it before anything else).
void Server_RegisterCvars();
// Milliseconds between frame ticks at the current timescale (at least 1).
uint64_t Server_FrameInterval();
void ServerError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
