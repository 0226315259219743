// Temp entities, muzzle flashes, sounds and inventory.
#pragma once
#include "common/dm2.h"

// One struct serves all layouts: the type decides which fields carry data, and after a read the
// others are 0.
struct TempEntity {
    uint8_t type;
    float pos1[3];
    float dir[3];
    float pos2[3], pos3[3], pos4[3], pos5[3], pos6[3];
    int16_t entity;
    int16_t dest_entity;
    int16_t count;
    int16_t color;
    int16_t magnitude;
    int16_t id;
    // Present on the wire only when id is not -1; written as 32 bits.
    int64_t wait;
};

// The bits do not give the wire order: the position comes last, after the offset and the entity.
enum : int {
    SOUND_VOLUME = 0x01,
    SOUND_ATTENUATION = 0x02,
    SOUND_POSITION = 0x04,
    SOUND_ENTITY = 0x08,
    SOUND_OFFSET = 0x10,
};

inline constexpr int MAX_TEMP_ENTITY_TYPE = 55;

// True when the codec can read and write this temp entity type (31 and 56 up are not).
bool DM2_TempEntitySupported(int type);

// Returns the bytes read, or -1 with *te unchanged; te may be null.
int DM2_ReadTempEntity(Block* b, const Serverdata* sd, TempEntity* te);
int DM2_WriteTempEntity(Block* b, const Serverdata* sd, const TempEntity* te);
int DM2_ReadMuzzleflash(Block* b, int* entity, int* code);
int DM2_WriteMuzzleflash(Block* b, int entity, int code);
int DM2_ReadSound(Block* b, int* index, float* volume, float* attenuation, float* offset,
                  int* entity, int* channel, float* pos, int* has_pos);
int DM2_WriteSound(Block* b, int index, int entity, int channel, const float* pos, int has_pos,
                   float volume, float attenuation, float offset);
int DM2_ReadInventory(Block* b, int16_t* inventory);
int DM2_WriteInventory(Block* b, const int16_t* inventory);
