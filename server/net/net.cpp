// UDP socket and the packet channel.
#include "server/net/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "common/hooks.h"
#include "common/sys.h"

namespace {

constexpr uint32_t kReliableBit = 0x80000000u;
constexpr uint32_t kSequenceMask = 0x7FFFFFFFu;
constexpr uint64_t kSequenceWindow = 3000;

// Outgoing datagrams are assembled here; the send path never allocates.
uint8_t out_storage[MAX_DATAGRAM];

// Room the kernel is asked for on each side: a burst of datagrams from and to
// a few hundred clients must fit between two turns of the loop.
constexpr int kSocketBuffer = 4 << 20;
// How long one send may wait for room in a full send buffer.
constexpr int kSendWaitMs = 2;
// Set while sends find the buffer full: they are then dropped at once, so a
// congested link costs one wait, not one per datagram.
bool congested;

// Asks for the buffer size, beyond the system's limit when we may; the size
// granted is reported when it is smaller (Linux reports twice the usable room).
void SizeBuffer(int s, int force, int option, const char* name)
{
    int size = kSocketBuffer;
    if (setsockopt(s, SOL_SOCKET, force, &size, sizeof size) != 0)
        setsockopt(s, SOL_SOCKET, option, &size, sizeof size);
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(s, SOL_SOCKET, option, &got, &len) == 0 && got < size)
        Com_Printf("Socket %s buffer: %d bytes granted of %d asked\n", name, got, size);
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// Datagrams waiting to go out in one call, while a batch is open.
constexpr int kBatch = 64;
struct Batch {
    bool open;
    int sock;
    int count;
    uint64_t now;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    NetAddress to[kBatch];
    uint8_t data[kBatch][MAX_PACKET];
};
Batch batch;

// Sends the datagrams; the number that went out. One that finds the send
// buffer full gets one wait for room; if the buffer stays full, it and the
// rest are dropped and counted. Any other error loses that datagram only.
int Transmit(int sock, mmsghdr* msgs, int count)
{
    int done = 0, sent = 0;
    bool waited = congested, after_wait = false;
    while (done < count) {
        int n = sendmmsg(sock, msgs + done, unsigned(count - done), 0);
        if (n > 0) {
            for (int i = done; i < done + n; i++)
                net_stats.bytes_out += msgs[i].msg_len;
            net_stats.datagrams_out += uint64_t(n);
            if (after_wait)
                net_stats.send_retried += uint64_t(n);
            done += n;
            sent += n;
            congested = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && WouldBlock(errno)) {
            if (!waited) {
                pollfd p{sock, POLLOUT, 0};
                poll(&p, 1, kSendWaitMs);
                waited = after_wait = true;
                continue;
            }
            congested = true;
            net_stats.send_dropped += uint64_t(count - done);
            return sent;
        }
        net_stats.send_failed++;
        done++;
    }
    return sent;
}

void Fill(mmsghdr* m, iovec* iov, const uint8_t* data, uint64_t length, const NetAddress* to)
{
    *iov = iovec{const_cast<uint8_t*>(data), length};
    *m = mmsghdr{};
    m->msg_hdr.msg_iov = iov;
    m->msg_hdr.msg_iovlen = 1;
    m->msg_hdr.msg_name = const_cast<NetAddress*>(to);
    m->msg_hdr.msg_namelen = sizeof *to;
}

// Where the next datagram to the socket is assembled: the next entry of an
// open batch (so it is not copied again), else the one outgoing datagram.
Block OutBlock(int sock)
{
    Block b;
    if (batch.open && batch.sock == sock) {
        if (batch.count == kBatch)
            Net_FlushBatch();
        BlockInit(&b, batch.data[batch.count], sizeof batch.data[0]);
    } else {
        BlockInit(&b, out_storage, sizeof out_storage);
    }
    return b;
}


// Sends a datagram assembled in OutBlock; its length, or -1.
int64_t SendBlock(int sock, const Block* b, const NetAddress* to)
{
    if (sock < 0)
        return -1;
    if (WriteOverflow(b) || b->length > uint64_t(MAX_PACKET)) {
        // A stock client would drop it unread: not sent at all.
        net_stats.oversize++;
        return -1;
    }
    if (batch.open && batch.sock == sock && b->data == batch.data[batch.count]) {
        const int i = batch.count++;
        batch.to[i] = *to;
        Fill(&batch.msgs[i], &batch.iov[i], batch.data[i], b->length, &batch.to[i]);
        return int64_t(b->length);
    }
    mmsghdr m;
    iovec iov;
    Fill(&m, &iov, b->data, b->length, to);
    return Transmit(sock, &m, 1) == 1 ? int64_t(b->length) : -1;
}

uint32_t AckWord(const Channel* chan)
{
    return uint32_t(chan->incoming_sequence & kSequenceMask) | uint32_t(chan->incoming_reliable_bit & kReliableBit);
}

int64_t SendSequenced(int sock, uint32_t w1, const void* data, uint64_t length, Channel* chan)
{
    Block b = OutBlock(sock);
    WriteULong(&b, w1);
    WriteULong(&b, AckWord(chan));
    if (length)
        BlockWrite(&b, data, length);
    int64_t n = SendBlock(sock, &b, &chan->address);
    if (n >= 0)
        chan->send_deadline = Net_Clock() + 1000;
    return n;
}

} // namespace

NetStats net_stats;

void Net_ReportDrops()
{
    static uint64_t reported;
    const uint64_t lost = net_stats.send_dropped + net_stats.send_failed + net_stats.oversize;
    if (lost == reported)
        return;
    Com_Printf("Network: %llu datagrams not sent so far (%llu send buffer full, %llu errors, %llu too long)\n",
               static_cast<unsigned long long>(lost), static_cast<unsigned long long>(net_stats.send_dropped),
               static_cast<unsigned long long>(net_stats.send_failed),
               static_cast<unsigned long long>(net_stats.oversize));
    reported = lost;
}

int Net_Init() { return 0; }
int Net_Shutdown() { return 0; }

int Net_OpenSocket(uint16_t* port, const char* address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port ? *port : 0);
    if (address && address[0] && inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0)
        return -1;
    int on = 1;
    if (ioctl(s, FIONBIO, &on) < 0) {
        const int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    SizeBuffer(s, SO_RCVBUFFORCE, SO_RCVBUF, "receive");
    SizeBuffer(s, SO_SNDBUFFORCE, SO_SNDBUF, "send");
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        const int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    socklen_t len = sizeof addr;
    if (port && getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        *port = ntohs(addr.sin_port);
    return s;
}

int Net_SocketPort(int sock)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (sock < 0 || getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void Net_CloseSocket(int sock)
{
    if (batch.open && batch.sock == sock) {
        Net_FlushBatch();
        batch.open = false;
    }
    if (sock >= 0)
        close(sock);
}

void Net_BeginBatch(int sock)
{
    if (batch.open)
        Net_FlushBatch();
    batch.open = sock >= 0;
    batch.sock = sock;
    batch.count = 0;
    batch.now = mstime();
}

uint64_t Net_Clock() { return batch.open ? batch.now : mstime(); }

void Net_FlushBatch()
{
    if (batch.count > 0)
        Transmit(batch.sock, batch.msgs, batch.count);
    batch.count = 0;
}

void Net_EndBatch()
{
    Net_FlushBatch();
    batch.open = false;
}

int Net_ReceiveBatch(int sock, Datagram* out, int count)
{
    constexpr int kMax = 64;
    if (count > kMax)
        count = kMax;
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    for (;;) {
        // Every field the call reads is set (no control data): a header is
        // filled, not cleared first, on every call of a busy loop.
        for (int i = 0; i < count; i++) {
            iov[i] = iovec{out[i].data, out[i].capacity};
            msghdr& h = msgs[i].msg_hdr;
            h.msg_name = &out[i].from;
            h.msg_namelen = sizeof out[i].from;
            h.msg_iov = &iov[i];
            h.msg_iovlen = 1;
            h.msg_control = nullptr;
            h.msg_controllen = 0;
            h.msg_flags = 0;
            msgs[i].msg_len = 0;
        }
        int n = recvmmsg(sock, msgs, unsigned(count), MSG_DONTWAIT, nullptr);
        if (n < 0) {
            // A refused earlier send (ICMP) says nothing about the socket itself.
            if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED)
                return 0;
            return -1;
        }
        // An empty datagram would read as "nothing waiting" and hold up
        // everything queued behind it: it is left out here.
        int kept = 0;
        for (int i = 0; i < n; i++) {
            if (msgs[i].msg_len == 0)
                continue;
            if (kept != i) {
                std::swap(out[kept].data, out[i].data);
                std::swap(out[kept].capacity, out[i].capacity);
                out[kept].from = out[i].from;
            }
            out[kept].length = msgs[i].msg_len;
            net_stats.datagrams_in++;
            net_stats.bytes_in += msgs[i].msg_len;
            kept++;
        }
        if (kept > 0 || n == 0)
            return kept;
    }
}

const char* Net_AddressToString(const NetAddress* a)
{
    static char text[22];
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr);
    snprintf(text, sizeof text, "%d.%d.%d.%d:%d", ip[0], ip[1], ip[2], ip[3], int(ntohs(a->sin_port)));
    return text;
}

int Net_CompareAddress(const NetAddress* a, const NetAddress* b)
{
    if (a->sin_family != b->sin_family || a->sin_addr.s_addr != b->sin_addr.s_addr)
        return -1;
    return a->sin_port == b->sin_port ? 0 : 1;
}

int64_t Chan_SendConnectionless(int sock, const char* text, uint64_t length, const NetAddress* to)
{
    Block b = OutBlock(sock);
    WriteULong(&b, 0xFFFFFFFFu);
    if (length)
        BlockWrite(&b, text, length);
    return SendBlock(sock, &b, to);
}

int64_t Chan_SendUnreliable(int sock, const void* data, uint64_t length, Channel* chan)
{
    uint32_t w1 = uint32_t(chan->outgoing_sequence & kSequenceMask);
    chan->outgoing_sequence++;
    return SendSequenced(sock, w1, data, length, chan);
}

void Chan_SendLast(int sock, const void* data, uint64_t length, Channel* chan)
{
    for (int k = 0; k < 3; k++)
        Chan_SendUnreliable(sock, data, length, chan);
}

int64_t Chan_SendReliable(int sock, const void* data, uint64_t length, Channel* chan)
{
    chan->reliable_pending = chan->outgoing_sequence;
    uint32_t w1 = uint32_t(chan->outgoing_sequence & kSequenceMask) | kReliableBit;
    chan->outgoing_sequence++;
    return SendSequenced(sock, w1, data, length, chan);
}

int64_t Chan_ResendReliable(int sock, const void* data, uint64_t length, Channel* chan)
{
    uint32_t w1 = uint32_t(chan->reliable_pending & kSequenceMask) | kReliableBit;
    return SendSequenced(sock, w1, data, length, chan);
}

int64_t Chan_RetransmitReliable(int sock, const void* data, uint64_t length, Channel* chan)
{
    // The client has accepted a later packet, so it would drop the old number as
    // out of order: the bytes go out again under a new one.
    return Chan_SendReliable(sock, data, length, chan);
}

uint64_t Chan_TimeoutMs()
{
    const float s = server.timeout ? server.timeout->value : 30.0f;
    return s > 0 ? uint64_t(double(s) * 1000.0) : 30000;
}

int Chan_Accept(Client* cl, uint32_t w1, uint32_t w2)
{
    Channel* chan = &cl->chan;
    cl->timeout = Net_Clock() + Chan_TimeoutMs();

    uint64_t s;
    if (w1 & kReliableBit) {
        s = w1 & kSequenceMask;
        if (s > chan->incoming_sequence + kSequenceWindow || s <= chan->last_reliable_in)
            return 0;
        chan->last_reliable_in = s;
        chan->incoming_reliable_bit ^= kReliableBit;
    } else {
        s = w1;
        if (s <= chan->incoming_sequence || s > chan->incoming_sequence + kSequenceWindow)
            return 0;
    }
    if (s > chan->incoming_sequence)
        chan->incoming_sequence = s;

    uint64_t a = w2 & kReliableBit;
    if (a != chan->ack_bit) {
        if (chan->reliable_pending != 0) {
            chan->reliable_pending = 0;
            BlockRewind(&cl->resend);
        } else {
            Com_Printf("%s ack'ed unknown reliable packet\n", cl->name);
        }
        chan->ack_bit = a;
    } else if (chan->reliable_pending != 0 && (w2 & kSequenceMask) > chan->reliable_pending) {
        Chan_RetransmitReliable(server.socket, cl->resend.data, cl->resend.length, chan);
    }
    return 1;
}
