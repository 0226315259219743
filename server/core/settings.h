// The server's settings: one table holds every console variable the server
// registers, with its default, flags, the values it takes and a line of help.
// The table registers the variables, checks every value set from the console,
// the command line, a config file or rcon, and writes the README's table of
// settings (`cinehall --settings-markdown`), so the three cannot disagree.
#pragma once
#include <cstddef>
#include <cstdio>

#include "server/core/server.h"

enum class SettingKind : unsigned char {
    Text,      // any text
    Integer,   // a whole number from min to max
    OptionalInteger, // the same, or empty (which the setting gives a meaning)
    Number,    // a number from min (or above it, with above_min) to max
    Flag,      // 0 or 1
    Address,   // an IPv4 address in dotted form; empty for every address
    Directory, // an existing directory
    GameDir,   // a directory name under basedir: no path separators, not "." or ".."
    LogFile,   // empty (off) or a file name ending in .log, opened when set
};

struct Setting {
    const char* name;
    const char* value; // default
    int flags;         // CVAR_*
    SettingKind kind;
    double min, max;
    bool above_min;    // Number: min itself is refused
    const char* help;
    Cvar* Server::* ref; // where the server keeps the variable, when it does
};

// Every row, in the order the variables are registered.
const Setting* Settings_Table(size_t* count);
const Setting* Settings_Find(const char* name);
// Registers every variable of the table (an existing one keeps its value) and
// stores the references the server keeps.
void Settings_Register();
// Every variable of the table back to its default value and flags.
void Settings_Reset();
// Whether `text` is a value the setting takes; when not, `why` says what it
// takes ("a whole number from 1 to 65535"). A log file is opened here.
bool Setting_Accepts(const Setting* s, const char* text, char* why, size_t size);
// The values a setting takes, as the README and the refusals name them.
void Setting_Range(const Setting* s, char* out, size_t size);
// The README's table of settings, in Markdown.
void Settings_WriteMarkdown(FILE* out);
