// Temp entities, muzzle flashes, sounds and inventory.
#include <gtest/gtest.h>

#include <cmath>

#include "common/block.h"
#include "common/dm2_events.h"
#include "tests/codec/demo_file.h"

namespace {

// Exercises the event codec by writing messages into a Buf, reading them back and comparing sizes,
// bytes and fields, with hand-written byte strings where a round trip alone would prove too
// little. The temp entity tests share a table of wire sizes and a sample record with every field
// filled, so adding a type means adding its row there. Readers and writers return the byte count,
// or -1 on failure, and the failure tests also pin down how far the buffer moved. The Serverdata
// built here sets just the protocol number, which selects between layouts; its other fields stay
// zero.
Serverdata Proto(int protocol)
{
    Serverdata sd{};
    sd.protocol = protocol;
    return sd;
}

// Body sizes (type byte included) of every supported type under protocol 34.
struct TeCase {
    int type;
    int size;
};
// A position is three 16-bit coordinates, 6 bytes, and a direction is one byte indexing the table
// of normals.
constexpr int P = 6, D = 1; // Position, Dir
// The first 1 in each sum is the type byte. Type 40 adds up as 1 + 2 + 1 + 6 + 1 + 1 + 2 + 4 = 18,
// where the last 4 is the wait field that is present only with an id. There is no row for type 31,
// which the codec rejects. The rows for 26 and 27 hold for protocol 34 but swap sizes under
// protocol 31, so tests using other protocols must not take sizes from here.
const TeCase kTempEntitySizes[] = {
    {0, 1 + P + D},  {1, 1 + P + D},  {2, 1 + P + D},  {3, 1 + 2 * P},   {4, 1 + P + D},  {5, 1 + P},
    {6, 1 + P},      {7, 1 + P},      {8, 1 + P},      {9, 1 + P + D},   {10, 1 + 1 + P + D + 1},
    {11, 1 + 2 * P}, {12, 1 + P + D}, {13, 1 + P + D}, {14, 1 + P + D},  {15, 1 + 1 + P + D + 1},
    {16, 1 + 2 + 2 * P}, {17, 1 + P}, {18, 1 + P},     {19, 1 + 2 + 2 * P}, {20, 1 + P},  {21, 1 + P},
    {22, 1 + P},     {23, 1 + 2 * P}, {24, 1 + 2 + 3 * P}, {25, 1 + 1 + P + D + 1}, {26, 1 + P + D},
    {27, 1 + 2 * P}, {28, 1 + P},     {29, 1 + 1 + P + D + 1}, {30, 1 + P + D}, {32, 1 + 2 + 2 + 6 * P},
    {33, 1 + 2 + 2 + 2 * P}, {34, 1 + 2 * P}, {35, 1 + P}, {36, 1 + P + 2}, {37, 1 + 2 * P + 1},
    {38, 1 + 2 + 2 * P}, {39, 1 + 2 + 2 * P}, {40, 1 + 2 + 1 + P + D + 1 + 2 + 4}, {41, 1 + 2 * P},
    {42, 1 + P + D}, {43, 1 + P + D}, {44, 1 + P + D}, {45, 1 + P}, {46, 1 + P + D}, {47, 1 + P},
    {48, 1 + P},     {49, 1 + P},     {50, 1 + 2 + P}, {51, 1 + P},     {52, 1 + P},      {53, 1 + P},     {54, 1 + P},
    {55, 1 + P + D},
};

// Coordinates travel in steps of 1/8, and these values are multiples of it, so they survive the
// wire exactly. Base 10 gives 10, -10.5 and 20.125, which is 80, -84 and 161 on the wire. A base
// with a finer fraction would break the exact comparisons.
void Fill(float v[3], float base)
{
    v[0] = base;
    v[1] = -base - 0.5f;
    v[2] = base * 2 + 0.125f;
}

// Fills every field whatever the type, so a field written to the wrong place or not at all shows
// up as a difference. Each position gets its own base, which keeps them distinguishable.
TempEntity Sample(int type)
{
    TempEntity te{};
    te.type = uint8_t(type);
    Fill(te.pos1, 10);
    Fill(te.pos2, 20);
    Fill(te.pos3, 30);
    Fill(te.pos4, 40);
    Fill(te.pos5, 50);
    Fill(te.pos6, 60);
    // An exact table entry comes back unchanged; an arbitrary vector would return as some nearby
    // normal.
    memcpy(te.dir, avertexnormals[7], sizeof te.dir);
    // 300 is 0x012C, so it needs both bytes of the 16-bit field.
    te.entity = 300;
    te.dest_entity = 17;
    te.count = 12;
    te.color = 0xE0;
    te.magnitude = 1000;
    // Anything other than -1 makes type 40 carry its wait field, as the size table expects.
    te.id = 5;
    te.wait = 1234567;
    return te;
}

// The fields a type does not carry have no defined value; compare what it carries
// by writing both records again.
TEST(TempEntity, EverySupportedTypeRoundTrips)
{
    Serverdata sd = Proto(34);
    for (const TeCase& c : kTempEntitySizes) {
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(DM2_TempEntitySupported(c.type));
        Buf out;
        TempEntity te = Sample(c.type);
        EXPECT_EQ(c.size, DM2_WriteTempEntity(out, &sd, &te));
        TempEntity back;
        // The junk fill makes a missed field visible: if the reader skips something the writer
        // later uses, the second encoding differs from the first.
        memset(&back, 0x55, sizeof back);
        EXPECT_EQ(c.size, DM2_ReadTempEntity(out, &sd, &back));
        EXPECT_EQ(c.type, back.type);
        Buf again;
        EXPECT_EQ(c.size, DM2_WriteTempEntity(again, &sd, &back));
        EXPECT_EQ(Bytes(out.b), Bytes(again.b));
        // Each supported type carries pos1, so this holds for the whole table. The value is -10.5,
        // exact in eighths.
        EXPECT_EQ(te.pos1[1], back.pos1[1]);
    }
}

TEST(TempEntity, EntityFieldsAreZeroWhenTheTypeCarriesNone)
{
    Serverdata sd = Proto(34);
    Buf out;
    TempEntity te = Sample(5);
    DM2_WriteTempEntity(out, &sd, &te);
    TempEntity back;
    // Starting from 0x55 bytes proves that the reader itself stores the zeros. Type 5 is just a
    // type byte and one position, 7 bytes in all.
    memset(&back, 0x55, sizeof back);
    ASSERT_EQ(7, DM2_ReadTempEntity(out, &sd, &back));
    EXPECT_EQ(0, back.entity);
    EXPECT_EQ(0, back.dest_entity);
}

// Fixed bytes pin the field order. A round trip cannot do that, because a reader and writer that
// swap the same two fields still agree with each other.
TEST(TempEntity, FieldsLandInTheirSlots)
{
    Serverdata sd = Proto(34);
    // Type 33: dest_entity, entity, pos2, pos1.
    Buf in({33, 0x11, 0x00, 0x22, 0x00, 8, 0, 16, 0, 24, 0, 0xF8, 0xFF, 0, 0, 0, 0});
    TempEntity te;
    ASSERT_EQ(17, DM2_ReadTempEntity(in, &sd, &te));
    EXPECT_EQ(0x11, te.dest_entity);
    EXPECT_EQ(0x22, te.entity);
    EXPECT_FLOAT_EQ(1.0f, te.pos2[0]);
    EXPECT_FLOAT_EQ(3.0f, te.pos2[2]);
    EXPECT_FLOAT_EQ(-1.0f, te.pos1[0]);
    // Type 32: entity, count (short), then pos2 before pos1.
    Buf in2({32, 1, 0, 0x2C, 0x01, 8, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0});
    // Pads the four remaining positions with zeros: 17 bytes above plus 24 here make the 41 of
    // type 32. The count bytes 0x2C 0x01 are little-endian for 300.
    for (int i = 0; i < 4 * 6; i++)
        WriteByte(in2, 0);
    ASSERT_EQ(41, DM2_ReadTempEntity(in2, &sd, &te));
    EXPECT_EQ(300, te.count);
    EXPECT_FLOAT_EQ(1.0f, te.pos2[0]);
    EXPECT_FLOAT_EQ(2.0f, te.pos1[0]);
}

// Types 37 (force wall) and 50 (widow beam-out) as stock clients read them: a
// colour byte after two positions, and an entity before one position.
TEST(TempEntity, ForceWallAndWidowBeamOutReadAsStockClientsRead)
{
    Serverdata sd = Proto(34);
    const std::vector<uint8_t> wall = {37, 8, 0, 16, 0, 24, 0, 0xF8, 0xFF, 0, 0, 0x10, 0, 0xD0};
    const std::vector<uint8_t> beam = {50, 0x2C, 0x01, 8, 0, 0xF0, 0xFF, 0, 0};
    Buf in_wall(wall), in_beam(beam);
    // A trailing byte stays for the next message.
    WriteByte(in_wall, SVC_NOP);
    WriteByte(in_beam, SVC_NOP);
    TempEntity te{};
    ASSERT_EQ(int(wall.size()), DM2_ReadTempEntity(in_wall, &sd, &te));
    EXPECT_FLOAT_EQ(1.0f, te.pos1[0]);
    EXPECT_FLOAT_EQ(3.0f, te.pos1[2]);
    EXPECT_FLOAT_EQ(-1.0f, te.pos2[0]);
    EXPECT_FLOAT_EQ(2.0f, te.pos2[2]);
    EXPECT_EQ(0xD0, te.color);
    Buf out_wall;
    EXPECT_EQ(int(wall.size()), DM2_WriteTempEntity(out_wall, &sd, &te));
    EXPECT_EQ(wall, Bytes(out_wall.b));

    ASSERT_EQ(int(beam.size()), DM2_ReadTempEntity(in_beam, &sd, &te));
    EXPECT_EQ(300, te.entity);
    // The same record was just used for the wall, so this also checks that an unused entity field
    // is cleared and not left to the caller.
    EXPECT_EQ(0, te.dest_entity);
    EXPECT_FLOAT_EQ(1.0f, te.pos1[0]);
    EXPECT_FLOAT_EQ(-2.0f, te.pos1[1]);
    Buf out_beam;
    EXPECT_EQ(int(beam.size()), DM2_WriteTempEntity(out_beam, &sd, &te));
    EXPECT_EQ(beam, Bytes(out_beam.b));
}

// The two types exchange layouts between protocols 31 and 32. A type byte, position and direction
// take 1 + 6 + 1 = 8 bytes, while two positions take 1 + 6 + 6 = 13. Both sides of the boundary
// are listed, with 26 and 34 further out.
TEST(TempEntity, ProtocolChangesTypes26And27)
{
    struct Case {
        int protocol, type, size;
        bool second_position;
    } cases[] = {
        {34, 26, 8, false}, {32, 26, 8, false}, {31, 26, 13, true}, {26, 26, 13, true},
        {34, 27, 13, true}, {32, 27, 13, true}, {31, 27, 8, false}, {26, 27, 8, false},
    };
    for (const Case& c : cases) {
        // Packs both numbers into one trace value: protocol 31 with type 26 prints as 3126.
        SCOPED_TRACE(c.protocol * 100 + c.type);
        Serverdata sd = Proto(c.protocol);
        TempEntity te = Sample(c.type);
        Buf out;
        EXPECT_EQ(c.size, DM2_WriteTempEntity(out, &sd, &te));
        TempEntity back{};
        EXPECT_EQ(c.size, DM2_ReadTempEntity(out, &sd, &back));
        if (c.second_position) {
            EXPECT_FLOAT_EQ(te.pos2[0], back.pos2[0]);
        } else {
            EXPECT_NEAR(te.dir[2], back.dir[2], 1e-6);
        }
    }
}

TEST(TempEntity, SteamCarriesWaitOnlyWithAnId)
{
    Serverdata sd = Proto(34);
    TempEntity te = Sample(40);
    // An id of -1 means no id, and the four wait bytes are dropped: 18 - 4 = 14.
    te.id = -1;
    Buf out;
    EXPECT_EQ(14, DM2_WriteTempEntity(out, &sd, &te));
    TempEntity back{};
    EXPECT_EQ(14, DM2_ReadTempEntity(out, &sd, &back));
    EXPECT_EQ(-1, back.id);
    // Zero is a real id, so the test for presence must compare with -1 and not with zero.
    te.id = 0;
    Buf out2;
    EXPECT_EQ(18, DM2_WriteTempEntity(out2, &sd, &te));
    EXPECT_EQ(18, DM2_ReadTempEntity(out2, &sd, &back));
    EXPECT_EQ(1234567, back.wait);
}

TEST(TempEntity, UnsupportedTypesFailAfterTheTypeByte)
{
    Serverdata sd = Proto(34);
    // Covers the gap at 31, the first values past the last supported type 55, and the largest
    // value a byte holds.
    for (int type : {31, 56, 57, 100, 200, 255}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(DM2_TempEntitySupported(type));
        // Eight bytes follow the type, so the failure comes from the type and not from a short
        // buffer.
        Buf in({uint8_t(type), 1, 2, 3, 4, 5, 6, 7, 8});
        TempEntity te = Sample(1), keep = te;
        EXPECT_EQ(-1, DM2_ReadTempEntity(in, &sd, &te));
        EXPECT_EQ(1u, in->readpos);
        EXPECT_EQ(0, memcmp(&te, &keep, sizeof te)) << "record untouched";
        Buf out;
        TempEntity w = Sample(type);
        EXPECT_EQ(-1, DM2_WriteTempEntity(out, &sd, &w));
        // The writer has already put the type byte in the block when it fails. A caller that wants
        // to go on with the same block has to cut it back itself.
        EXPECT_EQ(1u, out->length);
    }
}

// Cuts each encoding at every length from 0 to one byte short. Each cut must fail without moving
// readpos past the end, and the caller's record must keep its old contents, which means the reader
// may not store fields as it goes.
TEST(TempEntity, TruncatedBodyFailsAndLeavesTheRecord)
{
    Serverdata sd = Proto(34);
    for (const TeCase& c : kTempEntitySizes) {
        Buf out;
        TempEntity te = Sample(c.type);
        DM2_WriteTempEntity(out, &sd, &te);
        std::vector<uint8_t> bytes = Bytes(out.b);
        for (size_t cut = 0; cut < bytes.size(); cut++) {
            Buf in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
            TempEntity back = Sample(1), keep = back;
            ASSERT_EQ(-1, DM2_ReadTempEntity(in, &sd, &back)) << c.type << " cut " << cut;
            ASSERT_LE(in->readpos, in->length);
            ASSERT_EQ(0, memcmp(&back, &keep, sizeof back));
        }
    }
}

TEST(TempEntity, DirectionIndexBeyondTheTableFails)
{
    Serverdata sd = Proto(34);
    // The table of normals has 162 entries, so 161 is the last valid index. The bad index is tried
    // at the very end of the block and with 32 bytes after it, so that both ways of reading reject
    // it. The output pointer is null to show that the check does not depend on storing a result.
    for (size_t room : {0, 32}) {
        std::vector<uint8_t> wire = {1, 0, 0, 0, 0, 0, 0, 162};
        wire.insert(wire.end(), room, 0);
        Buf in(wire);
        EXPECT_EQ(-1, DM2_ReadTempEntity(in, &sd, nullptr)) << room;
    }
}

// A temp entity reads the same whether it ends the block or has bytes to
// spare after it (the common layouts are then read in place).
TEST(TempEntity, EveryTypeReadsTheSameWithRoomAfterIt)
{
    // Compares field by field, since memcmp over the whole record would also compare any padding.
    // Floats are compared as bytes, so equal junk counts as equal too.
    auto same = [](const TempEntity& a, const TempEntity& b) {
        auto vec = [](const float* x, const float* y) { return memcmp(x, y, 3 * sizeof(float)) == 0; };
        return a.type == b.type && vec(a.pos1, b.pos1) && vec(a.dir, b.dir) && vec(a.pos2, b.pos2) &&
               vec(a.pos3, b.pos3) && vec(a.pos4, b.pos4) && vec(a.pos5, b.pos5) && vec(a.pos6, b.pos6) &&
               a.entity == b.entity && a.dest_entity == b.dest_entity && a.count == b.count &&
               a.color == b.color && a.magnitude == b.magnitude && a.id == b.id && a.wait == b.wait;
    };
    // Protocols 31 and 34 lie on either side of the layout switch for types 26 and 27, so all
    // layouts are covered.
    for (int protocol : {31, 34}) {
        Serverdata sd = Proto(protocol);
        for (const TeCase& c : kTempEntitySizes) {
            SCOPED_TRACE(c.type);
            Buf out;
            TempEntity te = Sample(c.type);
            const int size = DM2_WriteTempEntity(out, &sd, &te);
            ASSERT_GT(size, 0);
            std::vector<uint8_t> wire = Bytes(out.b);
            Buf exact(wire);
            // The 0xEE filler is nonzero, so a reader that strays into it gets values the exact
            // copy cannot have.
            wire.insert(wire.end(), 32, 0xEE);
            Buf roomy(wire);
            TempEntity a, b;
            memset(&a, 0x55, sizeof a);
            memset(&b, 0x55, sizeof b);
            ASSERT_EQ(size, DM2_ReadTempEntity(exact, &sd, &a));
            ASSERT_EQ(size, DM2_ReadTempEntity(roomy, &sd, &b));
            EXPECT_EQ(uint64_t(size), roomy->readpos);
            EXPECT_TRUE(same(a, b));
        }
    }
}

TEST(Muzzleflash, EntityIsUnsignedAndCodeAByte)
{
    // Two bytes of entity and one of code. The code 200 and the entity 0xFFFF would both turn
    // negative if read as signed.
    Buf out;
    EXPECT_EQ(3, DM2_WriteMuzzleflash(out, 1023, 200));
    int e = 0, c = 0;
    EXPECT_EQ(3, DM2_ReadMuzzleflash(out, &e, &c));
    EXPECT_EQ(1023, e);
    EXPECT_EQ(200, c);
    Buf in({0xFF, 0xFF, 7});
    EXPECT_EQ(3, DM2_ReadMuzzleflash(in, &e, &c));
    EXPECT_EQ(65535, e);
    Buf shortin({1, 0});
    EXPECT_EQ(-1, DM2_ReadMuzzleflash(shortin, nullptr, nullptr));
}

struct SoundCase {
    const char* name;
    int index, entity, channel, has_pos;
    float volume, attenuation, offset;
    std::vector<uint8_t> wire;
};

TEST(Sound, Encodings)
{
    // The first wire byte holds flags: 1 volume, 2 attenuation, 4 position, 8 entity and channel,
    // 16 offset. Defaults send no field. Entity and channel share 16 bits as entity * 8 + channel,
    // so 1023 and 7 give 0x1FFF. Volume is scaled by 255 and cut to a whole number (127.5 becomes
    // 127), attenuation by 64 (4 * 64 = 256 leaves a low byte of 0) and offset by 1000. The index
    // is one byte, so 300 goes out as 44.
    const SoundCase cases[] = {
        {"defaults", 5, 0, 0, 0, 1.0f, 1.0f, 0.0f, {0x00, 5}},
        {"entity 1023 channel 7", 5, 1023, 7, 0, 1.0f, 1.0f, 0.0f, {0x08, 5, 0xFF, 0x1F}},
        {"channel without entity is dropped", 5, 0, 3, 0, 1.0f, 1.0f, 0.0f, {0x00, 5}},
        {"half volume", 9, 0, 0, 0, 0.5f, 1.0f, 0.0f, {0x01, 9, 127}},
        {"attenuation 3", 9, 0, 0, 0, 1.0f, 3.0f, 0.0f, {0x02, 9, 192}},
        {"attenuation 4 keeps the low byte", 9, 0, 0, 0, 1.0f, 4.0f, 0.0f, {0x02, 9, 0}},
        {"offset", 9, 0, 0, 0, 1.0f, 1.0f, 0.05f, {0x10, 9, 50}},
        {"position", 300, 0, 0, 1, 1.0f, 1.0f, 0.0f, {0x04, 44, 8, 0, 0xF0, 0xFF, 0, 0}},
    };
    // The same position is passed in every case, so has_pos alone decides whether it is written.
    const float pos[3] = {1, -2, 0};
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buf out;
        EXPECT_EQ(int(c.wire.size()),
                  DM2_WriteSound(out, c.index, c.entity, c.channel, pos, c.has_pos, c.volume, c.attenuation, c.offset));
        EXPECT_EQ(c.wire, Bytes(out.b));
    }
}

TEST(Sound, ReadsDefaultsAndFlaggedFields)
{
    // The odd starting values 7 and 9 show which outputs the reader sets: has_pos is set in any
    // case, the position only when its flag is.
    int index, entity, channel, has_pos = 7;
    float vol, att, ofs, pos[3] = {9, 9, 9};
    Buf d({0x00, 5});
    EXPECT_EQ(2, DM2_ReadSound(d, &index, &vol, &att, &ofs, &entity, &channel, pos, &has_pos));
    EXPECT_EQ(5, index);
    EXPECT_EQ(1.0f, vol);
    EXPECT_EQ(1.0f, att);
    EXPECT_EQ(0.0f, ofs);
    EXPECT_EQ(0, entity);
    EXPECT_EQ(0, channel);
    EXPECT_EQ(0, has_pos);
    EXPECT_EQ(9.0f, pos[0]) << "position untouched";

    // All five flags at once fix the field order: index, volume, attenuation, offset, entity and
    // channel, position. That is 1 + 1 + 1 + 1 + 1 + 2 + 6 = 13 bytes.
    Buf all({0x1F, 200, 127, 192, 50, 0xFF, 0x1F, 8, 0, 16, 0, 0xF8, 0xFF});
    EXPECT_EQ(13, DM2_ReadSound(all, &index, &vol, &att, &ofs, &entity, &channel, pos, &has_pos));
    EXPECT_EQ(200, index);
    EXPECT_FLOAT_EQ(127.0f / 255, vol);
    EXPECT_FLOAT_EQ(3.0f, att);
    EXPECT_FLOAT_EQ(0.05f, ofs);
    EXPECT_EQ(1023, entity);
    EXPECT_EQ(7, channel);
    EXPECT_EQ(1, has_pos);
    EXPECT_EQ(-1.0f, pos[2]);

    // A negative 16-bit value gives a negative entity (arithmetic shift).
    Buf neg({0x08, 1, 0xF9, 0xFF});
    EXPECT_EQ(4, DM2_ReadSound(neg, nullptr, nullptr, nullptr, nullptr, &entity, &channel, nullptr, nullptr));
    EXPECT_EQ(-1, entity);
    EXPECT_EQ(1, channel);
    // With a null position the position bytes are still consumed.
    Buf skip({0x04, 1, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(8, DM2_ReadSound(skip, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &has_pos));
    EXPECT_EQ(1, has_pos);
}

TEST(Sound, TruncatedBodiesFail)
{
    std::vector<uint8_t> full = {0x1F, 200, 127, 192, 50, 0xFF, 0x1F, 8, 0, 16, 0, 0xF8, 0xFF};
    for (size_t cut = 0; cut < full.size(); cut++) {
        Buf in(std::vector<uint8_t>(full.begin(), full.begin() + long(cut)));
        float pos[3];
        EXPECT_EQ(-1, DM2_ReadSound(in, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, pos, nullptr)) << cut;
        EXPECT_LE(in->readpos, in->length);
    }
}

// NaN differs from every number, the default 1.0 included, so the volume flag is set and one byte
// follows. The test checks the flag and the length but not the value of that byte.
TEST(Sound, NaNVolumeCountsAsChanged)
{
    Buf out;
    DM2_WriteSound(out, 1, 0, 0, nullptr, 0, NAN, 1.0f, 0.0f);
    EXPECT_EQ(SOUND_VOLUME, out->data[0]);
    EXPECT_EQ(3u, out->length);
}

TEST(Inventory, RoundTripAndTruncation)
{
    int16_t inv[MAX_ITEMS], back[MAX_ITEMS];
    // Runs from -4000 upward through zero, so both signs and both bytes of each item are
    // exercised.
    for (int i = 0; i < MAX_ITEMS; i++)
        inv[i] = int16_t(i * 37 - 4000);
    Buf out;
    EXPECT_EQ(512, DM2_WriteInventory(out, inv));
    EXPECT_EQ(512, DM2_ReadInventory(out, back));
    EXPECT_EQ(0, memcmp(inv, back, sizeof inv));

    Buf shortin(std::vector<uint8_t>(511, 1));
    // With a null destination a short body is refused before anything is consumed. With a real one
    // the test only requires that readpos stays within the block.
    EXPECT_EQ(-1, DM2_ReadInventory(shortin, nullptr));
    EXPECT_EQ(0u, shortin->readpos) << "nothing consumed";
    Buf shortin2(std::vector<uint8_t>(511, 1));
    EXPECT_EQ(-1, DM2_ReadInventory(shortin2, back));
    EXPECT_LE(shortin2->readpos, 511u);
}

TEST(Events, WritersReportOverflow)
{
    // Each call gets a fresh block smaller than its message: type 3 needs 13 bytes, the muzzle
    // flash 3, the inventory 512, and the sound 10 (flags, index, entity and channel, position).
    // Initialising again between calls matters, because bytes left by a failed write would use up
    // the room.
    uint8_t small[4];
    Block b;
    BlockInit(&b, small, sizeof small);
    Serverdata sd = Proto(34);
    TempEntity te = Sample(3);
    EXPECT_EQ(-1, DM2_WriteTempEntity(&b, &sd, &te));
    BlockInit(&b, small, 2);
    EXPECT_EQ(-1, DM2_WriteMuzzleflash(&b, 1, 1));
    BlockInit(&b, small, sizeof small);
    int16_t inv[MAX_ITEMS] = {};
    EXPECT_EQ(-1, DM2_WriteInventory(&b, inv));
    BlockInit(&b, small, 3);
    const float pos[3] = {};
    EXPECT_EQ(-1, DM2_WriteSound(&b, 1, 1, 1, pos, 1, 1, 1, 0));
}

} // namespace
