#include "bench/q2wire.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "common/block.h"
#include "common/dm2.h"
#include "server/view/send.h"

namespace q2wire {

namespace {

constexpr int CLC_MOVE = 2, CLC_STRINGCMD = 4;
constexpr size_t kMaxReliable = 1200;
// While signing on, a stock client with nothing to say still sends once a second.
constexpr uint64_t kIdleSendUs = 1000000;

// CRC-16 of the CCITT polynomial, as the engine's block checksum uses it.
uint16_t Crc16(const uint8_t* p, size_t n)
{
    static uint16_t table[256];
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
    if (length > 60)
        length = 60;
    memcpy(chk, base, length);
    memcpy(chk + length, table + sequence % (1024 - 4), 4);
    length += 4;
    unsigned sum = 0;
    for (size_t i = 0; i < length; i++)
        sum += chk[i];
    return uint8_t((Crc16(chk, length) ^ sum) & 0xFF);
}

void DelayLine::Push(uint64_t now, const uint8_t* data, size_t length)
{
    if (jitter_us && now >= jitter_until) {
        // xorshift: the same sequence every run, spread evenly over +-jitter.
        rng ^= rng << 13;
        rng ^= rng >> 7;
        rng ^= rng << 17;
        jitter = int64_t(rng % (2 * jitter_us + 1)) - int64_t(jitter_us);
        jitter_until = now + 20000;
    }
    const int64_t d = int64_t(delay_us) + jitter;
    uint64_t due = now + uint64_t(d > 0 ? d : 0);
    if (due < last_due)
        due = last_due; // a link delays; it does not reorder
    last_due = due;
    held.push_back(Held{due, std::vector<uint8_t>(data, data + length)});
}

namespace {
// Q2WIRE_TRACE=1: every datagram a client sends or handles, on standard error.
bool Tracing()
{
    static const bool on = getenv("Q2WIRE_TRACE") != nullptr;
    return on;
}
void Trace(const char* dir, uint16_t qport, const uint8_t* d, size_t n, uint64_t now)
{
    uint32_t w1 = 0, w2 = 0;
    if (n >= 8) {
        memcpy(&w1, d, 4);
        memcpy(&w2, d + 4, 4);
    }
    fprintf(stderr, "%llu.%06llu %u %s %4zu seq %u%s ack %u%s\n", (unsigned long long)(now / 1000000),
            (unsigned long long)(now % 1000000), unsigned(qport), dir, n, w1 & 0x7FFFFFFF, w1 >> 31 ? " rel" : "",
            w2 & 0x7FFFFFFF, w2 >> 31 ? " rack" : "");
}
} // namespace

void Client::Send(const uint8_t* data, size_t length, uint64_t now)
{
    if (Tracing())
        Trace("send", qport, data, length, now);
    if (up.Active()) {
        up.Push(now, data, length);
        return;
    }
    sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

void Client::SendConnectionless(const char* text, uint64_t now)
{
    uint8_t buf[1024];
    memcpy(buf, "\xFF\xFF\xFF\xFF", 4);
    size_t n = strlen(text);
    if (n > sizeof buf - 4)
        n = sizeof buf - 4;
    memcpy(buf + 4, text, n);
    Send(buf, n + 4, now);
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
    asked_us = now;
    jumped_us = 0;
}

void Client::Transmit(const uint8_t* unreliable, size_t length, uint64_t now)
{
    uint8_t buf[1400];
    size_t n = chan.Build(buf, sizeof buf, unreliable, length, kMaxReliable);
    last_sent_us = now;
    Send(buf, n, now);
}

void Client::SendMove(uint64_t now)
{
    cmds[0] = cmds[1];
    cmds[1] = cmds[2];
    cinetest::UserCmd& c = cmds[2];
    c = cinetest::UserCmd{};
    c.msec = uint8_t(1000 / rate > 250 ? 250 : 1000 / rate);
    c.angles[1] = int16_t((now / 1000) & 0x7FFF);
    uint8_t buf[128];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    WriteByte(&b, CLC_MOVE);
    WriteByte(&b, 0);
    WriteLong(&b, int32_t(last_frame));
    const cinetest::UserCmd null{};
    cinetest::WriteUserCmdDelta(&b, null, cmds[0]);
    cinetest::WriteUserCmdDelta(&b, cmds[0], cmds[1]);
    cinetest::WriteUserCmdDelta(&b, cmds[1], cmds[2]);
    if (chktbl)
        buf[1] = MoveChecksum(chktbl, buf + 2, b.length - 2, chan.out_seq);
    Transmit(buf, b.length, now);
}

uint64_t Client::NextTick(uint64_t now) const
{
    const uint64_t base = start_us + tick_phase_us % (frame_us ? frame_us : 1);
    if (frame_us == 0 || now <= base)
        return frame_us == 0 ? now : base;
    const uint64_t k = (now - base + frame_us - 1) / frame_us;
    return base + k * frame_us;
}

uint64_t Client::Tick(uint64_t now, bool window)
{
    while (!up.held.empty() && up.held.front().due <= now) {
        const auto& h = up.held.front();
        sendto(fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        up.held.pop_front();
    }
    while (!dropped && !down.held.empty() && down.held.front().due <= now) {
        DelayLine::Held h = std::move(down.held.front());
        down.held.pop_front();
        Handle(h.bytes.data(), h.bytes.size(), now, window);
    }
    uint64_t next = UINT64_MAX;
    switch (dropped ? Idle : phase) {
    case Idle:
        if (dropped)
            break;
        if (now < start_us) {
            next = start_us;
            break;
        }
        phase = Challenging;
        join_start_us = now;
        next_us = now;
        [[fallthrough]];
    case Challenging:
    case Connecting:
        // No connection within the retry time: ask for a challenge again.
        if (now >= next_us) {
            phase = Challenging;
            SendConnectionless("getchallenge\n", now);
            next_us = now + handshake_retry_us;
        }
        next = next_us;
        break;
    case SigningOn:
        if (frame_us == 0) {
            // Answers at once: a command as soon as the last is acknowledged.
            if ((chan.inflight.empty() && !chan.queued.empty()) || now >= last_sent_us + kIdleSendUs)
                Transmit(nullptr, 0, now);
            next = last_sent_us + kIdleSendUs;
            break;
        }
        if (now >= next_tick_us) {
            if (!chan.queued.empty() || now >= last_sent_us + kIdleSendUs)
                Transmit(nullptr, 0, now);
            next_tick_us = NextTick(now + 1);
        }
        next = chan.queued.empty() ? std::max(next_tick_us, NextTick(last_sent_us + kIdleSendUs)) : next_tick_us;
        break;
    case Active:
        if (now >= next_us) {
            SendMove(now);
            next_us += 1000000u / uint64_t(rate);
            if (next_us <= now)
                next_us = now + 1000000u / uint64_t(rate);
        }
        next = next_us;
        break;
    }
    if (up.NextDue() < next)
        next = up.NextDue();
    if (down.NextDue() < next)
        next = down.NextDue();
    return next;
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

void Client::Disconnect(uint64_t now)
{
    if (phase == SigningOn || phase == Active) {
        // As a stock client leaves: the command alone, three times, unreliably.
        static const char kBye[] = "disconnect";
        for (int k = 0; k < 3; k++) {
            uint8_t buf[32];
            Block b;
            BlockInit(&b, buf, sizeof buf);
            WriteULong(&b, chan.out_seq++);
            WriteULong(&b, chan.in_seq | (chan.in_reliable_seq << 31));
            WriteShort(&b, qport);
            WriteByte(&b, CLC_STRINGCMD);
            BlockWrite(&b, kBye, sizeof kBye - 1);
            Send(buf, b.length, now);
        }
    }
    dropped = true;
    reason = "(left)";
}

void Client::Restarted(uint64_t now)
{
    (void)now;
    restarts++;
    if (!restarting && first_frame_us) {
        restarting = true;
        restart_from_us = last_frame_us;
    }
}

void Client::HandleConnectionless(const char* text, size_t length, uint64_t now)
{
    std::string t(text, length);
    if ((phase == Challenging || phase == Connecting) && t.rfind("challenge ", 0) == 0) {
        // Answered at once, as a stock client does; the retry time still runs
        // from the request.
        challenge = atoi(t.c_str() + 10);
        phase = Connecting;
        char line[256];
        const std::string who = name.empty() ? "load" + std::to_string(qport) : name;
        snprintf(line, sizeof line, "connect 34 %u %d \"\\name\\%s\\skin\\male/grunt\"\n", unsigned(qport), challenge,
                 who.c_str());
        SendConnectionless(line, now);
    } else if (phase == Connecting && t.rfind("client_connect", 0) == 0) {
        phase = SigningOn;
        chan.Reset();
        chan.qport = qport;
        QueueStringCmd("new");
    } else if (t.rfind("print", 0) == 0) {
        last_print = t;
    }
}

void Client::HandleStuff(const char* text, uint64_t now)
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
        if (Tracing())
            fprintf(stderr, "  stuff %s\n", one.c_str());
        if (one.rfind("cmd ", 0) == 0) {
            QueueStringCmd(one.substr(4));
        } else if (one.rfind("precache ", 0) == 0) {
            // With the level's number a stock client (which has every file here)
            // answers at once with "begin <number>".
            QueueStringCmd("begin " + one.substr(9));
        } else if (one == "changing") {
            // Not in the game any more, still connected: no moves until the next begin.
            if (phase == Active)
                phase = SigningOn;
            Restarted(now);
        } else if (one == "reconnect" && (phase == SigningOn || phase == Active)) {
            // Still connected: the sign-on again over the same channel.
            if (phase == Active) {
                phase = SigningOn;
                Restarted(now);
            }
            QueueStringCmd("new");
        }
    }
}

void Client::HandleSequenced(uint8_t* data, size_t length, uint64_t now, bool window)
{
    if (!chan.Accept(data, length))
        return;
    Block b;
    BlockInit(&b, data, length);
    b.length = length;
    b.readpos = 8;
    if (counting && window) {
        win_datagrams++;
        win_bytes += length;
    }
    if (first_frame_us == 0)
        signon_packets++;
    while (b.readpos < b.length) {
        const uint64_t at = b.readpos;
        const int id = b.data[at];
        if (id == SVC_FRAME) {
            ReadByte(&b);
            const int64_t before = last_frame;
            last_frame = ReadLong(&b);
            if (asked_us && !jumped_us && last_frame <= before)
                jumped_us = now;
            if (first_frame_us == 0)
                first_frame_us = now;
            if (restarting) {
                gaps.push_back(now - restart_from_us);
                restarting = false;
            }
            if (counting && window) {
                win_frames++;
                if (last_frame_us && now - last_frame_us > max_gap_us)
                    max_gap_us = now - last_frame_us;
                late_gaps += last_frame_us && now - last_frame_us > 105000;
            }
            last_frame_us = now;
            if (phase == SigningOn) {
                // Moves on the client's own clock: the first one at a moment
                // of the move interval that depends on the client only, so a
                // crowd's moves are spread over the interval as real clients'
                // are, not lined up behind the frame that let them in.
                phase = Active;
                const uint64_t period = 1000000u / uint64_t(rate > 0 ? rate : 1);
                next_us = now + (uint64_t(qport) * 2654435761u) % period;
            }
            break; // player state and entities follow: not needed
        }
        uint64_t end = ReliableMessageEnd(&b, at);
        if (!end) {
            parse_errors++;
            break;
        }
        if (id == SVC_STUFFTEXT || id == SVC_PRINT) {
            // Strings end in their terminator, inside the datagram.
            const char* text = reinterpret_cast<const char*>(b.data + at + (id == SVC_PRINT ? 2 : 1));
            if (id == SVC_STUFFTEXT)
                HandleStuff(text, now);
            else
                last_print = text;
        } else if (id == SVC_DISCONNECT) {
            dropped = true;
            reason = last_print;
            return;
        } else if (id == SVC_RECONNECT) {
            // A fresh connection at once, from the challenge on.
            Restarted(now);
            phase = Challenging;
            next_us = now;
            return;
        }
        b.readpos = end;
    }
}

void Client::Handle(uint8_t* data, size_t length, uint64_t now, bool window)
{
    if (Tracing())
        Trace("recv", qport, data, length, now);
    if (length >= 4 && memcmp(data, "\xFF\xFF\xFF\xFF", 4) == 0)
        HandleConnectionless(reinterpret_cast<const char*>(data) + 4, length - 4, now);
    else if (length >= 8 && phase >= SigningOn)
        HandleSequenced(data, length, now, window);
}

void Client::Receive(uint64_t now, bool window)
{
    static uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return;
        if (dropped)
            continue;
        // A stock client reads into a 1400-byte buffer and drops what fills it.
        if (n >= 1400) {
            oversize++;
            continue;
        }
        if (down.Active())
            down.Push(now, buf, size_t(n));
        else
            Handle(buf, size_t(n), now, window);
    }
}

} // namespace q2wire
