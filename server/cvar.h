// Console variables.
#pragma once
#include "server/server.h"

Cvar* Cvar_Find(const char* name);
// Takes a name, value and CVAR_* flags, the same trio a Setting row holds.
Cvar* Cvar_Lookup(const char* name, const char* value, int flags);
void Cvar_Assign(const char* name, const char* text);
void Cvar_Force(const char* name, const char* text);
void Cvar_Unlatch();
void Cvar_FreeAll();
