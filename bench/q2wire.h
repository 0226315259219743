// One lightweight protocol-34 client of the load generator: the handshake, the
// client side of the packet channel as a stock client runs it, the sign-on by
// the server's stuffed commands, and moves at a fixed rate acknowledging the
// newest frame. It decodes only what it needs (stuffed text, frame numbers,
// disconnects) so that one process can drive thousands.
//
// Its pacing is the stock client's, as measured by running it: the client
// acts on frame ticks (60 a second); it asks for a challenge and, when no
// connection follows, asks again every 3 s; while signing on it sends a packet
// on a tick when it has a command to deliver (also while its last reliable
// message is unacknowledged: the packet then carries only the acknowledgement)
// and otherwise once a second; once in the game it sends a move at `rate`,
// each client at a moment of the interval of its own.
// A delay on the link (each way, with jitter, order kept) can be added in the
// client itself: loss belongs to the network (the loss rig's rules).
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/client_channel.h"
#include "tests/support/testclient.h"

namespace q2wire {

// Delay of one direction of the link: every datagram is held `delay_us` plus
// a jitter uniform in +-`jitter_us`, never overtaking the one before. The
// jitter is drawn again every 20 ms: datagrams sent close together travel
// together, as through the queues of a real path.
struct DelayLine {
    uint64_t delay_us = 0, jitter_us = 0;
    uint64_t last_due = 0;
    uint64_t jitter_until = 0;
    int64_t jitter = 0;
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    struct Held {
        uint64_t due;
        std::vector<uint8_t> bytes;
    };
    std::deque<Held> held;

    bool Active() const { return delay_us != 0 || jitter_us != 0; }
    void Push(uint64_t now, const uint8_t* data, size_t length);
    // Time the first held datagram is due, UINT64_MAX when none.
    uint64_t NextDue() const { return held.empty() ? UINT64_MAX : held.front().due; }
};

struct Client {
    // set up by the caller
    int fd = -1;
    uint16_t port = 0;   // local
    uint16_t qport = 0;
    sockaddr_in server{};
    std::string name;               // "" : load<qport>
    int rate = 10;                  // moves per second once active
    const uint8_t* chktbl = nullptr; // the engine's 1024-byte table for the move checksum, or null
    uint64_t start_us = 0;          // when to send the first getchallenge
    uint64_t frame_us = 16667;      // the client's frame; 0: answers at once
    uint64_t tick_phase_us = 0;     // where in its frame the client is at start_us
    uint64_t handshake_retry_us = 3000000;
    DelayLine up, down;             // to the server, from the server

    enum Phase { Idle, Challenging, Connecting, SigningOn, Active } phase = Idle;
    bool dropped = false;
    std::string reason;  // the last print before a disconnect

    // statistics
    uint64_t join_start_us = 0;     // the first getchallenge of this join
    uint64_t first_frame_us = 0, last_frame_us = 0, max_gap_us = 0;
    uint64_t late_gaps = 0; // gaps over 105 ms in the window (the frame interval is 100 ms)
    uint64_t win_frames = 0, win_bytes = 0, win_datagrams = 0;
    uint64_t oversize = 0, parse_errors = 0;
    int signon_packets = 0;         // sequenced packets received before the first frame
    // Restarts (the next recording, a level change): from the last frame before
    // the server sent the client away to the first frame after, in us.
    std::vector<uint64_t> gaps;
    int restarts = 0;

    // Sends what is due at `now`; the time it next needs to act.
    uint64_t Tick(uint64_t now, bool window);
    // Reads and handles every datagram waiting on the socket.
    void Receive(uint64_t now, bool window);
    // Starts counting: frames, bytes and gaps from now on.
    void StartWindow();
    // Says goodbye ("disconnect", as a stock client does on leaving) and stops.
    void Disconnect(uint64_t now);
    // A string command, sent at once (not with the next move); when the
    // first frame numbered no higher than the one before it came (a jump back).
    void SendCommand(const std::string& cmd, uint64_t now);
    uint64_t asked_us = 0, jumped_us = 0;
    // The newest frame number received, -1 before any.
    int64_t LastFrame() const { return last_frame; }

private:
    void Send(const uint8_t* data, size_t length, uint64_t now);
    void SendConnectionless(const char* text, uint64_t now);
    void Transmit(const uint8_t* unreliable, size_t length, uint64_t now);
    void SendMove(uint64_t now);
    void QueueStringCmd(const std::string& cmd);
    void Handle(uint8_t* data, size_t length, uint64_t now, bool window);
    void HandleConnectionless(const char* text, size_t length, uint64_t now);
    void HandleSequenced(uint8_t* data, size_t length, uint64_t now, bool window);
    void HandleStuff(const char* text, uint64_t now);
    void Restarted(uint64_t now);
    uint64_t NextTick(uint64_t now) const;

    uint64_t next_us = 0;     // next retry or move
    uint64_t next_tick_us = 0; // next frame of the client while it signs on
    uint64_t last_sent_us = 0;
    int challenge = 0;
    bool counting = false;
    bool restarting = false;  // sent away, no frame since
    uint64_t restart_from_us = 0;
    cinetest::ClientChannel chan;
    int64_t last_frame = -1;
    cinetest::UserCmd cmds[3];
    std::string last_print;
};

// The checksum byte of a move message as stock servers check it: over the
// bytes after the checksum byte (at most 60) and four bytes of the table
// chosen by the packet's sequence number.
uint8_t MoveChecksum(const uint8_t* table, const uint8_t* base, size_t length, uint32_t sequence);

} // namespace q2wire
