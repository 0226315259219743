// The send step: each client's frame, its unreliable messages and its queued
// reliable messages, packed into datagrams a stock client accepts.
#pragma once
#include <cstdint>

#include "server/core/server.h"

// A client acknowledging its reliable data this long after it first went out,
// while it keeps sending, is dropped as having stopped acknowledging.
inline constexpr uint64_t RELIABLE_ACK_TIMEOUT = 30000;

// The per-tick send step over all slots, in index order: time-outs, drops of
// clients whose reliable queue overflowed or that stopped acknowledging, then
// every client's packets (SendClientPackets with its frame when active) and
// keep-alives; then the downloaded files nobody needs any more are freed.
void SendClientMessages();
// Packs and sends what the client has for this turn: the next unit of its
// reliable queue when none is in flight (or a resend when one has waited more
// than a second), the frame when `frame` is set and the client is active, and
// its unreliable messages. Pieces share a datagram while they fit; none is cut.
void SendClientPackets(Client* cl, bool frame);
// Between ticks: the next unit of the client's reliable queue, sent at once
// when nothing is in flight (a sign-on reply, or the rest of a long queue
// once the client acknowledged the unit before).
void SendReliableUnit(Client* cl);
// Frames of the send step so far: written for one client, or copied from
// another of the same group (same frame, same acknowledged frame, same eye,
// same player state).
struct SendCounts {
    uint64_t built, copied;
};
SendCounts Send_Counts();
// The end (offset past it) of the reliable message that starts at `at` in the
// queue, or 0 when no message this server queues can be read there.
uint64_t ReliableMessageEnd(Block* queue, uint64_t at);
