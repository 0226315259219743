// Console command dispatcher and aliases; the end of the program.
#pragma once

// Alias expansions allowed in one run of the console buffer without a wait in
// between; past it the rest of the buffer is dropped (a self-calling alias).
inline constexpr int MAX_ALIAS_EXPANSIONS = 256;
// Room for an alias text: the joined words, the newline and the terminator.
inline constexpr int MAX_ALIAS_TEXT = 1024;

int ConsoleCommand();
// Runs the console buffer (server.console_text) with ConsoleCommand.
void Console_Run();
// Runs text as console commands now, apart from the console's buffer, which
// keeps what it holds (remote console).
void Console_RunText(const char* text);
void Alias_FreeAll();
// Stops the server (every spectator told `message`, the masters told the
// server is gone), frees everything and ends the process (the quit command).
[[noreturn]] void ExitServer(int code, const char* message = "Server exit\n");
