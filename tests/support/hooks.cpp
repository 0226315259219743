/*
 * Collects console text in one string for the tests and turns a fatal error into an exception,
 * cutting each message to 4095 characters.
 */
#include "tests/support/hooks.h"

#include <cstdarg>
#include <cstdio>

#include "common/hooks.h"

static std::string captured;

std::string& TestOutput() { return captured; }
void ClearOutput() { captured.clear(); }

void Com_Printf(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    captured += text;
}

void Sys_Error(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Throwing keeps control from returning to the caller.
    throw FatalError(text);
}
