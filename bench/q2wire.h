// One lightweight protocol-34 client of the load generator: the handshake, the
// client side of the packet channel as a stock client runs it, the sign-on by
// the server's stuffed commands, and moves at a fixed rate acknowledging the
// newest frame. It decodes only what it needs (stuffed text, frame numbers,
// disconnects) so that one process can drive hundreds.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "tests/support/client_channel.h"
#include "tests/support/testclient.h"

namespace q2wire {

struct Client {
    // set up by the caller
    int fd = -1;
    uint16_t port = 0;   // local
    uint16_t qport = 0;
    sockaddr_in server{};
    int rate = 10;                  // moves per second once active
    const uint8_t* chktbl = nullptr; // the engine's 1024-byte table for the move checksum, or null
    uint64_t start_us = 0;          // when to send the first getchallenge

    enum Phase { Idle, Challenging, Connecting, SigningOn, Active } phase = Idle;
    bool dropped = false;
    std::string reason;  // the last print before a disconnect

    // statistics
    uint64_t first_frame_us = 0, last_frame_us = 0, max_gap_us = 0;
    uint64_t late_gaps = 0; // gaps over 105 ms in the window (the frame interval is 100 ms)
    uint64_t win_frames = 0, win_bytes = 0, win_datagrams = 0;
    uint64_t oversize = 0, parse_errors = 0;

    // Sends what is due at `now`; the time it next needs to act.
    uint64_t Tick(uint64_t now, bool window);
    // Reads and handles every datagram waiting on the socket.
    void Receive(uint64_t now, bool window);
    // Starts counting: frames, bytes and gaps from now on.
    void StartWindow();
    // A string command, sent at once (not with the next move); when the
    // first frame numbered no higher than the one before it came (a jump back).
    void SendCommand(const std::string& cmd, uint64_t now);
    uint64_t asked_us = 0, jumped_us = 0;
    // The newest frame number received, -1 before any.
    int64_t LastFrame() const { return last_frame; }

private:
    void SendConnectionless(const char* text);
    void Transmit(const uint8_t* unreliable, size_t length, uint64_t now);
    void SendMove(uint64_t now);
    void QueueStringCmd(const std::string& cmd);
    void HandleConnectionless(const char* text, size_t length, uint64_t now);
    void HandleSequenced(uint8_t* data, size_t length, uint64_t now, bool window);
    void HandleStuff(const char* text);

    uint64_t next_us = 0;     // next retry, keep-alive or move
    uint64_t last_sent_us = 0;
    int challenge = 0;
    bool counting = false;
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
