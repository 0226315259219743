// Console variables.
#pragma once
#include "server/core/server.h"

Cvar* Cvar_Find(const char* name);
Cvar* Cvar_Lookup(const char* name, const char* value, int flags);
// The console's change: a read-only variable is left as it is, a value its
// setting does not take is refused (each with a line saying so), a latched
// one waits while the server runs.
void Cvar_Assign(const char* name, const char* text);
void Cvar_Force(const char* name, const char* text);
void Cvar_Unlatch();
void Cvar_FreeAll();
// The integer part of the variable's value, held to the range of int; the
// fallback when there is no variable.
int Cvar_Int(const Cvar* v, int fallback);
