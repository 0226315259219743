// UDP socket and the packet channel.
#pragma once
#include <cstdint>

#include "server/core/server.h"

// What went over the socket since start, for the console and benchmarks.
struct NetStats {
    uint64_t datagrams_in, bytes_in;
    uint64_t datagrams_out, bytes_out;
    uint64_t send_retried;  // sent after waiting for room in the send buffer
    uint64_t send_dropped;  // not sent: the send buffer stayed full
    uint64_t send_failed;   // not sent: any other error of the socket
    uint64_t oversize;      // not sent: longer than MAX_PACKET
};
extern NetStats net_stats;
// Prints the datagrams not sent, when more were lost since the last report.
void Net_ReportDrops();

int Net_Init();
int Net_Shutdown();
// A non-blocking UDP socket bound to the port (0: any; the port bound is written
// back) on the address (an IPv4 address in dotted form; null or empty: every
// address), with large receive and send buffers. -1 with errno set when it
// cannot be opened.
int Net_OpenSocket(uint16_t* port, const char* address = nullptr);
// Flushes an open batch of the socket first.
void Net_CloseSocket(int sock);
// The UDP port the socket is bound to (0 when none).
int Net_SocketPort(int sock);
// Between these, datagrams to the socket are gathered and go out several per
// system call (when the batch fills, and at its end), in the order sent.
void Net_BeginBatch(int sock);
void Net_FlushBatch();
void Net_EndBatch();
// The clock, in ms: read once when a batch opens, for everything done in it.
uint64_t Net_Clock();
// One received datagram: caller-owned storage, the length received, the sender.
struct Datagram {
    uint8_t* data;
    uint64_t capacity;
    uint64_t length;
    NetAddress from;
};
// Receives up to `count` waiting datagrams in one call (empty ones are left
// out; the storage of entries may be exchanged among them). The number
// received: 0 when none is waiting or the call was interrupted, -1 on a
// socket error.
int Net_ReceiveBatch(int sock, Datagram* out, int count);
const char* Net_AddressToString(const NetAddress* a);
int Net_CompareAddress(const NetAddress* a, const NetAddress* b);

// Every send refuses a datagram longer than MAX_PACKET. One that finds the send
// buffer full waits a moment for room and is tried once more; if it still does
// not go it is dropped and counted (net_stats), and the result is -1: callers
// treat it as lost on the way, which the channel recovers from.
int64_t Chan_SendConnectionless(int sock, const char* text, uint64_t length, const NetAddress* to);
int64_t Chan_SendUnreliable(int sock, const void* data, uint64_t length, Channel* chan);
// The last words to a client whose slot is being freed (a drop, a restart, a
// stop): three unreliable copies, so that one lost datagram does not keep it.
void Chan_SendLast(int sock, const void* data, uint64_t length, Channel* chan);
int64_t Chan_SendReliable(int sock, const void* data, uint64_t length, Channel* chan);
// Sends the pending reliable bytes again under their first sequence number (nothing
// was heard for a while: the client may simply not have got anything since).
int64_t Chan_ResendReliable(int sock, const void* data, uint64_t length, Channel* chan);
// Sends the pending reliable bytes again under a new sequence number, which becomes
// the pending one. Used once the client has acknowledged a later packet: a Quake II
// client accepts only increasing numbers and would drop the old one as out of order.
int64_t Chan_RetransmitReliable(int sock, const void* data, uint64_t length, Channel* chan);
// Acceptance step for a sequenced packet of a client: 1 to parse it, 0 to drop it.
int Chan_Accept(Client* cl, uint32_t w1, uint32_t w2);
// How long a client may send nothing before it is dropped (`timeout`), in ms.
uint64_t Chan_TimeoutMs();
