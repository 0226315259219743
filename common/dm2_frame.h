// Frame header (SVC_FRAME) and player state delta (SVC_PLAYERINFO).
#pragma once
#include "common/dm2.h"

// Bits of the 16-bit word that opens a player state. Giving a field another size or bit also
// changes SlowFieldsSize and the table built from it.
enum : int {
    PS_PMTYPE = 0x0001,
    PS_ORIGIN = 0x0002,
    PS_VELOCITY = 0x0004,
    PS_PMTIME = 0x0008,
    PS_PMFLAGS = 0x0010,
    PS_GRAVITY = 0x0020,
    PS_DELTAANGLES = 0x0040,
    PS_VIEWOFFSET = 0x0080,
    PS_VIEWANGLES = 0x0100,
    PS_KICKANGLES = 0x0200,
    PS_BLEND = 0x0400,
    PS_FOV = 0x0800,
    PS_GUNINDEX = 0x1000,
    PS_GUNFRAME = 0x2000,
    PS_RDFLAGS = 0x4000,
};

// areabits and connected, when not null, must hold 255 bytes.
int DM2_ReadFrame(Block* b, const Serverdata* sd, int64_t* frame, int64_t* delta,
                  int* areabits_len, uint8_t* areabits, int* connected_len, uint8_t* connected);
int DM2_WriteFrame(Block* b, const Serverdata* sd, int64_t frame, int64_t delta,
                   int areabits_len, const uint8_t* areabits, int connected_len, const uint8_t* connected);
// ps must already hold the state the delta is based on; from in DM2_WritePS is that same state.
int DM2_ReadPS(Block* b, PlayerState* ps);
int DM2_WritePS(Block* b, const PlayerState* to, const PlayerState* from);
