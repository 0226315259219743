/*
 * Reads and writes the frame header and the player state delta. Both readers first try a fast path
 * that proves the whole structure lies in the block and then decodes it without further checks;
 * otherwise they go field by field through the Block calls, which note an overflow. The two paths
 * and the writer must agree on field order and sizes. A player state is a flag word, the flagged
 * fields, a mask of changed stats and those stats, so a reader needs the state the delta was made
 * from already in place. Functions on a Block return the byte count, or -1 on overflow.
 */
#include "common/dm2_frame.h"

#include <cstring>

#include "common/block.h"
#include "common/dm2_cursor.h"

namespace {
// Stands in for null server data: protocol 34 and a client recording, so the header has a delta
// and area bits but no connected bytes.
constexpr Serverdata kDefaultDemo = {34, 0, 0, DEMO_CLIENT, {}, 0, {}};
}

// Any output pointer may be null. Outputs whose fields the recording type lacks are left
// untouched: a DEMO_SERVER header sets the frame only, and connected is set for DEMO_RELAY alone.
// After -1 some outputs may already have been stored.
int DM2_ReadFrame(Block* b, const Serverdata* sd, int64_t* frame, int64_t* delta,
                  int* areabits_len, uint8_t* areabits, int* connected_len, uint8_t* connected)
{
    if (!sd)
        sd = &kDefaultDemo;
    uint64_t start = b->readpos;
    // A client's frame header, wholly in the block, read in place: frame,
    // delta, the suppressed count and the area bits.
    if (sd->attract != DEMO_SERVER && sd->attract != DEMO_RELAY && sd->protocol != 26 && !b->read_overflow) {
        const uint64_t readable = DM2_Readable(b);
        const uint8_t* p = b->data + b->readpos;
        // The length byte p[9] may be looked at only once ten bytes are known to be there, which
        // also keeps the subtraction from wrapping. With 4 area bytes the header takes 4 + 4 + 1 +
        // 1 + 4 = 14 bytes.
        if (readable >= 10 && readable - 10 >= p[9]) {
            DM2Cursor c{p};
            const int32_t f = c.Long();
            const int32_t d = c.Long();
            const int len = p[9];
            if (frame)
                *frame = f;
            if (delta)
                *delta = d;
            if (areabits_len)
                *areabits_len = len;
            if (areabits)
                memcpy(areabits, p + 10, size_t(len));
            b->readpos += 10 + uint64_t(len);
            return 10 + len;
        }
    }
    int32_t f = ReadLong(b);
    if (frame)
        *frame = f;
    if (sd->attract != DEMO_SERVER) {
        int32_t d = ReadLong(b);
        if (delta)
            *delta = d;
        if (sd->protocol != 26)
            ReadByte(b); // suppressed-packets count, not used by playback
        int len = ReadByte(b);
        if (areabits_len)
            *areabits_len = len;
        BlockRead(b, areabits, uint64_t(len));
        if (sd->attract == DEMO_RELAY) {
            len = ReadByte(b);
            if (connected_len)
                *connected_len = len;
            BlockRead(b, connected, uint64_t(len));
        }
    }
    return b->read_overflow ? -1 : int(b->readpos - start);
}

// Follows the branches of DM2_ReadFrame, so it needs the same recording type and protocol. A null
// array is sent as length 0, whatever its length argument says, and the suppressed count is
// written as 0.
int DM2_WriteFrame(Block* b, const Serverdata* sd, int64_t frame, int64_t delta,
                   int areabits_len, const uint8_t* areabits, int connected_len, const uint8_t* connected)
{
    if (!sd)
        sd = &kDefaultDemo;
    uint64_t start = b->attempted;
    WriteLong(b, int32_t(frame));
    if (sd->attract != DEMO_SERVER) {
        WriteLong(b, int32_t(delta));
        if (sd->protocol != 26)
            WriteByte(b, 0);
        // A length byte cannot announce more than 255 bytes.
        int alen = areabits ? (areabits_len < 0 ? 0 : areabits_len > 255 ? 255 : areabits_len) : 0;
        WriteByte(b, alen);
        BlockWrite(b, areabits, uint64_t(alen));
        if (sd->attract == DEMO_RELAY) {
            int clen = connected ? (connected_len < 0 ? 0 : connected_len > 255 ? 255 : connected_len) : 0;
            WriteByte(b, clen);
            BlockWrite(b, connected, uint64_t(clen));
        }
    }
    return b->write_overflow ? -1 : int(b->attempted - start);
}

namespace {

// Bytes of the flagged fields that follow a player state's flag word.
constexpr uint64_t SlowFieldsSize(int flags)
{
    // Fields are grouped by their size in bytes. PS_GUNFRAME covers the frame byte and two
    // three-byte vectors, hence 7. PS_ORIGIN with PS_FOV, for example, gives 6 + 1 = 7. A new flag
    // must be added here and in both readers, or the fast path would advance by the wrong amount.
    constexpr int kOne = PS_PMTYPE | PS_PMTIME | PS_PMFLAGS | PS_GUNINDEX | PS_FOV | PS_RDFLAGS;
    constexpr int kThree = PS_VIEWOFFSET | PS_KICKANGLES;
    constexpr int kSix = PS_ORIGIN | PS_VELOCITY | PS_DELTAANGLES | PS_VIEWANGLES;
    return uint64_t(DM2_BitCount(uint32_t(flags & kOne))) + 3 * uint64_t(DM2_BitCount(uint32_t(flags & kThree))) +
           6 * uint64_t(DM2_BitCount(uint32_t(flags & kSix))) + ((flags & PS_GRAVITY) ? 2 : 0) +
           ((flags & PS_GUNFRAME) ? 7 : 0) + ((flags & PS_BLEND) ? 4 : 0);
}

// The same by table, a byte of the flag word at a time: every field has a
// size of its own, so the two bytes' sizes add up.
struct FieldsSizeTable {
    // The largest sums are 26 for the low byte and 23 for the high byte, so a uint8_t is enough.
    uint8_t of_byte[2][256];
};
constexpr FieldsSizeTable kFieldsSize = [] {
    FieldsSizeTable t{};
    for (int v = 0; v < 256; v++) {
        t.of_byte[0][v] = uint8_t(SlowFieldsSize(v));
        t.of_byte[1][v] = uint8_t(SlowFieldsSize(v << 8));
    }
    return t;
}();

constexpr uint64_t FieldsSize(int flags)
{
    return uint64_t(kFieldsSize.of_byte[0][flags & 0xFF]) + kFieldsSize.of_byte[1][(flags >> 8) & 0xFF];
}

// Steps of 7 still reach every value of each byte, since 7 shares no factor with 256 and is
// smaller than it, so each table entry is compared at least once. The steps end at 65534, so
// 0xFFFF is tested apart.
constexpr bool FieldsSizeAgrees()
{
    for (int flags = 0; flags < 0x10000; flags += 7)
        if (FieldsSize(flags) != SlowFieldsSize(flags))
            return false;
    return FieldsSize(0xFFFF) == SlowFieldsSize(0xFFFF);
}
static_assert(FieldsSizeAgrees());

// The player state delta decoded from a body known to be wholly present.
void ReadPSUnchecked(const uint8_t* data, PlayerState* ps, int flags)
{
    // The cursor starts just past the flag word and has no end to check against: the caller must
    // have proved that the flagged fields, the stat mask and the stats are all present.
    DM2Cursor c{data};
    // Skips seven tests at once when none of these fields is sent. A flag tested inside must also
    // be named here, or its bytes would be left unread and the fields after it misread.
    if (flags & (PS_PMTYPE | PS_ORIGIN | PS_VELOCITY | PS_PMTIME | PS_PMFLAGS | PS_GRAVITY | PS_DELTAANGLES)) {
        if (flags & PS_PMTYPE)
            ps->pm_type = c.Byte();
        if (flags & PS_ORIGIN)
            c.ShortPosition(ps->origin);
        if (flags & PS_VELOCITY)
            c.ShortPosition(ps->velocity);
        if (flags & PS_PMTIME)
            ps->pm_time = uint8_t(c.Byte());
        if (flags & PS_PMFLAGS)
            ps->pm_flags = uint8_t(c.Byte());
        if (flags & PS_GRAVITY)
            ps->gravity = int16_t(c.Short());
        if (flags & PS_DELTAANGLES)
            c.ShortPosition(ps->delta_angles);
    }
    if (flags & PS_VIEWOFFSET)
        c.OffsetVec(ps->viewoffset);
    if (flags & PS_VIEWANGLES) {
        ps->viewangles[0] = c.Angle16();
        ps->viewangles[1] = c.Angle16();
        ps->viewangles[2] = c.Angle16();
    }
    if (flags & PS_KICKANGLES)
        c.OffsetVec(ps->kick_angles);
    if (flags & (PS_GUNINDEX | PS_GUNFRAME | PS_BLEND | PS_FOV | PS_RDFLAGS)) {
        if (flags & PS_GUNINDEX)
            ps->gunindex = c.Byte();
        if (flags & PS_GUNFRAME) {
            ps->gunframe = c.Byte();
            c.OffsetVec(ps->gunoffset);
            c.OffsetVec(ps->gunangles);
        }
        if (flags & PS_BLEND)
            for (int i = 0; i < 4; i++)
                ps->blend[i] = c.Blend();
        if (flags & PS_FOV)
            ps->fov = float(c.Byte());
        if (flags & PS_RDFLAGS)
            ps->rdflags = c.Byte();
    }
    uint32_t statbits = uint32_t(c.Long());
    // Visits set bits from the lowest up, the order in which the stats are sent: mask 0x8001 fills
    // stats 0 and 15. Clearing the lowest bit each round ends the loop before __builtin_ctz could
    // be given 0, for which it is undefined.
    while (statbits) {
        const int i = __builtin_ctz(statbits);
        statbits &= statbits - 1;
        ps->stats[i] = int16_t(c.Short());
    }
}

} // namespace

// Applies a delta on top of *ps: unflagged fields and stats keep their values, so the caller must
// fill *ps with the delta source first. After -1 *ps may be partly updated.
int DM2_ReadPS(Block* b, PlayerState* ps)
{
    // A player state arrives every frame: one that is wholly present is
    // decoded without a bound check per field.
    const uint64_t readable = b->read_overflow ? 0 : DM2_Readable(b);
    // Six bytes are the least a state can take: the flag word and the stat mask.
    if (readable >= 6) {
        const uint8_t* p = b->data + b->readpos;
        const int flags = p[0] | p[1] << 8;
        // The size is found in two steps because the stat mask sits behind fields of varying
        // length. With origin and fov flagged, fields is 2 + 7 = 9; two stats then make size 9 + 4
        // + 4 = 17.
        const uint64_t fields = 2 + FieldsSize(flags);
        if (readable >= fields + 4) {
            const uint8_t* q = p + fields;
            const uint32_t statbits = uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
            const uint64_t size = fields + 4 + 2 * uint64_t(DM2_BitCount(statbits));
            if (readable >= size) {
                ReadPSUnchecked(p + 2, ps, flags);
                b->readpos += size;
                return int(size);
            }
        }
    }
    // Reached when the state is not wholly present or the block had already overflowed; nothing
    // has been consumed or stored so far.
    uint64_t start = b->readpos;
    int flags = ReadShort(b);
    if (flags & PS_PMTYPE)
        ps->pm_type = ReadByte(b);
    if (flags & PS_ORIGIN)
        ReadShortPosition(b, ps->origin);
    if (flags & PS_VELOCITY)
        ReadShortPosition(b, ps->velocity);
    if (flags & PS_PMTIME)
        ps->pm_time = uint8_t(ReadByte(b));
    if (flags & PS_PMFLAGS)
        ps->pm_flags = uint8_t(ReadByte(b));
    if (flags & PS_GRAVITY)
        ps->gravity = int16_t(ReadShort(b));
    if (flags & PS_DELTAANGLES)
        ReadShortPosition(b, ps->delta_angles);
    if (flags & PS_VIEWOFFSET)
        ReadOffsetVec(b, ps->viewoffset);
    if (flags & PS_VIEWANGLES) {
        ps->viewangles[0] = ReadAngle16(b);
        ps->viewangles[1] = ReadAngle16(b);
        ps->viewangles[2] = ReadAngle16(b);
    }
    if (flags & PS_KICKANGLES)
        ReadOffsetVec(b, ps->kick_angles);
    if (flags & PS_GUNINDEX)
        ps->gunindex = ReadByte(b);
    if (flags & PS_GUNFRAME) {
        ps->gunframe = ReadByte(b);
        ReadOffsetVec(b, ps->gunoffset);
        ReadOffsetVec(b, ps->gunangles);
    }
    if (flags & PS_BLEND)
        ReadBlendVec(b, ps->blend);
    if (flags & PS_FOV)
        ps->fov = float(ReadByte(b));
    if (flags & PS_RDFLAGS)
        ps->rdflags = ReadByte(b);
    uint32_t statbits = uint32_t(ReadLong(b));
    for (int i = 0; i < MAX_STATS; i++)
        if (statbits & (1u << i))
            ps->stats[i] = int16_t(ReadShort(b));
    return b->read_overflow ? -1 : int(b->readpos - start);
}

namespace {

// Compares by value, so 0.0 and -0.0 count as equal and nothing is sent for such a change; a NaN
// differs even from itself.
template <size_t N>
bool Differs(const float (&a)[N], const float (&b)[N])
{
    for (size_t i = 0; i < N; i++)
        if (a[i] != b[i])
            return true;
    return false;
}

template <size_t N>
bool Differs(const int16_t (&a)[N], const int16_t (&b)[N])
{
    return memcmp(a, b, sizeof a) != 0;
}

} // namespace

// Sends what differs between to and from; neither may be null. The reader must start from the same
// from, or unflagged fields will be wrong. Floats are compared at full precision, so a field may
// be flagged even if its rounded wire value is unchanged.
int DM2_WritePS(Block* b, const PlayerState* to, const PlayerState* from)
{
    uint64_t start = b->attempted;
    int flags = 0;
    if (to->pm_type != from->pm_type)
        flags |= PS_PMTYPE;
    if (Differs(to->origin, from->origin))
        flags |= PS_ORIGIN;
    if (Differs(to->velocity, from->velocity))
        flags |= PS_VELOCITY;
    if (to->pm_time != from->pm_time)
        flags |= PS_PMTIME;
    if (to->pm_flags != from->pm_flags)
        flags |= PS_PMFLAGS;
    if (to->gravity != from->gravity)
        flags |= PS_GRAVITY;
    if (Differs(to->delta_angles, from->delta_angles))
        flags |= PS_DELTAANGLES;
    if (Differs(to->viewoffset, from->viewoffset))
        flags |= PS_VIEWOFFSET;
    if (Differs(to->viewangles, from->viewangles))
        flags |= PS_VIEWANGLES;
    if (Differs(to->kick_angles, from->kick_angles))
        flags |= PS_KICKANGLES;
    if (Differs(to->blend, from->blend))
        flags |= PS_BLEND;
    if (to->fov != from->fov)
        flags |= PS_FOV;
    if (to->rdflags != from->rdflags)
        flags |= PS_RDFLAGS;
    if (to->gunindex != from->gunindex)
        flags |= PS_GUNINDEX;
    // One flag covers the gun's frame, offset and angles, so a change in any of them resends all
    // three.
    if (to->gunframe != from->gunframe || Differs(to->gunoffset, from->gunoffset) ||
        Differs(to->gunangles, from->gunangles))
        flags |= PS_GUNFRAME;

    // From here the order must match DM2_ReadPS, which is not the order of the flag bits: gunindex
    // and gunframe go before blend and fov.
    WriteShort(b, flags);
    if (flags & PS_PMTYPE)
        WriteByte(b, to->pm_type);
    if (flags & PS_ORIGIN)
        WriteShortPosition(b, to->origin);
    if (flags & PS_VELOCITY)
        WriteShortPosition(b, to->velocity);
    if (flags & PS_PMTIME)
        WriteByte(b, to->pm_time);
    if (flags & PS_PMFLAGS)
        WriteByte(b, to->pm_flags);
    if (flags & PS_GRAVITY)
        WriteShort(b, to->gravity);
    if (flags & PS_DELTAANGLES)
        WriteShortPosition(b, to->delta_angles);
    if (flags & PS_VIEWOFFSET)
        WriteOffsetVec(b, to->viewoffset);
    if (flags & PS_VIEWANGLES) {
        WriteAngle16(b, to->viewangles[0]);
        WriteAngle16(b, to->viewangles[1]);
        WriteAngle16(b, to->viewangles[2]);
    }
    if (flags & PS_KICKANGLES)
        WriteOffsetVec(b, to->kick_angles);
    if (flags & PS_GUNINDEX)
        WriteByte(b, to->gunindex);
    if (flags & PS_GUNFRAME) {
        WriteByte(b, to->gunframe);
        WriteOffsetVec(b, to->gunoffset);
        WriteOffsetVec(b, to->gunangles);
    }
    if (flags & PS_BLEND)
        WriteBlendVec(b, to->blend);
    if (flags & PS_FOV)
        WriteByte(b, Q_ftol(to->fov));
    if (flags & PS_RDFLAGS)
        WriteByte(b, to->rdflags);

    // Stat 15 (the one-frame flash) is resent whenever it is set, and also when
    // it returns to 0: the receiver keeps the delta source's value otherwise,
    // and the flash would never go out.
    uint32_t statbits = 0;
    // A flash going from 5 to 0 gets its bit here, as the values differ; one staying at 5 gets it
    // from the test after the loop.
    for (int i = 0; i < MAX_STATS; i++)
        if (to->stats[i] != from->stats[i])
            statbits |= 1u << i;
    if (to->stats[15] != 0)
        statbits |= 1u << 15;
    WriteULong(b, statbits);
    for (int i = 0; i < MAX_STATS; i++)
        if (statbits & (1u << i))
            WriteShort(b, to->stats[i]);
    return b->write_overflow ? -1 : int(b->attempted - start);
}
