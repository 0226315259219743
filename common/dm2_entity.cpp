#include "common/dm2_entity.h"

#include <cstring>

#include "common/block.h"
#include "common/dm2_cursor.h"

namespace {

// The header and number from bytes known to be present; returns their end.
[[gnu::always_inline]] inline const uint8_t* ReadMaskUnchecked(const uint8_t* q, uint32_t* bits, int* number)
{
    uint32_t v = *q++;
    if (v & ENT_MOREBITS1)
        v |= uint32_t(*q++) << 8;
    if (v & ENT_MOREBITS2)
        v |= uint32_t(*q++) << 16;
    if (v & ENT_MOREBITS3)
        v |= uint32_t(*q++) << 24;
    int n = *q++;
    if (v & ENT_NUMBER16)
        n |= int(*q++) << 8;
    *bits = v;
    *number = n;
    return q;
}

// The header and number; the public reader's body, inlined into the packet
// entity reader, which runs once per entity of every frame.
inline int ReadMask(Block* b, uint32_t* bits)
{
    // Six bytes cover the longest header and number: read them unchecked.
    if (DM2_Readable(b) >= 6) {
        const uint8_t* p = b->data + b->readpos;
        uint32_t v;
        int n;
        b->readpos += uint64_t(ReadMaskUnchecked(p, &v, &n) - p);
        if (bits)
            *bits = v;
        return n;
    }
    uint32_t v = uint32_t(ReadByte(b));
    if (v & ENT_MOREBITS1)
        v |= uint32_t(ReadByte(b)) << 8;
    if (v & ENT_MOREBITS2)
        v |= uint32_t(ReadByte(b)) << 16;
    if (v & ENT_MOREBITS3)
        v |= uint32_t(ReadByte(b)) << 24;
    if (bits)
        *bits = v;
    return (v & ENT_NUMBER16) ? int(ReadShort(b)) : ReadByte(b);
}

// Reads one of the byte / unsigned short / long size pairs.
int32_t ReadSized(Block* b, uint32_t bits, uint32_t low, uint32_t high)
{
    uint32_t both = low | high;
    if ((bits & both) == both)
        return ReadLong(b);
    if (bits & low)
        return ReadByte(b);
    return ReadShort(b);
}

void WriteSized(Block* b, uint32_t bits, uint32_t low, uint32_t high, int32_t v)
{
    uint32_t both = low | high;
    if ((bits & both) == both)
        WriteLong(b, v);
    else if (bits & low)
        WriteByte(b, v);
    else
        WriteShort(b, v);
}

// Which size bits a changed value needs.
uint32_t SizeBits(int32_t v, uint32_t low, uint32_t high)
{
    uint32_t u = uint32_t(v);
    if (u <= 0xFF)
        return low;
    if (u <= 0x7FFF)
        return high;
    return low | high;
}

bool IsInSet(const uint8_t* set, int n) { return BitTest(set, n); }


// Bytes of the body that these header bits announce.
constexpr uint64_t BodySize(uint32_t bits)
{
    constexpr uint32_t kOneByte = ENT_MODEL | ENT_MODEL2 | ENT_MODEL3 | ENT_MODEL4 | ENT_FRAME8 | ENT_ANGLE_X |
                                  ENT_ANGLE_Y | ENT_ANGLE_Z | ENT_SOUND | ENT_EVENT;
    constexpr uint32_t kTwoBytes = ENT_FRAME16 | ENT_ORIGIN_X | ENT_ORIGIN_Y | ENT_ORIGIN_Z | ENT_SOLID;
    // A size pair: low bit alone 1 byte, high bit alone 2, both 4.
    auto sized = [bits](uint32_t low, uint32_t high) -> uint64_t {
        return ((bits & low) ? 1u : 0u) + ((bits & high) ? 2u : 0u) + ((bits & low) && (bits & high) ? 1u : 0u);
    };
    return uint64_t(DM2_BitCount(bits & kOneByte)) + 2 * uint64_t(DM2_BitCount(bits & kTwoBytes)) +
           ((bits & ENT_OLDORIGIN) ? 6 : 0) + sized(ENT_SKIN8, ENT_SKIN16) + sized(ENT_EFFECTS8, ENT_EFFECTS16) +
           sized(ENT_RENDERFX8, ENT_RENDERFX16);
}

// BodySize by table: each header byte's fields, then one more byte for each
// size pair given both its bits (the pairs' bits lie in different bytes).
struct BodySizeTable {
    uint8_t of_byte[4][256];
};
constexpr BodySizeTable kBodySize = [] {
    BodySizeTable t{};
    for (int k = 0; k < 4; k++)
        for (uint32_t v = 0; v < 256; v++)
            t.of_byte[k][v] = uint8_t(BodySize(v << (8 * k)));
    return t;
}();

constexpr uint64_t QuickBodySize(uint32_t bits)
{
    const uint32_t both = (((bits >> 9) & ENT_SKIN8) | ((bits >> 5) & ENT_EFFECTS8) | ((bits >> 6) & ENT_RENDERFX8)) & bits;
    return uint64_t(kBodySize.of_byte[0][bits & 0xFF]) + kBodySize.of_byte[1][(bits >> 8) & 0xFF] +
           kBodySize.of_byte[2][(bits >> 16) & 0xFF] + kBodySize.of_byte[3][bits >> 24] +
           ((both >> 16) & 1) + ((both >> 14) & 1) + ((both >> 12) & 1);
}

constexpr bool QuickBodySizeAgrees()
{
    static_assert((ENT_SKIN16 >> 9) == ENT_SKIN8 && (ENT_EFFECTS16 >> 5) == ENT_EFFECTS8 &&
                  (ENT_RENDERFX16 >> 6) == ENT_RENDERFX8);
    uint32_t x = 0x9E3779B9u;
    for (int i = 0; i < 4096; i++) {
        x = x * 1664525u + 1013904223u;
        if (QuickBodySize(x) != BodySize(x) || QuickBodySize(1u << (i & 31)) != BodySize(1u << (i & 31)))
            return false;
    }
    return QuickBodySize(0xFFFFFFFFu) == BodySize(0xFFFFFFFFu);
}
static_assert(QuickBodySizeAgrees());

// The longest header (four bit bytes and a 16-bit number) and the longest
// body: with that much left in the block an entry is read with no check at
// all, not even of its own size.
constexpr uint64_t kMaxHeader = 6;
constexpr uint64_t kMaxBody = BodySize(0xFFFFFFFFu);
static_assert(kMaxBody == 38);
static_assert(ENT_ORIGIN_X == 1 << 0 && ENT_ORIGIN_Y == 1 << 1 && ENT_ORIGIN_Z == 1 << 9 && ENT_ANGLE_X == 1 << 10 &&
              ENT_ANGLE_Y == 1 << 2 && ENT_ANGLE_Z == 1 << 3);

// The float at *dst becomes v when take is 1, and stays as it is when 0.
[[gnu::always_inline]] inline void Keep(float* dst, float v, uint32_t take)
{
    uint32_t old, fresh;
    memcpy(&old, dst, 4);
    memcpy(&fresh, &v, 4);
    const uint32_t mask = 0u - take;
    const uint32_t r = (old & ~mask) | (fresh & mask);
    memcpy(dst, &r, 4);
}

// Three values of kSize bytes each, any of them sent (h0..h2 are 0 or 1),
// read from where each would be and kept by mask, with no branch; the bytes
// past the last one sent must be readable. Returns the end of those sent.
template <int kSize, float (DM2Cursor::*kRead)()>
[[gnu::always_inline]] inline const uint8_t* KeepThree(const uint8_t* q, float v[3], uint32_t h0, uint32_t h1,
                                                      uint32_t h2)
{
    Keep(&v[0], (DM2Cursor{q}.*kRead)(), h0);
    Keep(&v[1], (DM2Cursor{q + kSize * h0}.*kRead)(), h1);
    Keep(&v[2], (DM2Cursor{q + kSize * (h0 + h1)}.*kRead)(), h2);
    return q + kSize * (h0 + h1 + h2);
}

// Fields come in groups (models, sizes, origin, angles, the rest): a body
// tests the group before its fields, as most deltas touch few groups. With
// kRoomy the caller has made sure the longest body fits before the end of
// the block, wherever in it this one starts: which of the three coordinates
// and three angles an entry sends varies from entry to entry, and they are
// then read without a branch. Returns the end of the body.
template <bool kRoomy = false>
[[gnu::always_inline]] inline const uint8_t* ReadBodyUnchecked(const uint8_t* data, EntityState* es, uint32_t bits)
{
    DM2Cursor c{data};
    if (bits & (ENT_MODEL | ENT_MODEL2 | ENT_MODEL3 | ENT_MODEL4)) {
        if (bits & ENT_MODEL)
            es->modelindex = c.Byte();
        if (bits & ENT_MODEL2)
            es->modelindex2 = c.Byte();
        if (bits & ENT_MODEL3)
            es->modelindex3 = c.Byte();
        if (bits & ENT_MODEL4)
            es->modelindex4 = c.Byte();
    }
    if (bits & ENT_FRAME8)
        es->frame = c.Byte();
    if (bits & ENT_FRAME16)
        es->frame = int16_t(c.Short());
    if (bits & (ENT_SKIN8 | ENT_SKIN16 | ENT_EFFECTS8 | ENT_EFFECTS16 | ENT_RENDERFX8 | ENT_RENDERFX16)) {
        if (bits & (ENT_SKIN8 | ENT_SKIN16))
            es->skinnum = c.Sized(bits, ENT_SKIN8, ENT_SKIN16);
        if (bits & (ENT_EFFECTS8 | ENT_EFFECTS16))
            es->effects = c.Sized(bits, ENT_EFFECTS8, ENT_EFFECTS16);
        if (bits & (ENT_RENDERFX8 | ENT_RENDERFX16))
            es->renderfx = c.Sized(bits, ENT_RENDERFX8, ENT_RENDERFX16);
    }
    if (kRoomy) {
        c.p = KeepThree<2, &DM2Cursor::Coord>(c.p, es->origin, bits & 1, (bits >> 1) & 1, (bits >> 9) & 1);
        c.p = KeepThree<1, &DM2Cursor::Angle>(c.p, es->angles, (bits >> 10) & 1, (bits >> 2) & 1, (bits >> 3) & 1);
    } else {
        if (bits & (ENT_ORIGIN_X | ENT_ORIGIN_Y | ENT_ORIGIN_Z)) {
            if (bits & ENT_ORIGIN_X)
                es->origin[0] = c.Coord();
            if (bits & ENT_ORIGIN_Y)
                es->origin[1] = c.Coord();
            if (bits & ENT_ORIGIN_Z)
                es->origin[2] = c.Coord();
        }
        if (bits & (ENT_ANGLE_X | ENT_ANGLE_Y | ENT_ANGLE_Z)) {
            if (bits & ENT_ANGLE_X)
                es->angles[0] = c.Angle();
            if (bits & ENT_ANGLE_Y)
                es->angles[1] = c.Angle();
            if (bits & ENT_ANGLE_Z)
                es->angles[2] = c.Angle();
        }
    }
    if (bits & (ENT_OLDORIGIN | ENT_SOUND | ENT_EVENT | ENT_SOLID)) {
        if (bits & ENT_OLDORIGIN) {
            es->old_origin[0] = c.Coord();
            es->old_origin[1] = c.Coord();
            es->old_origin[2] = c.Coord();
        }
        if (bits & ENT_SOUND)
            es->sound = c.Byte();
        if (bits & ENT_EVENT)
            es->event = c.Byte();
        if (bits & ENT_SOLID)
            es->solid = int16_t(c.Short());
    }
    return c.p;
}

inline int ReadBody(Block* b, EntityState* es, uint32_t bits)
{
    // Packet entities are the bulk of a demo: a body that is wholly present
    // is decoded without a bound check per field.
    uint64_t size = QuickBodySize(bits);
    if (size && DM2_Readable(b) >= size) {
        ReadBodyUnchecked(b->data + b->readpos, es, bits);
        b->readpos += size;
        return (bits & ENT_REMOVE) ? 0 : 1;
    }
    if (bits & ENT_MODEL)
        es->modelindex = ReadByte(b);
    if (bits & ENT_MODEL2)
        es->modelindex2 = ReadByte(b);
    if (bits & ENT_MODEL3)
        es->modelindex3 = ReadByte(b);
    if (bits & ENT_MODEL4)
        es->modelindex4 = ReadByte(b);
    if (bits & ENT_FRAME8)
        es->frame = ReadByte(b);
    if (bits & ENT_FRAME16)
        es->frame = int16_t(ReadShort(b));
    if (bits & (ENT_SKIN8 | ENT_SKIN16))
        es->skinnum = ReadSized(b, bits, ENT_SKIN8, ENT_SKIN16);
    if (bits & (ENT_EFFECTS8 | ENT_EFFECTS16))
        es->effects = ReadSized(b, bits, ENT_EFFECTS8, ENT_EFFECTS16);
    if (bits & (ENT_RENDERFX8 | ENT_RENDERFX16))
        es->renderfx = ReadSized(b, bits, ENT_RENDERFX8, ENT_RENDERFX16);
    if (bits & ENT_ORIGIN_X)
        es->origin[0] = ReadCoord(b);
    if (bits & ENT_ORIGIN_Y)
        es->origin[1] = ReadCoord(b);
    if (bits & ENT_ORIGIN_Z)
        es->origin[2] = ReadCoord(b);
    if (bits & ENT_ANGLE_X)
        es->angles[0] = ReadAngle(b);
    if (bits & ENT_ANGLE_Y)
        es->angles[1] = ReadAngle(b);
    if (bits & ENT_ANGLE_Z)
        es->angles[2] = ReadAngle(b);
    if (bits & ENT_OLDORIGIN)
        ReadPosition(b, es->old_origin);
    if (bits & ENT_SOUND)
        es->sound = ReadByte(b);
    if (bits & ENT_EVENT)
        es->event = ReadByte(b);
    if (bits & ENT_SOLID)
        es->solid = int16_t(ReadShort(b));
    return (bits & ENT_REMOVE) ? 0 : 1;
}

} // namespace

int DM2_ReadEntityMask(Block* b, uint32_t* bits) { return ReadMask(b, bits); }

int DM2_ReadEntity(Block* b, EntityState* es, uint32_t bits) { return ReadBody(b, es, bits); }

namespace {

// The entry changed entity n's record (or may have), in the run's last frame.
inline void NoteChanged(DemoRun* run, int n)
{
    if (run) {
        run->recent[n >> 6] |= uint64_t(1) << (n & 63);
        if (run->changed_at[n] != run->last) {
            const int slot = int(run->last & (2 * UPDATE_BACKUP - 1));
            run->changes[slot][run->change_count[slot]++] = uint16_t(n);
            run->changed_at[n] = run->last;
        }
    }
}

// Where the entity stands now becomes where it was last seen.
inline void NoteSeen(float (*seen)[3], int n, const EntityState* es)
{
    if (seen) {
        seen[n][0] = es->origin[0];
        seen[n][1] = es->origin[1];
        seen[n][2] = es->origin[2];
    }
}

// An entry cut short, or near the block's end: read field by field with the
// checked reads, which name an overflow.
[[gnu::noinline]] int ReadPacketEntityChecked(Block* b, DemoFrame* frame, const DemoFrame* baseline, float (*seen)[3],
                                              DemoRun* run)
{
    uint32_t bits = 0;
    int n = ReadMask(b, &bits);
    if (b->read_overflow)
        return -1;
    // Entity 0 ends the list whatever its bits say, and its body is never
    // read: stock clients stop there, and the next byte is the next message.
    if (n == 0)
        return 0;
    // Numbers beyond the entity table name nothing; the frame stays untouched.
    if (n >= MAX_EDICTS)
        return -1;
    EntityState* es = &frame->entities[n];
    if (!IsInSet(frame->present, n))
        *es = baseline->entities[n];
    NoteChanged(run, n);
    if (ReadBody(b, es, bits))
        BitSet(frame->present, n);
    else
        BitClear(frame->present, n);
    if (b->read_overflow)
        return -1;
    if (BitTest(frame->present, n))
        NoteSeen(seen, n, es);
    return n;
}

// An entry wholly in the block, decoded in place; the caller has checked
// that at least two bytes remain. Returns the entity number (0 at the end of
// the list, -1 for a number past the table) and moves *pos past the entry,
// or returns -2 and leaves *pos alone when the entry may run past end.
[[gnu::always_inline]] inline int ReadEntryInPlace(const uint8_t** pos, const uint8_t* end, DemoFrame* frame,
                                                   const DemoFrame* baseline, float (*seen)[3], DemoRun* run)
{
    const uint8_t* p = *pos;
    const uint64_t readable = uint64_t(end - p);
    // The commonest entry of all in some servers' recordings: no field
    // changed, with an 8-bit number (two bytes) or a 16-bit one (four).
    const bool wide = p[0] == ENT_MOREBITS1 && p[1] == (ENT_NUMBER16 >> 8) && readable >= 4;
    if (p[0] == 0 || wide) {
        const int n = wide ? (p[2] | p[3] << 8) : p[1];
        *pos = p + (wide ? 4 : 2);
        if (n == 0)
            return 0;
        if (n >= MAX_EDICTS)
            return -1;
        EntityState* es = &frame->entities[n];
        if (!IsInSet(frame->present, n)) {
            *es = baseline->entities[n];
            BitSet(frame->present, n);
            NoteChanged(run, n);
        }
        NoteSeen(seen, n, es);
        return n;
    }
    // The list's end, last in its block, has a one-byte header and number.
    if (readable < kMaxHeader && (p[0] & ENT_MOREBITS1))
        return -2;
    uint32_t bits;
    int n;
    const uint8_t* body = ReadMaskUnchecked(p, &bits, &n);
    const uint64_t header = uint64_t(body - p);
    if (n == 0 || n >= MAX_EDICTS) {
        *pos = body;
        return n == 0 ? 0 : -1;
    }
    // Well inside the block not even the body's size is worked out.
    if (readable < kMaxHeader + kMaxBody && readable - header < QuickBodySize(bits))
        return -2;
    EntityState* es = &frame->entities[n];
    if (!IsInSet(frame->present, n))
        *es = baseline->entities[n];
    NoteChanged(run, n);
    *pos = readable >= kMaxHeader + kMaxBody ? ReadBodyUnchecked<true>(body, es, bits)
                                             : ReadBodyUnchecked(body, es, bits);
    if (bits & ENT_REMOVE) {
        BitClear(frame->present, n);
    } else {
        BitSet(frame->present, n);
        NoteSeen(seen, n, es);
    }
    return n;
}

} // namespace

int DM2_ReadPacketEntity(Block* b, DemoFrame* frame, const DemoFrame* baseline)
{
    const uint64_t readable = b->read_overflow ? 0 : DM2_Readable(b);
    if (readable >= 2) {
        const uint8_t* p = b->data + b->readpos;
        const int n = ReadEntryInPlace(&p, p + readable, frame, baseline, nullptr, nullptr);
        if (n != -2) {
            b->readpos = uint64_t(p - b->data);
            return n;
        }
    }
    return ReadPacketEntityChecked(b, frame, baseline, nullptr, nullptr);
}

int DM2_ReadPacketEntities(Block* b, DemoFrame* frame, const DemoFrame* baseline, uint16_t* numbers, int* count,
                           float (*seen_origin)[3], DemoRun* run)
{
    // The list is read with its cursor, count and pointers in registers: the
    // presence bits are bytes, and a store through them would otherwise make
    // the block's fields be read back from memory for every entry.
    int c = 0;
    if (!b->read_overflow) {
        const uint8_t* const data = b->data;
        const uint8_t* p = data + b->readpos;
        const uint8_t* const end = p + DM2_Readable(b);
        while (end - p >= 2) {
            const int n = ReadEntryInPlace(&p, end, frame, baseline, seen_origin, run);
            if (n == -2)
                break;
            if (n <= 0) {
                b->readpos = uint64_t(p - data);
                *count = c;
                return n;
            }
            if (c < MAX_EDICTS)
                numbers[c++] = uint16_t(n);
        }
        b->readpos = uint64_t(p - data);
    }
    // An entry cut short or near the block's end: the checked reads.
    for (;;) {
        const int n = ReadPacketEntityChecked(b, frame, baseline, seen_origin, run);
        if (n <= 0) {
            *count = c;
            return n;
        }
        if (c < MAX_EDICTS)
            numbers[c++] = uint16_t(n);
    }
}

int DM2_ReadBaselineEntity(Block* b, DemoFrame* baseline)
{
    uint32_t bits = 0;
    int n = DM2_ReadEntityMask(b, &bits);
    if (b->read_overflow || n >= MAX_EDICTS)
        return -1;
    DM2_ReadEntity(b, &baseline->entities[n], bits);
    return b->read_overflow ? -1 : n;
}

int DM2_WriteEntity(Block* b, const EntityState* to, const EntityState* from, int to_present, int from_present)
{
    if (!to_present && !from_present)
        return 0;
    uint32_t bits = 0;
    if (!to_present) {
        bits = ENT_REMOVE;
    } else {
        if (to->origin[0] != from->origin[0])
            bits |= ENT_ORIGIN_X;
        if (to->origin[1] != from->origin[1])
            bits |= ENT_ORIGIN_Y;
        if (to->origin[2] != from->origin[2])
            bits |= ENT_ORIGIN_Z;
        if (to->angles[0] != from->angles[0])
            bits |= ENT_ANGLE_X;
        if (to->angles[1] != from->angles[1])
            bits |= ENT_ANGLE_Y;
        if (to->angles[2] != from->angles[2])
            bits |= ENT_ANGLE_Z;
        if (to->modelindex != from->modelindex)
            bits |= ENT_MODEL;
        if (to->modelindex2 != from->modelindex2)
            bits |= ENT_MODEL2;
        if (to->modelindex3 != from->modelindex3)
            bits |= ENT_MODEL3;
        if (to->modelindex4 != from->modelindex4)
            bits |= ENT_MODEL4;
        if (to->frame != from->frame)
            bits |= uint32_t(to->frame) <= 0xFF ? ENT_FRAME8 : ENT_FRAME16;
        if (to->skinnum != from->skinnum)
            bits |= SizeBits(to->skinnum, ENT_SKIN8, ENT_SKIN16);
        if (to->effects != from->effects)
            bits |= SizeBits(to->effects, ENT_EFFECTS8, ENT_EFFECTS16);
        if (to->renderfx != from->renderfx)
            bits |= SizeBits(to->renderfx, ENT_RENDERFX8, ENT_RENDERFX16);
        if (to->old_origin[0] != from->origin[0] || to->old_origin[1] != from->origin[1] ||
            to->old_origin[2] != from->origin[2])
            bits |= ENT_OLDORIGIN;
        if (to->sound != from->sound)
            bits |= ENT_SOUND;
        if (to->solid != from->solid)
            bits |= ENT_SOLID;
        if (to->event != 0)
            bits |= ENT_EVENT;
        if (bits == 0 && from_present)
            return 0;
    }

    uint64_t start = b->attempted;
    if (to->number >= 256)
        bits |= ENT_NUMBER16;
    if (bits >= 0x01000000)
        bits |= ENT_MOREBITS1 | ENT_MOREBITS2 | ENT_MOREBITS3;
    else if (bits >= 0x00010000)
        bits |= ENT_MOREBITS1 | ENT_MOREBITS2;
    else if (bits >= 0x00000100)
        bits |= ENT_MOREBITS1;

    WriteByte(b, int(bits & 0xFF));
    if (bits & ENT_MOREBITS1)
        WriteByte(b, int((bits >> 8) & 0xFF));
    if (bits & ENT_MOREBITS2)
        WriteByte(b, int((bits >> 16) & 0xFF));
    if (bits & ENT_MOREBITS3)
        WriteByte(b, int(bits >> 24));
    if (bits & ENT_NUMBER16)
        WriteShort(b, to->number);
    else
        WriteByte(b, to->number);

    if (bits & ENT_MODEL)
        WriteByte(b, to->modelindex);
    if (bits & ENT_MODEL2)
        WriteByte(b, to->modelindex2);
    if (bits & ENT_MODEL3)
        WriteByte(b, to->modelindex3);
    if (bits & ENT_MODEL4)
        WriteByte(b, to->modelindex4);
    if (bits & ENT_FRAME8)
        WriteByte(b, to->frame);
    if (bits & ENT_FRAME16)
        WriteShort(b, to->frame);
    if (bits & (ENT_SKIN8 | ENT_SKIN16))
        WriteSized(b, bits, ENT_SKIN8, ENT_SKIN16, to->skinnum);
    if (bits & (ENT_EFFECTS8 | ENT_EFFECTS16))
        WriteSized(b, bits, ENT_EFFECTS8, ENT_EFFECTS16, to->effects);
    if (bits & (ENT_RENDERFX8 | ENT_RENDERFX16))
        WriteSized(b, bits, ENT_RENDERFX8, ENT_RENDERFX16, to->renderfx);
    if (bits & ENT_ORIGIN_X)
        WriteCoord(b, to->origin[0]);
    if (bits & ENT_ORIGIN_Y)
        WriteCoord(b, to->origin[1]);
    if (bits & ENT_ORIGIN_Z)
        WriteCoord(b, to->origin[2]);
    if (bits & ENT_ANGLE_X)
        WriteAngle(b, to->angles[0]);
    if (bits & ENT_ANGLE_Y)
        WriteAngle(b, to->angles[1]);
    if (bits & ENT_ANGLE_Z)
        WriteAngle(b, to->angles[2]);
    if (bits & ENT_OLDORIGIN)
        WritePosition(b, to->old_origin);
    if (bits & ENT_SOUND)
        WriteByte(b, to->sound);
    if (bits & ENT_EVENT)
        WriteByte(b, to->event);
    if (bits & ENT_SOLID)
        WriteShort(b, to->solid);
    return b->write_overflow ? -1 : int(b->attempted - start);
}

int DM2_WritePacketEntities(Block* b, const DemoFrame* to, const DemoFrame* from, const DemoFrame* baseline)
{
    uint64_t start = b->attempted;
    for (int n = 1; n < MAX_EDICTS; n++) {
        int to_present = IsInSet(to->present, n);
        int from_present = IsInSet(from->present, n);
        if (!to_present && !from_present)
            continue;
        const EntityState* old = from_present ? &from->entities[n] : &baseline->entities[n];
        const EntityState* cur = &to->entities[n];
        // The slot decides the number on the wire: a state whose own number
        // is stale (0 in a hand-built frame) would otherwise be sent as
        // another entity, or as the end of the list.
        EntityState renumbered;
        if (cur->number != n) {
            renumbered = *cur;
            renumbered.number = n;
            cur = &renumbered;
        }
        DM2_WriteEntity(b, cur, old, to_present, from_present);
    }
    WriteShort(b, 0);
    return b->write_overflow ? -1 : int(b->attempted - start);
}
