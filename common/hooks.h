// Output hooks the common library calls. Every program or module that links
// cinecommon defines both: the standalone server prints to standard output,
// the game module prints through its host, test binaries capture the text.
#pragma once

void Com_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Sys_Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
