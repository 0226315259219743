// Config files and the program's own options: `exec FILE` runs a file of
// console commands from the game directories, cinehall.cfg runs at start
// when the game directory holds one, and `cinehall --help`, `--version` and
// `--settings-markdown` print and exit.
#pragma once

// Console command: `exec <file>`.
int Cmd_Exec();
// Runs the file `name` (looked up in the game directory, then baseq2) as
// console commands, now; what a `wait` in it holds back runs on the loop's
// next turns. False (with a console line unless `quiet_missing` and it is
// simply absent) when it cannot be read. Returns through `waiting` whether
// a wait holds the rest back.
bool Config_Exec(const char* name, bool quiet_missing, bool* waiting = nullptr);
// Before anything else at start: the options in front of the first `+`
// group. Prints and ends the process for --help, --version,
// --settings-markdown and for an unknown option (status 2).
void Config_Options(int argc, char** argv);
// Start-up: the command line's `set basedir` and `set game`, so that
// cinehall.cfg is looked for where the command line says; then the file;
// then the whole command line, whose settings win over the file's.
void Config_Start(int argc, char** argv);
