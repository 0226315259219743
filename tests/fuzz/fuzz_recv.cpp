// The receive loop as the server runs it: datagrams sent over loopback to
// the server's own socket from three peers, then turns of the main loop
// (frame ticks a millisecond apart), whose ReadPackets takes them off the
// socket in batches (recvmmsg), looks up the senders' slots by address and
// qport for the whole batch, and routes each. One peer holds a
// slot in game, so sequenced packets carrying its qport (or another) reach a
// client too. Each input starts from the same server: the recording at its
// first frame, that one slot in game, the limits and challenges new.
//
// Input: chunks of a peer byte and a two-byte length, then that many bytes
// sent as one datagram. Peer byte: bits 0-1 which peer sends it (the slot's
// peer, or one of two others), bit 2: the bytes get a sequenced header the
// slot's channel accepts (its qport, the next sequence number), bit 3: they
// get the connectionless marker in front, bit 4: the send step runs after
// this datagram's batch.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/fuzz/server_env.h"

namespace {

int others[2] = {-1, -1};
sockaddr_in server_addr{};

void SendTo(int sock, const uint8_t* data, size_t size)
{
    sendto(sock, data, size, 0, reinterpret_cast<const sockaddr*>(&server_addr), sizeof server_addr);
}

void FindServerAddress()
{
    socklen_t len = sizeof server_addr;
    if (getsockname(server.socket, reinterpret_cast<sockaddr*>(&server_addr), &len) != 0)
        abort();
    server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzenv::StartServer("fuzz_recv");
        NetAddress unused;
        others[0] = OpenLoopbackPeer(&unused);
        others[1] = OpenLoopbackPeer(&unused);
        return true;
    }();
    (void)ready;
    if (fuzzenv::Unsafe(data, size))
        return 0;
    fuzzenv::RestoreSettings();
    Cvar_Force("timescale", "100");
    fuzzenv::ResetBetweenInputs();
    Client* cl = fuzzenv::Prepare(CS_ACTIVE, "short.dm2");
    FindServerAddress();
    // Nothing left on the socket from the set-up.
    ReadPackets();
    DrainSocket(fuzzenv::The().peer);

    int sent = 0;
    for (size_t at = 0; at + 3 <= size && server.state == 1 && sent < 256;) {
        const int how = data[at];
        size_t len = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (len > size - at)
            len = size - at;
        std::vector<uint8_t> d(data + at, data + at + len);
        at += len;
        const int who = how & 3;
        const int sock = who == 0 || who == 3 ? fuzzenv::The().peer : others[who - 1];
        if ((how & 4) && cl && cl->state != CS_FREE)
            d = fuzzenv::Sequenced(cl, d.data(), d.size());
        if (how & 8)
            d.insert(d.begin(), {0xFF, 0xFF, 0xFF, 0xFF});
        SendTo(sock, d.data(), d.size());
        sent++;
        // A batch at a time, as the loop reads them.
        if ((how & 16) || sent % 20 == 0) {
            Server_Turn();
            cl = fuzzenv::Slot();
        }
    }
    for (int i = 0; i < 3 && server.state == 1; i++)
        Server_Turn();
    fuzzenv::CheckSlots();
    DrainSocket(fuzzenv::The().peer);
    for (int s : others)
        DrainSocket(s);
    return 0;
}
