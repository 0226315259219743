// Stuffed text in recordings: what of it may reach a spectator's client.
//
// A stock client runs stuffed text as console commands, so whatever a
// recording stuffs would be typed into the console of every spectator it
// reached: `bind`, `connect`, `quit`, a mod's `screenshot` or `stop` (which
// ends the spectator's own recording). Recordings are outside input, so
// none of it is sent on. The commands a client does need to follow the
// playback are those of the sign-on and of a level change (`precache`,
// `changing`, `reconnect`): the recording holds its own copies of them,
// written where its server changed level, but the player of the recording
// sends its spectators their own at the moment they apply (cinehall's
// sign-on and its reconnect when the recording's next level starts; the
// host server's map change in cinegame), so the recorded copies are dropped
// as well, only without a word. Everything else is dropped, counted, and
// said on the console, at most once every STUFF_LOG_MS.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int {
    STUFF_LEVEL = 0,   // the sign-on's or a level change's own commands: replaced by the player's
    STUFF_REFUSED = 1, // anything else
};

inline constexpr uint64_t STUFF_LOG_MS = 10000;

struct StuffVerdict {
    int kind;
    char command[32]; // the first refused command's first word (printable, cut to fit)
};

// Splits the text into commands as a stock client's command buffer does (at
// newlines and at semicolons outside quotes) and judges it by its commands:
// STUFF_LEVEL only when every command is one of the level commands.
StuffVerdict Stuff_Judge(const char* text);

// The count of refused stuffed text and its console line.
struct StuffLog {
    uint64_t refused;   // since the program started
    uint64_t untold;    // refused since the last line
    uint64_t next_line; // ms: when the next line may be printed
    char last[32];      // the last refused command
};
// Notes a refused text at `now` (ms); when a line is due, writes it into
// `line` (as "Recording stuffed \"quit\": not sent to spectators (3 dropped
// so far)") and returns true.
bool Stuff_Refused(StuffLog* log, const StuffVerdict& v, uint64_t now, char* line, size_t size);
