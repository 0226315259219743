// Loading a recording and its map; stopping and leaving the server.
#pragma once

void LoadDemo(const char* name);
void StopServer(const char* message);
[[noreturn]] void ExitServer(int code);
