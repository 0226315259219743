// Console command dispatcher and aliases.
#pragma once

int ConsoleCommand();
void Alias_FreeAll();
