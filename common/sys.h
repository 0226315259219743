// Clock, sleep and non-blocking console input for the standalone server's loop.
#pragma once
#include <cstdint>

uint64_t mstime();
void msleep(uint32_t ms);
// One line of standard input (static 1024-byte buffer), or null when none is ready or at end of input.
char* read_line();
