// Config files and command-line options.
#include "server/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/console.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/core/settings.h"

namespace {

// A config file is a page of commands; anything this long is something else.
constexpr long kMaxConfigFile = 65536;
// Bounds a file that runs itself: eight copies nest, and the ninth is refused.
constexpr int kMaxDepth = 8;
constexpr const char* kStartFile = "cinehall.cfg";
// Files running at this moment, one inside the other; Config_Exec raises it just while a file's
// commands run.
int depth;

constexpr const char* kUsage =
    "usage: cinehall [--help | --version | --settings-markdown] [+command args ...] ...\n"
    "\n"
    "Plays Quake II recordings (.dm2, .rla) to Quake II clients on UDP port 27910.\n"
    "Every +group is a console command, run in order at start:\n"
    "  cinehall +set basedir /srv/q2 +set port 27911 +map match.dm2\n"
    "cinehall.cfg in the game directory (basedir/baseq2 or basedir/<game>) runs\n"
    "first, when there is one. Console commands are read on standard input;\n"
    "`help` lists them.\n"
    "\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "  --settings-markdown  the table of settings, as the README shows it\n";

// Where `name` is, in the game directory first, then baseq2; false when in neither.
bool Find(const char* name, char* out, size_t size)
{
    // The fallbacks serve while the settings have no record yet.
    const char* basedir = server.basedir ? server.basedir->string : ".";
    const char* game = server.game ? server.game->string : "";
    // The first entry is dropped when game is empty or already baseq2, so that directory is not
    // searched twice. With game ctf and basedir /srv/q2, /srv/q2/ctf/name is tried before
    // /srv/q2/baseq2/name.
    const char* dirs[2] = {game[0] && strcmp(game, "baseq2") != 0 ? game : nullptr, "baseq2"};
    for (const char* d : dirs) {
        if (!d)
            continue;
        snprintf(out, size, "%s/%s/%s", basedir, d, name);
        struct stat st;
        if (stat(out, &st) == 0)
            return true;
    }
    return false;
}

// Runs a `+set basedir|game ...` group of the command line; nothing else. A
// value the setting refuses is left to the second pass to say.
int EarlySet()
{
    // 1 tells the command runner to go on with the next group, so groups that are not for this
    // pass are simply stepped over.
    if (Cmd_Argc() < 3 || strcmp(Cmd_Argv(0), "set") != 0)
        return 1;
    const char* name = Cmd_Argv(1);
    if (strcmp(name, "basedir") != 0 && strcmp(name, "game") != 0)
        return 1;
    char why[256];
    if (!Setting_Accepts(Settings_Find(name), Cmd_Argv(2), why, sizeof why))
        return 1;
    // Takes the same way as any console command, so both passes treat a set alike.
    return ConsoleCommand();
}

} // namespace

bool Config_Exec(const char* name, bool quiet_missing, bool* waiting)
{
    if (waiting)
        *waiting = false;
    // Checked before a path is built from the name, since Find would join any ../ in it to the
    // directory.
    if (!Pack_SafeName(name)) {
        Com_Printf("exec: %s is outside the game directories, refused\n", name);
        return false;
    }
    char path[2048];
    if (!Find(name, path, sizeof path)) {
        if (!quiet_missing)
            Com_Printf("exec: %s: no such file in the game directories\n", name);
        return false;
    }
    if (depth >= kMaxDepth) {
        Com_Printf("exec: %s: files run from files more than %d deep, refused\n", name, kMaxDepth);
        return false;
    }
    FILE* f = fopen(path, "rb");
    struct stat st;
    // Asks about the opened file rather than its path, so the answer holds for what is read below.
    // The size limit also bounds the allocation.
    if (!f || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxConfigFile) {
        const bool big = f && st.st_size > kMaxConfigFile;
        Com_Printf("exec: %s: %s\n", path, !f ? strerror(errno) : big ? "longer than 64 KB" : "not a regular file");
        if (f)
            fclose(f);
        return false;
    }
    // Two bytes extra: a newline that ends a last line without one, and the terminator.
    char* text = static_cast<char*>(Z_Malloc(size_t(st.st_size) + 2));
    const size_t n = fread(text, 1, size_t(st.st_size), f);
    fclose(f);
    // Placed at n, the bytes really read, which may be fewer than the size reported.
    text[n] = '\n';
    text[n + 1] = 0;
    // A NUL inside would end the text early; it is no config file's.
    for (size_t i = 0; i < n; i++)
        if (text[i] == 0)
            text[i] = '\n';

    // The file runs on its own buffer, ahead of whatever the console holds.
    char* held = server.console_text;
    server.console_text = nullptr;
    Cmd_AddText(&server.console_text, text);
    Z_Free(text);
    depth++;
    Cmd_RunCommands(&server.console_text, ConsoleCommand);
    depth--;
    // Whatever a wait left unrun. It goes in front of the held console text to keep the order:
    // with `exec a` followed by `map x`, and a file a of `wait` and `echo y`, the echo still runs
    // before the map.
    char* rest = server.console_text;
    server.console_text = held;
    if (rest) {
        if (rest[0]) {
            Cmd_InsertText(&server.console_text, rest);
            if (waiting)
                *waiting = true;
        }
        Z_Free(rest);
    }
    return true;
}

int Cmd_Exec()
{
    if (Cmd_Argc() != 2) {
        Com_Printf("Usage: exec <file>\n");
        return 1;
    }
    // Copied because the commands in the file are parsed into the same arguments, which would
    // replace the name while it is in use.
    char name[1024];
    snprintf(name, sizeof name, "%s", Cmd_Argv(1));
    bool waiting = false;
    Config_Exec(name, false, &waiting);
    // A wait in the file holds the rest of the console buffer too.
    return waiting ? 0 : 1;
}

void Config_Options(int argc, char** argv)
{
    // Stops at the first + group. Each branch in the loop ends the process, so the first option
    // decides and later ones are not looked at.
    for (int i = 1; i < argc && argv[i] && argv[i][0] != '+'; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            exit(0);
        }
        if (strcmp(a, "--version") == 0) {
            printf("cinehall %s\n", CINEHALL_VERSION);
            exit(0);
        }
        if (strcmp(a, "--settings-markdown") == 0) {
            Settings_WriteMarkdown(stdout);
            exit(0);
        }
        fprintf(stderr, "cinehall: unknown option %s\n%s", a, kUsage);
        exit(2);
    }
}

void Config_Start(int argc, char** argv)
{
    Cmd_ParseCommandLine(argc, argv, EarlySet);
    char path[2048];
    // Looked up here as well, so that the line is printed just when there is a file to run.
    if (Find(kStartFile, path, sizeof path)) {
        Com_Printf("Running %s\n", path);
        Config_Exec(kStartFile, true);
    }
    Cmd_ParseCommandLine(argc, argv, ConsoleCommand);
}
