/*
 * Gets reliable bytes across a datagram link with one toggling bit for each direction. Build moves
 * queued bytes to inflight and flips reliable_seq; Accept empties inflight once the server echoes
 * that bit, and only then can Build take more. Both work on the same sequence numbers, so Reset
 * has to come first on a new connection.
 */
#include "tests/support/client_channel.h"

#include "common/block.h"

namespace cinetest {

void ClientChannel::Reset()
{
    out_seq = 1;
    in_seq = in_ack = in_reliable_ack = in_reliable_seq = 0;
    reliable_seq = last_reliable_seq = 0;
    inflight.clear();
    queued.clear();
}

bool ClientChannel::Accept(const uint8_t* data, size_t length, bool* reliable)
{
    if (length < 8)
        return false;
    ::Block b;
    BlockInit(&b, const_cast<uint8_t*>(data), length);
    b.length = length;
    const uint32_t w1 = ReadULong(&b), w2 = ReadULong(&b);
    const uint32_t seq = w1 & 0x7FFFFFFF;
    if (seq <= in_seq)
        return false;
    in_ack = w2 & 0x7FFFFFFF;
    in_reliable_ack = w2 >> 31;
    if (in_reliable_ack == reliable_seq)
        inflight.clear();
    if (w1 >> 31)
        in_reliable_seq ^= 1;
    in_seq = seq;
    if (reliable)
        *reliable = (w1 >> 31) != 0;
    return true;
}

size_t ClientChannel::Build(uint8_t* out, size_t capacity, const uint8_t* unreliable, size_t unreliable_length,
                            size_t max_reliable)
{
    bool send_reliable = false;
    // A resend needs proof of loss: if the data went out in packet 5 and the server confirms 6
    // with the old bit, 5 was lost; confirming 4 proves nothing yet.
    if (!inflight.empty() && in_ack > last_reliable_seq && in_reliable_ack != reliable_seq) {
        send_reliable = true;
        ++resends;
    }
    if (inflight.empty() && !queued.empty()) {
        // Whole messages up to max_reliable bytes; queued messages end with a NUL.
        size_t take = queued.size();
        if (take > max_reliable) {
            take = max_reliable;
            for (size_t i = max_reliable; i > 0; --i)
                if (queued[i - 1] == 0) {
                    // Cuts after the last NUL in range: with NULs at indexes 3 and 9 and a limit
                    // of 8, four bytes go now.
                    take = i;
                    break;
                }
        }
        inflight.assign(queued.begin(), queued.begin() + long(take));
        queued.erase(queued.begin(), queued.begin() + long(take));
        reliable_seq ^= 1;
        send_reliable = true;
    }
    ::Block b;
    BlockInit(&b, out, capacity);
    WriteULong(&b, out_seq | (send_reliable ? 0x80000000u : 0));
    WriteULong(&b, in_seq | (in_reliable_seq << 31));
    WriteShort(&b, qport);
    if (send_reliable) {
        BlockWrite(&b, inflight.data(), inflight.size());
        last_reliable_seq = out_seq;
    }
    if (b.length + unreliable_length <= capacity)
        BlockWrite(&b, unreliable, unreliable_length);
    ++out_seq;
    return size_t(b.length);
}

} // namespace cinetest
