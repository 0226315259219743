#include "common/cmd.h"

#include <cstring>

#include "common/zone.h"

int cmd_argc;
char* cmd_argv[MAX_CMD_ARGS];
char* cmd_args;

void Cmd_ResetArgs()
{
    // Every slot, not just those below cmd_argc: the list must never keep a stale copy.
    for (char*& arg : cmd_argv) {
        Z_Free(arg);
        arg = nullptr;
    }
    Z_Free(cmd_args);
    cmd_args = nullptr;
    cmd_argc = 0;
}

void Cmd_SetArg(unsigned index, const char* text)
{
    if (index >= unsigned(MAX_CMD_ARGS))
        return;
    Z_Free(cmd_argv[index]);
    cmd_argv[index] = Z_Strdup(text ? text : "");
    if (index >= unsigned(cmd_argc)) {
        // Slots jumped over become empty words, so no reader below cmd_argc ever sees null.
        for (unsigned i = unsigned(cmd_argc); i < index; i++)
            if (!cmd_argv[i])
                cmd_argv[i] = Z_Strdup("");
        cmd_argc = int(index) + 1;
    }
}

int Cmd_AddArg(const char* text)
{
    // A full list refuses further words instead of writing past the array.
    if (cmd_argc >= MAX_CMD_ARGS)
        return cmd_argc;
    Z_Free(cmd_argv[cmd_argc]);
    cmd_argv[cmd_argc] = Z_Strdup(text ? text : "");
    return ++cmd_argc;
}

int Cmd_Argc() { return cmd_argc; }

const char* Cmd_Argv(int index)
{
    if (unsigned(index) >= unsigned(cmd_argc) || !cmd_argv[index])
        return "";
    return cmd_argv[index];
}

const char* Cmd_Args() { return cmd_args ? cmd_args : ""; }

static char* CopyRange(const char* start, const char* end)
{
    size_t len = size_t(end - start);
    char* s = static_cast<char*>(Z_Malloc(len + 1));
    memcpy(s, start, len);
    s[len] = 0;
    return s;
}

const char* Cmd_TokenizeString(const char* text)
{
    Cmd_ResetArgs();
    if (!text)
        return nullptr;

    const char* p = text;
    const char* args_start = nullptr;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == 0 || *p == '\n' || *p == ';')
            break;
        if (cmd_argc == 1 && !args_start)
            args_start = p;
        if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\n')
                p++;
            continue;
        }
        // Words past the last slot are still scanned with the same rules (so a quoted
        // ";" does not end the command early) but dropped: the rest of an over-long
        // command must not come back as a command of its own.
        bool keep = cmd_argc < MAX_CMD_ARGS;
        const char* start;
        const char* end;
        if (*p == '"') {
            start = ++p;
            while (*p && *p != '\n' && *p != '"')
                p++;
            if (*p != '"') {
                Cmd_ResetArgs();
                return nullptr;
            }
            end = p++;
        } else {
            start = p;
            while (*p && *p != '\t' && *p != '\n' && *p != ' ' && *p != ';')
                p++;
            end = p;
        }
        if (keep)
            cmd_argv[cmd_argc++] = CopyRange(start, end);
    }
    if (args_start)
        cmd_args = CopyRange(args_start, p);
    return *p ? p + 1 : nullptr;
}

static void Concat(char** buffer, const char* first, const char* second)
{
    size_t a = first ? strlen(first) : 0;
    size_t b = second ? strlen(second) : 0;
    char* s = static_cast<char*>(Z_Malloc(a + b + 1));
    if (a)
        memcpy(s, first, a);
    if (b)
        memcpy(s + a, second, b);
    s[a + b] = 0;
    Z_Free(*buffer);
    *buffer = s;
}

void Cmd_AddText(char** buffer, const char* text)
{
    if (!buffer || !text)
        return;
    Concat(buffer, *buffer, text);
}

void Cmd_InsertText(char** buffer, const char* text)
{
    if (!buffer || !text)
        return;
    Concat(buffer, text, *buffer);
}

int Cmd_RunCommands(char** buffer, CmdDispatcher dispatch)
{
    if (!buffer)
        return 0;
    while (*buffer) {
        const char* rest = Cmd_TokenizeString(*buffer);
        if (rest)
            memmove(*buffer, rest, strlen(rest) + 1);
        else {
            Z_Free(*buffer);
            *buffer = nullptr;
        }
        // The dispatcher may queue more text into this very buffer; it is re-read each turn.
        if (dispatch && !dispatch())
            break;
    }
    return 0;
}

void Cmd_ParseCommandLine(int count, char** words, CmdDispatcher dispatch)
{
    if (!words)
        return;
    int i = 1;
    while (i < count) {
        if (!words[i] || words[i][0] != '+') {
            i++;
            continue;
        }
        Cmd_ResetArgs();
        Cmd_AddArg(words[i] + 1);
        // Cmd_AddArg refuses words past the last slot, so an over-long group keeps its first 80.
        for (i++; i < count && words[i] && words[i][0] != '+'; i++)
            Cmd_AddArg(words[i]);
        if (dispatch)
            dispatch();
    }
}
