/*
 * Wraps malloc with a header in front of each block that links it into one doubly linked list.
 * Blocks join at zone_head, Z_Free unlinks them without a search, and Z_FreeAll walks the whole
 * list. The list has no locking.
 */
#include "common/zone.h"

#include <cstdlib>
#include <cstring>

#include "common/hooks.h"

static ZoneHeader* zone_head;

static void* Allocate(uint64_t size, size_t asked)
{
    auto* z = static_cast<ZoneHeader*>(malloc(size));
    if (!z)
        Sys_Error("Z_Malloc: failed on allocation of %u bytes\n", unsigned(asked));
    z->prev = nullptr;
    z->next = zone_head;
    z->size = size;
    z->tag = 1;
    z->pad = 0;
    if (zone_head)
        zone_head->prev = z;
    zone_head = z;
    // The caller's memory starts right after the header.
    return z + 1;
}

void* Z_Malloc(size_t n)
{
    // Header plus n rounded up to a multiple of 8; a size that would wrap is a failed allocation.
    if (n > SIZE_MAX - 39 - sizeof(ZoneHeader))
        Sys_Error("Z_Malloc: failed on allocation of %u bytes\n", unsigned(n));
    // 39 is the 32-byte header plus 7 for rounding: n = 10 gives 48.
    return Allocate((uint64_t(n) + 39) & ~uint64_t(7), n);
}

char* Z_Strdup(const char* s)
{
    size_t len = strlen(s);
    // The NUL always fits: length 7 takes 40 bytes, length 8 takes 48.
    char* p = static_cast<char*>(Allocate((uint64_t(len) & ~uint64_t(7)) + 40, len + 1));
    memcpy(p, s, len + 1);
    return p;
}

void Z_Free(void* p)
{
    if (!p)
        return;
    ZoneHeader* z = static_cast<ZoneHeader*>(p) - 1;
    if (z->prev)
        z->prev->next = z->next;
    else
        zone_head = z->next;
    if (z->next)
        z->next->prev = z->prev;
    free(z);
}

void Z_FreeAll()
{
    ZoneHeader* z = zone_head;
    while (z) {
        // Read before free, which ends the header's life.
        ZoneHeader* next = z->next;
        free(z);
        z = next;
    }
    zone_head = nullptr;
}

size_t Z_Count()
{
    size_t n = 0;
    for (ZoneHeader* z = zone_head; z; z = z->next)
        n++;
    return n;
}
