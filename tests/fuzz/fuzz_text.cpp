// Drives every text routine of the common library with arbitrary bytes: the
// command tokenizer and buffer runner, a command line's "+" groups, the
// entity-text parser, info strings, player names, file names (and their
// default extension), the plain-text form of names, case-blind comparisons,
// the bounded formatters, and the judge of a recording's stuffed text.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/cmd.h"
#include "common/info.h"
#include "common/stufftext.h"
#include "common/zone.h"
#include "tests/support/hooks.h"

static int dispatched;

static int Dispatch()
{
    // Touch every argument and the argument text as a real dispatcher would.
    size_t total = strlen(Cmd_Args());
    for (int i = 0; i < Cmd_Argc(); i++)
        total += strlen(Cmd_Argv(i));
    dispatched += int(total & 1);
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    const char* s = text.data();

    for (const char* p = s; p;)
        p = Cmd_TokenizeString(p);

    char* buffer = nullptr;
    Cmd_AddText(&buffer, s);
    Cmd_InsertText(&buffer, "\n");
    Cmd_RunCommands(&buffer, Dispatch);

    for (const char* cursor = s; cursor;)
        COM_Parse(&cursor);

    // Info strings: the input as an info string, and its first words as key and value.
    char info[MAX_INFO_STRING];
    size_t n = strnlen(s, sizeof info - 1);
    memcpy(info, s, n);
    info[n] = 0;
    const char* cursor = s;
    char key[MAX_TOKEN_CHARS + 1], value[MAX_TOKEN_CHARS + 1];
    strcpy(key, COM_Parse(&cursor));
    strcpy(value, COM_Parse(&cursor));
    Info_ValueForKey(s, key);
    Info_ValueForKey(info, value);
    Info_SetValueForKey(info, key, value);
    Info_SetValueForKey(info, value, key);
    Info_RemoveKey(info, key);
    Info_SetValueForKey(info, "name", value);
    Info_ValueForKey(info, "name");
    Info_RemoveKey(info, value);
    Info_Validate(s);

    PlayerName(s);
    std::vector<char> base(size ? size : 1);
    COM_FileBase(s, base.data());

    // The input's lines as a command line (argv[0] first), then words set by
    // index: the first byte picks the slot, past the end of the list too.
    std::vector<char*> words;
    std::vector<char> lines(text);
    for (char* w = lines.data(); w;) {
        words.push_back(w);
        char* nl = strchr(w, '\n');
        if (nl)
            *nl++ = 0;
        w = nl;
    }
    Cmd_ParseCommandLine(int(words.size()), words.data(), Dispatch);
    Cmd_ResetArgs();
    for (size_t i = 0; i < words.size() && i < 4; i++)
        Cmd_SetArg(size ? unsigned(data[0]) >> (2 * i) : unsigned(i), words[i]);
    Dispatch();

    // A name given for a file: its default extension, in buffers of every
    // size up to the longest name, and its plain form.
    char path[64];
    for (size_t room : {size_t(1), size_t(5), n % sizeof path + 1, sizeof path}) {
        snprintf(path, room, "%s", s);
        COM_DefaultExtension(path, room, ".dm2");
    }
    snprintf(path, sizeof path - 5, "%s", s);
    COM_DefaultExtension(path, ".bsp");
    char plain[32];
    PlainText(s, plain, n % sizeof plain);
    Q_stricmp(s, key);
    Q_strncasecmp(s, value, int(n % 16));
    Q_strncasecmp(key, value, MAX_TOKEN_CHARS);

    // The bounded formatters, with room to spare and too little.
    char out[24] = "";
    Com_sprintf(out, sizeof out, "%s", key);
    Com_sprintf(out, n % sizeof out, "%s:%s", key, value);
    strcatf(out, sizeof out, "%s", value);

    StuffVerdict verdict = Stuff_Judge(s);
    if (verdict.kind == STUFF_REFUSED) {
        static StuffLog log;
        char line[128];
        Stuff_Refused(&log, verdict, log.next_line + (n & 1 ? STUFF_LOG_MS : 0), line, sizeof line);
    }

    Cmd_ResetArgs();
    Z_FreeAll();
    // The test hooks keep everything printed; without this the warnings of
    // every input pile up for the whole run.
    ClearOutput();
    return 0;
}
