// Demo header (pre-frame): server data, configstrings, baselines, "precache".
#pragma once
#include <cstddef>

#include "common/dm2.h"

// Number of header blocks read (the file is left at the first frame block), or -1.
// A server recording (attract 2) ends its header with the block holding the
// server data; every other type with the block holding a "precache" command.
int DM2_ReadPreFrame(Serverdata* sd, char (*cs)[CS_SIZE], DemoFrame* baseline, PackHandle* f);
// The header's rules, shared by the block walker where a recording starts a
// new level. A stuffed text ends the header when one of the commands of its
// first 1399 characters has "precache" as its first word.
bool DM2_StuffTextEndsHeader(const char* text);
// A header configstring of n characters is kept when it fits the 1400-byte
// work buffer and the table from its index on; anything else fails the header.
bool DM2_HeaderConfigstringFits(int index, size_t n);
int DM2_WritePreFrame(const Serverdata* sd, const char (*cs)[CS_SIZE], const DemoFrame* baseline, PackHandle* f);
int DM2_WriteConfigstrings(Block* b, const char (*cs)[CS_SIZE], int first, uint64_t limit);
int DM2_WriteBaselines(Block* b, const DemoFrame* baseline, int first, uint64_t limit);
