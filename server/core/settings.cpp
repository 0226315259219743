// The table of settings: registration, checks and the README's table.
#include "server/core/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "server/core/cvar.h"
#include "server/core/log.h"
#include "server/core/timeline.h"

namespace {

using K = SettingKind;

// Columns: name, default, flags, kind, lowest and highest value, whether the lowest is itself
// excluded, help text, and the Server member that receives the variable. A null member means the
// variable is registered without a pointer in `server`. Kinds that are not numeric leave the
// bounds at 0.
constexpr Setting kSettings[] = {
    {"basedir", ".", CVAR_LATCHED, K::Directory, 0, 0, false,
     "Directory holding the game directories (`baseq2`, and the one `game` names).", &Server::basedir},
    {"demoname", "", CVAR_SERVER | CVAR_READONLY, K::Text, 0, 0, false,
     "The recording playing now, under `demos/` (set by `map`).", &Server::demoname},
    {"game", "baseq2", CVAR_LATCHED, K::GameDir, 0, 0, false,
     "Game directory searched before `baseq2` for recordings, maps and `cinehall.cfg`.", &Server::game},
    {"hostname", "unnamed cinehall", CVAR_SERVER, K::Text, 0, 0, false, "The name server browsers show.",
     &Server::hostname},
    {"mapname", "", CVAR_SERVER | CVAR_READONLY, K::Text, 0, 0, false, "The map of the level playing now.",
     &Server::mapname},
    {"maxclients", "16", CVAR_SERVER | CVAR_LATCHED, K::Integer, 1, MAX_CLIENTS, false, "Spectator slots.",
     &Server::maxclients_var},
    {"password", "", 0, K::Text, 0, 0, false, "Password spectators must give to connect (empty or `none`: none).",
     &Server::password},
    {"port", "27910", CVAR_LATCHED, K::Integer, 1, 65535, false, "UDP port spectators and browsers use.",
     &Server::port},
    {"ip", "", CVAR_LATCHED, K::Address, 0, 0, false, "Address the socket is bound to (empty: every address).",
     &Server::ip},
    {"protocol", "34", CVAR_READONLY, K::Text, 0, 0, false, "Protocol written into the server data.",
     &Server::protocol},
    {"timescale", "1", 0, K::Number, 0, 100, true, "Playback speed: 2 plays twice as fast (`pause` stops it).",
     &Server::timescale},
    {"rcon_password", "", CVAR_SECRET, K::Text, 0, 0, false,
     "Password of the remote console (empty: every `rcon` is refused). Never printed.", &Server::rcon_password},
    {"public", "0", 0, K::Flag, 0, 1, false, "1: heartbeats to the masters named by `setmaster`.",
     &Server::public_server},
    {"allow_download", "1", 0, K::Flag, 0, 1, false, "1: clients may download from the server.",
     &Server::allow_download},
    {"allow_download_maps", "1", 0, K::Flag, 0, 1, false, "1: maps are among the downloads.",
     &Server::allow_download_maps},
    {"live", "0", 0, K::Flag, 0, 1, false, "1: `map NAME` follows a recording that is still being written.",
     nullptr},
    {"live_timeout", "60", 0, K::Number, 0, 86400, false,
     "Seconds a followed recording may stop growing before its playback ends.", nullptr},
    {"delay", "0", 0, K::Number, 0, 3600, false, "Seconds the broadcast of a followed recording is held back.",
     nullptr},
    {"loop", "0", 0, K::Flag, 0, 1, false, "1: a playlist starts over after its last recording.", nullptr},
    {"maxtimelines", "32", 0, K::Integer, 0, MAX_TIMELINES, false,
     "Timelines of spectators' own replays (`back`, `hold`) besides the shared one.", nullptr},
    {"logfile", "", 0, K::LogFile, 0, 0, false,
     "File the console is also written to, each line with date and time (empty: none).", nullptr},
    {"director", "1", 0, K::Flag, 0, 1, false,
     "1: a new spectator of a recording with several players to follow starts in director mode.", nullptr},
    {"director_hold", "3", 0, K::Integer, 1, 10, false, "Seconds the director holds each pick at least.", nullptr},
    {"director_say", "1", 0, K::Flag, 0, 1, false, "1: spectators in director mode are told why at each cut.",
     nullptr},
    {"flood_msgs", "4", 0, K::Integer, 0, 10, false,
     "Chat lines a spectator may say in `flood_persecond` seconds (0: no limit).", nullptr},
    {"flood_persecond", "4", 0, K::Number, 0, 3600, false, "Seconds in which `flood_msgs` lines are counted.",
     nullptr},
    {"flood_waitdelay", "10", 0, K::Number, 0, 3600, false, "Seconds a spectator who said too much must wait.",
     nullptr},
    {"http_port", "", 0, K::OptionalInteger, 0, 65535, false,
     "TCP port of the web face (empty: the value of `port`; 0: no web face).", nullptr},
    {"http_maxconn", "256", 0, K::Integer, 1, 65536, false, "Connections the web face holds at once.", nullptr},
    {"http_maxperaddr", "16", 0, K::Integer, 1, 65536, false,
     "Connections the web face holds from one address.", nullptr},
    {"http_timeout", "10", 0, K::Integer, 1, 3600, false, "Seconds a web connection may stay idle.", nullptr},
    {"timeout", "30", 0, K::Number, 0, 3600, true, "Seconds a spectator may send nothing before it is dropped.",
     &Server::timeout},
};

// Takes decimal integers only: "1.5" and "1e3" stop at the dot or the letter and are refused.
// `out` is written only on success.
bool WholeNumber(const char* text, double* out)
{
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long n = strtoll(text, &end, 10);
    // `end == text` catches empty text and text without digits, `*end` catches trailing characters
    // as in "12x".
    if (end == text || *end || errno == ERANGE)
        return false;
    *out = double(n);
    return true;
}

bool RealNumber(const char* text, double* out)
{
    char* end = nullptr;
    const double d = strtod(text, &end);
    // strtod also parses "inf" and "nan", and returns infinity on overflow; isfinite refuses them
    // all, so errno need not be looked at.
    if (end == text || *end || !std::isfinite(d))
        return false;
    *out = d;
    return true;
}

bool IsAddress(const char* text)
{
    in_addr a;
    return !text[0] || inet_pton(AF_INET, text, &a) == 1;
}

// The name must stay a single path component: no separators, no control characters, and neither of
// the two dot names. Dots inside a longer name, as in "a..b", are fine.
bool IsGameDir(const char* text)
{
    if (strcmp(text, ".") == 0 || strcmp(text, "..") == 0)
        return false;
    for (const char* c = text; *c; c++)
        if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 32)
            return false;
    return true;
}

bool EndsWith(const char* s, const char* tail)
{
    const size_t n = strlen(s), m = strlen(tail);
    // Strictly longer, so ".log" alone does not pass while "a.log" (5 characters against 4) does.
    // The length test also keeps `s + n - m` from pointing before the text.
    return n > m && strcmp(s + n - m, tail) == 0;
}

// Gives an empty default something visible to stand between the backticks of the README table.
const char* Shown(const char* text) { return text[0] ? text : "\"\""; }

} // namespace

const Setting* Settings_Table(size_t* count)
{
    if (count)
        *count = std::size(kSettings);
    return kSettings;
}

// The row returned lives in static storage, so a Cvar can keep the pointer for as long as it
// exists.
const Setting* Settings_Find(const char* name)
{
    if (!name)
        return nullptr;
    for (const Setting& s : kSettings)
        if (strcmp(s.name, name) == 0)
            return &s;
    return nullptr;
}

// Variables that exist already keep their value and flags; only missing ones get the defaults. The
// pointers in `server` are filled in either way, so this has to run again after Cvar_FreeAll has
// cleared them.
void Settings_Register()
{
    for (const Setting& s : kSettings) {
        Cvar* v = Cvar_Lookup(s.name, s.value, s.flags);
        if (s.ref)
            server.*s.ref = v;
    }
}

void Settings_Reset()
{
    // Cvar_Force skips Setting_Accepts, which is where a `logfile` change reaches the log. Without
    // this call the variable would be empty while the old file was still being written.
    Log_Close();
    for (const Setting& s : kSettings) {
        Cvar_Force(s.name, s.value);
        // Cvar_Force leaves an existing variable's flags alone and creates a missing one with
        // none, so the table's flags are put back in both cases.
        if (Cvar* v = Cvar_Find(s.name))
            v->flags = s.flags;
    }
}

// Words the accepted values both for refusals and for the README. The switch has no default: a new
// kind needs a case here, or `out` stays unwritten. %g keeps six significant digits, so 86400
// prints in full but a bound of 1000000 would read 1e+06.
void Setting_Range(const Setting* s, char* out, size_t size)
{
    switch (s->kind) {
    case K::Integer: snprintf(out, size, "a whole number from %g to %g", s->min, s->max); break;
    case K::OptionalInteger: snprintf(out, size, "a whole number from %g to %g, or empty", s->min, s->max); break;
    case K::Number:
        // `timescale` reads "a number above 0, at most 100", `delay` "a number from 0 to 3600".
        if (s->above_min)
            snprintf(out, size, "a number above %g, at most %g", s->min, s->max);
        else
            snprintf(out, size, "a number from %g to %g", s->min, s->max);
        break;
    case K::Flag: snprintf(out, size, "0 or 1"); break;
    case K::Address: snprintf(out, size, "an IPv4 address a.b.c.d, or empty"); break;
    case K::Directory: snprintf(out, size, "an existing directory"); break;
    case K::GameDir: snprintf(out, size, "a directory name, without / and not .."); break;
    case K::LogFile: snprintf(out, size, "a file name ending in .log, or empty"); break;
    case K::Text: snprintf(out, size, "text"); break;
    }
}

// A null setting takes anything, and null text counts as empty. Cases that `break` are refused
// with the general text of Setting_Range; those with a more exact reason write `why` themselves
// and return. `why` is written only on refusal.
bool Setting_Accepts(const Setting* s, const char* text, char* why, size_t size)
{
    if (!s)
        return true;
    text = text ? text : "";
    double n = 0;
    switch (s->kind) {
    case K::Text: return true;
    case K::OptionalInteger:
        // Empty text has to be let through before the number check, which would refuse it. Any
        // other text is then checked like an integer: for `http_port`, "0" passes and "70000" does
        // not.
        if (!text[0])
            return true;
        [[fallthrough]];
    case K::Integer:
    case K::Flag:
        // Flags share this test through their bounds of 0 and 1, so "2" and "yes" are both
        // refused.
        if (WholeNumber(text, &n) && n >= s->min && n <= s->max)
            return true;
        break;
    case K::Number:
        // With `above_min` the lower bound itself is out: `timescale` refuses "0" and takes "0.5",
        // while `live_timeout` takes "0".
        if (RealNumber(text, &n) && (s->above_min ? n > s->min : n >= s->min) && n <= s->max)
            return true;
        break;
    case K::Address:
        if (IsAddress(text))
            return true;
        break;
    case K::Directory: {
        struct stat st;
        // Empty text gets the general wording instead of the error stat would report for it.
        if (!text[0])
            break;
        // stat follows symbolic links, so a link to a directory is accepted; a relative path
        // counts from the process's working directory.
        if (stat(text, &st) != 0) {
            snprintf(why, size, "%s", errno == ENOENT ? "no such directory" : strerror(errno));
            return false;
        }
        if (S_ISDIR(st.st_mode))
            return true;
        snprintf(why, size, "not a directory");
        return false;
    }
    case K::GameDir:
        if (IsGameDir(text))
            return true;
        break;
    case K::LogFile:
        if (text[0] && !EndsWith(text, ".log")) {
            snprintf(why, size, "a log file's name ends in .log");
            return false;
        }
        // Accepting a log name also switches the log to it: empty text closes the log, and a
        // failed open keeps the old one and fills `why`. Calling this merely to test a value would
        // therefore change where the console is written.
        return Log_Open(text, why, size);
    }
    Setting_Range(s, why, size);
    return false;
}

void Settings_WriteMarkdown(FILE* out)
{
    fprintf(out, "| Setting | Default | Takes | Takes effect | What it is |\n");
    fprintf(out, "|---|---|---|---|---|\n");
    for (const Setting& s : kSettings) {
        char range[128];
        Setting_Range(&s, range, sizeof range);
        // Read-only is tested before latched, the order Cvar_Assign uses. `maxclients`, which is
        // latched, shows "next start"; `hostname`, with neither flag, shows "at once".
        const char* when = (s.flags & CVAR_READONLY) ? "read-only"
                           : (s.flags & CVAR_LATCHED) ? "next start"
                                                      : "at once";
        fprintf(out, "| `%s` | `%s` | %s | %s | %s |\n", s.name, Shown(s.value),
                (s.flags & CVAR_READONLY) ? "set by the server" : range, when, s.help);
    }
}
