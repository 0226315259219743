// Loading a recording and its map; starting, restarting and stopping the server.
#pragma once
#include <cstddef>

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

enum : int {
    LOAD_PLAYING = 0, // the recording plays; the spectators are reconnecting to it
    LOAD_WAITING = 1, // a followed recording's header is not yet whole: retried from Live_Poll
    LOAD_FAILED = 2,  // it cannot play: what played plays on (why says why)
    LOAD_STOPPED = 3, // the server could not open its socket (already said on the console)
};
// Plays demos/<name>: opens the recording, reads its header and checks its
// map beside what plays, and only when all of that holds replaces it and
// sends the spectators to reconnect. A recording that cannot play changes
// nothing: `why` gets "demos/<name>: <reason>" and the caller says it. A
// server not yet running opens its socket first and runs from then on,
// playing or not, so that it answers and takes the next `map`.
int LoadDemo(const char* name, char* why = nullptr, size_t why_size = 0);
// Opens the socket and the client slots: the server runs (state 1). A socket
// that cannot be opened is said on the console (address, port, the system's
// reason) and the server stays stopped.
void StartServer();
// Sends every client away to reconnect and frees its slot (a new recording).
void RestartServer();
// The demo state no longer holds a level spectators can sign on to (a new
// level's header failed half-way): they are sent to reconnect, and are told
// nothing plays until the next recording loads.
void LevelLost();
// Tells every client the message, drops them all, closes socket and demo.
void StopServer(const char* message);
// An error of what plays: printed; a playlist goes on with its next recording,
// else playback ends (EndPlayback). The server runs on.
void ServerError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Playback ends here: the recording is closed, every spectator is told the
// text and stays, on the last frame, for whatever plays next.
void EndPlayback(const char* text);
