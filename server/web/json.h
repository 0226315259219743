// The web side's JSON texts (nlohmann-json), built from the published
// snapshot. Text that is not valid UTF-8 (a file name) is written with
// replacement characters, never refused.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "server/web/snapshot.h"

using Json = nlohmann::json;

std::string Json_Text(const Json& j);

// /status.json but for "connect", which depends on the request.
Json Json_Status(const WebSnapshot& s, const WebProgram* program);
// /radar.json: the players' places now.
Json Json_Radar(const WebSnapshot& s);
// One event's data: its fields and "time", the playback position in seconds.
Json Json_Event(const WebEvent& e);
// Seconds from blocks (ten a second).
inline double Json_Seconds(int64_t blocks) { return double(blocks) / 10.0; }
