/*
 * Drives one load client as a state machine: Tick sends what the current phase owes, and Receive
 * handles the replies that move the client to the next phase. A challenge reply leads to the
 * connect request, client_connect starts the packet channel, stuffed commands are answered through
 * the channel's reliable queue, and the first frame makes the client Active, after which moves go
 * out at its rate. The two halves share the phase, the channel and the send times. Times are
 * microseconds supplied by the caller, who must use one clock throughout and set the socket,
 * server address and qport before the first Tick.
 */
#include "bench/q2wire.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/block.h"
#include "common/dm2.h"
#include "server/view/send.h"

namespace q2wire {

namespace {

constexpr int CLC_MOVE = 2, CLC_STRINGCMD = 4;
constexpr size_t kMaxReliable = 1200;
constexpr uint64_t kRetryUs = 1000000;

// CRC-16 of the CCITT polynomial, as the engine's block checksum uses it.
uint16_t Crc16(const uint8_t* p, size_t n)
{
    static uint16_t table[256];
    // Entry 1 is 0x1021 once the table is built, so a zero there means it has yet to be filled;
    // entry 0 is zero either way and could not tell.
    if (!table[1])
        for (int i = 0; i < 256; i++) {
            uint16_t c = uint16_t(i << 8);
            for (int k = 0; k < 8; k++)
                c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            table[i] = c;
        }
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++)
        crc = uint16_t((crc << 8) ^ table[(crc >> 8) ^ p[i]]);
    return crc;
}

} // namespace

uint8_t MoveChecksum(const uint8_t* table, const uint8_t* base, size_t length, uint32_t sequence)
{
    uint8_t chk[64];
    // At most 60 message bytes plus 4 table bytes, which exactly fill chk.
    if (length > 60)
        length = 60;
    memcpy(chk, base, length);
    // The modulus keeps the four bytes inside the 1024-byte table: the highest offset is 1019, and
    // sequence 1021 reads from offset 1.
    memcpy(chk + length, table + sequence % (1024 - 4), 4);
    length += 4;
    unsigned sum = 0;
    for (size_t i = 0; i < length; i++)
        sum += chk[i];
    return uint8_t((Crc16(chk, length) ^ sum) & 0xFF);
}

// The four 0xFF bytes mark a packet outside the channel, so it works before there is a connection.
// The text goes out without its terminator and must fit in 1020 bytes.
void Client::SendConnectionless(const char* text)
{
    char buf[1024];
    memcpy(buf, "\xFF\xFF\xFF\xFF", 4);
    size_t n = strlen(text);
    memcpy(buf + 4, text, n);
    sendto(fd, buf, n + 4, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

void Client::QueueStringCmd(const std::string& cmd)
{
    chan.queued.push_back(CLC_STRINGCMD);
    chan.queued.insert(chan.queued.end(), cmd.begin(), cmd.end());
    chan.queued.push_back(0);
}

void Client::SendCommand(const std::string& cmd, uint64_t now)
{
    QueueStringCmd(cmd);
    Transmit(nullptr, 0, now);
    // A nonzero asked_us arms the jump check in HandleSequenced, and clearing jumped_us lets the
    // next backward frame number be timed.
    asked_us = now;
    jumped_us = 0;
}

// Sequenced packets leave through here, so last_sent_us also counts for the sign-on keep-alive in
// Tick. A null unreliable part sends just what the channel itself has to say.
void Client::Transmit(const uint8_t* unreliable, size_t length, uint64_t now)
{
    uint8_t buf[1400];
    size_t n = chan.Build(buf, sizeof buf, unreliable, length, kMaxReliable);
    last_sent_us = now;
    sendto(fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

void Client::SendMove(uint64_t now)
{
    // The last three commands are kept, and each packet carries them all, so a move lost with one
    // packet still arrives with either of the next two.
    cmds[0] = cmds[1];
    cmds[1] = cmds[2];
    cinetest::UserCmd& c = cmds[2];
    c = cinetest::UserCmd{};
    // The command's duration matches the send interval but has to fit a byte: rate 10 gives 100
    // ms, while rate 3 would give 333 and is held to 250. The rate must not be zero.
    c.msec = uint8_t(1000 / rate > 250 ? 250 : 1000 / rate);
    // The yaw follows the clock in milliseconds, so successive commands differ; it wraps every
    // 32768 ms.
    c.angles[1] = int16_t((now / 1000) & 0x7FFF);
    uint8_t buf[128];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    WriteByte(&b, CLC_MOVE);
    // Holds the place of the checksum byte, which can be worked out only after the rest of the
    // message is written.
    WriteByte(&b, 0);
    WriteLong(&b, int32_t(last_frame));
    const cinetest::UserCmd null{};
    // The oldest command is coded against an empty one and the others against their predecessor,
    // so the server can rebuild all three from this packet alone.
    cinetest::WriteUserCmdDelta(&b, null, cmds[0]);
    cinetest::WriteUserCmdDelta(&b, cmds[0], cmds[1]);
    cinetest::WriteUserCmdDelta(&b, cmds[1], cmds[2]);
    if (chktbl)
        buf[1] = MoveChecksum(chktbl, buf + 2, b.length - 2, chan.out_seq);
    Transmit(buf, b.length, now);
}

// Returns the time of the next call needed, or UINT64_MAX when nothing will fall due. Calling
// early is harmless, as each phase checks its own time first.
uint64_t Client::Tick(uint64_t now, bool)
{
    if (dropped)
        return UINT64_MAX;
    switch (phase) {
    case Idle:
        if (now < start_us)
            return start_us;
        // Falls through so that the first getchallenge leaves in this same call.
        phase = Challenging;
        next_us = now;
        [[fallthrough]];
    case Challenging:
        if (now >= next_us) {
            SendConnectionless("getchallenge\n");
            next_us = now + kRetryUs;
        }
        return next_us;
    case Connecting:
        if (now >= next_us) {
            char text[256];
            snprintf(text, sizeof text, "connect 34 %u %d \"\\name\\load%u\\skin\\male/grunt\"\n", unsigned(qport),
                     challenge, unsigned(qport));
            SendConnectionless(text);
            next_us = now + kRetryUs;
        }
        return next_us;
    case SigningOn:
        // A stock client in the sign-on sends when it has a command, or once a second.
        if ((chan.inflight.empty() && !chan.queued.empty()) || now >= last_sent_us + kRetryUs)
            Transmit(nullptr, 0, now);
        return last_sent_us + kRetryUs;
    case Active:
        if (now >= next_us) {
            SendMove(now);
            // Stepping from the due time, not from now, keeps the average rate when calls come a
            // little late. If a whole interval was missed, the schedule restarts from now instead
            // of sending a burst.
            next_us += 1000000u / uint64_t(rate);
            if (next_us <= now)
                next_us = now + 1000000u / uint64_t(rate);
        }
        return next_us;
    }
    return UINT64_MAX;
}

void Client::StartWindow()
{
    counting = true;
    win_frames = win_bytes = win_datagrams = 0;
    max_gap_us = 0;
    late_gaps = 0;
    // Gaps are measured between frames of the window: the generator's own
    // pause at its start (reading the server's figures from /proc, one file
    // per server thread) is not the server's.
    last_frame_us = 0;
}

// Each reply counts only in the phase that waits for it, so a repeated or late one changes
// nothing.
void Client::HandleConnectionless(const char* text, size_t length, uint64_t now)
{
    std::string t(text, length);
    if (phase == Challenging && t.rfind("challenge ", 0) == 0) {
        challenge = atoi(t.c_str() + 10);
        phase = Connecting;
        // Makes the connect request due at once, so the Tick below sends it without waiting for a
        // retry.
        next_us = now;
        Tick(now, false);
    } else if (phase == Connecting && t.rfind("client_connect", 0) == 0) {
        phase = SigningOn;
        // The channel starts afresh before "new" is queued; resetting it afterwards could lose the
        // command that begins the sign-on.
        chan.Reset();
        chan.qport = qport;
        QueueStringCmd("new");
        Transmit(nullptr, 0, now);
    }
}

// Answers are only queued here; HandleSequenced sends them after the whole datagram is read. For
// example, "cmd configstrings 1 0\nprecache 7\n" queues "configstrings 1 0" and "begin 7". Other
// commands are ignored.
void Client::HandleStuff(const char* text)
{
    // Commands separated by newlines or semicolons; "cmd ..." goes to the server.
    std::string all(text);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find_first_of(";\n", at);
        if (end == std::string::npos)
            end = all.size();
        std::string one = all.substr(at, end - at);
        at = end + 1;
        while (!one.empty() && one[0] == ' ')
            one.erase(0, 1);
        if (one.rfind("cmd ", 0) == 0)
            QueueStringCmd(one.substr(4));
        // With the level's number a stock client (which has every file here)
        // answers at once with "begin <number>".
        else if (one.rfind("precache ", 0) == 0)
            QueueStringCmd("begin " + one.substr(9));
    }
}

void Client::HandleSequenced(uint8_t* data, size_t length, uint64_t now, bool window)
{
    if (!chan.Accept(data, length))
        return;
    Block b;
    BlockInit(&b, data, length);
    b.length = length;
    // Skips the packet header, two 4-byte sequence numbers.
    b.readpos = 8;
    if (counting && window) {
        win_datagrams++;
        win_bytes += length;
    }
    while (b.readpos < b.length) {
        const uint64_t at = b.readpos;
        const int id = b.data[at];
        if (id == SVC_FRAME) {
            ReadByte(&b);
            const int64_t before = last_frame;
            last_frame = ReadLong(&b);
            // A repeated number counts as a jump too: after frame 500, both 500 and 420 set the
            // time, and later frames leave it alone.
            if (asked_us && !jumped_us && last_frame <= before)
                jumped_us = now;
            if (first_frame_us == 0)
                first_frame_us = now;
            if (counting && window) {
                win_frames++;
                if (last_frame_us && now - last_frame_us > max_gap_us)
                    max_gap_us = now - last_frame_us;
                // Adds 1 when the comparison holds. A zero last_frame_us means there is no earlier
                // frame to measure from.
                late_gaps += last_frame_us && now - last_frame_us > 105000;
            }
            last_frame_us = now;
            if (phase == SigningOn) {
                phase = Active;
                next_us = now;
            }
            break; // player state and entities follow: not needed
        }
        // Zero means the message's end could not be found; with no way to locate the next one, the
        // rest of the datagram is dropped.
        uint64_t end = ReliableMessageEnd(&b, at);
        if (!end) {
            parse_errors++;
            break;
        }
        if (id == SVC_STUFFTEXT || id == SVC_PRINT) {
            // Strings end in their terminator, inside the datagram.
            const char* text = reinterpret_cast<const char*>(b.data + at + (id == SVC_PRINT ? 2 : 1));
            if (id == SVC_STUFFTEXT)
                HandleStuff(text);
            else
                last_print = text;
        } else if (id == SVC_DISCONNECT) {
            dropped = true;
            reason = last_print;
            return;
        } else if (id == SVC_RECONNECT) {
            // Back before SigningOn, Receive ignores sequenced packets until the handshake is done
            // again.
            phase = Challenging;
            next_us = now;
            return;
        }
        b.readpos = end;
    }
    // Sends queued answers now rather than at the next Tick, but only with no reliable data still
    // awaiting acknowledgement.
    if (phase == SigningOn && chan.inflight.empty() && !chan.queued.empty())
        Transmit(nullptr, 0, now);
}

void Client::Receive(uint64_t now, bool window)
{
    // One buffer serves all clients, which works because each datagram is handled before the next
    // is read; calls must stay on one thread.
    static uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        // A stock client reads into a 1400-byte buffer and drops what fills it.
        if (n >= 1400) {
            oversize++;
            continue;
        }
        if (n >= 4 && memcmp(buf, "\xFF\xFF\xFF\xFF", 4) == 0)
            HandleConnectionless(reinterpret_cast<const char*>(buf) + 4, size_t(n) - 4, now);
        else if (n >= 8 && phase >= SigningOn)
            HandleSequenced(buf, size_t(n), now, window);
    }
}

} // namespace q2wire
