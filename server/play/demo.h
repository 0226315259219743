// Loading a recording and its map; starting, restarting and stopping the server.
#pragma once

// What the layers above loading do at two moments, wired once at start-up
// (null: nothing). `loaded`: a recording's header is read and its handle
// stands at the first frame block. `error`: an error of the running server
// may be taken (a playlist goes on with its next recording: true), else the
// server stops with it.
struct DemoEvents {
    void (*loaded)();
    bool (*error)(const char* text);
};
extern DemoEvents demo_events;

// Opens the recording and its map; starts the server, or sends the clients of a
// running one away to reconnect. Failures go through ServerError.
void LoadDemo(const char* name);
// Opens the socket and the client slots: the server runs (state 1).
void StartServer();
// Every client signs on again to the new recording (or level), over its connection.
void RestartServer();
// Tells every client the message, drops them all, closes socket and demo.
void StopServer(const char* message);
// An error while serving: printed, then the server stops with the same text.
void ServerError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
