// A protocol-34 client for tests and benchmarks: the connectionless handshake,
// the client side of the packet channel (as a stock client runs it), the
// sign-on by the server's stuffed commands, move commands, and a decoder of
// everything the server sends, built on the codec. Every wait is bounded.
#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dm2.h"
#include "common/dm2_events.h"
#include "tests/support/client_channel.h"

namespace cinetest {

// One move command (16 bytes on the server side), in wire field terms.
struct UserCmd {
    uint8_t msec = 0;
    uint8_t buttons = 0;
    int16_t angles[3] = {0, 0, 0};
    int16_t forwardmove = 0, sidemove = 0, upmove = 0;
    uint8_t impulse = 0;
    uint8_t lightlevel = 0;
};

// Appends the delta of `to` against `from` (flag byte, flagged fields, msec, lightlevel).
void WriteUserCmdDelta(::Block* b, const UserCmd& from, const UserCmd& to);

// What one received sequenced packet held.
struct PacketLog {
    uint32_t sequence = 0;
    bool reliable = false;
    size_t size = 0;        // whole datagram
    std::vector<int> ids;   // message ids in order
    bool parse_error = false;
};

// What one SVC_FRAME (and the player info and entities after it) decoded to.
struct FrameLog {
    int64_t frame = -1;
    int64_t delta = -1;
    bool delta_ok = true;       // delta source was held (or none was asked for)
    bool playerinfo = false;
    bool packetentities = false;
    int entities = 0;           // present after the packet entities
    size_t packet = 0;          // index into packets
};

struct Print {
    int level;
    std::string text;
    size_t packet = 0; // index into packets of the one it came in
};

struct Sound {
    int index, entity, channel;
    float volume, attenuation, offset;
    float pos[3];
    int has_pos;
};

// What the client's download step did.
struct DownloadLog {
    std::vector<std::string> requests;   // "download ..." commands sent
    int chunks = 0;                      // SVC_DOWNLOAD messages with data (or the empty last one)
    int refusals = 0;                    // SVC_DOWNLOAD with size -1
    uint64_t bytes = 0;                  // bytes written
    std::vector<int> percents;           // in arrival order
    bool done = false;                   // a file was completed and renamed
    std::string path;                    // the completed file
};

// The decoded state and the log of everything received, kept for assertions.
struct Received {
    std::unique_ptr<DemoState> state;       // serverdata, configstrings, baseline, frames
    std::unique_ptr<DemoFrame> scratch;     // frames with a negative number decode here
    PlayerState ps[UPDATE_BACKUP] = {};     // player state of each held frame
    bool have_serverdata = false;
    std::map<int, std::string> configstrings; // every SVC_CONFIGSTRING, last text per index
    std::vector<int> configstring_order;      // indexes in arrival order
    std::vector<std::pair<int, std::string>> configstring_log; // index and text, in arrival order
    // configstring_order / baseline_order sizes when the stuffed "cmd begin" was
    // seen: what came before is the sign-on, what came after is play.
    size_t signon_configstrings = 0, signon_baselines = 0;
    bool signon_done = false;
    std::vector<int> baseline_order;          // entity numbers of SVC_SPAWNBASELINE in order
    std::vector<Print> prints;
    std::vector<std::string> centerprints, layouts, stuffs;
    std::vector<Sound> sounds;
    std::vector<TempEntity> temp_entities;
    int muzzleflashes = 0;
    int inventories = 0;
    int disconnects = 0, reconnects = 0, nops = 0;
    int changes = 0;                          // "changing": a new sign-on on the same connection
    int parse_errors = 0;
    int out_of_order = 0;                     // sequenced packets dropped as old or duplicate
    int oversize = 0;                         // datagrams of 1400 bytes or more, dropped unread
    std::vector<PacketLog> packets;
    std::vector<FrameLog> frames;
    std::vector<std::string> connectionless;  // every connectionless text, in order
    DownloadLog download;
    int spawncount = 0;                       // from "precache <n>"
    size_t largest_datagram = 0;              // bytes, header included

    Received();
    void Reset();
    // The frame held for this number, or null.
    const DemoFrame* Frame(int64_t number) const;
    // The number of the newest frame that had arrived once packets[packet]
    // was read (in it or before it), -1 none: where in the recording a
    // message arrived, whenever the test got round to reading it.
    int64_t FrameBy(size_t packet) const;
    int64_t LastFrame() const { return frames.empty() ? -1 : frames.back().frame; }
};

struct TestClientOptions {
    std::string userinfo = "\\name\\tester\\skin\\male/grunt\\fov\\90";
    int protocol = 34;
    int qport = -1;              // -1: pick one
    int move_interval_ms = 30;   // how often Poll sends a move packet once connected
    bool send_moves = true;      // false: a silent client (sends nothing on its own)
    bool follow_signon = true;   // answer "cmd ..." stuffed text
    // Where the client keeps its maps (a game directory such as ".../baseq2");
    // empty: it has every map. On "precache <n>" a map missing there is
    // downloaded first (when allowed), into <game_dir>/<map>.tmp, then renamed;
    // a partial .tmp is resumed from its size.
    std::string game_dir;
    bool allow_download = true;
    // Before "begin": at most this many packets a second (0: as fast as there
    // is something to send), as a stock client held to its packet rate.
    int signon_packets_per_second = 0;
    // The checksum byte of a move message, over the bytes after it, for the
    // packet sequence it goes out with (a stock server checks it); null: 0,
    // which our own server does not check.
    std::function<uint8_t(const uint8_t* base, size_t length, uint32_t sequence)> move_checksum;
};


// Text of a connectionless "print" reply ("print\n<text>" or "print <text>"), or nullopt.
std::optional<std::string> PrintReplyText(const std::string& reply);

class TestClient {
public:
    explicit TestClient(uint16_t server_port, TestClientOptions opts = {});
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    uint16_t LocalPort() const { return local_port_; }
    int Qport() const { return qport_; }
    TestClientOptions& Options() { return opts_; }

    // Connectionless side.
    void SendConnectionless(const std::string& text);
    // Next connectionless text not yet taken, within the time; nullopt on timeout.
    std::optional<std::string> WaitConnectionless(int timeout_ms);
    // "getchallenge"; the number, or nullopt when the reply is not a challenge (reply holds it).
    std::optional<int> GetChallenge(int timeout_ms = 5000, std::string* reply = nullptr);
    // "connect <protocol> <qport> <challenge> \"<userinfo>\""; the reply text, nullopt on timeout.
    std::optional<std::string> Connect(int challenge, int timeout_ms = 5000);
    // getchallenge + connect; on "client_connect" the channel starts and "new" is queued.
    bool Handshake(int timeout_ms = 10000);
    // Handshake, then the whole sign-on up to "begin" and the first frame.
    bool SignOn(int timeout_ms = 20000);

    // Channel side. Reliable messages wait in a queue and go out one packet at a time.
    void QueueStringCmd(const std::string& cmd);
    void QueueUserinfo(const std::string& userinfo);
    void QueueReliableRaw(const std::vector<uint8_t>& bytes);
    bool ReliableIdle() const { return chan_.Idle(); }
    // One sequenced packet: pending reliable data (new or resent), then `unreliable`.
    void Transmit(const std::vector<uint8_t>& unreliable = {});
    // A packet with one CLC_MOVE built from cmd (three deltas: two older copies and cmd).
    void SendMove(const UserCmd& cmd = {});
    std::vector<uint8_t> BuildMove(const UserCmd& cmd);
    // The 21-byte disconnect: header, qport, CLC_STRINGCMD and the letters without terminator.
    void SendDisconnectPacket();
    // Any datagram, as is.
    void SendRaw(const std::vector<uint8_t>& bytes);

    // Receive and handle datagrams for up to ms (sending moves as configured).
    void Poll(int ms);
    // Poll until pred() holds or the time is up; returns pred().
    bool RunUntil(const std::function<bool()>& pred, int timeout_ms);

    // Loss on purpose: return true to drop a datagram (whole bytes as sent/received).
    std::function<bool(const uint8_t*, size_t)> drop_incoming;
    std::function<bool(const uint8_t*, size_t)> drop_outgoing;
    int dropped_incoming = 0, dropped_outgoing = 0;
    int datagrams_in = 0; // every datagram from the server, dropped ones included
    // Sees the messages of every sequenced packet accepted (what a stock
    // client's `record` writes as one demo block), before they are decoded.
    std::function<void(const uint8_t* messages, size_t length)> on_messages;

    bool Connected() const { return connected_; }
    bool Begun() const { return begun_; }
    const Received& Got() const { return rx_; }
    Received& Got() { return rx_; }
    // Channel counters, for tests of the channel itself.
    uint32_t OutgoingSequence() const { return chan_.out_seq; }
    uint32_t IncomingSequence() const { return chan_.in_seq; }
    int ReliableResends() const { return chan_.resends; }

private:
    void ReceiveOne(const uint8_t* data, size_t len);
    void ProcessSequenced(const uint8_t* data, size_t len);
    void ParseMessages(::Block* b, PacketLog& log);
    bool ParseFrame(::Block* b, PacketLog& log);
    void HandleStuff(const std::string& text);
    // "precache <n>": the download step, then "begin <n>".
    void Precache();
    void FinishPrecache();
    void MarkBegun();
    bool ParseDownload(::Block* b);
    void SendDatagram(const uint8_t* data, size_t len);
    bool WaitReadable(int ms);
    void DrainSocket();

    TestClientOptions opts_;
    int sock_ = -1;
    sockaddr_in server_{};
    uint16_t local_port_ = 0;
    int qport_ = 0;
    size_t connectionless_taken_ = 0;

    bool connected_ = false;
    bool begun_ = false;
    ClientChannel chan_;
    uint64_t next_move_ms_ = 0;
    uint64_t last_sent_ms_ = 0;         // last sequenced packet (lost on purpose or not)
    UserCmd cmds_[3];
    std::vector<uint8_t> strbuf_;       // room for the longest string a packet can hold
    std::string download_name_;         // map being downloaded, "" none
    FILE* download_file_ = nullptr;

    Received rx_;
};

} // namespace cinetest
