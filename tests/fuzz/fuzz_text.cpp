// Drives every text routine of the common library with arbitrary bytes: the
// command tokenizer and buffer runner, the entity-text parser, info strings,
// player names and file names.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/cmd.h"
#include "common/info.h"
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

    Cmd_ResetArgs();
    Z_FreeAll();
    // The test hooks keep everything printed; without this the warnings of
    // every input pile up for the whole run.
    ClearOutput();
    return 0;
}
