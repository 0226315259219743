/*
 * Turns Quake II wire values into C++ ones and back over a caller-owned buffer, low byte first.
 * Writes append at length, reads consume from readpos up to length, so one Block can be filled and
 * then read back without a reset between. Fixed-size values go through Take and Put, which check
 * the bounds before any byte is touched. A refused access changes no stored data and raises a
 * sticky flag, so callers can decode or build a whole message and test the flag once, before they
 * trust the result. Floats are narrowed through Q_ftol before they are packed.
 */
#include "common/block.h"

#include <cmath>
#include <cstring>

// The order is part of the wire format: DirToByte sends the index of an entry and ReadDir looks it
// up again, so moving a row changes the direction every other program sees.
const float avertexnormals[NUM_VERTEXNORMALS][3] = {
    {-0.525731f,  0.000000f,  0.850651f}, {-0.442863f,  0.238856f,  0.864188f},
    {-0.295242f,  0.000000f,  0.955423f}, {-0.309017f,  0.500000f,  0.809017f},
    {-0.162460f,  0.262866f,  0.951056f}, { 0.000000f,  0.000000f,  1.000000f},
    { 0.000000f,  0.850651f,  0.525731f}, {-0.147621f,  0.716567f,  0.681718f},
    { 0.147621f,  0.716567f,  0.681718f}, { 0.000000f,  0.525731f,  0.850651f},
    { 0.309017f,  0.500000f,  0.809017f}, { 0.525731f,  0.000000f,  0.850651f},
    { 0.295242f,  0.000000f,  0.955423f}, { 0.442863f,  0.238856f,  0.864188f},
    { 0.162460f,  0.262866f,  0.951056f}, {-0.681718f,  0.147621f,  0.716567f},
    {-0.809017f,  0.309017f,  0.500000f}, {-0.587785f,  0.425325f,  0.688191f},
    {-0.850651f,  0.525731f,  0.000000f}, {-0.864188f,  0.442863f,  0.238856f},
    {-0.716567f,  0.681718f,  0.147621f}, {-0.688191f,  0.587785f,  0.425325f},
    {-0.500000f,  0.809017f,  0.309017f}, {-0.238856f,  0.864188f,  0.442863f},
    {-0.425325f,  0.688191f,  0.587785f}, {-0.716567f,  0.681718f, -0.147621f},
    {-0.500000f,  0.809017f, -0.309017f}, {-0.525731f,  0.850651f,  0.000000f},
    { 0.000000f,  0.850651f, -0.525731f}, {-0.238856f,  0.864188f, -0.442863f},
    { 0.000000f,  0.955423f, -0.295242f}, {-0.262866f,  0.951056f, -0.162460f},
    { 0.000000f,  1.000000f,  0.000000f}, { 0.000000f,  0.955423f,  0.295242f},
    {-0.262866f,  0.951056f,  0.162460f}, { 0.238856f,  0.864188f,  0.442863f},
    { 0.262866f,  0.951056f,  0.162460f}, { 0.500000f,  0.809017f,  0.309017f},
    { 0.238856f,  0.864188f, -0.442863f}, { 0.262866f,  0.951056f, -0.162460f},
    { 0.500000f,  0.809017f, -0.309017f}, { 0.850651f,  0.525731f,  0.000000f},
    { 0.716567f,  0.681718f,  0.147621f}, { 0.716567f,  0.681718f, -0.147621f},
    { 0.525731f,  0.850651f,  0.000000f}, { 0.425325f,  0.688191f,  0.587785f},
    { 0.864188f,  0.442863f,  0.238856f}, { 0.688191f,  0.587785f,  0.425325f},
    { 0.809017f,  0.309017f,  0.500000f}, { 0.681718f,  0.147621f,  0.716567f},
    { 0.587785f,  0.425325f,  0.688191f}, { 0.955423f,  0.295242f,  0.000000f},
    { 1.000000f,  0.000000f,  0.000000f}, { 0.951056f,  0.162460f,  0.262866f},
    { 0.850651f, -0.525731f,  0.000000f}, { 0.955423f, -0.295242f,  0.000000f},
    { 0.864188f, -0.442863f,  0.238856f}, { 0.951056f, -0.162460f,  0.262866f},
    { 0.809017f, -0.309017f,  0.500000f}, { 0.681718f, -0.147621f,  0.716567f},
    { 0.850651f,  0.000000f,  0.525731f}, { 0.864188f,  0.442863f, -0.238856f},
    { 0.809017f,  0.309017f, -0.500000f}, { 0.951056f,  0.162460f, -0.262866f},
    { 0.525731f,  0.000000f, -0.850651f}, { 0.681718f,  0.147621f, -0.716567f},
    { 0.681718f, -0.147621f, -0.716567f}, { 0.850651f,  0.000000f, -0.525731f},
    { 0.809017f, -0.309017f, -0.500000f}, { 0.864188f, -0.442863f, -0.238856f},
    { 0.951056f, -0.162460f, -0.262866f}, { 0.147621f,  0.716567f, -0.681718f},
    { 0.309017f,  0.500000f, -0.809017f}, { 0.425325f,  0.688191f, -0.587785f},
    { 0.442863f,  0.238856f, -0.864188f}, { 0.587785f,  0.425325f, -0.688191f},
    { 0.688191f,  0.587785f, -0.425325f}, {-0.147621f,  0.716567f, -0.681718f},
    {-0.309017f,  0.500000f, -0.809017f}, { 0.000000f,  0.525731f, -0.850651f},
    {-0.525731f,  0.000000f, -0.850651f}, {-0.442863f,  0.238856f, -0.864188f},
    {-0.295242f,  0.000000f, -0.955423f}, {-0.162460f,  0.262866f, -0.951056f},
    { 0.000000f,  0.000000f, -1.000000f}, { 0.295242f,  0.000000f, -0.955423f},
    { 0.162460f,  0.262866f, -0.951056f}, {-0.442863f, -0.238856f, -0.864188f},
    {-0.309017f, -0.500000f, -0.809017f}, {-0.162460f, -0.262866f, -0.951056f},
    { 0.000000f, -0.850651f, -0.525731f}, {-0.147621f, -0.716567f, -0.681718f},
    { 0.147621f, -0.716567f, -0.681718f}, { 0.000000f, -0.525731f, -0.850651f},
    { 0.309017f, -0.500000f, -0.809017f}, { 0.442863f, -0.238856f, -0.864188f},
    { 0.162460f, -0.262866f, -0.951056f}, { 0.238856f, -0.864188f, -0.442863f},
    { 0.500000f, -0.809017f, -0.309017f}, { 0.425325f, -0.688191f, -0.587785f},
    { 0.716567f, -0.681718f, -0.147621f}, { 0.688191f, -0.587785f, -0.425325f},
    { 0.587785f, -0.425325f, -0.688191f}, { 0.000000f, -0.955423f, -0.295242f},
    { 0.000000f, -1.000000f,  0.000000f}, { 0.262866f, -0.951056f, -0.162460f},
    { 0.000000f, -0.850651f,  0.525731f}, { 0.000000f, -0.955423f,  0.295242f},
    { 0.238856f, -0.864188f,  0.442863f}, { 0.262866f, -0.951056f,  0.162460f},
    { 0.500000f, -0.809017f,  0.309017f}, { 0.716567f, -0.681718f,  0.147621f},
    { 0.525731f, -0.850651f,  0.000000f}, {-0.238856f, -0.864188f, -0.442863f},
    {-0.500000f, -0.809017f, -0.309017f}, {-0.262866f, -0.951056f, -0.162460f},
    {-0.850651f, -0.525731f,  0.000000f}, {-0.716567f, -0.681718f, -0.147621f},
    {-0.716567f, -0.681718f,  0.147621f}, {-0.525731f, -0.850651f,  0.000000f},
    {-0.500000f, -0.809017f,  0.309017f}, {-0.238856f, -0.864188f,  0.442863f},
    {-0.262866f, -0.951056f,  0.162460f}, {-0.864188f, -0.442863f,  0.238856f},
    {-0.809017f, -0.309017f,  0.500000f}, {-0.688191f, -0.587785f,  0.425325f},
    {-0.681718f, -0.147621f,  0.716567f}, {-0.442863f, -0.238856f,  0.864188f},
    {-0.587785f, -0.425325f,  0.688191f}, {-0.309017f, -0.500000f,  0.809017f},
    {-0.147621f, -0.716567f,  0.681718f}, {-0.425325f, -0.688191f,  0.587785f},
    {-0.162460f, -0.262866f,  0.951056f}, { 0.442863f, -0.238856f,  0.864188f},
    { 0.162460f, -0.262866f,  0.951056f}, { 0.309017f, -0.500000f,  0.809017f},
    { 0.147621f, -0.716567f,  0.681718f}, { 0.000000f, -0.525731f,  0.850651f},
    { 0.425325f, -0.688191f,  0.587785f}, { 0.587785f, -0.425325f,  0.688191f},
    { 0.688191f, -0.587785f,  0.425325f}, {-0.955423f,  0.295242f,  0.000000f},
    {-0.951056f,  0.162460f,  0.262866f}, {-1.000000f,  0.000000f,  0.000000f},
    {-0.850651f,  0.000000f,  0.525731f}, {-0.955423f, -0.295242f,  0.000000f},
    {-0.951056f, -0.162460f,  0.262866f}, {-0.864188f,  0.442863f, -0.238856f},
    {-0.951056f,  0.162460f, -0.262866f}, {-0.809017f,  0.309017f, -0.500000f},
    {-0.864188f, -0.442863f, -0.238856f}, {-0.951056f, -0.162460f, -0.262866f},
    {-0.809017f, -0.309017f, -0.500000f}, {-0.681718f,  0.147621f, -0.716567f},
    {-0.681718f, -0.147621f, -0.716567f}, {-0.850651f,  0.000000f, -0.525731f},
    {-0.688191f,  0.587785f, -0.425325f}, {-0.587785f,  0.425325f, -0.688191f},
    {-0.425325f,  0.688191f, -0.587785f}, {-0.425325f, -0.688191f, -0.587785f},
    {-0.587785f, -0.425325f, -0.688191f}, {-0.688191f, -0.587785f, -0.425325f},
};

int32_t Q_ftol(double f)
{
    // Written as a negated range test so that NaN, which fails both comparisons, also takes this
    // branch. The limits are exclusive because the cast truncates: -2147483648.5 is still accepted
    // and becomes -2147483648.
    if (!(f > -2147483649.0 && f < 2147483648.0))
        return INT32_MIN;
    return int32_t(f);
}

// Keeps the pointer without copying, so the storage must outlive the Block. Bytes already in data
// don't count as content, because length starts at 0.
void BlockInit(Block* b, void* data, uint64_t size)
{
    b->data = static_cast<uint8_t*>(data);
    b->size = size;
    BlockRewind(b);
}

// Empties the block for reuse and is what clears both sticky flags. The old bytes stay in data but
// can't be read, since length is 0.
void BlockRewind(Block* b)
{
    b->readpos = 0;
    b->length = 0;
    b->attempted = 0;
    b->read_overflow = 0;
    b->write_overflow = 0;
}

// Starts a second pass over the same content: length and the write-side state stay as they are.
void BlockRewindRead(Block* b)
{
    b->readpos = 0;
    b->read_overflow = 0;
}

int ReadOverflow(const Block* b) { return b->read_overflow; }
int WriteOverflow(const Block* b) { return b->write_overflow; }

// Claims count bytes for reading; null (and the flag) when they are not there.
static const uint8_t* Take(Block* b, uint64_t count)
{
    // The first two tests must come before the subtraction, which would wrap if readpos were past
    // length. With length 10 and readpos 8, a request for 4 fails against the 2 left and readpos
    // stays 8, so a following one-byte read still succeeds. Only the flag tells that the message
    // was short.
    if (b->length > b->size || b->readpos > b->length || count > b->length - b->readpos) {
        b->read_overflow = 1;
        return nullptr;
    }
    const uint8_t* p = b->data + b->readpos;
    b->readpos += count;
    return p;
}

// Claims count bytes for writing; null (and the flag) when they do not fit.
static uint8_t* Put(Block* b, uint64_t count)
{
    // Counted before the bounds test, so after an overflow it tells how much room the message
    // wanted. With size 4, a WriteLong and then a WriteShort leave length at 4 and attempted at 6.
    b->attempted += count;
    // A refused write leaves length alone, so a later, smaller one may still fit. After an
    // overflow the content can therefore lack a field in the middle.
    if (b->length > b->size || count > b->size - b->length) {
        b->write_overflow = 1;
        return nullptr;
    }
    uint8_t* p = b->data + b->length;
    b->length += count;
    return p;
}

// The returned pointer aims into the block's own storage, so it holds these bytes only until that
// storage is overwritten.
const uint8_t* BlockRead(Block* b, void* dst, uint64_t count)
{
    const uint8_t* p = Take(b, count);
    if (p && dst && count)
        memcpy(dst, p, count);
    return p;
}

void BlockWrite(Block* b, const void* src, uint64_t count)
{
    uint8_t* p = Put(b, count);
    if (p && count)
        memcpy(p, src, count);
}

uint8_t* BlockCopy(Block* dst, Block* src, uint64_t count)
{
    // The source is checked by hand instead of with Take, which would already consume the bytes.
    // This way a full dst leaves src's read position where it was.
    if (src->length > src->size || src->readpos > src->length || count > src->length - src->readpos) {
        src->read_overflow = 1;
        return nullptr;
    }
    uint8_t* p = Put(dst, count);
    if (!p)
        return nullptr;
    // memmove, because both blocks may lie over the same storage and the ranges may overlap.
    if (count)
        memmove(p, src->data + src->readpos, count);
    src->readpos += count;
    return p;
}

int ReadChar(Block* b) { return ReadByte(b); }

int ReadByte(Block* b)
{
    const uint8_t* p = Take(b, 1);
    // An overflow yields 0, the same as a real zero byte; the flag alone tells them apart.
    return p ? p[0] : 0;
}

uint16_t ReadShort(Block* b)
{
    const uint8_t* p = Take(b, 2);
    // Low byte first: the bytes 34 12 (hex) give 0x1234.
    return p ? uint16_t(p[0] | (p[1] << 8)) : 0;
}

uint32_t ReadULong(Block* b)
{
    const uint8_t* p = Take(b, 4);
    // Each byte is widened to unsigned before the shift, since a top byte of 128 or more shifted
    // by 24 would not fit a signed int.
    return p ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24) : 0;
}

int32_t ReadLong(Block* b) { return int32_t(ReadULong(b)); }

float ReadFloat(Block* b)
{
    uint32_t u = ReadULong(b);
    float f;
    // Copies the bit pattern instead of converting the number: the bytes 00 00 80 3F give 1.0.
    memcpy(&f, &u, 4);
    return f;
}

const char* ReadString(Block* b)
{
    // Remembered because a string read after an earlier overflow can't be relied on: it comes back
    // as "", though readpos still moves past it.
    int was_overflowed = b->read_overflow;
    if (b->length > b->size || b->readpos > b->length) {
        b->read_overflow = 1;
        return "";
    }
    const uint8_t* start = b->data + b->readpos;
    uint64_t left = b->length - b->readpos;
    // Searches just the stored bytes, so a returned string always ends inside the block.
    const void* nul = memchr(start, 0, left);
    if (!nul) {
        // Unterminated text uses up the rest of the block, so later reads don't take its
        // characters for fields.
        b->readpos = b->length;
        b->read_overflow = 1;
        return "";
    }
    // The extra 1 steps over the terminator: "abc" advances readpos by 4.
    b->readpos += uint64_t(static_cast<const uint8_t*>(nul) - start) + 1;
    return was_overflowed ? "" : reinterpret_cast<const char*>(start);
}

// The int8_t cast makes the upper half of the byte range negative: 64 gives 90 degrees, 192
// becomes -64 and gives -90.
float ReadAngle(Block* b) { return float(int8_t(ReadByte(b))) * (1.0f / 256) * 360.0f; }
float ReadAngle16(Block* b) { return float(int16_t(ReadShort(b))) * (1.0f / 65536) * 360.0f; }
// Coordinates travel as signed eighths of a unit, which covers -4096 to 4095.875.
float ReadCoord(Block* b) { return float(int16_t(ReadShort(b))) * 0.125f; }

void ReadPosition(Block* b, float v[3])
{
    for (int i = 0; i < 3; i++)
        v[i] = ReadCoord(b);
}

// Keeps the raw eighths, so a position can be passed on without going through float.
void ReadShortPosition(Block* b, int16_t v[3])
{
    for (int i = 0; i < 3; i++)
        v[i] = int16_t(ReadShort(b));
}

void ReadDir(Block* b, float v[3])
{
    int idx = ReadByte(b);
    // ReadByte gives 0 to 255, so no test for a negative index is needed. A bad index shares the
    // overflow flag, and one check at the end of the message catches both.
    if (idx >= NUM_VERTEXNORMALS) {
        b->read_overflow = 1;
        idx = 0;
    }
    memcpy(v, avertexnormals[idx], sizeof(float) * 3);
}

float ReadBlend(Block* b) { return float(ReadByte(b)) / 255.0f; }

void ReadBlendVec(Block* b, float v[4])
{
    for (int i = 0; i < 4; i++)
        v[i] = ReadBlend(b);
}

// Signed quarters of a unit, from -32 to 31.75: the byte 252 is -4 and gives -1.0.
float ReadOffset(Block* b) { return float(int8_t(ReadByte(b))) * 0.25f; }

void ReadOffsetVec(Block* b, float v[3])
{
    for (int i = 0; i < 3; i++)
        v[i] = ReadOffset(b);
}

void WriteChar(Block* b, int c) { WriteByte(b, c); }

void WriteByte(Block* b, int c)
{
    // Keeps the low 8 bits, so signed and unsigned callers can share it: -1 is stored as 255.
    if (uint8_t* p = Put(b, 1))
        p[0] = uint8_t(c);
}

void WriteShort(Block* b, int c)
{
    if (uint8_t* p = Put(b, 2)) {
        p[0] = uint8_t(c);
        p[1] = uint8_t(unsigned(c) >> 8);
    }
}

void WriteULong(Block* b, uint32_t c)
{
    // Claims all four bytes at once, so a value is stored whole or not at all.
    if (uint8_t* p = Put(b, 4)) {
        p[0] = uint8_t(c);
        p[1] = uint8_t(c >> 8);
        p[2] = uint8_t(c >> 16);
        p[3] = uint8_t(c >> 24);
    }
}

void WriteLong(Block* b, int32_t c) { WriteULong(b, uint32_t(c)); }

void WriteString(Block* b, const char* s)
{
    // A null string is sent as an empty one, so the reader still finds its terminator and the
    // following fields stay aligned.
    if (!s)
        s = "";
    // Text that doesn't fit is refused whole, never cut short without its terminator.
    BlockWrite(b, s, strlen(s) + 1);
}

// Angles wrap through the low byte: 90 gives 64, and 450 gives 320, which is stored as 64 too.
void WriteAngle(Block* b, float f) { WriteByte(b, Q_ftol(f * 256.0f / 360.0f)); }
void WriteAngle16(Block* b, float f) { WriteShort(b, Q_ftol(f * 65535.0f / 360.0f)); }
// Truncates toward zero: 10.3 becomes 82 and reads back as 10.25, -10.3 as -10.25. NaN turns into
// INT32_MIN, whose low 16 bits are 0.
void WriteCoord(Block* b, float f) { WriteShort(b, Q_ftol(f * 8.0f)); }

void WritePosition(Block* b, const float v[3])
{
    for (int i = 0; i < 3; i++)
        WriteCoord(b, v[i]);
}

void WriteShortPosition(Block* b, const int16_t v[3])
{
    for (int i = 0; i < 3; i++)
        WriteShort(b, v[i]);
}

// Takes the largest dot product as the nearest direction. Scaling v by a positive factor scales
// all the products alike, so v need not be normalized.
int DirToByte(const float v[3])
{
    float best = -999999.0f;
    int best_index = -1;
    for (int i = 0; i < NUM_VERTEXNORMALS; i++) {
        float d = v[0] * avertexnormals[i][0] + v[1] * avertexnormals[i][1] + v[2] * avertexnormals[i][2];
        // Strictly greater, so the first of equal entries wins; a zero vector scores 0 everywhere
        // and gives entry 0.
        if (d > best) {
            best = d;
            best_index = i;
        }
    }
    // A NaN component matches no entry; send entry 0 ("no particular direction")
    // rather than an index that clients refuse.
    return best_index < 0 ? 0 : best_index;
}

void WriteDir(Block* b, const float v[3]) { WriteByte(b, DirToByte(v)); }

// Expects f within 0 to 1, as just the low byte is kept. 0.5 gives 127.5 and is stored as 127.
void WriteBlend(Block* b, float f) { WriteByte(b, Q_ftol(f * 255.0f)); }

void WriteBlendVec(Block* b, const float v[4])
{
    for (int i = 0; i < 4; i++)
        WriteBlend(b, v[i]);
}

// Truncates to quarters: 1.3 becomes 5 and reads back as 1.25.
void WriteOffset(Block* b, float f) { WriteByte(b, Q_ftol(f * 4.0f)); }

void WriteOffsetVec(Block* b, const float v[3])
{
    for (int i = 0; i < 3; i++)
        WriteOffset(b, v[i]);
}

uint16_t SwapShort(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }

// Swaps unconditionally, whatever the host's byte order: 0x11223344 becomes 0x44332211.
uint32_t SwapLong(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

float SwapFloat(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    // The swap works on the integer bits; swapping the float's value would need a numeric
    // conversion and lose the pattern.
    u = SwapLong(u);
    memcpy(&f, &u, 4);
    return f;
}
