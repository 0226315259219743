// Every wire reader of the byte buffer on arbitrary bytes, in the order the
// bytes themselves pick (each op byte names the next reader), as messages of
// any kind are read from packets and recordings: whatever the bytes, a read
// never passes the end (the sanitizers watch), what was read is written back
// and read again without a fault, and a raised flag stays raised. Ops from
// 20 on are the demo messages' own readers, each with every field asked for
// and named as a message dump names them.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "common/dm2.h"

namespace {

// Writes v back into a fresh block and reads it with the same reader.
template <typename Write, typename Read>
void RoundTrip(Write write, Read read)
{
    uint8_t buf[64];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    write(&b);
    if (WriteOverflow(&b))
        abort();
    read(&b);
    if (ReadOverflow(&b))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Block b;
    BlockInit(&b, const_cast<uint8_t*>(data), size);
    b.length = size;
    uint8_t copy_buf[256];
    Block copy;
    BlockInit(&copy, copy_buf, sizeof copy_buf);
    int ops = 0;
    while (!ReadOverflow(&b) && ops++ < 4096) {
        const int op = ReadByte(&b);
        if (ReadOverflow(&b))
            break;
        float v[4];
        int16_t sv[3];
        if ((DM2_MessageName(op & 31) != nullptr) != ((op & 31) <= SVC_FRAME))
            abort();
        switch (op % 26) {
        case 0: {
            const int c = ReadChar(&b);
            RoundTrip([c](Block* w) { WriteChar(w, c); }, [](Block* r) { ReadChar(r); });
            break;
        }
        case 1: {
            const uint16_t s = ReadShort(&b);
            if (SwapShort(SwapShort(s)) != s)
                abort();
            RoundTrip([s](Block* w) { WriteShort(w, s); },
                      [s](Block* r) {
                          if (ReadShort(r) != s)
                              abort();
                      });
            break;
        }
        case 2: {
            const int32_t l = ReadLong(&b);
            if (SwapLong(SwapLong(uint32_t(l))) != uint32_t(l))
                abort();
            RoundTrip([l](Block* w) { WriteLong(w, l); }, [](Block* r) { ReadLong(r); });
            break;
        }
        case 3: {
            const float f = ReadFloat(&b);
            const float back = SwapFloat(SwapFloat(f));
            if (memcmp(&back, &f, sizeof f) != 0)
                abort();
            Q_ftol(f);
            break;
        }
        case 4: {
            const char* s = ReadString(&b);
            RoundTrip([s](Block* w) { WriteString(w, strlen(s) < 60 ? s : nullptr); }, [](Block* r) { ReadString(r); });
            break;
        }
        case 5: ReadAngle(&b); break;
        case 6: ReadAngle16(&b); break;
        case 7: Q_ftol(double(ReadCoord(&b)) * 1e6); break;
        case 8:
            ReadPosition(&b, v);
            RoundTrip([&v](Block* w) { WritePosition(w, v); }, [&v](Block* r) { ReadPosition(r, v); });
            break;
        case 9:
            ReadShortPosition(&b, sv);
            RoundTrip([&sv](Block* w) { WriteShortPosition(w, sv); }, [&sv](Block* r) { ReadShortPosition(r, sv); });
            break;
        case 10:
            ReadDir(&b, v);
            RoundTrip([&v](Block* w) { WriteDir(w, v); }, [&v](Block* r) { ReadDir(r, v); });
            break;
        case 11: ReadBlend(&b); break;
        case 12:
            ReadBlendVec(&b, v);
            RoundTrip([&v](Block* w) { WriteBlendVec(w, v); }, [&v](Block* r) { ReadBlendVec(r, v); });
            break;
        case 13: ReadOffset(&b); break;
        case 14:
            ReadOffsetVec(&b, v);
            RoundTrip([&v](Block* w) { WriteOffsetVec(w, v); }, [&v](Block* r) { ReadOffsetVec(r, v); });
            break;
        case 15: {
            // A count taken from the bytes, as a message's length field is.
            const int n = ReadByte(&b);
            if (!BlockCopy(&copy, &b, uint64_t(n)) && !ReadOverflow(&b) && !WriteOverflow(&copy))
                abort();
            if (WriteOverflow(&copy))
                BlockInit(&copy, copy_buf, sizeof copy_buf);
            break;
        }
        case 16: BlockRead(&b, nullptr, uint64_t(ReadByte(&b))); break;
        case 17: {
            const uint32_t u = ReadULong(&b);
            RoundTrip([u](Block* w) { WriteULong(w, u); },
                      [u](Block* r) {
                          if (ReadULong(r) != u)
                              abort();
                      });
            break;
        }
        case 18:
            // What was copied aside, read again from its start.
            BlockRewindRead(&copy);
            while (!ReadOverflow(&copy) && copy.readpos < copy.length)
                ReadString(&copy);
            BlockRewind(&copy);
            break;
        case 20: {
            int level;
            char text[64];
            DM2_ReadPrint(&b, &level, text, sizeof text);
            break;
        }
        case 21: {
            int index;
            // A configstring is read whole: room for the longest the input can hold.
            static char text[1 << 18];
            DM2_ReadConfigstring(&b, &index, text);
            break;
        }
        case 22: {
            int length, percent;
            const uint8_t* bytes;
            if (DM2_ReadDownload(&b, &length, &percent, &bytes) >= 0 && length > 0 && !bytes)
                abort();
            break;
        }
        case 23: {
            Serverdata sd;
            DM2_ReadServerdata(&b, &sd);
            break;
        }
        case 24: {
            char text[16];
            DM2_ReadGenericString(&b, text, sizeof text);
            break;
        }
        default: {
            const float a = ReadAngle(&b);
            RoundTrip([a](Block* w) { WriteAngle16(w, a); WriteAngle(w, a); WriteCoord(w, a); WriteBlend(w, a / 360);
                                      WriteOffset(w, a / 360); },
                      [](Block* r) { ReadAngle16(r); ReadAngle(r); ReadCoord(r); ReadBlend(r); ReadOffset(r); });
            break;
        }
        }
    }
    // The flag is sticky: no later read clears it.
    if (ReadOverflow(&b)) {
        ReadByte(&b);
        if (!ReadOverflow(&b))
            abort();
    }
    return 0;
}
