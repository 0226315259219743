/*
 * Decodes a demo and encodes it again with two entity numbers traded. RecordedBySlot steps through
 * the length-prefixed blocks and hands each to DM2_WalkBlock, which keeps the decoder state
 * current and calls OnMessage for the messages it finds. The handler writes an altered or raw copy
 * of the message into the output block of the moment. The pair to trade is worked out from the
 * server data, so that message has to come before those that name an entity.
 */
#include "tests/support/renumber.h"

#include <cstring>
#include <memory>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_walk.h"

namespace cinetest {
namespace {

struct Renumber {
    DemoState* ds;
    const Block* in;
    Block* out;
    int slot;
    int a = -1, b = -1;  // the entity numbers that trade places
    bool ok = true;

    // Trades both ways, so no two entities end up with one number: with a = 1 and b = 3, 1 gives
    // 3, 3 gives 1 and 7 stays 7.
    int Swap(int n) const { return n == a ? b : n == b ? a : n; }
    // Skin strings count from slot 0 and entities from 1, hence the - 1: entities 1 and 3 trade
    // CS_PLAYERSKINS + 0 and + 2.
    int SwapSkin(int index) const
    {
        const int old_slot = a - 1, new_slot = b - 1;
        if (index == CS_PLAYERSKINS + old_slot)
            return CS_PLAYERSKINS + new_slot;
        if (index == CS_PLAYERSKINS + new_slot)
            return CS_PLAYERSKINS + old_slot;
        return index;
    }
    // A frame with entities a and b traded.
    void Swapped(const DemoFrame& f, DemoFrame* out) const
    {
        *out = f;
        // Reads from f and not from the copy, so the first write cannot spoil the second. The
        // presence bit moves too, and has to be cleared as well as set, or an entity missing from
        // f would stay present under its new number.
        for (int n : {a, b}) {
            const int m = Swap(n);
            out->entities[m] = f.entities[n];
            out->entities[m].number = m;
            if (BitTest(f.present, n))
                BitSet(out->present, m);
            else
                BitClear(out->present, m);
        }
    }
    // Starts at offset, not body, so the id byte comes along and the caller must not write it
    // first.
    void Raw(const DM2Message* m) { BlockWrite(out, in->data + m->offset, m->end - m->offset); }
};

// Returns 0 even when the output block is full; that failure travels through ok, which
// RecordedBySlot reads after the block.
int OnMessage(const DM2Message* m, void* user)
{
    auto* r = static_cast<Renumber*>(user);
    Block* out = r->out;
    const uint8_t* body = r->in->data + m->body;
    switch (m->id) {
    case SVC_SERVERDATA: {
        Serverdata sd = *m->serverdata;
        r->a = sd.playernum + 1;
        r->b = r->slot + 1;
        sd.playernum = int16_t(r->slot);
        WriteByte(out, SVC_SERVERDATA);
        DM2_WriteServerdata(out, &sd);
        break;
    }
    case SVC_CONFIGSTRING:
        WriteByte(out, SVC_CONFIGSTRING);
        DM2_WriteConfigstring(out, r->SwapSkin(m->index), m->text);
        break;
    case SVC_SPAWNBASELINE: {
        static constexpr EntityState kZero{};
        // Taken from the decoder's state, so the walker must have stored the baseline before it
        // calls here.
        EntityState e = r->ds->baseline.entities[m->index];
        e.number = r->Swap(m->index);
        WriteByte(out, SVC_SPAWNBASELINE);
        DM2_WriteEntity(out, &e, &kZero, 1, 0);
        break;
    }
    case SVC_PACKETENTITIES: {
        // The whole list again, from the traded delta frame to the traded
        // frame: what a reader of the new file decodes.
        static DemoFrame to, from, baseline, empty;
        const DemoState* ds = r->ds;
        r->Swapped(*DM2_CurrentFrame(ds), &to);
        r->Swapped(ds->baseline, &baseline);
        memset(empty.present, 0, sizeof empty.present);
        // A negative delta_frame means there is no source frame; the list is then written against
        // one with no entity present.
        if (ds->delta_frame >= 0)
            r->Swapped(ds->frames[ds->delta_frame & UPDATE_MASK], &from);
        WriteByte(out, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(out, &to, ds->delta_frame >= 0 ? &from : &empty, &baseline);
        break;
    }
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2:
        WriteByte(out, m->id);
        DM2_WriteMuzzleflash(out, r->Swap(m->entity), m->flash);
        break;
    case SVC_SOUND: {
        // Patched in place: the volume and attenuation bytes go back as read.
        std::vector<uint8_t> bytes(body, static_cast<const uint8_t*>(r->in->data + m->end));
        if (bytes[0] & SOUND_ENTITY) {
            // The flag byte and one more come first, then one byte per optional field: with volume
            // and attenuation but no offset, at = 2 + 1 + 1 = 4.
            const size_t at = 2 + ((bytes[0] & SOUND_VOLUME) ? 1 : 0) + ((bytes[0] & SOUND_ATTENUATION) ? 1 : 0) +
                              ((bytes[0] & SOUND_OFFSET) ? 1 : 0);
            // The channel sits in the low three bits, below the entity number, low byte first:
            // entity 40 on channel 1 is 321, stored as 65, 1.
            const int v = r->Swap(m->entity) * 8 + m->channel;
            bytes[at] = uint8_t(v);
            bytes[at + 1] = uint8_t(v >> 8);
        }
        WriteByte(out, SVC_SOUND);
        BlockWrite(out, bytes.data(), bytes.size());
        break;
    }
    case SVC_TEMP_ENTITY: {
        TempEntity te = m->te;
        te.entity = int16_t(r->Swap(te.entity));
        te.dest_entity = int16_t(r->Swap(te.dest_entity));
        WriteByte(out, SVC_TEMP_ENTITY);
        DM2_WriteTempEntity(out, &r->ds->serverdata, &te);
        break;
    }
    default:
        r->Raw(m);
    }
    r->ok = r->ok && !out->write_overflow;
    return 0;
}

} // namespace

std::vector<uint8_t> RecordedBySlot(const std::vector<uint8_t>& demo, int slot)
{
    auto ds = std::make_unique<DemoState>();
    auto player = std::make_unique<DemoPlayer>();
    DM2_Init(ds.get());
    ds->players = player.get();
    ds->num_players = 1;
    DM2Walk walk;
    DM2_WalkInit(&walk, ds.get());
    walk.header = 1;
    std::vector<uint8_t> storage(MAX_DEMO_BLOCK), result;
    Renumber r{ds.get(), nullptr, nullptr, slot};
    size_t pos = 0;
    while (pos + 4 <= demo.size()) {
        uint32_t len;
        memcpy(&len, &demo[pos], 4);
        // The loop condition keeps this subtraction from wrapping. A cut-off last block ends the
        // copy as the end marker does, and the blocks before it are kept.
        if (len == DM2_END_MARKER || len > demo.size() - pos - 4)
            break;
        Block in;
        BlockInit(&in, const_cast<uint8_t*>(&demo[pos + 4]), len);
        in.length = len;
        Block out;
        BlockInit(&out, storage.data(), storage.size());
        r.in = &in;
        r.out = &out;
        if (DM2_WalkBlock(&walk, &in, OnMessage, &r) != 0 || !r.ok)
            return {};
        // Encoding again can change a block's size, so the prefix comes from out, while pos moves
        // on by the input's len.
        const uint32_t n = uint32_t(out.length);
        result.insert(result.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
        result.insert(result.end(), out.data, out.data + out.length);
        pos += 4 + size_t(len);
    }
    const uint32_t end = DM2_END_MARKER;
    result.insert(result.end(), reinterpret_cast<const uint8_t*>(&end), reinterpret_cast<const uint8_t*>(&end) + 4);
    return result;
}

} // namespace cinetest
