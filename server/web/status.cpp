// /status.json and /radar.json, from the newest state.
#include "server/web/handlers.h"
#include "server/web/http.h"
#include "server/web/json.h"
#include "server/web/state.h"

// Both handlers answer from the pump's ready-made texts, waiting up to two seconds for a first
// state and replying 503 when none comes.
int Status_Json(WebRequest& r)
{
    const auto state = State_First(2000);
    if (!state)
        return Web_Error(r, 503, "Starting");
    // The connect value depends on the request, so it cannot sit in the shared text.
    const std::string body = state->status_head + ",\"connect\":" + Json_Text(Json(r.Connect(state->snap.port))) + "}";
    return Web_Reply(r, 200, "application/json", body);
}

int Radar_Json(WebRequest& r)
{
    const auto state = State_First(2000);
    if (!state)
        return Web_Error(r, 503, "Starting");
    return Web_Reply(r, 200, "application/json", state->radar);
}
