// The console log (`logfile NAME`): everything the console prints, each line
// stamped with the local date and time, appended to a file.
#pragma once
#include <cstddef>

// Switches the log to `path` ("" stops logging). When the file cannot be
// opened, `why` says why and the log stays as it was.
bool Log_Open(const char* path, char* why, size_t size);
void Log_Close();
// Console text as it is printed: pieces of lines, several lines at once.
void Log_Write(const char* text);
