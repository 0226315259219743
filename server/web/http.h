// The HTTP server: libmicrohttpd with a thread per connection (a route may
// take its time, an event stream may wait, and none holds up another),
// behind its own connection limits, per-address limits, idle timeouts and
// request size bounds. The request and reply helpers every route uses.
#pragma once
#include <microhttpd.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct HttpConfig {
    uint16_t port;
    uint32_t address;   // IPv4, network order; 0 for every address
    unsigned maxconn;
    unsigned peraddr;
    unsigned timeout;   // seconds a connection may stay idle
};
// Starts the server (and the web side's pump). False, with the reason in
// `error`, when the port cannot be listened on.
bool Http_Start(const HttpConfig& config, std::string* error);
// Stops it: its connections are closed and its threads joined.
void Http_Stop();
bool Http_Running();
// How the server decodes a path (and query arguments) in place: the
// library's own percent-decoding, with one refusal: a decoded NUL would cut
// the text short unseen (".../a.dm2%00.txt"), so such a text becomes one
// control character, which routing refuses with 400. Its new length.
size_t Http_Unescape(char* text);

// Called on each of the web side's threads: they yield to the main loop,
// which serves the spectators (a lower scheduling priority, once a thread).
void Http_YieldToTheLoop();

struct WebRequest {
    MHD_Connection* connection;
    const char* path;   // decoded
    const char* rest;   // for a prefix route, what follows the prefix
    bool head;
    const char* Header(const char* name) const;
    const char* Query(const char* name) const;
    // What a spectator types to connect here: the host this request was
    // sent to (its Host header, when it is a plain host name or address,
    // else the address the connection came in on) and the UDP port.
    std::string Connect(int udp_port) const;
};

// Replies with the body. `type` is the Content-Type; `cache` the
// Cache-Control value. JSON and event streams may be read from other
// origins (overlays, scripts); pages carry a policy that runs only our own
// script and style.
int Web_Reply(WebRequest& r, int status, const char* type, const std::string& body, const char* cache = "no-store");
int Web_Error(WebRequest& r, int status, const char* text);
// Adds the headers every reply carries, and those of its type.
void Web_CommonHeaders(MHD_Response* response, const char* type);
