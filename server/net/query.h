// Connectionless queries of server browsers and masters: the server info,
// the status text, and the "status", "info", "ping" and "ack" requests.
#pragma once
#include <cstddef>

#include "server/core/server.h"

// Replies never exceed this many bytes after the 0xFFFFFFFF word.
inline constexpr size_t MAX_QUERY_REPLY = 1384;

// The info string browsers show: hostname, mapname, maxclients, protocol,
// gamename, gamedir (for a recording of a mod), needpass, version, and what is
// playing: demo (the recording's name), demotime (position/length as m:ss/m:ss)
// and demoplayers (the recorded players' names). Values are cut to 63
// characters, and characters that would break the string (\ " ; and control
// characters) become '_'. At most MAX_INFO_STRING - 1 characters.
void Query_ServerInfo(char* out, size_t size);
// The info string, a newline, then one line "frags ping \"name\"" per
// occupied slot, as many whole lines as fit in size - 1 characters; when not
// all fit, the last line counts the rest: 0 0 "+N more". Returns the length.
size_t Query_StatusText(char* out, size_t size);

// Request handlers, run on the current argument list.
void StatusRequest(const NetAddress* from);
void InfoRequest(const NetAddress* from);
void PingRequest(const NetAddress* from);
void AckRequest(const NetAddress* from);
// Any other word: one console line (when the log limit allows), no reply.
void BadConnectionless(const NetAddress* from);
