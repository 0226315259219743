// JSON of the snapshot and of events.
#include "server/web/json.h"

#include <cmath>

namespace {

// To `per` parts of a unit (10: tenths), so the text is as short as the value.
double Round(double v, double per) { return std::round(v * per) / per; }

} // namespace

std::string Json_Text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// `program` may be null, which gives an empty playlist. Times go from blocks to seconds: position
// 754 becomes 75.4.
Json Json_Status(const WebSnapshot& s, const WebProgram* program)
{
    Json j = Json::object();
    j["hostname"] = s.hostname;
    j["running"] = bool(s.running);
    j["map"] = s.map;
    j["levelname"] = s.levelname;
    j["demo"] = s.demo;
    j["position"] = Round(Json_Seconds(s.position), 10);
    j["duration"] = Round(Json_Seconds(s.duration), 10);
    j["paused"] = bool(s.paused);
    j["live"] = bool(s.live);
    // Three decimals: 0.33333 is written as 0.333.
    j["timescale"] = Round(s.timescale, 1000);
    Json list = Json::array();
    if (program)
        for (size_t i = 0; i < program->playlist.size(); i++)
            list.push_back({{"name", program->playlist[i]}, {"current", int(i) == program->current}});
    j["playlist"] = list;
    Json players = Json::array();
    for (int i = 0; i < s.num_players; i++) {
        const WebPlayer& p = s.players[i];
        // "follow" is null when view is 0, so a reader can tell nothing to follow from a number.
        players.push_back({{"num", p.slot},
                           {"name", p.name},
                           {"frags", p.frags},
                           {"deaths", p.deaths},
                           {"connected", bool(p.connected)},
                           {"follow", p.view ? Json(p.view) : Json(nullptr)}});
    }
    j["players"] = players;
    Json spectators = Json::array();
    for (int i = 0; i < s.num_spectators; i++) {
        const WebSpectator& w = s.spectators[i];
        // An empty `following` is written as null, not as an empty string.
        spectators.push_back({{"name", w.name},
                              {"following", w.following[0] ? Json(w.following) : Json(nullptr)},
                              {"ping", w.ping},
                              {"seconds", w.seconds},
                              {"active", bool(w.active)}});
    }
    j["spectators"] = spectators;
    j["maxclients"] = s.maxclients;
    return j;
}

Json Json_Radar(const WebSnapshot& s)
{
    Json players = Json::array();
    for (int i = 0; i < s.num_players; i++) {
        const WebPlayer& p = s.players[i];
        // Players without a place are left out, so this list can be shorter than the one in
        // Json_Status; match them by "num", not by index.
        if (!p.placed)
            continue;
        players.push_back({{"num", p.slot},
                           {"name", p.name},
                           {"x", Round(p.origin[0], 1)},
                           {"y", Round(p.origin[1], 1)},
                           {"z", Round(p.origin[2], 1)},
                           {"yaw", Round(p.yaw, 1)}});
    }
    // Braces holding pairs that each begin with a string make an object in nlohmann-json, not an
    // array.
    return {{"time", Round(Json_Seconds(s.position), 10)}, {"map", s.map}, {"players", players}};
}

Json Json_Event(const WebEvent& e)
{
    Json j = Json::object();
    j["time"] = Round(Json_Seconds(e.at), 10);
    // Bounded by the array as well as by count. Fields are written after "time", so a field with
    // that key would replace it.
    for (int i = 0; i < e.count && i < WEB_EVENT_FIELDS; i++) {
        const WebEventField& f = e.fields[i];
        switch (f.type) {
        case WebValue::Text: j[f.key] = f.text; break;
        case WebValue::Number: j[f.key] = f.number[0]; break;
        // Three numbers in braces make an array, [x, y, z], in whole units; a Number above keeps
        // its fraction.
        case WebValue::Point: j[f.key] = {Round(f.number[0], 1), Round(f.number[1], 1), Round(f.number[2], 1)}; break;
        case WebValue::Bool: j[f.key] = f.number[0] != 0; break;
        case WebValue::Null: j[f.key] = nullptr; break;
        }
    }
    return j;
}
