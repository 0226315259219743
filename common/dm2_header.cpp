#include "common/dm2_header.h"

#include <cstring>

#include "common/block.h"
#include "common/dm2_entity.h"

namespace {

constexpr int kWorkBuffer = 1400;
constexpr size_t kTableBytes = size_t(MAX_CONFIGSTRINGS) * CS_SIZE;

// True when one of the commands in text has "precache" as its first word.
// Commands are split with the console tokenizer's rules (words separated by
// blanks, quoted words, "//" comments, commands ended by a newline or ';', an
// unterminated quote ending the text), but without touching the tokenizer's
// global argument list: the header is often read from inside a console
// command whose own arguments must survive.
bool HasPrecacheCommand(const char* p)
{
    bool found = false;
    for (;;) {
        bool first = true;
        bool is_precache = false;
        for (;;) {
            while (*p == ' ' || *p == '\t')
                p++;
            if (*p == 0 || *p == '\n' || *p == ';')
                break;
            if (p[0] == '/' && p[1] == '/') {
                while (*p && *p != '\n')
                    p++;
                continue;
            }
            const char* start;
            const char* end;
            if (*p == '"') {
                start = ++p;
                while (*p && *p != '\n' && *p != '"')
                    p++;
                if (*p != '"')
                    return found; // the tokenizer drops such a command and the rest
                end = p++;
            } else {
                start = p;
                while (*p && *p != '\t' && *p != '\n' && *p != ' ' && *p != ';')
                    p++;
                end = p;
            }
            if (first)
                is_precache = end - start == 8 && memcmp(start, "precache", 8) == 0;
            first = false;
        }
        found |= is_precache;
        if (*p == 0)
            return found;
        p++;
    }
}

// Length of the configstring that starts at slot i, never looking past the table.
size_t ConfigstringLength(const char (*cs)[CS_SIZE], int i)
{
    return strnlen(cs[i], kTableBytes - size_t(i) * CS_SIZE);
}

bool IsEmptyBaseline(const EntityState& e)
{
    for (int k = 0; k < 3; k++)
        if (e.origin[k] != 0.0f || e.angles[k] != 0.0f || e.old_origin[k] != 0.0f)
            return false;
    return e.modelindex == 0 && e.modelindex2 == 0 && e.modelindex3 == 0 && e.modelindex4 == 0 &&
           e.frame == 0 && e.skinnum == 0 && e.effects == 0 && e.renderfx == 0 && e.solid == 0 &&
           e.sound == 0 && e.event == 0;
}

// Reads the messages of one header block; 1 when it ends the header, 0 when
// more header blocks follow, -1 on any fault.
int ReadHeaderBlock(Block* b, Serverdata* sd, char (*cs)[CS_SIZE], DemoFrame* baseline)
{
    bool precache = false;
    bool serverdata = false;
    while (b->readpos < b->length) {
        int id = ReadByte(b);
        if (b->read_overflow)
            return -1;
        switch (id) {
        case SVC_STUFFTEXT: {
            const char* s = ReadString(b);
            if (b->read_overflow)
                return -1;
            if (DM2_StuffTextEndsHeader(s))
                precache = true;
            break;
        }
        case SVC_SERVERDATA:
            if (DM2_ReadServerdata(b, sd) < 0)
                return -1;
            serverdata = true;
            break;
        case SVC_CONFIGSTRING: {
            int index = int16_t(ReadShort(b));
            const char* s = ReadString(b);
            if (b->read_overflow)
                return -1;
            size_t n = strlen(s);
            if (!DM2_HeaderConfigstringFits(index, n))
                return -1;
            memcpy(cs[index], s, n + 1);
            break;
        }
        case SVC_SPAWNBASELINE:
            if (DM2_ReadBaselineEntity(b, baseline) < 0)
                return -1;
            break;
        default:
            return -1;
        }
    }
    // A server's own recording carries no "precache": its header is the
    // block with the server data.
    if (precache || (serverdata && sd->attract == DEMO_SERVER))
        return 1;
    return 0;
}

// Writes the block to the file and starts it again; a failing file write is
// not reported, only a block that overflowed.
int Flush(Block* b, PackHandle* f, int* count)
{
    if (b->write_overflow)
        return -1;
    DM2_WriteBlock(b, f);
    BlockRewind(b);
    (*count)++;
    return 0;
}

} // namespace

bool DM2_StuffTextEndsHeader(const char* text)
{
    char work[kWorkBuffer];
    size_t n = strnlen(text, kWorkBuffer - 1);
    memcpy(work, text, n);
    work[n] = 0;
    return HasPrecacheCommand(work);
}

bool DM2_HeaderConfigstringFits(int index, size_t n)
{
    // Refused: strings beyond the work buffer, slots outside the table, and
    // strings that would run past the table's end.
    return n < size_t(kWorkBuffer) && index >= 0 && index < MAX_CONFIGSTRINGS &&
           n + 1 <= kTableBytes - size_t(index) * CS_SIZE;
}

int DM2_ReadPreFrame(Serverdata* sd, char (*cs)[CS_SIZE], DemoFrame* baseline, PackHandle* f)
{
    static_assert(MAX_DEMO_BLOCK < 100000, "the header block lives on the stack");
    uint8_t storage[MAX_DEMO_BLOCK];
    Serverdata local{};
    if (!sd)
        sd = &local;
    for (int count = 1;; count++) {
        Block b;
        BlockInit(&b, storage, sizeof storage);
        if (DM2_ReadBlock(&b, f) < 0 || b.length == DM2_END_MARKER)
            return -1;
        int r = ReadHeaderBlock(&b, sd, cs, baseline);
        if (r < 0)
            return -1;
        if (r > 0)
            return count;
    }
}

int DM2_WritePreFrame(const Serverdata* sd, const char (*cs)[CS_SIZE], const DemoFrame* baseline, PackHandle* f)
{
    uint8_t storage[MAX_DEMO_BLOCK];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    int count = 0;
    // The reader ends a server recording's header with the block holding the
    // server data, so such a header must be one block: it is never cut, and
    // a header too large for one block overflows and is refused.
    uint64_t limit = sd->attract == DEMO_SERVER ? UINT64_MAX : 1024;
    WriteByte(&b, SVC_SERVERDATA);
    DM2_WriteServerdata(&b, sd);
    for (int i = DM2_WriteConfigstrings(&b, cs, 0, limit); i != MAX_CONFIGSTRINGS;
         i = DM2_WriteConfigstrings(&b, cs, i, limit))
        if (Flush(&b, f, &count) < 0)
            return -1;
    for (int n = DM2_WriteBaselines(&b, baseline, 1, limit); n != MAX_EDICTS;
         n = DM2_WriteBaselines(&b, baseline, n, limit))
        if (Flush(&b, f, &count) < 0)
            return -1;
    WriteByte(&b, SVC_STUFFTEXT);
    WriteString(&b, "precache\n");
    if (Flush(&b, f, &count) < 0)
        return -1;
    return count;
}

int DM2_WriteConfigstrings(Block* b, const char (*cs)[CS_SIZE], int first, uint64_t limit)
{
    if (first >= MAX_CONFIGSTRINGS)
        return first;
    for (int i = first < 0 ? 0 : first; i < MAX_CONFIGSTRINGS; i++) {
        if (cs[i][0] == 0)
            continue;
        if (i > 0 && ConfigstringLength(cs, i - 1) > CS_SIZE - 1)
            continue; // the tail of the string before it
        if (b->attempted > limit)
            return i;
        size_t n = ConfigstringLength(cs, i);
        WriteByte(b, SVC_CONFIGSTRING);
        WriteShort(b, i);
        BlockWrite(b, cs[i], n);
        WriteByte(b, 0);
    }
    return MAX_CONFIGSTRINGS;
}

int DM2_WriteBaselines(Block* b, const DemoFrame* baseline, int first, uint64_t limit)
{
    if (first >= MAX_EDICTS)
        return first;
    static constexpr EntityState kZero{};
    for (int n = first < 0 ? 0 : first; n < MAX_EDICTS; n++) {
        const EntityState& e = baseline->entities[n];
        if (IsEmptyBaseline(e))
            continue;
        if (b->length > limit)
            return n;
        WriteByte(b, SVC_SPAWNBASELINE);
        // The slot decides the number on the wire, as for packet entities: a
        // stale number would give the baseline to another entity.
        if (e.number != n) {
            EntityState renumbered = e;
            renumbered.number = n;
            DM2_WriteEntity(b, &renumbered, &kZero, 1, 0);
        } else {
            DM2_WriteEntity(b, &e, &kZero, 1, 0);
        }
    }
    return MAX_EDICTS;
}
