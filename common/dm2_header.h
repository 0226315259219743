// Demo header (pre-frame): server data, configstrings, baselines, "precache".
#pragma once
#include "common/dm2.h"

// Number of header blocks read (the file is left at the first frame block), or -1.
// A server recording (attract 2) ends its header with the block holding the
// server data; every other type with the block holding a "precache" command.
int DM2_ReadPreFrame(Serverdata* sd, char (*cs)[CS_SIZE], DemoFrame* baseline, PackHandle* f);
int DM2_WritePreFrame(const Serverdata* sd, const char (*cs)[CS_SIZE], const DemoFrame* baseline, PackHandle* f);
int DM2_WriteConfigstrings(Block* b, const char (*cs)[CS_SIZE], int first, uint64_t limit);
int DM2_WriteBaselines(Block* b, const DemoFrame* baseline, int first, uint64_t limit);
