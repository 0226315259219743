/*
 * Moves a recording between file and memory: DM2_ReadBlock and DM2_WriteBlock carry whole
 * length-prefixed blocks through a pack handle, and the message functions decode or encode one
 * message body at the block's current position. No message id is read or written here, so the
 * caller must deal with it before calling them. Message readers and writers return the byte count
 * of the body, or -1 once the block is marked as overflowed. The rest prepares a DemoState and
 * answers which client slot, entity and configstring belong to a recorded player, all resting on
 * DM2_PlayerSlot and the kind of recording.
 */
#include "common/dm2.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <cstring>

#include "common/block.h"
#include "common/pack.h"

namespace {

// Copies at most capacity - 1 characters and always terminates; a null or
// empty destination only drops the text.
void CopyBounded(char* dst, size_t capacity, const char* src)
{
    if (!dst || capacity == 0)
        return;
    size_t n = strnlen(src, capacity - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The flag is tested, not cleared, so an overflow left by an earlier read of the same block also
// gives -1.
int Result(const Block* b, uint64_t start) { return b->read_overflow ? -1 : int(b->readpos - start); }
int WResult(const Block* b, uint64_t start) { return b->write_overflow ? -1 : int(b->attempted - start); }

constexpr const char* kMessageNames[] = {
    "bad",          "muzzleflash",   "muzzleflash2", "temp_entity",    "layout",
    "inventory",    "nop",           "disconnect",   "reconnect",      "sound",
    "print",        "stufftext",     "serverdata",   "configstring",   "spawnbaseline",
    "centerprint",  "download",      "playerinfo",   "packetentities", "deltapacketentities",
    "frame",
};
// Message ids index the table directly. This catches a missing or surplus name, but not two names
// in the wrong order.
static_assert(std::size(kMessageNames) == SVC_FRAME + 1);

} // namespace

// The memset has to come first, since it would wipe the numbers and -1 marks set after it. Those
// marks are needed because a zeroed index or serverframe would look like a real frame 0.
void DM2_Init(DemoState* ds)
{
    memset(ds, 0, sizeof(*ds));
    for (int n = 1; n < MAX_EDICTS; n++)
        ds->baseline.entities[n].number = n;
    ds->baseline.serverframe = -1;
    for (DemoFrame& f : ds->frames)
        f.serverframe = -1;
    ds->current_frame = -1;
    ds->delta_frame = -1;
}

void DM2_RingChanged(DemoState* ds) { ds->run.length = 0; }

// Fills the empty model slots after the first with inline model names, "*1" at CS_MODELS + 2 and
// so on. Names already there are kept, and the first ordinary model name ends the run: with k = 4
// taken by one, only "*1" to "*3" are written.
void DM2_FillConfigstrings(char (*cs)[CS_SIZE])
{
    for (int k = 1; k <= 254; k++) {
        char* slot = cs[CS_MODELS + 1 + k];
        if (slot[0] == '*')
            continue;
        if (slot[0] != 0)
            break;
        snprintf(slot, CS_SIZE, "*%d", k);
    }
}

// A server recording also counts as 1 here, although DM2_PlayerSlot answers -1 for it, so the slot
// must still be checked.
int DM2_PlayerCount(const DemoState* ds)
{
    if (ds->serverdata.attract != DEMO_RELAY)
        return 1;
    // Configstring 30 is text from the recording: only a sane positive number counts.
    char text[16];
    CopyBounded(text, sizeof text, ds->configstrings[CS_MAXCLIENTS]);
    long n = strtol(text, nullptr, 10);
    if (n <= 0)
        return 0;
    return n > MAX_RELAY_PLAYERS ? MAX_RELAY_PLAYERS : int(n);
}

int DM2_PlayerSlot(const DemoState* ds, int p)
{
    switch (ds->serverdata.attract) {
    case DEMO_RELAY:
        // The bound is the relay maximum, not DM2_PlayerCount, so a slot beyond the recorded
        // player count is still returned.
        return p >= 0 && p < MAX_RELAY_PLAYERS ? p : -1;
    case DEMO_SERVER:
        return -1;
    default:
        // The one recorded player is the client that recorded the demo.
        if (p != 0)
            return -1;
        return ds->serverdata.playernum >= 0 && ds->serverdata.playernum < MAX_RELAY_PLAYERS
                   ? ds->serverdata.playernum
                   : -1;
    }
}

int DM2_PlayerEntity(const DemoState* ds, int p)
{
    int slot = DM2_PlayerSlot(ds, p);
    // Entity 0 is the world, so clients start at 1. The test keeps a missing slot from becoming 0.
    return slot < 0 ? -1 : slot + 1;
}

const char* DM2_PlayerConfigstring(const DemoState* ds, int p)
{
    int slot = DM2_PlayerSlot(ds, p);
    return slot < 0 ? "" : ds->configstrings[CS_PLAYERSKINS + slot];
}

// Returns 0 both for a block and for the end of the recording, so the caller must compare
// b->length with DM2_END_MARKER. A file that stops before or within the length counts as an
// ordinary end; one that stops inside the data is an error.
int DM2_ReadBlock(Block* b, PackHandle* f)
{
    uint32_t len = 0;
    if (pfread(&len, 1, 4, f) != 4) {
        b->length = DM2_END_MARKER;
        return 0;
    }
    b->length = len;
    if (len == DM2_END_MARKER)
        return 0;
    // A length the storage cannot hold is refused like a short read; nothing
    // of it is read, so the storage is never passed.
    if (len == 0 || len > b->size || pfread(b->data, 1, len, f) != len) {
        b->length = 0;
        return -1;
    }
    b->readpos = 0;
    return 0;
}

int DM2_WriteBlock(const Block* b, PackHandle* f)
{
    uint32_t len = uint32_t(b->length);
    if (pfwrite(&len, 4, 1, f) != 1)
        return -1;
    if (len && pfwrite(b->data, 1, len, f) != len)
        return -1;
    return 0;
}

int DM2_ReadServerdata(Block* b, Serverdata* sd)
{
    uint64_t start = b->readpos;
    Serverdata r{};
    uint32_t v = ReadULong(b);
    r.servercount = ReadLong(b);
    r.attract = uint8_t(ReadByte(b));
    CopyBounded(r.gamedir, sizeof r.gamedir, ReadString(b));
    r.playernum = int16_t(ReadShort(b));
    CopyBounded(r.levelname, sizeof r.levelname, ReadString(b));
    // The first word can be split only now, as the kind of recording comes after it. In a relay
    // recording 0x00160022 gives protocol 34 and relay version 22.
    if (r.attract == DEMO_RELAY) {
        r.protocol = v & 0xFFFF;
        r.relay_version = int16_t(v >> 16);
    } else {
        r.protocol = int32_t(v);
        r.relay_version = 0;
    }
    // Checked before the copy, so a truncated message leaves the caller's serverdata as it was.
    if (b->read_overflow)
        return -1;
    if (sd)
        *sd = r;
    return int(b->readpos - start);
}

int DM2_WriteServerdata(Block* b, const Serverdata* sd)
{
    uint64_t start = b->attempted;
    uint32_t v = uint32_t(sd->protocol);
    if (sd->attract == DEMO_RELAY)
        v = (uint32_t(uint16_t(sd->relay_version)) << 16) | (uint32_t(sd->protocol) & 0xFFFF);
    WriteULong(b, v);
    WriteLong(b, int32_t(sd->servercount));
    WriteByte(b, sd->attract);
    WriteString(b, sd->gamedir);
    WriteShort(b, sd->playernum);
    WriteString(b, sd->levelname);
    return WResult(b, start);
}

int DM2_ReadConfigstring(Block* b, int* index, char* text)
{
    uint64_t start = b->readpos;
    int i = int16_t(ReadShort(b));
    const char* s = ReadString(b);
    if (index)
        *index = i;
    if (text)
        strcpy(text, s);
    return Result(b, start);
}

int DM2_WriteConfigstring(Block* b, int index, const char* text)
{
    uint64_t start = b->attempted;
    WriteShort(b, index);
    WriteString(b, text);
    return WResult(b, start);
}

int DM2_ReadGenericString(Block* b, char* text, size_t capacity)
{
    uint64_t start = b->readpos;
    CopyBounded(text, capacity, ReadString(b));
    return Result(b, start);
}

int DM2_WriteGenericString(Block* b, const char* text)
{
    uint64_t start = b->attempted;
    WriteString(b, text);
    return WResult(b, start);
}

int DM2_ReadPrint(Block* b, int* level, char* text, size_t capacity)
{
    uint64_t start = b->readpos;
    int l = ReadByte(b);
    if (level)
        *level = l;
    CopyBounded(text, capacity, ReadString(b));
    return Result(b, start);
}

int DM2_WritePrint(Block* b, int level, const char* text)
{
    uint64_t start = b->attempted;
    WriteByte(b, level);
    WriteString(b, text);
    return WResult(b, start);
}

// On success *data points into the block's own storage, so it lasts only as long as that block's
// contents. It is null when the size is zero or negative, which is still a valid message.
int DM2_ReadDownload(Block* b, int* size, int* percent, const uint8_t** data)
{
    uint64_t start = b->readpos;
    int n = int16_t(ReadShort(b));
    int p = ReadByte(b);
    const uint8_t* bytes = nullptr;
    if (n > 0 && !b->read_overflow) {
        // A size of 100 with 60 bytes left fails here, before readpos moves over the data. The
        // size and percent are still handed out, so the return value must be looked at first.
        if (uint64_t(n) > b->length - b->readpos) {
            b->read_overflow = 1;
        } else {
            bytes = b->data + b->readpos;
            b->readpos += uint64_t(n);
        }
    }
    if (size)
        *size = n;
    if (percent)
        *percent = p;
    if (data)
        *data = bytes;
    return Result(b, start);
}

int DM2_WriteDownload(Block* b, const uint8_t* data, int size, int percent)
{
    uint64_t start = b->attempted;
    // Every negative size is written as -1 with percent 0, whatever the caller passed, and no data
    // follows.
    if (size < 0) {
        WriteShort(b, -1);
        WriteByte(b, 0);
        return WResult(b, start);
    }
    WriteShort(b, size);
    WriteByte(b, percent);
    if (size > 0)
        BlockWrite(b, data, uint64_t(size));
    return WResult(b, start);
}

const char* DM2_MessageName(int id)
{
    if (id < 0 || id > SVC_FRAME)
        return nullptr;
    return kMessageNames[id];
}
