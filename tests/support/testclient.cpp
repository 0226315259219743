/*
 * Runs one UDP client on the loopback address against a server, first with connectionless texts,
 * then over a sequenced channel. Datagrams drained from the socket are split by their first four
 * bytes: texts are logged, sequenced packets must be accepted by chan_ and then go to the message
 * decoder, which records into rx_ and queues answers in chan_. Those answers leave when Poll next
 * decides to transmit, so the client stands still unless a test keeps calling it. Connect sets
 * connected_, which opens the channel; begun_ switches Poll from sign-on pacing to regular moves.
 */
#include "tests/support/testclient.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "common/block.h"

namespace cinetest {

namespace {

constexpr int CLC_MOVE = 2, CLC_USERINFO = 3, CLC_STRINGCMD = 4;
constexpr size_t kMaxPacket = 1400;
constexpr size_t kMaxReliable = 1200; // reliable bytes per packet, leaving room for a move

uint64_t NowMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PutLong(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}

} // namespace

void WriteUserCmdDelta(::Block* b, const UserCmd& from, const UserCmd& to)
{
    // Flagged fields carry their new value, not a difference, and follow in this fixed order
    // because the flag byte is all the reader has to go by. A change in angles[1] and forwardmove
    // gives 0x02 | 0x08 = 0x0A, then two shorts, msec and lightlevel: 7 bytes. An unchanged
    // command still takes 3.
    int bits = 0;
    for (int i = 0; i < 3; ++i)
        if (to.angles[i] != from.angles[i])
            bits |= 1 << i;
    if (to.forwardmove != from.forwardmove) bits |= 0x08;
    if (to.sidemove != from.sidemove) bits |= 0x10;
    if (to.upmove != from.upmove) bits |= 0x20;
    if (to.buttons != from.buttons) bits |= 0x40;
    if (to.impulse != from.impulse) bits |= 0x80;
    WriteByte(b, bits);
    for (int i = 0; i < 3; ++i)
        if (bits & (1 << i))
            WriteShort(b, to.angles[i]);
    if (bits & 0x08) WriteShort(b, to.forwardmove);
    if (bits & 0x10) WriteShort(b, to.sidemove);
    if (bits & 0x20) WriteShort(b, to.upmove);
    if (bits & 0x40) WriteByte(b, to.buttons);
    if (bits & 0x80) WriteByte(b, to.impulse);
    WriteByte(b, to.msec);
    WriteByte(b, to.lightlevel);
}

std::optional<std::string> PrintReplyText(const std::string& reply)
{
    // As a stock client reads it: the first line names the command, and only
    // what follows that line is shown.
    size_t eol = reply.find('\n');
    std::string first = reply.substr(0, eol);
    if (first.rfind("print", 0) != 0 || (first.size() > 5 && first[5] != ' '))
        return std::nullopt;
    return eol == std::string::npos ? std::string() : reply.substr(eol + 1);
}

Received::Received() : state(std::make_unique<DemoState>()), scratch(std::make_unique<DemoFrame>()) { Reset(); }

// Forgets the level, not the session: packets, frames, prints, connectionless texts and the
// download log stay. ParseMessages calls this while holding a reference into packets, and
// connectionless_taken_ and the logs' packet fields are indexes, so clearing those vectors here
// would break them.
void Received::Reset()
{
    DM2_Init(state.get());
    memset(ps, 0, sizeof ps);
    have_serverdata = false;
    configstrings.clear();
    configstring_order.clear();
    configstring_log.clear();
    baseline_order.clear();
    signon_configstrings = signon_baselines = 0;
    signon_done = false;
}

// Frame numbers UPDATE_MASK + 1 apart share a slot, so the stored number must match or the frame
// has been overwritten. Negative numbers are refused first because ParseFrame marks an unusable
// slot with serverframe -1, which a request for -1 could match.
const DemoFrame* Received::Frame(int64_t number) const
{
    if (number < 0)
        return nullptr;
    const DemoFrame& f = state->frames[number & UPDATE_MASK];
    return f.serverframe == number ? &f : nullptr;
}

int64_t Received::FrameBy(size_t packet) const
{
    // Frames are logged in packet order, so the first hit from the back is the newest. With frames
    // in packets 3, 5 and 9, packet 7 gives the one from 5 and packet 2 gives -1.
    for (size_t k = frames.size(); k-- > 0;)
        if (frames[k].packet <= packet)
            return frames[k].frame;
    return -1;
}

TestClient::TestClient(uint16_t server_port, TestClientOptions opts) : opts_(std::move(opts))
{
    strbuf_.resize(65536);
    sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0 so that the kernel picks a free one, and getsockname learns which.
    if (sock_ >= 0 && bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        socklen_t len = sizeof local;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &len);
        local_port_ = ntohs(local.sin_port);
    }
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
    if (opts_.qport >= 0) {
        qport_ = opts_.qport & 0xFFFF;
    } else {
        std::random_device rd;
        qport_ = int(rd() & 0xFFFF);
    }
    chan_.qport = uint16_t(qport_);
}

TestClient::~TestClient()
{
    if (sock_ >= 0)
        close(sock_);
    if (download_file_)
        fclose(download_file_);
}

void TestClient::SendDatagram(const uint8_t* data, size_t len)
{
    // Handshake texts, channel packets and raw datagrams all leave through here, so the hook sees
    // each of them. Transmit has already built the packet and stamped last_sent_ms_ by then, so a
    // drop looks like loss on the network.
    if (drop_outgoing && drop_outgoing(data, len)) {
        ++dropped_outgoing;
        return;
    }
    sendto(sock_, data, len, 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
}

void TestClient::SendRaw(const std::vector<uint8_t>& bytes) { SendDatagram(bytes.data(), bytes.size()); }

void TestClient::SendConnectionless(const std::string& text)
{
    std::vector<uint8_t> v;
    PutLong(v, 0xFFFFFFFFu);
    v.insert(v.end(), text.begin(), text.end());
    SendRaw(v);
}

bool TestClient::WaitReadable(int ms)
{
    pollfd p{sock_, POLLIN, 0};
    // poll takes a negative timeout as endless, so it is raised to 0 to keep the wait bounded.
    return poll(&p, 1, ms < 0 ? 0 : ms) > 0;
}

void TestClient::DrainSocket()
{
    // Static to keep 64 KB off the stack. The hooks and the decoder read this buffer in place, so
    // a hook must not poll a client on the same thread: the bytes being handled would be
    // overwritten.
    static thread_local uint8_t buf[65536];
    for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sock_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0)
            return;
        if (from.sin_port != server_.sin_port || from.sin_addr.s_addr != server_.sin_addr.s_addr)
            continue;
        ++datagrams_in;
        // A stock client reads into a 1400-byte buffer and throws away any
        // datagram that fills it ("Oversize packet").
        if (n >= 1400) {
            ++rx_.oversize;
            continue;
        }
        if (drop_incoming && drop_incoming(buf, size_t(n))) {
            ++dropped_incoming;
            continue;
        }
        ReceiveOne(buf, size_t(n));
    }
}

void TestClient::ReceiveOne(const uint8_t* data, size_t len)
{
    if (len > rx_.largest_datagram)
        rx_.largest_datagram = len;
    if (len >= 4 && memcmp(data, "\xFF\xFF\xFF\xFF", 4) == 0) {
        rx_.connectionless.emplace_back(reinterpret_cast<const char*>(data) + 4, len - 4);
        return;
    }
    if (len >= 8)
        ProcessSequenced(data, len);
}

void TestClient::Poll(int ms)
{
    const uint64_t deadline = NowMs() + uint64_t(ms < 0 ? 0 : ms);
    for (;;) {
        uint64_t now = NowMs();
        if (connected_ && opts_.send_moves) {
            if (begun_) {
                if (now >= next_move_ms_) {
                    UserCmd c;
                    c.msec = uint8_t(opts_.move_interval_ms > 250 ? 250 : opts_.move_interval_ms);
                    c.angles[1] = int16_t(now & 0x7FFF);
                    c.forwardmove = 200;
                    SendMove(c);
                    // Counted from now, not from the time the move was due, so a test that polls
                    // late sends one move and no burst.
                    next_move_ms_ = now + uint64_t(opts_.move_interval_ms);
                }
            } else {
                // Before entering the game a stock client sends only when it has a
                // command to deliver or once a second; an unacknowledged command
                // is offered again a little sooner so lossy tests finish quickly.
                const bool fresh = chan_.inflight.empty() && !chan_.queued.empty();
                const bool stale = !chan_.inflight.empty() && now >= last_sent_ms_ + 200;
                const int rate = opts_.signon_packets_per_second;
                // At 10 packets a second this asks for 100 ms since the last packet. It holds back
                // just fresh commands; the resend after 200 ms and the once-a-second packet go out
                // regardless.
                const bool paced = rate <= 0 || now >= last_sent_ms_ + uint64_t(1000 / rate);
                if ((fresh && paced) || stale || now >= last_sent_ms_ + 1000)
                    Transmit();
            }
        }
        if (now >= deadline)
            break;
        uint64_t wait = deadline - now;
        if (connected_ && opts_.send_moves && wait > 20)
            wait = 20;
        // A command held back by the packet rate goes out when the rate allows.
        if (connected_ && opts_.send_moves && !begun_ && opts_.signon_packets_per_second > 0 &&
            chan_.inflight.empty() && !chan_.queued.empty()) {
            const uint64_t at = last_sent_ms_ + uint64_t(1000 / opts_.signon_packets_per_second);
            if (at > now && at - now < wait)
                wait = at - now;
        }
        if (WaitReadable(int(wait)))
            DrainSocket();
    }
    DrainSocket();
}

bool TestClient::RunUntil(const std::function<bool()>& pred, int timeout_ms)
{
    const uint64_t deadline = NowMs() + uint64_t(timeout_ms);
    while (!pred()) {
        uint64_t now = NowMs();
        if (now >= deadline)
            return pred();
        Poll(int(std::min<uint64_t>(deadline - now, 20)));
    }
    return true;
}

std::optional<std::string> TestClient::WaitConnectionless(int timeout_ms)
{
    const uint64_t deadline = NowMs() + uint64_t(timeout_ms);
    for (;;) {
        DrainSocket();
        // Texts that came in during an earlier Poll are handed out first, in order. This wait just
        // reads: no moves or queued commands are sent meanwhile.
        if (rx_.connectionless.size() > connectionless_taken_)
            return rx_.connectionless[connectionless_taken_++];
        uint64_t now = NowMs();
        if (now >= deadline)
            return std::nullopt;
        WaitReadable(int(deadline - now));
    }
}

std::optional<int> TestClient::GetChallenge(int timeout_ms, std::string* reply)
{
    SendConnectionless("getchallenge\n");
    auto r = WaitConnectionless(timeout_ms);
    if (reply)
        *reply = r.value_or("");
    if (!r || r->rfind("challenge ", 0) != 0)
        return std::nullopt;
    return atoi(r->c_str() + 10);
}

std::optional<std::string> TestClient::Connect(int challenge, int timeout_ms)
{
    SendConnectionless("connect " + std::to_string(opts_.protocol) + " " + std::to_string(qport_) + " " +
                       std::to_string(challenge) + " \"" + opts_.userinfo + "\"\n");
    auto r = WaitConnectionless(timeout_ms);
    if (r && r->rfind("client_connect", 0) == 0) {
        // The channel and the move history start over, and "new" is queued after the reset so that
        // it belongs to the new channel. A next_move_ms_ of 0 makes the first move due as soon as
        // begun_ is set.
        connected_ = true;
        begun_ = false;
        chan_.Reset();
        next_move_ms_ = 0;
        for (UserCmd& c : cmds_)
            c = UserCmd{};
        QueueStringCmd("new");
    }
    return r;
}

bool TestClient::Handshake(int timeout_ms)
{
    auto ch = GetChallenge(timeout_ms);
    if (!ch)
        return false;
    auto r = Connect(*ch, timeout_ms);
    return r && connected_;
}

bool TestClient::SignOn(int timeout_ms)
{
    // Each stage has its own allowance: with 20000, up to 10 s for the challenge, 10 s for the
    // connect reply and 20 s for the rest.
    if (!Handshake(timeout_ms < 10000 ? timeout_ms : 10000))
        return false;
    // Frames of an earlier connection stay in the log, so success needs more than there were.
    const size_t before = rx_.frames.size();
    return RunUntil([&] { return begun_ && rx_.frames.size() > before; }, timeout_ms);
}

void TestClient::QueueReliableRaw(const std::vector<uint8_t>& bytes)
{
    chan_.queued.insert(chan_.queued.end(), bytes.begin(), bytes.end());
}

void TestClient::QueueStringCmd(const std::string& cmd)
{
    std::vector<uint8_t> v{uint8_t(CLC_STRINGCMD)};
    v.insert(v.end(), cmd.begin(), cmd.end());
    v.push_back(0);
    QueueReliableRaw(v);
}

void TestClient::QueueUserinfo(const std::string& userinfo)
{
    std::vector<uint8_t> v{uint8_t(CLC_USERINFO)};
    v.insert(v.end(), userinfo.begin(), userinfo.end());
    v.push_back(0);
    QueueReliableRaw(v);
}

void TestClient::Transmit(const std::vector<uint8_t>& unreliable)
{
    uint8_t buf[kMaxPacket + 16];
    size_t n = chan_.Build(buf, kMaxPacket, unreliable.data(), unreliable.size(), kMaxReliable);
    last_sent_ms_ = NowMs();
    SendDatagram(buf, n);
}

std::vector<uint8_t> TestClient::BuildMove(const UserCmd& cmd)
{
    // The two previous commands travel again in each move, so the server can still get them after
    // one or two lost packets. Each call shifts the history, so build once per packet sent.
    cmds_[0] = cmds_[1];
    cmds_[1] = cmds_[2];
    cmds_[2] = cmd;
    uint8_t buf[128];
    ::Block b;
    BlockInit(&b, buf, sizeof buf);
    WriteByte(&b, CLC_MOVE);
    WriteByte(&b, 0); // checksum: set below when the server checks it
    int64_t last = -1;
    // Frame gives null when the newest frame cannot serve as a delta base; the -1 then asks for a
    // full frame.
    if (!rx_.frames.empty() && rx_.Frame(rx_.frames.back().frame))
        last = rx_.frames.back().frame; // acknowledged only when decoded whole
    WriteLong(&b, int32_t(last));
    UserCmd null{};
    // Each command is the base of the next, from an all-zero one through the oldest to the newest,
    // so the order is fixed.
    WriteUserCmdDelta(&b, null, cmds_[0]);
    WriteUserCmdDelta(&b, cmds_[0], cmds_[1]);
    WriteUserCmdDelta(&b, cmds_[1], cmds_[2]);
    // Comes last because it covers the finished bytes after the id and the checksum itself. It
    // uses the sequence number of the next packet, so no other packet may be sent between building
    // this move and sending it.
    if (opts_.move_checksum)
        buf[1] = opts_.move_checksum(buf + 2, b.length - 2, chan_.out_seq);
    return std::vector<uint8_t>(buf, buf + b.length);
}

void TestClient::SendMove(const UserCmd& cmd) { Transmit(BuildMove(cmd)); }

void TestClient::SendDisconnectPacket()
{
    std::vector<uint8_t> v;
    // Written by hand instead of by the channel, so the sequence is advanced here. The top bit of
    // the second long acknowledges the server's reliable data: in_seq 5 with in_reliable_seq 1
    // gives 0x80000005.
    PutLong(v, chan_.out_seq++);
    PutLong(v, chan_.in_seq | (chan_.in_reliable_seq << 31));
    v.push_back(uint8_t(qport_));
    v.push_back(uint8_t(qport_ >> 8));
    v.push_back(CLC_STRINGCMD);
    const char* word = "disconnect";
    v.insert(v.end(), word, word + 10);
    SendRaw(v);
    connected_ = false;
    begun_ = false;
}

void TestClient::ProcessSequenced(const uint8_t* data, size_t len)
{
    if (!connected_)
        return; // a stock client has no channel before client_connect or after a disconnect
    bool reliable = false;
    if (!chan_.Accept(data, len, &reliable)) {
        ++rx_.out_of_order;
        return;
    }
    ::Block b;
    BlockInit(&b, const_cast<uint8_t*>(data), len);
    b.length = len;
    b.readpos = 8;
    PacketLog log;
    log.sequence = chan_.in_seq;
    log.reliable = reliable;
    log.size = len;
    // Logged before decoding, because ParseMessages writes into this entry and its records take
    // packets.size() - 1 as their index.
    rx_.packets.push_back(log);
    if (on_messages)
        on_messages(data + 8, len - 8);
    ParseMessages(&b, rx_.packets.back());
}

} // namespace cinetest
