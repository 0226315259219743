/*
 * Reads and writes the event messages of a demo block: temp entities, muzzle flashes, sounds and
 * inventories. Each reader returns the bytes it consumed and each writer the bytes it put out,
 * with -1 on failure, so a block walker can go from message to message. Temp entities first go
 * through a table from type to wire layout, which the reader and the writer share, so both must
 * handle a layout's fields in the same order. The commonest temp entities are decoded straight
 * from the block's bytes; everything else uses the checked block functions.
 */
#include "common/dm2_events.h"

#include <array>
#include <cstring>

#include "common/block.h"
#include "common/dm2_cursor.h"

namespace {

// Wire layouts of the temp entity types; two types changed between protocol
// versions and are resolved against the demo's server data.
enum Layout : uint8_t {
    // Must stay the first value: the table starts zeroed, and a type nobody assigns has to come
    // out as this.
    TE_NONE,          // not supported
    TE_POS_DIR,       // pos1, dir
    TE_POS,           // pos1
    TE_POS_POS,       // pos1, pos2
    TE_SPLASH,        // count (byte), pos1, dir, color (byte)
    TE_ENT_POS_POS,   // entity, pos1, pos2
    TE_ENT_POS3,      // entity, pos1, pos2, pos3
    TE_WIDOW_BEAM,    // entity, count (short), pos2, pos1, pos3..pos6 (type 32)
    TE_DEST_ENT,      // dest_entity, entity, pos2, pos1 (type 33)
    TE_POS_ENT,       // pos1, entity (type 36)
    TE_ENT_POS,       // entity, pos1 (type 50)
    TE_POS_POS_COLOR, // pos1, pos2, color (byte) (type 37)
    // The wait is on the wire only when id is not -1, so the message is 18 bytes with it and 14
    // without, type byte included.
    TE_STEAM,         // id, count, pos1, dir, color, magnitude, [wait] (type 40)
    TE_PROTO_26,      // type 26: pos1, pos2 up to protocol 31, else pos1, dir
    TE_PROTO_27,      // type 27: pos1, pos2 from protocol 32 on, else pos1, dir
};

// Built at compile time with 256 entries, so that a type byte cannot index past it. The types left
// at TE_NONE are 31 and 56 to 255.
constexpr auto kLayouts = [] {
    std::array<Layout, 256> t{};
    for (int i : {0, 1, 2, 4, 9, 12, 13, 14, 30, 42, 43, 44, 46, 55})
        t[i] = TE_POS_DIR;
    for (int i : {5, 6, 7, 8, 17, 18, 20, 21, 22, 28, 35, 45, 47, 48, 49, 51, 52, 53, 54})
        t[i] = TE_POS;
    for (int i : {3, 11, 23, 34, 41})
        t[i] = TE_POS_POS;
    for (int i : {10, 15, 25, 29})
        t[i] = TE_SPLASH;
    for (int i : {16, 19, 38, 39})
        t[i] = TE_ENT_POS_POS;
    t[24] = TE_ENT_POS3;
    t[26] = TE_PROTO_26;
    t[27] = TE_PROTO_27;
    t[32] = TE_WIDOW_BEAM;
    t[33] = TE_DEST_ENT;
    t[36] = TE_POS_ENT;
    t[37] = TE_POS_POS_COLOR;
    t[40] = TE_STEAM;
    t[50] = TE_ENT_POS;
    return t;
}();

// Turns a type into a layout that can be read or written; TE_PROTO_26 and TE_PROTO_27 never leave
// this function. Without server data protocol 34 is assumed. The two types swap layouts between
// protocols 31 and 32: at 31 type 26 has two positions and type 27 a direction, at 32 it is the
// other way round.
Layout LayoutOf(int type, const Serverdata* sd)
{
    Layout l = kLayouts[type & 0xFF];
    int64_t protocol = sd ? sd->protocol : 34;
    if (l == TE_PROTO_26)
        return protocol <= 31 ? TE_POS_POS : TE_POS_DIR;
    if (l == TE_PROTO_27)
        return protocol >= 32 ? TE_POS_POS : TE_POS_DIR;
    return l;
}

} // namespace

// Unlike LayoutOf, which masks the type to a byte, this refuses numbers outside 0..255: 256 is
// unsupported here, not taken for type 0. Types 26 and 27 count as supported, as either protocol
// gives them a layout.
bool DM2_TempEntitySupported(int type)
{
    return type >= 0 && type <= 255 && kLayouts[type] != TE_NONE;
}

namespace {

// The commonest layouts (bullet hits, blood, explosions, rail trails) read in
// place when the longest of them is wholly in the block; 0 when the entity
// is of another layout or names no direction the table has.
[[gnu::always_inline]] inline int ReadTempEntityInPlace(Block* b, const Serverdata* sd, TempEntity* out)
{
    // These bytes are read with no bounds check of their own; the caller must have made sure that
    // 13 are there.
    const uint8_t* p = b->data + b->readpos;
    const Layout l = LayoutOf(p[0], sd);
    if (l != TE_POS_DIR && l != TE_POS && l != TE_POS_POS)
        return 0;
    // The direction index follows the type byte and six bytes of position, hence offset 7. Testing
    // it before anything is consumed lets the checked path start again from the type byte, and
    // keeps the table lookup below in range.
    if (l == TE_POS_DIR && p[7] >= NUM_VERTEXNORMALS)
        return 0;
    // Zeroed so that fields the layout does not carry read as 0 and not as leftovers.
    TempEntity te{};
    te.type = p[0];
    DM2Cursor c{p + 1};
    for (float& v : te.pos1)
        v = c.Coord();
    if (l == TE_POS_DIR)
        memcpy(te.dir, avertexnormals[c.Byte()], sizeof te.dir);
    if (l == TE_POS_POS)
        for (float& v : te.pos2)
            v = c.Coord();
    // Taken from how far the cursor moved: 7 bytes for one position, 8 with a direction, 13 for
    // two positions. It is never 0, which leaves 0 free to mean "not handled here".
    const int size = int(c.p - p);
    b->readpos += uint64_t(size);
    if (out)
        *out = te;
    return size;
}

} // namespace

// Tries the in-place path, then the checked readers. A short entity near the end of the block, say
// a 7-byte one with 10 bytes left, fails the 13-byte test and is read by the switch with the same
// result. out may be null, when the entity is only stepped over.
int DM2_ReadTempEntity(Block* b, const Serverdata* sd, TempEntity* out)
{
    // Type and two positions: 13 bytes.
    if (!b->read_overflow && DM2_Readable(b) >= 13)
        if (const int size = ReadTempEntityInPlace(b, sd, out))
            return size;
    uint64_t start = b->readpos;
    TempEntity te{};
    te.type = uint8_t(ReadByte(b));
    // Checked before the layout is chosen, as a type that could not be read must not select one.
    if (b->read_overflow)
        return -1;
    switch (LayoutOf(te.type, sd)) {
    case TE_NONE:
        return -1;
    case TE_POS_DIR:
        ReadPosition(b, te.pos1);
        ReadDir(b, te.dir);
        break;
    case TE_POS:
        ReadPosition(b, te.pos1);
        break;
    case TE_POS_POS:
        ReadPosition(b, te.pos1);
        ReadPosition(b, te.pos2);
        break;
    case TE_SPLASH:
        te.count = int16_t(ReadByte(b));
        ReadPosition(b, te.pos1);
        ReadDir(b, te.dir);
        te.color = int16_t(ReadByte(b));
        break;
    case TE_ENT_POS_POS:
        te.entity = int16_t(ReadShort(b));
        ReadPosition(b, te.pos1);
        ReadPosition(b, te.pos2);
        break;
    case TE_ENT_POS3:
        te.entity = int16_t(ReadShort(b));
        ReadPosition(b, te.pos1);
        ReadPosition(b, te.pos2);
        ReadPosition(b, te.pos3);
        break;
    // Here and in TE_DEST_ENT, pos2 comes before pos1 on the wire; sorting the reads would swap
    // the two ends.
    case TE_WIDOW_BEAM:
        te.entity = int16_t(ReadShort(b));
        te.count = int16_t(ReadShort(b));
        ReadPosition(b, te.pos2);
        ReadPosition(b, te.pos1);
        ReadPosition(b, te.pos3);
        ReadPosition(b, te.pos4);
        ReadPosition(b, te.pos5);
        ReadPosition(b, te.pos6);
        break;
    case TE_DEST_ENT:
        te.dest_entity = int16_t(ReadShort(b));
        te.entity = int16_t(ReadShort(b));
        ReadPosition(b, te.pos2);
        ReadPosition(b, te.pos1);
        break;
    case TE_POS_ENT:
        ReadPosition(b, te.pos1);
        te.entity = int16_t(ReadShort(b));
        break;
    case TE_ENT_POS:
        te.entity = int16_t(ReadShort(b));
        ReadPosition(b, te.pos1);
        break;
    case TE_POS_POS_COLOR:
        ReadPosition(b, te.pos1);
        ReadPosition(b, te.pos2);
        te.color = int16_t(ReadByte(b));
        break;
    case TE_STEAM:
        te.id = int16_t(ReadShort(b));
        te.count = int16_t(ReadByte(b));
        ReadPosition(b, te.pos1);
        ReadDir(b, te.dir);
        te.color = int16_t(ReadByte(b));
        te.magnitude = int16_t(ReadShort(b));
        // An id of -1 has no wait after it; reading one would eat four bytes of the next message.
        if (te.id != -1)
            te.wait = ReadLong(b);
        break;
    case TE_PROTO_26:
    case TE_PROTO_27:
        return -1; // resolved by LayoutOf
    }
    // One test covers all the reads of the switch, and it stands before the copy so that out is
    // left alone on failure.
    if (b->read_overflow)
        return -1;
    if (out)
        *out = te;
    return int(b->readpos - start);
}

// Mirrors the switch in DM2_ReadTempEntity field by field; a change to one needs the same change
// in the other. The same server data must be given to both, or types 26 and 27 are written in one
// layout and read in the other.
int DM2_WriteTempEntity(Block* b, const Serverdata* sd, const TempEntity* te)
{
    uint64_t start = b->attempted;
    WriteByte(b, te->type);
    switch (LayoutOf(te->type, sd)) {
    case TE_NONE:
    case TE_PROTO_26:
    case TE_PROTO_27:
        return -1;
    case TE_POS_DIR:
        WritePosition(b, te->pos1);
        WriteDir(b, te->dir);
        break;
    case TE_POS:
        WritePosition(b, te->pos1);
        break;
    case TE_POS_POS:
        WritePosition(b, te->pos1);
        WritePosition(b, te->pos2);
        break;
    case TE_SPLASH:
        WriteByte(b, te->count);
        WritePosition(b, te->pos1);
        WriteDir(b, te->dir);
        WriteByte(b, te->color);
        break;
    case TE_ENT_POS_POS:
        WriteShort(b, te->entity);
        WritePosition(b, te->pos1);
        WritePosition(b, te->pos2);
        break;
    case TE_ENT_POS3:
        WriteShort(b, te->entity);
        WritePosition(b, te->pos1);
        WritePosition(b, te->pos2);
        WritePosition(b, te->pos3);
        break;
    case TE_WIDOW_BEAM:
        WriteShort(b, te->entity);
        WriteShort(b, te->count);
        WritePosition(b, te->pos2);
        WritePosition(b, te->pos1);
        WritePosition(b, te->pos3);
        WritePosition(b, te->pos4);
        WritePosition(b, te->pos5);
        WritePosition(b, te->pos6);
        break;
    case TE_DEST_ENT:
        WriteShort(b, te->dest_entity);
        WriteShort(b, te->entity);
        WritePosition(b, te->pos2);
        WritePosition(b, te->pos1);
        break;
    case TE_POS_ENT:
        WritePosition(b, te->pos1);
        WriteShort(b, te->entity);
        break;
    case TE_ENT_POS:
        WriteShort(b, te->entity);
        WritePosition(b, te->pos1);
        break;
    case TE_POS_POS_COLOR:
        WritePosition(b, te->pos1);
        WritePosition(b, te->pos2);
        WriteByte(b, te->color);
        break;
    case TE_STEAM:
        WriteShort(b, te->id);
        WriteByte(b, te->count);
        WritePosition(b, te->pos1);
        WriteDir(b, te->dir);
        WriteByte(b, te->color);
        WriteShort(b, te->magnitude);
        // Same condition as in the reader, which decides from the id alone whether a wait follows.
        if (te->id != -1)
            WriteLong(b, int32_t(te->wait));
        break;
    }
    return b->write_overflow ? -1 : int(b->attempted - start);
}

// Either output may be null. Both are stored before the overflow test, so their values count only
// when the result is not -1.
int DM2_ReadMuzzleflash(Block* b, int* entity, int* code)
{
    uint64_t start = b->readpos;
    int e = ReadShort(b);
    int c = ReadByte(b);
    if (entity)
        *entity = e;
    if (code)
        *code = c;
    return b->read_overflow ? -1 : int(b->readpos - start);
}

int DM2_WriteMuzzleflash(Block* b, int entity, int code)
{
    uint64_t start = b->attempted;
    WriteShort(b, entity);
    WriteByte(b, code);
    return b->write_overflow ? -1 : int(b->attempted - start);
}

// The flags byte says which optional fields follow, in the fixed order volume, attenuation,
// offset, entity with channel, position. Each is read whether or not its output pointer is given,
// as skipping a read would shift all that comes after.
int DM2_ReadSound(Block* b, int* index, float* volume, float* attenuation, float* offset,
                  int* entity, int* channel, float* pos, int* has_pos)
{
    uint64_t start = b->readpos;
    int flags = ReadByte(b);
    int i = ReadByte(b);
    if (index)
        *index = i;
    // A field that is absent takes the default the writer leaves out: volume 1, attenuation 1,
    // offset 0. As examples, an attenuation byte of 32 gives 0.5 and an offset byte of 100 gives
    // 0.1.
    float v = (flags & SOUND_VOLUME) ? float(ReadByte(b)) / 255.0f : 1.0f;
    if (volume)
        *volume = v;
    float a = (flags & SOUND_ATTENUATION) ? float(ReadByte(b)) * (1.0f / 64) : 1.0f;
    if (attenuation)
        *attenuation = a;
    float o = (flags & SOUND_OFFSET) ? float(ReadByte(b) * 0.001) : 0.0f;
    if (offset)
        *offset = o;
    int e = 0, ch = 0;
    if (flags & SOUND_ENTITY) {
        // The low three bits are the channel and the rest the entity: 43 is entity 5, channel 3.
        // The value is signed, so 4095 is the highest entity that comes out positive.
        int v16 = int16_t(ReadShort(b));
        e = v16 >> 3;
        ch = v16 & 7;
    }
    if (entity)
        *entity = e;
    if (channel)
        *channel = ch;
    // Without a position pos is left as it was; has_pos tells the two cases apart.
    if (flags & SOUND_POSITION) {
        if (pos)
            ReadPosition(b, pos);
        else
            BlockRead(b, nullptr, 6);
        if (has_pos)
            *has_pos = 1;
    } else if (has_pos) {
        *has_pos = 0;
    }
    return b->read_overflow ? -1 : int(b->readpos - start);
}

// Picks the flags by comparing with the reader's defaults, so a sound with default values and no
// entity or position takes two bytes. The channel shares the entity's short and is therefore
// written only when entity is not 0.
int DM2_WriteSound(Block* b, int index, int entity, int channel, const float* pos, int has_pos,
                   float volume, float attenuation, float offset)
{
    uint64_t start = b->attempted;
    int flags = 0;
    if (volume != 1.0f)
        flags |= SOUND_VOLUME;
    if (attenuation != 1.0f)
        flags |= SOUND_ATTENUATION;
    if (offset != 0.0f)
        flags |= SOUND_OFFSET;
    if (entity != 0)
        flags |= SOUND_ENTITY;
    if (has_pos)
        flags |= SOUND_POSITION;
    WriteByte(b, flags);
    WriteByte(b, index);
    // Scaled to match the reader: one byte each, which reaches 1.0 for volume, about 3.98 for
    // attenuation and 0.255 for offset.
    if (flags & SOUND_VOLUME)
        WriteByte(b, Q_ftol(volume * 255.0f));
    if (flags & SOUND_ATTENUATION)
        WriteByte(b, Q_ftol(attenuation * 64.0f));
    if (flags & SOUND_OFFSET)
        WriteByte(b, Q_ftol(offset * 1000.0f));
    // Unsigned arithmetic keeps a negative entity well defined: entity -1 with channel 2 gives -6
    // as a short, which the reader splits back into -1 and 2.
    if (flags & SOUND_ENTITY)
        WriteShort(b, int(unsigned(entity) * 8u + unsigned(channel & 7)));
    // Once the flag is out the six bytes must follow, so a null pos is written as the origin.
    if (flags & SOUND_POSITION) {
        static constexpr float kOrigin[3] = {0, 0, 0};
        WritePosition(b, pos ? pos : kOrigin);
    }
    return b->write_overflow ? -1 : int(b->attempted - start);
}

// A null inventory steps over the same number of bytes, which keeps the block in place for the
// next message. Otherwise the slots are filled before the overflow test, so after -1 the array no
// longer holds its old contents.
int DM2_ReadInventory(Block* b, int16_t* inventory)
{
    uint64_t start = b->readpos;
    if (!inventory) {
        BlockRead(b, nullptr, 2 * MAX_ITEMS);
    } else {
        for (int i = 0; i < MAX_ITEMS; i++)
            inventory[i] = int16_t(ReadShort(b));
    }
    return b->read_overflow ? -1 : int(b->readpos - start);
}

// Writes all MAX_ITEMS slots, zeros too, since the message has no count. Unlike the reader, it
// needs a real array.
int DM2_WriteInventory(Block* b, const int16_t* inventory)
{
    uint64_t start = b->attempted;
    for (int i = 0; i < MAX_ITEMS; i++)
        WriteShort(b, inventory[i]);
    return b->write_overflow ? -1 : int(b->attempted - start);
}
