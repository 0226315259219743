// The client side of the protocol-34 packet channel, as a stock client runs
// it: sequence numbers, the acknowledgement of the server's reliable data, and
// our own reliable messages, one packet's worth in flight at a time. Shared by
// the test client and the load generator's clients.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cinetest {

struct ClientChannel {
    uint16_t qport = 0;
    uint32_t out_seq = 1;
    uint32_t in_seq = 0;
    uint32_t in_ack = 0;            // highest of our packets the server has seen
    uint32_t in_reliable_ack = 0;   // server's copy of our reliable bit
    uint32_t in_reliable_seq = 0;   // our copy of the server's reliable bit
    uint32_t reliable_seq = 0;      // our reliable bit
    uint32_t last_reliable_seq = 0; // sequence our in-flight reliable last went out with
    std::vector<uint8_t> inflight;  // reliable bytes awaiting acknowledgement
    std::vector<uint8_t> queued;    // reliable bytes not yet sent (whole NUL-terminated messages)
    int resends = 0;

    // Back to a fresh connection (after client_connect).
    void Reset();
    bool Idle() const { return inflight.empty() && queued.empty(); }
    // Header and acknowledgement of an incoming sequenced datagram; false when
    // it is old or a duplicate and must be dropped. reliable: it carried reliable data.
    bool Accept(const uint8_t* data, size_t length, bool* reliable = nullptr);
    // Assembles our next datagram into out (room for at most `capacity` bytes):
    // reliable data again when the server saw a later packet but not it, else
    // the next waiting messages (up to max_reliable bytes), then `unreliable`
    // when it fits. Consumes a sequence number; returns the length.
    size_t Build(uint8_t* out, size_t capacity, const uint8_t* unreliable, size_t unreliable_length,
                 size_t max_reliable);
};

} // namespace cinetest
