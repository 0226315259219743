// The web face of cinehall: HTTP on TCP at the server's port number, served
// by libmicrohttpd's threads from what the main loop publishes once per
// server frame (server/web/snapshot.h). The loop calls the four functions
// below; nothing it does waits for the web side.
//
// Where things hook in: a route is a row of kRoutes in http.cpp; an event
// kind is a call of Web_Event from anywhere in the main loop's thread.
#pragma once
#include <initializer_list>

// Takes http_port (default: the value of port; 0 turns the web side off),
// http_maxconn, http_maxperaddr and http_timeout (rows of the table of
// settings), and wires what playback and the key frame builder tell the
// match reader (start-up).
void Web_Init();
// Each turn of the process's loop: opens, moves or closes the HTTP side as
// the settings say (a change of them restarts it).
void Web_Frame();
// After each server frame (and each idle turn while stopped): the snapshot.
void Web_Publish();
// Idle work before the loop waits: the archive listing, when the web side asked.
void Web_Idle();
// A recording was loaded (after the loader's own steps).
void Web_Loaded();
// Closes the HTTP side, its connections and threads (exit).
void Web_Stop();

// One field of an event; make them with the helpers below.
struct WebField {
    enum Kind { Text, Number, Point, Bool, Null } kind;
    const char* key;
    const char* text;
    double number[3];
};
inline WebField WebText(const char* key, const char* text) { return {WebField::Text, key, text, {0, 0, 0}}; }
inline WebField WebNumber(const char* key, double v) { return {WebField::Number, key, nullptr, {v, 0, 0}}; }
inline WebField WebPoint(const char* key, const float p[3]) { return {WebField::Point, key, nullptr, {p[0], p[1], p[2]}}; }
inline WebField WebBool(const char* key, bool v) { return {WebField::Bool, key, nullptr, {v ? 1.0 : 0.0, 0, 0}}; }
inline WebField WebNull(const char* key) { return {WebField::Null, key, nullptr, {0, 0, 0}}; }

// Publishes an event of the given kind on /events (as `event: <kind>` with
// a JSON object of the fields, plus "time", the playback position in
// seconds). Main loop thread only; never waits; texts are cut to 159
// characters, at most 11 fields. Kinds in use: frag, demo, pause, seek,
// chat.
void Web_Event(const char* kind, std::initializer_list<WebField> fields);
