// Command text buffers and the tokenizer shared by the console, connectionless
// packets, client string commands and demo stuffed text.
#pragma once

inline constexpr int MAX_CMD_ARGS = 80;

extern int cmd_argc;
extern char* cmd_argv[MAX_CMD_ARGS];
extern char* cmd_args;

// Returns nonzero to go on with the next command, 0 to stop running the buffer for now.
using CmdDispatcher = int (*)();

void Cmd_ResetArgs();
// Indexes of 80 and above are ignored; slots jumped over become "" (never null below cmd_argc).
void Cmd_SetArg(unsigned index, const char* text);
// Appends a word and returns the new count; a full list (80 words) refuses it.
int Cmd_AddArg(const char* text);
int Cmd_Argc();
const char* Cmd_Argv(int index);
const char* Cmd_Args();
// Builds the list from the first command of text and returns where the next one
// starts (null when text is used up). Words past the 80th are dropped together
// with the rest of their command.
const char* Cmd_TokenizeString(const char* text);
void Cmd_AddText(char** buffer, const char* text);
void Cmd_InsertText(char** buffer, const char* text);
int Cmd_RunCommands(char** buffer, CmdDispatcher dispatch);
// Runs the "+" groups of a command line; a group keeps its first 80 words.
void Cmd_ParseCommandLine(int count, char** words, CmdDispatcher dispatch);
