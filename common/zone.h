// Zone memory: every block of the process linked into one list so that one
// call releases everything; allocation failure is fatal (Sys_Error).
#pragma once
#include <cstddef>
#include <cstdint>

struct ZoneHeader {
    ZoneHeader* prev;
    ZoneHeader* next;
    uint64_t size; // whole allocation, header included
    int32_t tag;   // always 1
    int32_t pad;
};
static_assert(sizeof(ZoneHeader) == 32);

void* Z_Malloc(size_t n);
char* Z_Strdup(const char* s);
void Z_Free(void* p);
void Z_FreeAll();
// Number of live blocks (for tests and leak checks).
size_t Z_Count();
