// Unchecked reads for the codec's hot paths: a reader first finds the whole
// body of a message in the block, then decodes it without a bound check per
// field. The conversions are exactly those of the checked primitives of
// common/block.h, which the readers fall back to for a body cut short.
#pragma once
#include <cstdint>

#include "common/block.h"

// Bytes that can be read from b without a per-field check; 0 when the block
// is not in a readable state (the end-of-demo marker leaves length past size).
inline uint64_t DM2_Readable(const Block* b)
{
    if (b->length > b->size || b->readpos > b->length)
        return 0;
    return b->length - b->readpos;
}

// Number of bits set; spelled out so the baseline x86-64 build does not call
// out to a library routine for it.
constexpr int DM2_BitCount(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return int((v * 0x01010101u) >> 24);
}
static_assert(360.0f / 256 == 1.40625f && 360.0f / 65536 == 45.0f / 8192);
static_assert(DM2_BitCount(0) == 0 && DM2_BitCount(0xFFFFFFFFu) == 32 && DM2_BitCount(0x80000001u) == 2);

struct DM2Cursor {
    const uint8_t* p;
    int Byte() { return *p++; }
    uint16_t Short()
    {
        uint16_t v = uint16_t(p[0] | p[1] << 8);
        p += 2;
        return v;
    }
    int32_t Long()
    {
        uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p += 4;
        return int32_t(v);
    }
    float Coord() { return float(int16_t(Short())) * 0.125f; }
    // One multiply for the checked reads' two: every step is exact (360/256
    // is 45/32, 360/65536 is 45/8192, and 45 times any short fits a float's
    // 24 bits), so the value is the same to the last bit.
    float Angle() { return float(int8_t(Byte())) * (360.0f / 256); }
    float Angle16() { return float(int16_t(Short())) * (360.0f / 65536); }
    float Offset() { return float(int8_t(Byte())) * 0.25f; }
    float Blend() { return float(Byte()) / 255.0f; }
    void ShortPosition(int16_t v[3])
    {
        for (int i = 0; i < 3; i++)
            v[i] = int16_t(Short());
    }
    void OffsetVec(float v[3])
    {
        for (int i = 0; i < 3; i++)
            v[i] = Offset();
    }
    int32_t Sized(uint32_t bits, uint32_t low, uint32_t high)
    {
        uint32_t both = low | high;
        if ((bits & both) == both)
            return Long();
        if (bits & low)
            return Byte();
        return Short();
    }
};
