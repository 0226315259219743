// Entity delta, packet entities and baselines.
#pragma once
#include "common/dm2.h"

enum : uint32_t {
    ENT_ORIGIN_X = 0x00000001,
    ENT_ORIGIN_Y = 0x00000002,
    ENT_ANGLE_Y = 0x00000004,
    ENT_ANGLE_Z = 0x00000008,
    ENT_FRAME8 = 0x00000010,
    ENT_EVENT = 0x00000020,
    ENT_REMOVE = 0x00000040,
    ENT_MOREBITS1 = 0x00000080,
    ENT_NUMBER16 = 0x00000100,
    ENT_ORIGIN_Z = 0x00000200,
    ENT_ANGLE_X = 0x00000400,
    ENT_MODEL = 0x00000800,
    ENT_RENDERFX8 = 0x00001000,
    ENT_EFFECTS8 = 0x00004000,
    ENT_MOREBITS2 = 0x00008000,
    ENT_SKIN8 = 0x00010000,
    ENT_FRAME16 = 0x00020000,
    ENT_RENDERFX16 = 0x00040000,
    ENT_EFFECTS16 = 0x00080000,
    ENT_MODEL2 = 0x00100000,
    ENT_MODEL3 = 0x00200000,
    ENT_MODEL4 = 0x00400000,
    ENT_MOREBITS3 = 0x00800000,
    ENT_OLDORIGIN = 0x01000000,
    ENT_SKIN16 = 0x02000000,
    ENT_SOUND = 0x04000000,
    ENT_SOLID = 0x08000000,
};

// Returns the entity number (0..65535) and the header bits through *bits.
int DM2_ReadEntityMask(Block* b, uint32_t* bits);
// 1 when the entity is in the frame, 0 when ENT_REMOVE was set.
int DM2_ReadEntity(Block* b, EntityState* es, uint32_t bits);
// Entity number read; 0 at the end of the list (entity number 0, whatever its
// bits); -1 on overflow or a number >= 1024.
int DM2_ReadPacketEntity(Block* b, DemoFrame* frame, const DemoFrame* baseline);
// A whole list, up to its end, with DM2_ReadPacketEntity: the numbers read go
// to numbers (room for MAX_EDICTS) in order, their count to *count. 0 at the
// end of the list, -1 when an entry fails. When seen_origin (MAX_EDICTS rows)
// is given, the row of each entry that leaves its entity in the frame gets
// the entity's origin as that entry left it. When run is given, the list is
// of the run's last frame, and every entity whose record an entry changed is
// marked recent and changed in that frame; an entry that names a present
// entity and no field changes nothing.
int DM2_ReadPacketEntities(Block* b, DemoFrame* frame, const DemoFrame* baseline, uint16_t* numbers, int* count,
                           float (*seen_origin)[3] = nullptr, DemoRun* run = nullptr);
int DM2_ReadBaselineEntity(Block* b, DemoFrame* baseline);
int DM2_WriteEntity(Block* b, const EntityState* to, const EntityState* from, int to_present, int from_present);
int DM2_WritePacketEntities(Block* b, const DemoFrame* to, const DemoFrame* from, const DemoFrame* baseline);
