// Clock, sleep and non-blocking console input for the standalone server's loop.
#pragma once
#include <cstdint>

uint64_t mstime();
// A test can stand the clock at a moment of its choosing (and step it), so
// whatever depends on time comes out the same on every run however slowly it
// runs; 0 gives the real clock back.
void Sys_SetTestClock(uint64_t ms);
void msleep(uint32_t ms);
// One line of standard input (static 1024-byte buffer), or null when none is ready or at end of input.
char* read_line();
