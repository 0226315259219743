// The web side's picture of the server, built by one pump thread from what
// the main loop publishes (snapshot.h) and shared with every connection's
// thread: the newest state with its JSON texts ready, the event stream's
// recent records, and the wait of an event stream for the next of them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/web/snapshot.h"

struct WebState {
    WebSnapshot snap;
    std::shared_ptr<const WebProgram> program;
    std::string status_head;   // /status.json without its closing brace (the request adds "connect")
    std::string radar;         // /radar.json
    std::vector<std::string> recent_frags;  // the last frag events' data, newest last
    std::vector<std::string> recent_chat;   // the last chat events' data, newest last
};

void State_Start();
// The pump and every stream's wait end (the streams close).
void State_Quit();
// Joins the pump; what was held is let go.
void State_Stop();

// The newest state (null before the main loop first published).
std::shared_ptr<const WebState> State_Current();
// The same, waiting up to `ms` for the first one when there is none yet
// (the web side has just started).
std::shared_ptr<const WebState> State_First(int ms);

// Where an event stream stands.
struct StreamCursor {
    uint64_t next_event = 0;   // id of the first event it has not had
    uint64_t radar = 0;        // the players' places it had last (serial)
    uint64_t status = 0;       // the status it had last (serial)
    bool wants_radar = true;
};
// A stream that starts now: from the next event on (or, resuming, after the
// event id it last had, when the stream still holds what followed).
StreamCursor State_Cursor(const char* last_event_id, bool radar);
// Waits up to `ms` for what the cursor has not had, then appends it as
// event-stream records to `out` (nothing when the time ran out). False when
// the web side is stopping.
bool State_Wait(StreamCursor* c, std::string* out, int ms);
// How long without a request or a stream before the pump stops making
// states (10 s; 0 sets it back), for tests.
void State_SetIdleAfter(int ms);
// Streams open now.
int State_Streams();
void State_CountStream(int delta);
