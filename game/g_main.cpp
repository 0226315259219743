// Game module entry point. The demo-playing module is not built yet: until it
// is, GetGameAPI refuses to load (a null export table), which stock servers
// report as a failed game load instead of running a half-made module.
#include <cstdarg>
#include <cstdio>

#include "common/hooks.h"

void Com_Printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void Sys_Error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    __builtin_trap();
}

extern "C" __attribute__((visibility("default"))) void* GetGameAPI(void* import)
{
    (void)import;
    return nullptr;
}
