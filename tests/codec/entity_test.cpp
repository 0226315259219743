// Entity delta, packet entities and baselines.
#include <gtest/gtest.h>

#include <cmath>

#include "common/block.h"
#include "common/dm2_cursor.h"
#include "common/dm2_entity.h"
#include "tests/codec/demo_file.h"

namespace {

// Everything but the number is zero, so two calls with the same number give equal states and a
// test's delta holds only the fields it sets afterwards.
EntityState Ent(int number)
{
    EntityState e{};
    e.number = number;
    return e;
}

// The members stand in the order DM2_WriteEntity takes them, new state before old. The wire bytes
// serve twice: their count is the expected return value, their contents the expected output.
struct WriteCase {
    const char* name;
    EntityState to, from;
    // Presence is kept apart from the states because it decides the kind of entry: 1 and 1 give a
    // delta, 0 and 1 a removal, 1 and 0 a new entity, which is written even if no field differs.
    int to_present, from_present;
    std::vector<uint8_t> wire;
};

TEST(WriteEntity, ChoosesBitsAndEncodings)
{
    EntityState e5 = Ent(5), e300 = Ent(300), e7 = Ent(7);
    EntityState frame300 = e5;
    frame300.frame = 300;
    EntityState skin = e7;
    // 0x8000 is the first skin number with the sign bit of a 16-bit value set. The writer then
    // sets the 8-bit and 16-bit skin bits together, which means four bytes follow.
    skin.skinnum = 0x8000;
    EntityState event = e7;
    event.event = 1;
    EntityState moved = e7;
    moved.origin[0] = 10;
    EntityState oldorg = e7;
    oldorg.old_origin[1] = 4;
    EntityState small = e7;
    // The largest value that still fits a signed short, the other side of the boundary the skin
    // case tests.
    small.effects = 0x7FFF;
    EntityState neg = e7;
    neg.renderfx = -1;
    // Header bytes come first, the top bit of each telling that another follows, then the number,
    // then the fields, low byte first. Frame 300 is 0x012C, sent as 2C 01; coordinates go in
    // eighths, so x = 10 is sent as 80 and an old_origin y of 4 as 32.
    const WriteCase cases[] = {
        {"frame 300", frame300, e5, 1, 1, {0x80, 0x80, 0x02, 5, 0x2C, 0x01}},
        {"remove 300", e300, e300, 0, 1, {0xC0, 0x01, 0x2C, 0x01}},
        {"skin 0x8000 takes a long", skin, e7, 1, 1, {0x80, 0x80, 0x81, 0x02, 7, 0x00, 0x80, 0x00, 0x00}},
        {"event is sent even when unchanged", event, event, 1, 1, {0x20, 7, 1}},
        {"new entity equal to its baseline", e7, e7, 1, 0, {0x00, 7}},
        {"origin x", moved, e7, 1, 1, {0x01, 7, 80, 0}},
        {"old_origin against the old origin", oldorg, e7, 1, 1,
         {0x80, 0x80, 0x80, 0x01, 7, 0, 0, 32, 0, 0, 0}},
        {"effects 0x7FFF as a short", small, e7, 1, 1, {0x80, 0x80, 0x08, 7, 0xFF, 0x7F}},
        {"negative renderfx as a long", neg, e7, 1, 1, {0x80, 0x90, 0x04, 7, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buf out;
        EXPECT_EQ(int(c.wire.size()), DM2_WriteEntity(out, &c.to, &c.from, c.to_present, c.from_present));
        EXPECT_EQ(c.wire, Bytes(out.b));
    }
}

// With presence the same on both sides and no field changed, the writer adds no bytes at all, not
// even a header. The return value 0 is how a caller tells.
TEST(WriteEntity, NothingToWrite)
{
    EntityState a = Ent(9), b = Ent(9);
    b.old_origin[0] = 99; // the old state's old_origin plays no part
    Buf out;
    EXPECT_EQ(0, DM2_WriteEntity(out, &a, &b, 1, 1));
    EXPECT_EQ(0, DM2_WriteEntity(out, &a, &b, 0, 0));
    // Fields are compared as floats, not as bytes. Negative zero therefore costs nothing on the
    // wire, while NaN, unequal to everything, is always sent.
    a.origin[2] = -0.0f;
    EXPECT_EQ(0, DM2_WriteEntity(out, &a, &b, 1, 1)) << "-0.0 equals 0.0";
    a.origin[2] = NAN;
    EXPECT_GT(DM2_WriteEntity(out, &a, &b, 1, 1), 0) << "NaN differs";
}

// Every field through the writer and reader, alone and together.
TEST(Entity, FieldsRoundTrip)
{
    // The number is above 255 so that the 16-bit number form is covered too.
    EntityState to = Ent(700);
    // Each coordinate has to be a multiple of 1/8 and each angle a multiple of 360/256, or the
    // byte comparison at the end fails on rounding. This one is -32767 eighths, close to the
    // lowest a signed short holds.
    to.origin[0] = -4095.875f;
    to.origin[1] = 12.5f;
    to.origin[2] = 1;
    to.angles[0] = 90;
    to.angles[1] = -45;
    // 178.59375 degrees, or 127 steps: the largest angle a signed byte can carry. One step more
    // would come back as -180.
    to.angles[2] = 180 - 360.0f / 256;
    to.old_origin[0] = 3;
    to.modelindex = 255;
    to.modelindex2 = 1;
    to.modelindex3 = 2;
    to.modelindex4 = 3;
    to.frame = 0x7FFF;
    // The integer fields are picked to take different widths: this skin needs four bytes, the
    // effects below two, the renderfx one.
    to.skinnum = 0x12345678;
    to.effects = 0x4000;
    to.renderfx = 200;
    to.solid = -31000;
    to.sound = 44;
    to.event = 2;
    EntityState from = Ent(700);
    Buf out;
    ASSERT_GT(DM2_WriteEntity(out, &to, &from, 1, 1), 0);
    uint32_t bits = 0;
    // The mask has to be read first: it leaves the read position at the first field and supplies
    // the bits that tell DM2_ReadEntity which fields follow.
    EXPECT_EQ(700, DM2_ReadEntityMask(out, &bits));
    // The reader only changes what the bits name, so it must start from the same state the writer
    // compared against.
    EntityState back = from;
    EXPECT_EQ(1, DM2_ReadEntity(out, &back, bits));
    EXPECT_EQ(out->length, out->readpos);
    EXPECT_FALSE(out->read_overflow);
    EXPECT_EQ(0, memcmp(&to, &back, sizeof to));
}

TEST(Entity, FrameSixteenReplacesTheByte)
{
    // With both frame bits set the reader takes the byte 5 first and then the short 0x1234, which
    // overwrites it. Skipping the byte would put every later field out of step.
    Buf in({5, 0x34, 0x12});
    EntityState e = Ent(1);
    DM2_ReadEntity(in, &e, ENT_FRAME8 | ENT_FRAME16);
    EXPECT_EQ(0x1234, e.frame);
    Buf neg({0xFF, 0xFF});
    DM2_ReadEntity(neg, &e, ENT_FRAME16);
    EXPECT_EQ(-1, e.frame) << "16-bit frame is signed";
}

TEST(Entity, MaskReadsContinuationBytes)
{
    // Bytes join low to high: 0x80, 0x01 gives 0x0180, whose 0x0100 bit asks for a two-byte
    // number, so 2C 01 is 300. In the third case that bit is clear and the number is the single
    // byte 3. No range is checked here, as 65535 shows; the packet and baseline readers refuse
    // such numbers.
    struct Case {
        std::vector<uint8_t> wire;
        uint32_t bits;
        int number;
    } cases[] = {
        {{0x01, 9}, 0x01, 9},
        {{0x80, 0x01, 0x2C, 0x01}, 0x0180, 300},
        {{0x80, 0x80, 0x80, 0x01, 3}, 0x01808080, 3},
        {{0x00, 0x00}, 0, 0},
        {{0x80, 0x01, 0xFF, 0xFF}, 0x0180, 65535},
    };
    for (const auto& c : cases) {
        Buf in(c.wire);
        uint32_t bits = 0;
        EXPECT_EQ(c.number, DM2_ReadEntityMask(in, &bits));
        EXPECT_EQ(c.bits, bits);
    }
}

// The in-place reads give what the checked reads give, bit for bit, for
// every value on the wire.
TEST(Cursor, AnglesAndCoordsMatchTheCheckedReads)
{
    for (uint32_t v = 0; v < 0x10000; v++) {
        uint8_t bytes[2] = {uint8_t(v), uint8_t(v >> 8)};
        // Five bytes for three reads in a row: two for the 16-bit angle, two for the coordinate,
        // one for the 8-bit angle.
        Buf b({bytes[0], bytes[1], bytes[0], bytes[1], bytes[0]});
        DM2Cursor c{bytes};
        const float a16 = c.Angle16();
        DM2Cursor d{bytes};
        const float coord = d.Coord();
        DM2Cursor e{bytes};
        const float a8 = e.Angle();
        // The order of these declarators matters, since each call advances the same block. They
        // are initialised left to right, matching the layout of the buffer.
        const float want16 = ReadAngle16(b), want_coord = ReadCoord(b), want8 = ReadAngle(b);
        // Comparing bytes tells 0.0 from -0.0, which == would not. ASSERT stops at the first bad
        // value instead of reporting thousands.
        ASSERT_EQ(0, memcmp(&a16, &want16, 4)) << v;
        ASSERT_EQ(0, memcmp(&coord, &want_coord, 4)) << v;
        ASSERT_EQ(0, memcmp(&a8, &want8, 4)) << v;
    }
}

// An empty frame and a set of baselines to read against. Both are on the heap because a DemoFrame
// holds a state for every possible entity.
struct Frames {
    std::unique_ptr<DemoFrame> frame = std::make_unique<DemoFrame>();
    std::unique_ptr<DemoFrame> baseline = std::make_unique<DemoFrame>();
    Frames()
    {
        // Tests compare whole frames with memcmp, so every byte needs a known value.
        memset(frame.get(), 0, sizeof(DemoFrame));
        memset(baseline.get(), 0, sizeof(DemoFrame));
        // A baseline carries its own slot number, so an entity brought in by copying it gets the
        // right number without further work.
        for (int n = 0; n < MAX_EDICTS; n++)
            baseline->entities[n].number = n;
    }
};

TEST(PacketEntity, NewEntityStartsFromItsBaseline)
{
    Frames f;
    f.baseline->entities[12].modelindex = 7;
    f.baseline->entities[12].origin[1] = 64;
    // Three entries: 12 with no fields, 12 with an x of 0x0010, which is 16 eighths or 2.0, and
    // the 0 0 that ends the list. Each call below consumes one of them.
    Buf in({0x00, 12, 0x01, 12, 0x10, 0x00, 0x00, 0x00});
    EXPECT_EQ(12, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get()));
    EXPECT_EQ(0, memcmp(&f.frame->entities[12], &f.baseline->entities[12], sizeof(EntityState)));
    EXPECT_TRUE(BitTest(f.frame->present, 12));
    // Already present: applied on top of the frame's state.
    EXPECT_EQ(12, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get()));
    EXPECT_EQ(2.0f, f.frame->entities[12].origin[0]);
    EXPECT_EQ(64.0f, f.frame->entities[12].origin[1]);
    EXPECT_EQ(0, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get())) << "0 0 ends the list";
}

// Stock clients end the list at entity number 0 whatever its bits say, and
// read no body for it: the byte after the number is the next message.
TEST(PacketEntity, EntityNumberZeroEndsTheListWhateverItsBits)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;  // the terminator, then one byte that must stay unread
        uint64_t used;
    } cases[] = {
        {"no bits", {0x00, 0x00, 0xAA}, 2},
        {"origin x", {ENT_ORIGIN_X, 0x00, 0xAA}, 2},
        {"remove", {ENT_REMOVE, 0x00, 0xAA}, 2},
        {"16-bit number", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0x00, 0x00, 0xAA}, 4},
        {"four header bytes", {0x80 | ENT_ORIGIN_X, 0x80, 0x80, 0x01, 0x00, 0xAA}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frames f;
        // A full copy, so that a stray write anywhere in the frame shows up, not only one in slot
        // 0.
        auto before = std::make_unique<DemoFrame>(*f.frame);
        Buf in(c.wire);
        EXPECT_EQ(0, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get()));
        EXPECT_EQ(c.used, in->readpos);
        EXPECT_EQ(0, memcmp(before.get(), f.frame.get(), sizeof(DemoFrame))) << "entity 0 is never stored";
        Buf list(c.wire);
        uint16_t numbers[MAX_EDICTS];
        // Starts at -1 so that the 0 expected below proves the reader stored a count.
        int count = -1;
        EXPECT_EQ(0, DM2_ReadPacketEntities(list, f.frame.get(), f.baseline.get(), numbers, &count));
        EXPECT_EQ(0, count);
        EXPECT_EQ(c.used, list->readpos);
    }
}

// An entry that changes no field (some servers send one for every entity of
// every frame) keeps a present entity as it is and brings an absent one in
// from its baseline, with an 8-bit or a 16-bit number; cut short, it fails.
TEST(PacketEntity, EntriesWithoutFields)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        int number;     // what the reader returns
        bool present;   // whether the entity was in the frame before
        uint64_t used;
    } cases[] = {
        {"8-bit, present", {0x00, 12}, 12, true, 2},
        {"8-bit, absent", {0x00, 12}, 12, false, 2},
        {"16-bit, present", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0x2C, 0x01}, 300, true, 4},
        {"16-bit, absent", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0x2C, 0x01}, 300, false, 4},
        {"16-bit, a small number", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0x05, 0x00}, 5, false, 4},
        {"16-bit, the last entity", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0xFF, 0x03}, 1023, false, 4},
        {"16-bit, beyond the table", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0x00, 0x04}, -1, false, 4},
        {"16-bit, cut after three bytes", {ENT_MOREBITS1, ENT_NUMBER16 >> 8, 0x2C}, -1, false, 0},
        {"8-bit, cut after the header", {0x00}, -1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Failing cases have no number to seed, so 300 stands in to give the frame and baseline
        // some contents.
        const int n = c.number > 0 ? c.number : 300;
        for (bool as_list : {false, true}) {
            Frames f;
            f.baseline->entities[n].modelindex = 9;
            f.baseline->entities[n].origin[2] = 24;
            // The present entity is made to differ from its baseline in two fields; the comparison
            // at the end can then tell which of the two the reader used.
            if (c.present) {
                BitSet(f.frame->present, n);
                f.frame->entities[n] = f.baseline->entities[n];
                f.frame->entities[n].modelindex = 3;
                f.frame->entities[n].origin[2] = -8;
            }
            const EntityState want = c.present ? f.frame->entities[n] : f.baseline->entities[n];
            auto before = std::make_unique<DemoFrame>(*f.frame);
            std::vector<uint8_t> wire = c.wire;
            // Only good entries get a terminator. Added to a cut one, the zeros would supply its
            // missing bytes: a lone 0x00 header would turn into a valid end of list.
            if (as_list && c.number > 0)
                wire.insert(wire.end(), {0x00, 0x00});
            Buf in(wire);
            uint16_t numbers[MAX_EDICTS];
            int count = -1;
            const int got = as_list ? DM2_ReadPacketEntities(in, f.frame.get(), f.baseline.get(), numbers, &count)
                                    : DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get());
            if (c.number < 0) {
                EXPECT_EQ(-1, got);
                EXPECT_LE(in->readpos, in->length);
                EXPECT_EQ(0, memcmp(before.get(), f.frame.get(), sizeof(DemoFrame))) << "the frame stays untouched";
                continue;
            }
            // The single reader returns the entity number, the list reader 0 on success, having
            // also consumed the two terminator bytes.
            EXPECT_EQ(as_list ? 0 : c.number, got);
            EXPECT_EQ(c.used + (as_list ? 2 : 0), in->readpos);
            EXPECT_TRUE(BitTest(f.frame->present, n));
            EXPECT_EQ(0, memcmp(&want, &f.frame->entities[n], sizeof want));
            if (as_list) {
                ASSERT_EQ(1, count);
                EXPECT_EQ(c.number, numbers[0]);
            }
        }
    }
}

TEST(PacketEntity, RemoveClearsPresence)
{
    Frames f;
    BitSet(f.frame->present, 300);
    // 0xC0 is the removal bit plus the continuation bit, and 0x01 selects the 16-bit number,
    // 0x012C or 300. A removal has no fields after the number.
    Buf in({0xC0, 0x01, 0x2C, 0x01});
    EXPECT_EQ(300, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get()));
    EXPECT_FALSE(BitTest(f.frame->present, 300));
}

TEST(PacketEntity, NumbersBeyondTheTableAreRefused)
{
    // 1024 is the first number past the table, whose last entry is 1023.
    for (int number : {1024, 4000, 65535}) {
        Frames f;
        auto before = std::make_unique<DemoFrame>(*f.frame);
        // The entry is complete, with a z coordinate after the number, so only the number can be
        // the cause of the refusal.
        Buf in({0x80, 0x03, uint8_t(number), uint8_t(number >> 8), 0xFF, 0xFF, 0x00, 0x00});
        EXPECT_EQ(-1, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get())) << number;
        EXPECT_EQ(0, memcmp(before.get(), f.frame.get(), sizeof(DemoFrame)));
        Buf in2({0x80, 0x03, uint8_t(number), uint8_t(number >> 8), 0xFF, 0xFF});
        auto base_before = std::make_unique<DemoFrame>(*f.baseline);
        EXPECT_EQ(-1, DM2_ReadBaselineEntity(in2, f.baseline.get()));
        EXPECT_EQ(0, memcmp(base_before.get(), f.baseline.get(), sizeof(DemoFrame)));
    }
}

TEST(PacketEntity, ABlockAtTheEndMarkerIsNotRead)
{
    // The block reader leaves length at the end marker, past the storage's
    // size; bytes beyond the size form a valid entry that must not be read.
    uint8_t storage[16] = {0x01, 5, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00};
    Block b;
    BlockInit(&b, storage, 0);
    b.length = DM2_END_MARKER;
    Frames f;
    uint32_t bits = 0;
    // The mask reader returns 0 here, the same as for a real terminator; only the overflow flag
    // tells them apart, so a caller has to check it.
    EXPECT_EQ(0, DM2_ReadEntityMask(&b, &bits));
    EXPECT_TRUE(ReadOverflow(&b));
    // The failed read left its overflow flag on the block, so each reader gets a freshly
    // initialised one.
    BlockInit(&b, storage, 0);
    b.length = DM2_END_MARKER;
    EXPECT_EQ(-1, DM2_ReadPacketEntity(&b, f.frame.get(), f.baseline.get()));
    EXPECT_FALSE(BitTest(f.frame->present, 5));
    EXPECT_EQ(0u, b.readpos);
    EntityState e{};
    BlockInit(&b, storage, 0);
    b.length = DM2_END_MARKER;
    DM2_ReadEntity(&b, &e, ENT_ORIGIN_X | ENT_ORIGIN_Y);
    EXPECT_TRUE(ReadOverflow(&b));
    // Had the storage been read, its first two bytes, 0x0501, would have given 160.125.
    EXPECT_EQ(0.0f, e.origin[0]);
}

TEST(PacketEntity, TruncatedEntriesFail)
{
    EntityState to = Ent(600), from = Ent(600);
    // These fields bring in a short, a four-byte skin and a three-coordinate old_origin, so the
    // cuts fall inside values of several widths as well as inside the header and the number.
    to.origin[0] = 1;
    to.skinnum = 0x10000;
    to.old_origin[2] = 5;
    to.solid = 3;
    Buf out;
    DM2_WriteEntity(out, &to, &from, 1, 1);
    std::vector<uint8_t> bytes = Bytes(out.b);
    // Tries every proper prefix, the empty one included. The full length is left out because it
    // would succeed.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        Frames f;
        Buf in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        EXPECT_EQ(-1, DM2_ReadPacketEntity(in, f.frame.get(), f.baseline.get())) << cut;
        EXPECT_LE(in->readpos, in->length);
        Buf in2(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        EXPECT_EQ(-1, DM2_ReadBaselineEntity(in2, f.baseline.get())) << cut;
    }
}

TEST(PacketEntities, WritesChangesRemovalsAndTheTerminator)
{
    Frames from, to;
    auto baseline = std::make_unique<DemoFrame>(*from.baseline);
    baseline->entities[3].modelindex = 4;
    // 2 unchanged, 3 new (from its baseline), 400 moved, 500 removed.
    for (Frames* f : {&from, &to}) {
        f->frame->entities[2] = Ent(2);
        f->frame->entities[2].modelindex = 9;
        BitSet(f->frame->present, 2);
        f->frame->entities[400] = Ent(400);
        BitSet(f->frame->present, 400);
    }
    from.frame->entities[500] = Ent(500);
    BitSet(from.frame->present, 500);
    // The new frame still holds a state for 500 but no presence bit, and the bit alone makes it a
    // removal.
    to.frame->entities[500] = Ent(500);
    to.frame->entities[3] = baseline->entities[3];
    BitSet(to.frame->present, 3);
    to.frame->entities[400].origin[2] = 8;
    Buf out;
    // Entries go in ascending order: 3 without fields; 400 (0x0190) with z = 8 sent as 64; 500
    // (0x01F4) removed; then 0 0. Entity 2 is unchanged and takes no bytes.
    std::vector<uint8_t> expect = {0x00, 3, 0x80, 0x03, 0x90, 0x01, 64, 0, 0xC0, 0x01, 0xF4, 0x01, 0, 0};
    EXPECT_EQ(int(expect.size()), DM2_WritePacketEntities(out, to.frame.get(), from.frame.get(), baseline.get()));
    EXPECT_EQ(expect, Bytes(out.b));

    // Reading them on top of the old frame gives the new one.
    DemoFrame* cur = from.frame.get();
    int n;
    // The loop stops on the terminator's 0 as well as on an error's -1, which is why n is checked
    // after it.
    while ((n = DM2_ReadPacketEntity(out, cur, baseline.get())) > 0) {
    }
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, memcmp(cur->present, to.frame->present, sizeof cur->present));
    for (int e : {2, 3, 400})
        EXPECT_EQ(0, memcmp(&cur->entities[e], &to.frame->entities[e], sizeof(EntityState))) << e;

    uint8_t small[10];
    Block b;
    BlockInit(&b, small, sizeof small);
    EXPECT_EQ(-1, DM2_WritePacketEntities(&b, to.frame.get(), from.frame.get(), baseline.get()));
}

TEST(PacketEntities, TheSlotNumbersTheEntity)
{
    Frames from, to;
    // Present in the new frame, equal to its baseline, but its state says 0:
    // written as entity 6, never as the end of the list.
    to.frame->entities[6] = from.baseline->entities[6];
    to.frame->entities[6].number = 0;
    BitSet(to.frame->present, 6);
    Buf out;
    // Two bytes for the entry and two for the terminator. The old frame lacks entity 6, so it is
    // written although no field differs.
    EXPECT_EQ(4, DM2_WritePacketEntities(out, to.frame.get(), from.frame.get(), from.baseline.get()));
    EXPECT_EQ((std::vector<uint8_t>{0x00, 6, 0, 0}), Bytes(out.b));
}

} // namespace
