// Chat between spectators, as both deliverables run it: the said text made
// safe before it goes anywhere, the line every listener gets, and the flood
// limits of stock servers (at most `flood_msgs` lines in `flood_persecond`
// seconds, then silence for `flood_waitdelay`). Pure: no printing, no
// allocation, no globals.
#pragma once
#include <cstdint>

inline constexpr int CHAT_TEXT = 150;   // characters a said text keeps (as stock servers cut it)
inline constexpr int CHAT_NAME = 15;    // characters of a speaker's name
inline constexpr int CHAT_LINE = 200;   // room for a whole line, its terminator included
inline constexpr int CHAT_FLOOD_MSGS = 10; // lines the flood limit can count at most

// A said text (the command's argument text as the client sent it) as it may
// go out: one pair of enclosing quotes taken off (a stock client's chat
// prompt sends them), every control character removed (those below 32, 127,
// and their high-half forms 128 to 159 and 255: a newline or a colour switch
// would let a text pass for another line or another speaker), spaces at the
// ends dropped, at most `limit` characters. Quake's coloured letters (160 to
// 254) are kept. Returns the length; 0 when nothing is left to say.
int Chat_Clean(const char* in, char* out, int size, int limit = CHAT_TEXT);

// The same text for the operator's console or a log: high-half characters as
// their plain forms (coloured letters become letters), anything else that is
// not printable ASCII left out.
void Chat_Plain(const char* in, char* out, int size);

// The line a listener gets: "name: text\n", "(name): text\n" for a team line.
void Chat_Line(char* out, int size, const char* name, const char* text, bool team);

// The slot a spectator's name names: "#N" for slot N, else its cleaned name,
// case aside, among `count` slots; `name_of(slot, ctx)` is the name of a slot
// that can be named, null for the others. -1 when none or more than one is,
// with the reply for whoever asked in `reply`.
int Chat_Named(const char* arg, int count, const char* (*name_of)(int slot, const void* ctx), const void* ctx,
               char* reply, int size);

struct ChatFlood {
    double when[CHAT_FLOOD_MSGS];  // times of the last lines, 0 unused
    int head;
    double locked_until;
};
void Chat_FloodReset(ChatFlood* f);
// Whether a line said at `now` (seconds) may go out; it is counted when it
// may. When it may not, *wait is the whole seconds to wait and *locked tells
// whether this line is the one that set off the limit. msgs 0 (or below): no limit.
bool Chat_Flood(ChatFlood* f, double now, int msgs, double persecond, double waitdelay, int* wait, bool* locked);
