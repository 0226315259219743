// Bounded byte buffer and the Quake II wire encodings. A Block never
// allocates and never stops the program: a read past `length` or a write past
// `size` raises a sticky flag that the caller tests once a message is done.
#pragma once
#include <cstddef>
#include <cstdint>

struct Block {
    uint8_t* data;       // caller-owned storage
    uint64_t size;       // capacity of data
    uint64_t readpos;    // next byte to read
    uint64_t length;     // bytes stored (write position)
    uint64_t attempted;  // bytes writes asked to store, refused ones included
    int read_overflow;
    int write_overflow;
};

void BlockInit(Block* b, void* data, uint64_t size);
void BlockRewind(Block* b);
void BlockRewindRead(Block* b);
int ReadOverflow(const Block* b);
int WriteOverflow(const Block* b);
// Consumes count bytes (copied to dst when not null); returns them in place, or null on overflow.
const uint8_t* BlockRead(Block* b, void* dst, uint64_t count);
void BlockWrite(Block* b, const void* src, uint64_t count);
// Moves count bytes from src's read position to the end of dst; null when either side overflows.
uint8_t* BlockCopy(Block* dst, Block* src, uint64_t count);

// 162 unit vectors: a direction travels as the index of the nearest one.
inline constexpr int NUM_VERTEXNORMALS = 162;
extern const float avertexnormals[NUM_VERTEXNORMALS][3];

int ReadChar(Block* b);      // 0..255
int ReadByte(Block* b);      // 0..255
uint16_t ReadShort(Block* b); // raw 16 bits; callers cast to int16_t for signed
int32_t ReadLong(Block* b);
uint32_t ReadULong(Block* b);
float ReadFloat(Block* b);
const char* ReadString(Block* b); // text in place inside the block
float ReadAngle(Block* b);
float ReadAngle16(Block* b);
float ReadCoord(Block* b);
void ReadPosition(Block* b, float v[3]);
void ReadShortPosition(Block* b, int16_t v[3]);
// An index of 162 or more sets read_overflow and yields entry 0.
void ReadDir(Block* b, float v[3]);
float ReadBlend(Block* b);
void ReadBlendVec(Block* b, float v[4]);
float ReadOffset(Block* b);
void ReadOffsetVec(Block* b, float v[3]);

void WriteChar(Block* b, int c);
void WriteByte(Block* b, int c);
void WriteShort(Block* b, int c);
void WriteLong(Block* b, int32_t c);
void WriteULong(Block* b, uint32_t c);
void WriteString(Block* b, const char* s);
void WriteAngle(Block* b, float f);
void WriteAngle16(Block* b, float f);
void WriteCoord(Block* b, float f);
void WritePosition(Block* b, const float v[3]);
void WriteShortPosition(Block* b, const int16_t v[3]);
void WriteDir(Block* b, const float v[3]);
void WriteBlend(Block* b, float f);
void WriteBlendVec(Block* b, const float v[4]);
void WriteOffset(Block* b, float f);
void WriteOffsetVec(Block* b, const float v[3]);

// Index of the table entry nearest to v (lowest index wins ties). A NaN
// component matches no entry and gives 0: clients refuse an index of 162 up.
int DirToByte(const float v[3]);

// Conversion toward zero as the x86 instruction does it: values outside the
// int32 range and NaN give INT32_MIN. Keeps every float-to-integer step defined.
int32_t Q_ftol(double f);

uint16_t SwapShort(uint16_t v);
uint32_t SwapLong(uint32_t v);
float SwapFloat(float f);
