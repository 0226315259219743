/*
 * Exercises the Block byte buffer: setup, little-endian writers and readers, raw access, copies
 * between blocks, direction bytes, and the float conversion beneath the scaled writers. Buf
 * supplies the storage; the tests call the block functions on it, then check the stored bytes, the
 * counters and the two overflow flags. Writers advance length and readers advance readpos over the
 * same bytes, so a written value can be read back without a rewind. A refused write still adds to
 * attempted, while a refused fixed-size read leaves readpos alone. A raised flag stays up until a
 * rewind that covers it.
 */
#include "common/block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

// A block bound to its own 64 zeroed bytes. A smaller size forces overflows early; a size above 64
// must not be passed, because BlockInit takes it as the capacity.
struct Buf {
    uint8_t bytes[64] = {};
    Block b;
    explicit Buf(uint64_t size = sizeof bytes) { BlockInit(&b, bytes, size); }
    // A block holding exactly the given bytes, ready to read.
    static Buf Holding(std::vector<uint8_t> v)
    {
        Buf r(v.size());
        // Filling the block to its exact capacity makes length equal to size, so the first read
        // past the given bytes overflows.
        BlockWrite(&r.b, v.data(), v.size());
        return r;
    }
    std::vector<uint8_t> Stored() const { return {bytes, bytes + b.length}; }
};

using Bytes = std::vector<uint8_t>;

TEST(BlockManagement, InitRewindAndRewindRead)
{
    uint8_t store[8];
    Block b;
    // Fill the struct with garbage first, so that a field BlockInit forgot would fail the checks
    // instead of passing on a lucky zero.
    memset(&b, 0x5A, sizeof b);
    BlockInit(&b, store, sizeof store);
    EXPECT_EQ(b.data, store);
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b.readpos, 0u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.attempted, 0u);
    EXPECT_EQ(ReadOverflow(&b), 0);
    EXPECT_EQ(WriteOverflow(&b), 0);

    // Two longs fill the 8 bytes, so the next write and the third read both fail and raise one
    // flag each.
    WriteLong(&b, 0x11223344);
    WriteLong(&b, 5);
    WriteByte(&b, 1); // refused
    EXPECT_EQ(ReadLong(&b), 0x11223344);
    EXPECT_EQ(ReadLong(&b), 5);
    ReadByte(&b); // refused
    ASSERT_TRUE(ReadOverflow(&b));
    ASSERT_TRUE(WriteOverflow(&b));

    // Read again from the start: the read flag goes, the write flag stays.
    BlockRewindRead(&b);
    EXPECT_EQ(b.readpos, 0u);
    EXPECT_EQ(ReadOverflow(&b), 0);
    EXPECT_EQ(WriteOverflow(&b), 1);
    EXPECT_EQ(b.length, 8u);
    EXPECT_EQ(ReadLong(&b), 0x11223344);

    // The full rewind empties the block and clears both flags but keeps the storage binding, so no
    // new BlockInit is needed.
    BlockRewind(&b);
    EXPECT_EQ(b.data, store);
    EXPECT_EQ(b.size, 8u);
    EXPECT_EQ(b.readpos, 0u);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.attempted, 0u);
    EXPECT_EQ(ReadOverflow(&b), 0);
    EXPECT_EQ(WriteOverflow(&b), 0);
}

// Every writer: the exact little-endian bytes it stores.
TEST(BlockWriters, StoreExactBytes)
{
    const float pos[3] = {1.0f, -1.0f, 0.5f};
    const int16_t spos[3] = {1, -1, 0x1234};
    const float blend[4] = {1.0f, 0.0f, 0.5f, 0.2f};
    const float ofs[3] = {-1.25f, 31.75f, 0.1f};
    const float up[3] = {0, 0, 1};
    // Scaled writers multiply, truncate toward zero and store the low bytes. Angle -90 * 256 / 360
    // = -64, stored as 0xC0; coordinate -1.99 * 8 = -15.92 becomes -15, or 0xFFF1; offset -1.25 *
    // 4 = -5, or 0xFB; blend 0.5 * 255 = 127.5 becomes 127. Coordinate 4096 gives 32768, one more
    // than a signed short holds, so it reads back as -4096.
    struct Case {
        const char* name;
        std::function<void(Block*)> write;
        Bytes expect;
    } cases[] = {
        {"Char", [](Block* b) { WriteChar(b, 0x1FF); }, {0xFF}},
        {"Byte", [](Block* b) { WriteByte(b, -1); }, {0xFF}},
        {"Short", [](Block* b) { WriteShort(b, 0x12345); }, {0x45, 0x23}},
        {"ShortNeg", [](Block* b) { WriteShort(b, -2); }, {0xFE, 0xFF}},
        {"Long", [](Block* b) { WriteLong(b, -2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"ULong", [](Block* b) { WriteULong(b, 0x89ABCDEFu); }, {0xEF, 0xCD, 0xAB, 0x89}},
        {"String", [](Block* b) { WriteString(b, "ab"); }, {'a', 'b', 0}},
        {"EmptyString", [](Block* b) { WriteString(b, ""); }, {0}},
        {"Angle", [](Block* b) { WriteAngle(b, -90.0f); }, {0xC0}},
        {"Angle16", [](Block* b) { WriteAngle16(b, 90.0f); }, {0xFF, 0x3F}}, // trunc(16383.75)
        {"CoordTruncates", [](Block* b) { WriteCoord(b, -0.1f); }, {0x00, 0x00}},
        {"CoordNeg", [](Block* b) { WriteCoord(b, -1.99f); }, {0xF1, 0xFF}}, // -15
        {"CoordWraps", [](Block* b) { WriteCoord(b, 4096.0f); }, {0x00, 0x80}},
        {"Position", [&](Block* b) { WritePosition(b, pos); }, {8, 0, 0xF8, 0xFF, 4, 0}},
        {"ShortPosition", [&](Block* b) { WriteShortPosition(b, spos); }, {1, 0, 0xFF, 0xFF, 0x34, 0x12}},
        {"Dir", [&](Block* b) { WriteDir(b, up); }, {5}},
        {"Blend", [](Block* b) { WriteBlend(b, 0.5f); }, {127}},
        {"BlendVec", [&](Block* b) { WriteBlendVec(b, blend); }, {255, 0, 127, 51}},
        {"Offset", [](Block* b) { WriteOffset(b, -1.25f); }, {0xFB}},
        {"OffsetVec", [&](Block* b) { WriteOffsetVec(b, ofs); }, {0xFB, 127, 0}},
    };
    for (const auto& c : cases) {
        Buf w;
        c.write(&w.b);
        EXPECT_EQ(w.Stored(), c.expect) << c.name;
        EXPECT_EQ(w.b.attempted, c.expect.size()) << c.name;
        EXPECT_FALSE(WriteOverflow(&w.b)) << c.name;
    }
}

TEST(BlockReaders, IntegerWidthsAndSignedness)
{
    // readpos is moved by hand so that one byte string serves several widths. The short at 1 is FE
    // FF, which ReadShort zero-extends to 65534; a caller who wants -2 must cast to int16_t.
    Buf r = Buf::Holding({0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC0, 0x3F});
    EXPECT_EQ(ReadChar(&r.b), 255); // zero-extended like a byte
    EXPECT_EQ(ReadShort(&r.b), 0xFFFE);
    EXPECT_EQ(int16_t(0xFFFE), -2);
    EXPECT_EQ(r.b.readpos, 3u);
    r.b.readpos = 1;
    EXPECT_EQ(ReadByte(&r.b), 0xFE);
    EXPECT_EQ(ReadLong(&r.b), -1);
    r.b.readpos = 3;
    EXPECT_EQ(ReadULong(&r.b), 0xFFFFFFFFu);
    r.b.readpos = 9;
    EXPECT_EQ(ReadFloat(&r.b), 1.5f); // 0x3FC00000
    EXPECT_EQ(r.b.readpos, 13u);
    EXPECT_FALSE(ReadOverflow(&r.b));
}

TEST(BlockReaders, ScaledValues)
{
    // Byte 0xC0 is taken as signed: -64 * 360 / 256 = -90. The 16-bit angle 0x3FFF gives 16383 *
    // 360 / 65536, about 89.9945. Coordinate 0x8000 is -32768 / 8 = -4096.
    Buf r = Buf::Holding({0xC0, 0xFF, 0x3F, 0x00, 0x80, 0xF8, 0xFF, 255, 0xFB, 0x7F});
    EXPECT_FLOAT_EQ(ReadAngle(&r.b), -90.0f);
    float a16 = ReadAngle16(&r.b);
    EXPECT_LT(a16, 90.0f); // written with 65535, read with 65536
    EXPECT_NEAR(a16, 90.0f, 0.01f);
    EXPECT_EQ(ReadCoord(&r.b), -4096.0f);
    EXPECT_EQ(ReadCoord(&r.b), -1.0f);
    EXPECT_EQ(ReadBlend(&r.b), 1.0f);
    EXPECT_EQ(ReadOffset(&r.b), -1.25f);
    EXPECT_EQ(ReadOffset(&r.b), 31.75f);
    EXPECT_FALSE(ReadOverflow(&r.b));
}

TEST(BlockReaders, VectorsRoundTrip)
{
    Buf w;
    // Positions in steps of 1/8 and offsets in steps of 1/4 come back exactly; -4095.875 * 8 =
    // -32767 still fits a short. Blends are held in steps of 1/255, hence the tolerance for 0.2
    // and 0.6.
    const float pos[3] = {-4095.875f, 0.125f, 100.0f};
    const int16_t spos[3] = {-32768, 32767, 0};
    const float blend[4] = {0.0f, 1.0f, 0.2f, 0.6f};
    const float ofs[3] = {-32.0f, 31.75f, 0.25f};
    WritePosition(&w.b, pos);
    WriteShortPosition(&w.b, spos);
    WriteBlendVec(&w.b, blend);
    WriteOffsetVec(&w.b, ofs);
    float p[3], bl[4], o[3];
    int16_t s[3];
    ReadPosition(&w.b, p);
    ReadShortPosition(&w.b, s);
    ReadBlendVec(&w.b, bl);
    ReadOffsetVec(&w.b, o);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(p[i], pos[i]);
        EXPECT_EQ(s[i], spos[i]);
        EXPECT_EQ(o[i], ofs[i]);
    }
    EXPECT_EQ(bl[0], 0.0f);
    EXPECT_EQ(bl[1], 1.0f);
    EXPECT_NEAR(bl[2], 0.2f, 1.0f / 255);
    EXPECT_NEAR(bl[3], 0.6f, 1.0f / 255);
    EXPECT_EQ(w.b.readpos, w.b.length);
    EXPECT_FALSE(ReadOverflow(&w.b));
}

TEST(BlockReaders, FailedReadKeepsPositionAndLetsSmallerReadsThrough)
{
    Buf r = Buf::Holding({1, 2, 3});
    EXPECT_EQ(ReadShort(&r.b), 0x0201);
    // One byte is left and four are needed: the result is 0 and readpos stays at 2, so the last
    // byte can still be read.
    EXPECT_EQ(ReadLong(&r.b), 0);
    EXPECT_TRUE(ReadOverflow(&r.b));
    EXPECT_EQ(r.b.readpos, 2u);
    EXPECT_EQ(ReadByte(&r.b), 3);
    EXPECT_TRUE(ReadOverflow(&r.b)); // sticky
    EXPECT_EQ(r.b.readpos, 3u);
}

// A failed read gives a plain zero or an empty string, so a caller must look at the flag to tell
// it from a stored zero.
TEST(BlockReaders, EveryReaderYieldsZeroOnEmptyBlock)
{
    struct Case {
        const char* name;
        // A double holds any 32-bit integer exactly, so one signature serves these readers without
        // loss.
        std::function<double(Block*)> read;
    } cases[] = {
        {"Char", [](Block* b) { return ReadChar(b); }},
        {"Byte", [](Block* b) { return ReadByte(b); }},
        {"Short", [](Block* b) { return ReadShort(b); }},
        {"Long", [](Block* b) { return ReadLong(b); }},
        {"ULong", [](Block* b) { return ReadULong(b); }},
        {"Float", [](Block* b) { return ReadFloat(b); }},
        {"Angle", [](Block* b) { return ReadAngle(b); }},
        {"Angle16", [](Block* b) { return ReadAngle16(b); }},
        {"Coord", [](Block* b) { return ReadCoord(b); }},
        {"Blend", [](Block* b) { return ReadBlend(b); }},
        {"Offset", [](Block* b) { return ReadOffset(b); }},
        {"String", [](Block* b) { return double(strlen(ReadString(b))); }},
    };
    for (const auto& c : cases) {
        Buf r(0);
        EXPECT_EQ(c.read(&r.b), 0.0) << c.name;
        EXPECT_TRUE(ReadOverflow(&r.b)) << c.name;
        EXPECT_EQ(r.b.readpos, 0u) << c.name;
    }
}

// A vector is three separate coordinate operations, not one unit. Five bytes give 8 / 8 = 1 and 16
// / 8 = 2; the third needs two bytes, finds one, and becomes 0 with readpos still at 4.
TEST(BlockReaders, VectorComponentsCheckedOneByOne)
{
    Buf r = Buf::Holding({8, 0, 16, 0, 24});
    float v[3] = {9, 9, 9};
    ReadPosition(&r.b, v);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 2.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_TRUE(ReadOverflow(&r.b));
    EXPECT_EQ(r.b.readpos, 4u);

    // Writing behaves the same way: two coordinates fit, and the refused third still counts,
    // giving attempted 6.
    Buf w(4);
    const float pos[3] = {1, 2, 3};
    WritePosition(&w.b, pos);
    EXPECT_EQ(w.Stored(), (Bytes{8, 0, 16, 0}));
    EXPECT_EQ(w.b.attempted, 6u);
    EXPECT_TRUE(WriteOverflow(&w.b));
}

TEST(BlockReaders, LengthBeyondSizeIsRefused)
{
    // A reader that sets length itself (the demo block reader) must not open the
    // storage past its capacity.
    Buf r(4);
    r.b.length = 1000;
    // Four bytes would fit the storage, yet the read is refused: a length above size blocks
    // reading altogether.
    EXPECT_EQ(ReadLong(&r.b), 0);
    EXPECT_TRUE(ReadOverflow(&r.b));
    EXPECT_STREQ(ReadString(&r.b), "");
    EXPECT_EQ(BlockRead(&r.b, nullptr, 1), nullptr);
    Buf dst;
    EXPECT_EQ(BlockCopy(&dst.b, &r.b, 1), nullptr);
    // The source is checked before the destination counts anything.
    EXPECT_EQ(dst.b.attempted, 0u);
}

TEST(BlockString, ReadInPlace)
{
    Buf r = Buf::Holding({'a', 'b', 0, 'c'});
    // The result points into the block's storage, so the text lasts only as long as those bytes
    // stay unchanged.
    const char* s = ReadString(&r.b);
    EXPECT_STREQ(s, "ab");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(s), r.bytes); // no copy
    EXPECT_EQ(r.b.readpos, 3u);
    EXPECT_FALSE(ReadOverflow(&r.b));
}

TEST(BlockString, EmptyTextIsOneByte)
{
    Buf r = Buf::Holding({0, 'x', 0});
    EXPECT_STREQ(ReadString(&r.b), "");
    EXPECT_EQ(r.b.readpos, 1u);
    EXPECT_STREQ(ReadString(&r.b), "x");
    EXPECT_FALSE(ReadOverflow(&r.b));
}

// With no NUL before length there is no string to return in place, so the reader gives "", moves
// to the end and raises the flag. Fixed-size reads differ: they leave readpos where it was.
TEST(BlockString, MissingTerminatorConsumesTheRest)
{
    Buf r = Buf::Holding({'a', 'b'});
    EXPECT_STREQ(ReadString(&r.b), "");
    EXPECT_EQ(r.b.readpos, 2u);
    EXPECT_TRUE(ReadOverflow(&r.b));
}

TEST(BlockString, AfterOverflowStillConsumedButEmpty)
{
    Buf r = Buf::Holding({'a', 'b', 0, 'c', 0});
    ReadLong(&r.b);
    ReadLong(&r.b); // fails: only 1 byte left after the first
    ASSERT_TRUE(ReadOverflow(&r.b));
    // Moving readpos back does not clear the flag, so both strings come back empty, yet each call
    // still passes its terminator: 0 to 3, then 3 to 5.
    r.b.readpos = 0;
    EXPECT_STREQ(ReadString(&r.b), "");
    EXPECT_EQ(r.b.readpos, 3u);
    EXPECT_STREQ(ReadString(&r.b), "");
    EXPECT_EQ(r.b.readpos, 5u);
}

// The terminator counts, so "abc" needs 4 bytes and a 3-byte block stores none of it. "ab" needs 3
// and still goes in.
TEST(BlockString, WriteTooLongIsRefusedWhole)
{
    Buf w(3);
    WriteString(&w.b, "abc");
    EXPECT_EQ(w.b.length, 0u);
    EXPECT_EQ(w.b.attempted, 4u);
    EXPECT_TRUE(WriteOverflow(&w.b));
    WriteString(&w.b, "ab");
    EXPECT_EQ(w.Stored(), (Bytes{'a', 'b', 0}));
}

TEST(BlockWrite, RefusedWriteCountsAttemptedAndSmallerWriteFits)
{
    Buf w(3);
    WriteShort(&w.b, 1);
    WriteLong(&w.b, 7);
    EXPECT_EQ(w.b.length, 2u);
    EXPECT_EQ(w.b.attempted - w.b.length, 4u);
    EXPECT_TRUE(WriteOverflow(&w.b));
    WriteByte(&w.b, 9);
    EXPECT_EQ(w.Stored(), (Bytes{1, 0, 9}));
    // 2 + 4 + 1: the refused long stays in the total.
    EXPECT_EQ(w.b.attempted, 7u);
    EXPECT_TRUE(WriteOverflow(&w.b)); // sticky
    EXPECT_FALSE(ReadOverflow(&w.b));
}

TEST(BlockWrite, RawBytes)
{
    Buf w(4);
    BlockWrite(&w.b, "xyz", 3);
    // A zero-length write is accepted and adds nothing, so the total is 3 + 0 + 2 = 5.
    BlockWrite(&w.b, "", 0);
    BlockWrite(&w.b, "12", 2); // refused
    EXPECT_EQ(w.Stored(), (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(w.b.attempted, 5u);
    EXPECT_TRUE(WriteOverflow(&w.b));
}

TEST(BlockRead, ConsumesAndReturnsInPlace)
{
    Buf r = Buf::Holding({1, 2, 3, 4, 5});
    uint8_t out[2] = {};
    const uint8_t* p = BlockRead(&r.b, out, 2);
    EXPECT_EQ(p, r.bytes);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    // With no output buffer the bytes are only consumed, and the caller works from the returned
    // pointer.
    p = BlockRead(&r.b, nullptr, 2);
    EXPECT_EQ(p, r.bytes + 2);
    EXPECT_EQ(r.b.readpos, 4u);
    // A zero-byte read succeeds and returns the current position, so here a null result means
    // failure alone.
    EXPECT_EQ(BlockRead(&r.b, nullptr, 0), r.bytes + 4);
    EXPECT_EQ(BlockRead(&r.b, out, 2), nullptr);
    EXPECT_TRUE(ReadOverflow(&r.b));
    EXPECT_EQ(r.b.readpos, 4u);
    EXPECT_EQ(out[0], 1); // untouched on failure
    // 4 + UINT64_MAX wraps to 3, which is below the length of 5, so a check on that sum would let
    // the read through.
    EXPECT_EQ(BlockRead(&r.b, out, UINT64_MAX), nullptr); // no wrap of the bound check
}

// Copying starts at the source's readpos, appends at the destination's length, advances both, and
// returns where the copied bytes begin.
TEST(BlockCopy, MovesBytesFromReadPosition)
{
    Buf src = Buf::Holding({1, 2, 3, 4});
    ReadByte(&src.b);
    Buf dst(8);
    WriteByte(&dst.b, 9);
    uint8_t* p = BlockCopy(&dst.b, &src.b, 2);
    EXPECT_EQ(p, dst.bytes + 1);
    EXPECT_EQ(dst.Stored(), (Bytes{9, 2, 3}));
    EXPECT_EQ(src.b.readpos, 3u);
    EXPECT_EQ(dst.b.attempted, 3u);
    EXPECT_FALSE(ReadOverflow(&src.b));
    EXPECT_FALSE(WriteOverflow(&dst.b));
}

// When the source is short only its read flag goes up; the destination neither counts nor flags
// the attempt.
TEST(BlockCopy, ShortSourceLeavesDestinationUntouched)
{
    Buf src = Buf::Holding({1, 2});
    Buf dst(8);
    EXPECT_EQ(BlockCopy(&dst.b, &src.b, 3), nullptr);
    EXPECT_TRUE(ReadOverflow(&src.b));
    EXPECT_EQ(src.b.readpos, 0u);
    EXPECT_EQ(dst.b.length, 0u);
    EXPECT_EQ(dst.b.attempted, 0u);
    EXPECT_FALSE(WriteOverflow(&dst.b));
}

// The source has enough here, so the failure belongs to the destination: it counts 3 attempted
// bytes and raises the write flag. The source keeps its position and can supply the smaller copy
// afterwards.
TEST(BlockCopy, FullDestinationLeavesSourceUnmoved)
{
    Buf src = Buf::Holding({1, 2, 3});
    Buf dst(2);
    EXPECT_EQ(BlockCopy(&dst.b, &src.b, 3), nullptr);
    EXPECT_TRUE(WriteOverflow(&dst.b));
    EXPECT_EQ(dst.b.attempted, 3u);
    EXPECT_EQ(dst.b.length, 0u);
    EXPECT_EQ(src.b.readpos, 0u);
    EXPECT_FALSE(ReadOverflow(&src.b));
    // A smaller copy still fits.
    EXPECT_NE(BlockCopy(&dst.b, &src.b, 2), nullptr);
    EXPECT_EQ(dst.Stored(), (Bytes{1, 2}));
}

// Q_ftol truncates toward zero and answers INT32_MIN for whatever does not fit, where a plain C++
// cast would be undefined. That answer is ambiguous: -2147483648.0 gives it as a valid result too.
TEST(BlockFloatConversion, OutOfRangeAndNaNAreDefined)
{
    EXPECT_EQ(Q_ftol(-1.9), -1);
    EXPECT_EQ(Q_ftol(1.9), 1);
    EXPECT_EQ(Q_ftol(2147483647.0), INT32_MAX);
    EXPECT_EQ(Q_ftol(-2147483648.0), INT32_MIN);
    EXPECT_EQ(Q_ftol(1e20), INT32_MIN);
    EXPECT_EQ(Q_ftol(-1e20), INT32_MIN);
    EXPECT_EQ(Q_ftol(std::nan("")), INT32_MIN);
    EXPECT_EQ(Q_ftol(std::numeric_limits<double>::infinity()), INT32_MIN);
    // Writers built on it store the low bytes of INT32_MIN.
    Buf w;
    WriteCoord(&w.b, 1e30f);
    WriteAngle(&w.b, std::numeric_limits<float>::quiet_NaN());
    // INT32_MIN is 0x80000000; the coordinate keeps its low two bytes and the angle its low one,
    // all zero.
    EXPECT_EQ(w.Stored(), (Bytes{0, 0, 0}));
}

TEST(BlockDir, TableIsUnitVectorsWithKnownEntries)
{
    // With entries of equal length, the largest dot product belongs to the closest direction, so
    // nearest-match encoding depends on this.
    for (int i = 0; i < NUM_VERTEXNORMALS; i++) {
        const float* n = avertexnormals[i];
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-5f) << i;
    }
    const float e0[3] = {-0.525731f, 0, 0.850651f};
    const float e1[3] = {-0.442863f, 0.238856f, 0.864188f};
    const float e161[3] = {-0.688191f, -0.587785f, -0.425325f};
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(avertexnormals[0][c], e0[c]);
        EXPECT_EQ(avertexnormals[1][c], e1[c]);
        EXPECT_EQ(avertexnormals[161][c], e161[c]);
    }
}

TEST(BlockDir, EveryEntryEncodesToItsOwnIndexAndBack)
{
    // Ties go to the lowest index, so a duplicated entry would encode as its earlier copy and fail
    // here.
    for (int i = 0; i < NUM_VERTEXNORMALS; i++) {
        Buf w;
        WriteDir(&w.b, avertexnormals[i]);
        ASSERT_EQ(w.b.length, 1u);
        EXPECT_EQ(w.bytes[0], i);
        float v[3];
        ReadDir(&w.b, v);
        EXPECT_EQ(memcmp(v, avertexnormals[i], sizeof v), 0) << i;
    }
}

TEST(BlockDir, NearestEntryAndTies)
{
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(DirToByte(zero), 0); // every entry ties at 0: the lowest index wins
    const float down[3] = {0, 0, -100}; // not normalised
    // Scaling the input by 100 scales each dot product alike, so the nearest entry does not
    // change.
    EXPECT_EQ(DirToByte(down), 84);
    const float nearly_up[3] = {0.01f, 0.02f, 0.99f};
    EXPECT_EQ(DirToByte(nearly_up), 5);
}

TEST(BlockDir, NaNStoresEntryZeroNotAnInvalidIndex)
{
    // Clients refuse direction indexes of 162 and above, so no 255 is ever sent.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float v[3] = {nan, 0, 1};
    Buf w;
    // Ordered comparisons with NaN are false, so no entry can win; the encoder must still produce
    // an index inside the table.
    WriteDir(&w.b, v);
    EXPECT_EQ(w.Stored(), (Bytes{0}));
}

TEST(BlockDir, IndexOutsideTableSetsReadFlagAndYieldsEntryZero)
{
    for (int idx : {162, 200, 255}) {
        Buf r = Buf::Holding({uint8_t(idx)});
        float v[3] = {9, 9, 9};
        // The byte is consumed although its value is refused, unlike a read that runs out of
        // bytes. The output is still a valid unit vector.
        ReadDir(&r.b, v);
        EXPECT_TRUE(ReadOverflow(&r.b)) << idx;
        EXPECT_EQ(r.b.readpos, 1u);
        EXPECT_EQ(memcmp(v, avertexnormals[0], sizeof v), 0) << idx;
    }
    Buf last = Buf::Holding({161});
    float v[3];
    ReadDir(&last.b, v);
    EXPECT_FALSE(ReadOverflow(&last.b));
    // A failed byte read gives 0, itself a valid index, so only the flag tells this from a stored
    // entry 0.
    Buf empty(0);
    ReadDir(&empty.b, v);
    EXPECT_TRUE(ReadOverflow(&empty.b));
    EXPECT_EQ(memcmp(v, avertexnormals[0], sizeof v), 0);
}

TEST(BlockSwap, ReverseBytes)
{
    EXPECT_EQ(SwapShort(0x1234), 0x3412);
    EXPECT_EQ(SwapLong(0x11223344u), 0x44332211u);
    float f = SwapFloat(SwapFloat(3.25f));
    EXPECT_EQ(f, 3.25f);
    float one = SwapFloat(1.0f); // 0x3F800000 -> 0x0000803F
    // Compare the bit pattern as an integer; memcpy is the defined way to get at it.
    uint32_t u;
    memcpy(&u, &one, 4);
    EXPECT_EQ(u, 0x0000803Fu);
}

} // namespace
