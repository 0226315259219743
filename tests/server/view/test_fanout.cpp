// Many spectators through the real send step: the packets built with shared
// culling and shared encodings are byte for byte those of the path that
// computes everything per client, and a spectator joining in a crowded moment
// gets a picture at once. Packets go over UDP on 127.0.0.1 to one socket per
// client and are decoded there the way a stock client decodes them.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "common/sys.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/playback.h"
#include "server/view/send.h"
#include "server/view/spectator.h"
#include "server/view/view.h"
#include "tests/server/playback_env.h"
#include "tests/server/reference.h"

namespace {

using Packet = std::vector<uint8_t>;

// Sharing goes back on whatever way a test ends.
struct SharingBack {
    ~SharingBack() { Cull_SetSharing(true); }
};

int OpenLoopback(sockaddr_in* bound)
{
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0)
        return -1;
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof *bound;
    getsockname(s, reinterpret_cast<sockaddr*>(bound), &len);
    return s;
}

// The server's socket and one receiving socket per client slot.
struct Wire {
    int server_sock = -1;
    std::vector<int> sinks;
    std::vector<sockaddr_in> addrs;

    explicit Wire(int n)
    {
        sockaddr_in ignored{};
        server_sock = OpenLoopback(&ignored);
        for (int i = 0; i < n; i++) {
            sockaddr_in a{};
            sinks.push_back(OpenLoopback(&a));
            addrs.push_back(a);
        }
    }
    ~Wire()
    {
        if (server_sock >= 0)
            close(server_sock);
        for (int s : sinks)
            if (s >= 0)
                close(s);
        server.socket = -1;
    }
    bool Ok() const
    {
        if (server_sock < 0)
            return false;
        for (int s : sinks)
            if (s < 0)
                return false;
        return true;
    }
    std::vector<Packet> Take(int i)
    {
        std::vector<Packet> out;
        uint8_t buf[MAX_DATAGRAM];
        for (;;) {
            ssize_t n = recv(sinks[size_t(i)], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                return out;
            out.emplace_back(buf, buf + n);
        }
    }
};

// What a stock client keeps: the frames it received, by number, and what it
// decoded from each.
struct ClientSide {
    std::unique_ptr<DemoFrame[]> frames{new DemoFrame[UPDATE_BACKUP]};
    std::unique_ptr<DemoFrame> scratch{new DemoFrame};
    int64_t numbers[UPDATE_BACKUP];
    PlayerState ps[UPDATE_BACKUP] = {};
    int64_t last = -1;     // newest frame decoded
    int trimmed_frames = 0;
    std::string error;

    ClientSide()
    {
        for (int64_t& n : numbers)
            n = -1;
    }

    // Decodes one sequenced packet; false (with error) when it cannot be read.
    bool Parse(const Packet& p)
    {
        if (p.size() < 8)
            return Fail("short packet");
        Block b;
        BlockInit(&b, const_cast<uint8_t*>(p.data()) + 8, p.size() - 8);
        b.length = p.size() - 8;
        int64_t frame = -1, delta = -1;
        static char text[MAX_DEMO_BLOCK];
        while (b.readpos < b.length) {
            const int id = ReadByte(&b);
            int r = 0;
            switch (id) {
            case SVC_FRAME: {
                uint8_t area[256];
                int alen = 0;
                r = DM2_ReadFrame(&b, &server.out_serverdata, &frame, &delta, &alen, area, nullptr, nullptr);
                if (r >= 0 && delta >= 0 && numbers[delta & UPDATE_MASK] != delta)
                    return Fail("delta from a frame this client does not hold");
                break;
            }
            case SVC_PLAYERINFO: {
                if (frame < 0)
                    return Fail("player info outside a frame");
                PlayerState next = delta >= 0 ? ps[delta & UPDATE_MASK] : PlayerState{};
                r = DM2_ReadPS(&b, &next);
                ps[frame & UPDATE_MASK] = next;
                break;
            }
            case SVC_PACKETENTITIES: {
                if (frame < 0)
                    return Fail("entities outside a frame");
                DemoFrame* f = scratch.get();
                if (delta >= 0)
                    *f = frames[delta & UPDATE_MASK];
                else
                    memset(f->present, 0, sizeof f->present);
                int last_number = 0;
                for (;;) {
                    r = DM2_ReadPacketEntity(&b, f, &demostate.baseline);
                    if (r <= 0)
                        break;
                    if (r <= last_number)
                        return Fail("entities out of order");
                    last_number = r;
                }
                if (r < 0)
                    break;
                frames[frame & UPDATE_MASK] = *f;
                numbers[frame & UPDATE_MASK] = frame;
                last = frame;
                break;
            }
            case SVC_MUZZLEFLASH:
            case SVC_MUZZLEFLASH2: r = DM2_ReadMuzzleflash(&b, nullptr, nullptr); break;
            case SVC_TEMP_ENTITY: r = DM2_ReadTempEntity(&b, &demostate.serverdata, nullptr); break;
            case SVC_LAYOUT:
            case SVC_STUFFTEXT:
            case SVC_CENTERPRINT: r = DM2_ReadGenericString(&b, text, sizeof text); break;
            case SVC_INVENTORY: r = DM2_ReadInventory(&b, nullptr); break;
            case SVC_SOUND:
                r = DM2_ReadSound(&b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                break;
            case SVC_PRINT: {
                int level = 0;
                r = DM2_ReadPrint(&b, &level, text, sizeof text);
                break;
            }
            case SVC_CONFIGSTRING: {
                int index = 0;
                r = DM2_ReadConfigstring(&b, &index, text);
                break;
            }
            case SVC_NOP:
            case SVC_DISCONNECT:
            case SVC_RECONNECT: break;
            default: return Fail("unknown message id " + std::to_string(id));
            }
            if (r < 0 || b.read_overflow)
                return Fail("message " + std::to_string(id) + " cut short");
        }
        return true;
    }
    bool Fail(const std::string& why)
    {
        error = why;
        return false;
    }
    const DemoFrame* Held(int64_t n) const { return n >= 0 && numbers[n & UPDATE_MASK] == n ? &frames[n & UPDATE_MASK] : nullptr; }
};

bool SameEntity(const EntityState& a, const EntityState& b)
{
    return memcmp(a.origin, b.origin, sizeof a.origin) == 0 && memcmp(a.angles, b.angles, sizeof a.angles) == 0 &&
           a.modelindex == b.modelindex && a.modelindex2 == b.modelindex2 && a.modelindex3 == b.modelindex3 &&
           a.modelindex4 == b.modelindex4 && a.frame == b.frame && a.skinnum == b.skinnum && a.effects == b.effects &&
           a.renderfx == b.renderfx && a.solid == b.solid && a.sound == b.sound;
}

// What the client decoded for frame n equals what the server recorded as sent.
::testing::AssertionResult MatchesRecord(const ClientSide& side, const Client& cl, int64_t n)
{
    const DemoFrame* got = side.Held(n);
    if (!got)
        return ::testing::AssertionFailure() << "frame " << n << " not received";
    const ClientFrame& sent = cl.frames[n & UPDATE_MASK];
    const DemoFrame& demo = demostate.frames[n & UPDATE_MASK];
    for (int e = 1; e < MAX_EDICTS; e++) {
        if (BitTest(got->present, e) != BitTest(sent.visible, e))
            return ::testing::AssertionFailure() << "entity " << e << " of frame " << n << ": client has "
                                                 << BitTest(got->present, e) << ", server recorded " << BitTest(sent.visible, e);
        if (BitTest(got->present, e) && !SameEntity(got->entities[e], demo.entities[e]))
            return ::testing::AssertionFailure() << "entity " << e << " of frame " << n << " differs from the recording";
    }
    const PlayerState& ps = side.ps[n & UPDATE_MASK];
    if (ps.pm_type != sent.ps.pm_type || memcmp(ps.origin, sent.ps.origin, sizeof ps.origin) != 0 ||
        memcmp(ps.stats, sent.ps.stats, sizeof ps.stats) != 0)
        return ::testing::AssertionFailure() << "player state of frame " << n << " differs from the one recorded";
    return ::testing::AssertionSuccess();
}

// Acknowledges the newest packet of the slot as its client would, naming the
// frame `ack` (NO_FRAME for none) as the one it holds.
void Acknowledge(Client* cl, uint32_t* seq, uint32_t* ack_bit, uint64_t ack)
{
    if (cl->chan.reliable_pending)
        *ack_bit ^= 0x80000000u;
    uint32_t acked = uint32_t((cl->chan.outgoing_sequence - 1) & 0x7FFFFFFF) | *ack_bit;
    Chan_Accept(cl, ++*seq, acked);
    cl->lastframe = ack;
}

// How a spectator of the mix watches and acknowledges.
struct Role {
    int flags;
    int player;          // -1 free flight
    float chase;         // chase distance
    int ack_lag;         // acknowledges the frame this many frames back
    int lose_every;      // every n-th acknowledgement is lost (0 never)
    int join_tick;       // becomes active on this tick
    int16_t fly_yaw;     // free flight: heading
};

const std::array<Role, 12> kMix = {{
    {SF_DEFAULT, 0, 0, 0, 0, 0, 0},
    {SF_DEFAULT, 0, 0, 0, 0, 0, 0},
    {SF_DEFAULT, 0, 0, 2, 0, 0, 0},
    {SF_DEFAULT, 0, 0, 0, 3, 0, 0},
    {SF_DEFAULT, -1, 0, 0, 0, 0, 0},
    {SF_DEFAULT, -1, 0, 0, 4, 0, 16384},
    {SF_DEFAULT, -1, 0, 1, 0, 0, -16384},
    {SF_LOCKVIEW | SF_CHASEVIEW | SF_STATUSBAR, 0, 96, 0, 0, 0, 0},
    {SF_LOCKVIEW, 0, 200, 0, 5, 0, 0},
    {SF_LOCKPOS | SF_STATUSBAR, 0, 0, 0, 0, 0, 0},
    {SF_DEFAULT, 0, 0, 0, 0, 150, 0},
    {SF_DEFAULT, 0, 0, -1, 0, 0, 0},  // never acknowledges: full frames only
}};

struct MixRun {
    std::vector<std::vector<Packet>> packets;  // [tick * clients + client] -> packets of that turn
    int trims = 0;                             // frames that left out entities the view has
    int checked = 0;
};

// Plays the whole recording to the mix and returns every packet sent.
void PlayMix(bool sharing, MixRun* run, const std::vector<Role>& mix = {kMix.begin(), kMix.end()})
{
    Cull_SetSharing(sharing);
    ASSERT_TRUE(env::OpenDemo(env::kRanger));
    const int n = int(mix.size());
    Client* cls = env::MakeClients(n, CS_FREE);
    Wire wire(n);
    ASSERT_TRUE(wire.Ok());
    server.socket = wire.server_sock;
    std::vector<ClientSide> sides(static_cast<size_t>(n));
    std::vector<uint32_t> seq(size_t(n), 0), ack_bit(size_t(n), 0);
    std::vector<int> acks(size_t(n), 0);
    const float start_eye[3] = {-144.125f, 34.125f, 0};
    // The two runs must differ only in how the work is shared: resends and
    // round trips go by a clock that moves a frame a tick, however long a
    // loaded machine takes over one.
    struct ClockBack {
        ~ClockBack() { Sys_SetTestClock(0); }
    } clock_back;
    for (int tick = 0; Sys_SetTestClock(1000000 + uint64_t(tick) * 100), Frame_Parse() > 0; tick++) {
        for (int i = 0; i < n; i++) {
            Client* cl = &cls[i];
            const Role& r = mix[size_t(i)];
            if (tick == r.join_tick) {
                cl->state = CS_ACTIVE;
                cl->chan.address = wire.addrs[size_t(i)];
                cl->chan.outgoing_sequence = 1;
                cl->timeout = UINT64_MAX / 2;
                snprintf(cl->name, sizeof cl->name, "mix%d", i);
                memcpy(cl->origin, start_eye, sizeof start_eye);
                cl->origin[0] += float(i * 40);
                Spectator_Begin(cl);
                cl->flags = r.flags;
                cl->chase_distance = r.chase;
                if (r.player < 0)
                    FollowPlayer(cl, -1);
                if (i == 10) {  // joins with a long print waiting in front of its first frame
                    WriteByte(&cl->reliable, SVC_PRINT);
                    DM2_WritePrint(&cl->reliable, 2, std::string(300, 'p').c_str());
                }
            }
            if (cl->state == CS_ACTIVE && r.player < 0) {
                UserCmd cmd{};
                cmd.msec = 100;
                cmd.angles[1] = r.fly_yaw;
                cmd.forwardmove = int16_t(tick % 40 < 20 ? 300 : -300);
                ClientMove(cl, &cmd);
            }
            if (cl->state == CS_ACTIVE)
                BuildClientFrame(cl);
        }
        SendClientMessages();
        for (int i = 0; i < n; i++) {
            Client* cl = &cls[i];
            const Role& r = mix[size_t(i)];
            std::vector<Packet> got = wire.Take(i);
            for (const Packet& p : got) {
                ASSERT_LE(p.size(), size_t(MAX_MSGLEN + 8));
                ASSERT_TRUE(sides[size_t(i)].Parse(p)) << sides[size_t(i)].error << " (client " << i << ", tick " << tick << ")";
            }
            run->packets.push_back(got);
            if (cl->state != CS_ACTIVE)
                continue;
            const int64_t cur = demostate.current_frame;
            ClientSide& side = sides[size_t(i)];
            ASSERT_EQ(side.last, cur) << "client " << i << " got no frame on tick " << tick;
            ASSERT_TRUE(MatchesRecord(side, *cl, cur)) << "client " << i << ", tick " << tick;
            run->checked++;
            const int own = (cl->flags & SF_LOCKPOS) && cl->player >= 0 ? cl->player + 1 : -1;
            std::vector<bool> want = ref::VisibleSet(demostate.frames[cur & UPDATE_MASK], ref::Eye(*cl).data(), own);
            for (int e = 1; e < MAX_EDICTS; e++) {
                if (!want[size_t(e)])
                    ASSERT_FALSE(BitTest(cl->visible, e)) << "client " << i << " sent entity " << e << " it cannot see";
                else if (!BitTest(cl->visible, e)) {
                    run->trims++;
                    break;
                }
            }
            uint64_t ack = NO_FRAME;
            const int k = acks[size_t(i)]++;
            if (r.ack_lag >= 0 && !(r.lose_every && k % r.lose_every == r.lose_every - 1))
                ack = side.Held(cur - r.ack_lag) ? uint64_t(cur - r.ack_lag) : NO_FRAME;
            else if (r.ack_lag >= 0)
                ack = cl->lastframe;  // the acknowledgement was lost: the older one stands
            Acknowledge(cl, &seq[size_t(i)], &ack_bit[size_t(i)], ack);
        }
    }
    Cull_SetSharing(true);
}

TEST(Fanout, SharedWorkSendsTheSameBytesAsPerClientWork)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    SharingBack back;
    env::Guard guard;
    env::LoadBase1();
    MixRun shared, fresh;
    PlayMix(true, &shared);
    ASSERT_FALSE(HasFatalFailure());
    PlayMix(false, &fresh);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(shared.packets.size(), fresh.packets.size());
    size_t compared = 0;
    for (size_t k = 0; k < shared.packets.size(); k++) {
        ASSERT_EQ(shared.packets[k], fresh.packets[k]) << "tick " << k / kMix.size() << ", client " << k % kMix.size();
        compared += shared.packets[k].size();
    }
    EXPECT_GT(compared, size_t(600 * kMix.size()));
    EXPECT_GT(shared.checked, 600 * 10);
    // The late joiner and the client that never acknowledges need full frames
    // of crowded views, which must leave entities for later.
    EXPECT_GT(shared.trims, 0);
    EXPECT_EQ(shared.trims, fresh.trims);
}

// Spectators locked on the same player that acknowledge the same frames form
// a group: its frame is written once a tick and copied to the others, and
// every copy is byte for byte what writing it for that client gives. One that
// acknowledges later, or watches from elsewhere, is a group of its own.
TEST(Fanout, AGroupGetsOneFrameWrittenAndCopied)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    SharingBack back;
    env::Guard guard;
    env::LoadBase1();
    std::vector<Role> mix(8, Role{SF_DEFAULT, 0, 0, 0, 0, 0, 0});
    mix.push_back(Role{SF_DEFAULT, 0, 0, 1, 0, 0, 0});                         // acknowledges a frame later
    mix.push_back(Role{SF_LOCKVIEW | SF_STATUSBAR, 0, 120, 0, 0, 0, 0});       // a chase camera
    MixRun shared, fresh;
    const SendCounts before = Send_Counts();
    PlayMix(true, &shared, mix);
    ASSERT_FALSE(HasFatalFailure());
    const SendCounts after = Send_Counts();
    PlayMix(false, &fresh, mix);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(shared.packets.size(), fresh.packets.size());
    for (size_t k = 0; k < shared.packets.size(); k++)
        ASSERT_EQ(shared.packets[k], fresh.packets[k]) << "tick " << k / mix.size() << ", client " << k % mix.size();
    const uint64_t built = after.built - before.built, copied = after.copied - before.copied;
    const uint64_t ticks = shared.packets.size() / mix.size();
    EXPECT_EQ(built + copied, uint64_t(shared.checked));
    // Each tick: one for the group of eight (seven copies), one for the late
    // one, one for the chase camera; the first frames of all are full frames.
    EXPECT_GE(copied, 7 * (ticks - 2)) << built << " built, " << copied << " copied";
    EXPECT_LE(built, 3 * ticks + 10) << built << " built, " << copied << " copied, " << ticks << " ticks";
}

// The full frame (no delta) of a spectator locked on player 0, unbounded.
uint64_t FullFrameEntityBytes(Client* probe)
{
    static uint8_t buf[1 << 16];
    Block msg;
    BlockInit(&msg, buf, sizeof buf);
    BuildClientFrame(probe);
    BlockRewind(&probe->reliable);
    WritePacketEntities(&msg, probe, -1);
    return msg.length;
}

TEST(Fanout, LateJoinerInACrowdGetsAPictureAtOnce)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    env::Guard guard;
    env::LoadBase1();
    ASSERT_TRUE(env::OpenDemo(env::kRanger));
    Client* cls = env::MakeClients(2, CS_FREE);
    Client* probe = &cls[1];
    probe->state = CS_ACTIVE;
    probe->player = 0;
    probe->flags = SF_DEFAULT;
    // Play on to the first moment whose full frame cannot fit a packet.
    uint64_t full = 0;
    for (int i = 0; i < 700 && full <= uint64_t(MAX_MSGLEN); i++) {
        ASSERT_GT(Frame_Parse(), 0);
        full = FullFrameEntityBytes(probe);
    }
    ASSERT_GT(full, uint64_t(MAX_MSGLEN)) << "no crowded frame found";
    probe->state = CS_FREE;

    Wire wire(1);
    ASSERT_TRUE(wire.Ok());
    server.socket = wire.server_sock;
    Client* cl = &cls[0];
    cl->state = CS_ACTIVE;
    cl->chan.address = wire.addrs[0];
    cl->chan.outgoing_sequence = 1;
    cl->timeout = UINT64_MAX / 2;
    Spectator_Begin(cl);
    ClientSide side;
    uint32_t seq = 0, ack_bit = 0;
    int complete_at = -1;
    for (int tick = 0; tick < 8; tick++) {
        if (tick > 0) {
            ASSERT_GT(Frame_Parse(), 0);
            BuildClientFrame(cl);
        }
        SendClientMessages();
        std::vector<Packet> got = wire.Take(0);
        ASSERT_EQ(got.size(), 1u) << "tick " << tick;
        ASSERT_LE(got[0].size(), size_t(MAX_MSGLEN + 8));
        ASSERT_TRUE(side.Parse(got[0])) << side.error;
        const int64_t cur = demostate.current_frame;
        ASSERT_EQ(side.last, cur) << "no frame on tick " << tick;
        ASSERT_TRUE(MatchesRecord(side, *cl, cur)) << "tick " << tick;
        std::vector<bool> want = ref::VisibleSet(demostate.frames[cur & UPDATE_MASK], ref::Eye(*cl).data(), 1);
        int missing = 0, wanted = 0;
        for (int e = 1; e < MAX_EDICTS; e++) {
            wanted += want[size_t(e)];
            missing += want[size_t(e)] && !BitTest(side.Held(cur)->present, e);
            ASSERT_TRUE(want[size_t(e)] || !BitTest(side.Held(cur)->present, e)) << e;
        }
        if (tick == 0) {
            EXPECT_GT(missing, 0) << "the first frame had to leave some entities out";
            EXPECT_GT(wanted - missing, wanted / 2) << "but brought most of them";
        }
        if (missing == 0 && complete_at < 0)
            complete_at = tick;
        Acknowledge(cl, &seq, &ack_bit, uint64_t(cur));
    }
    ASSERT_GE(complete_at, 1);
    EXPECT_LE(complete_at, 3) << "every entity it should see within a few frames";
}

// The entity list as one loop over every entity number writes it.
std::vector<uint8_t> PlainList(const Client& cl, int64_t delta)
{
    static uint8_t buf[1 << 16];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    const DemoFrame& cur = demostate.frames[demostate.current_frame & UPDATE_MASK];
    const DemoFrame* old = delta >= 0 && demostate.frames[delta & UPDATE_MASK].serverframe == delta
                               ? &demostate.frames[delta & UPDATE_MASK] : nullptr;
    WriteByte(&b, SVC_PACKETENTITIES);
    for (int n = 1; n < MAX_EDICTS; n++) {
        const int now = BitTest(cl.visible, n);
        // A frame holds states of its present entities only: a removal is
        // written from the state the client has.
        if (old && BitTest(cl.frames[delta & UPDATE_MASK].visible, n))
            DM2_WriteEntity(&b, now ? &cur.entities[n] : &old->entities[n], &old->entities[n], now, 1);
        else
            DM2_WriteEntity(&b, &cur.entities[n], &demostate.baseline.entities[n], now, 0);
    }
    WriteShort(&b, 0);
    return std::vector<uint8_t>(b.data, b.data + b.length);
}

// With room for everything, the list is the one the plain loop writes, for
// every frame of a match, whether shared or not, delta-coded or full.
TEST(Fanout, RoomyListsEqualThePlainLoop)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    SharingBack back;
    env::Guard guard;
    env::LoadBase1();
    ASSERT_TRUE(env::OpenDemo(env::kRanger));
    Client* cls = env::MakeClients(3);
    cls[0].player = 0;
    cls[1].player = 0;
    cls[1].flags = SF_LOCKVIEW;
    cls[1].chase_distance = 120;
    cls[2].player = -1;
    const float eye[3] = {-144.125f, 34.125f, 0};
    memcpy(cls[2].origin, eye, sizeof eye);
    static uint8_t buf[1 << 16];
    int frames = 0;
    while (Frame_Parse() > 0) {
        for (int i = 0; i < 3; i++) {
            Client* cl = &cls[i];
            env::ClearBlocks(cl);
            BuildClientFrame(cl);
            const int64_t delta = frames % 7 == 3 ? -1 : demostate.current_frame - 1 - (i + frames) % 3;
            for (bool sharing : {true, false}) {
                Cull_SetSharing(sharing);
                Block msg;
                BlockInit(&msg, buf, sizeof buf);
                WritePacketEntities(&msg, cl, delta);
                ASSERT_EQ(std::vector<uint8_t>(buf, buf + msg.length), PlainList(*cl, delta))
                    << "client " << i << ", frame " << demostate.current_frame << (sharing ? " shared" : "");
            }
            memcpy(cl->frames[demostate.current_frame & UPDATE_MASK].visible, cl->visible, sizeof cl->visible);
        }
        frames++;
    }
    Cull_SetSharing(true);
    EXPECT_GT(frames, 600);
}

// The room left by reliable bytes and the frame header bounds the entity list;
// what the client already has is always brought up to date, and the list is
// in order and terminated even when hardly anything fits.
TEST(Fanout, EntityListFitsWhateverRoomIsLeft)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    SharingBack back;
    env::Guard guard;
    env::LoadBase1();
    ASSERT_TRUE(env::OpenDemo(env::kRanger));
    Client* cl = env::MakeClients(1);
    cl->player = 0;
    for (int i = 0; i < 120; i++)
        ASSERT_GT(Frame_Parse(), 0);
    BuildClientFrame(cl);
    static uint8_t big[1 << 16];
    Block msg;
    BlockInit(&msg, big, sizeof big);
    WritePacketEntities(&msg, cl, -1);
    const uint64_t unbounded = msg.length;
    uint8_t want[MAX_EDICTS / 8];
    memcpy(want, cl->visible, sizeof want);
    ASSERT_GT(unbounded, 40u);
    // The client holds half of the view as frame F.
    const int64_t held = demostate.current_frame;
    uint8_t* half = cl->frames[held & UPDATE_MASK].visible;
    memcpy(half, want, sizeof want);
    int k = 0;
    for (int e = 1; e < MAX_EDICTS; e++)
        if (BitTest(half, e) && (k++ & 1))
            BitClear(half, e);
    ASSERT_GT(Frame_Parse(), 0);
    BuildClientFrame(cl);
    BlockInit(&msg, big, sizeof big);
    WritePacketEntities(&msg, cl, -1);
    uint8_t now_set[MAX_EDICTS / 8];
    memcpy(now_set, cl->visible, sizeof now_set);
    for (bool sharing : {true, false}) {
        Cull_SetSharing(sharing);
        for (uint64_t room : {uint64_t(3), uint64_t(20), uint64_t(60), uint64_t(200), unbounded}) {
            SCOPED_TRACE(room);
            static uint8_t small[1 << 16];
            BlockInit(&msg, small, room);
            WritePacketEntities(&msg, cl, held);
            if (WriteOverflow(&msg))
                continue;  // the updates alone do not fit: the frame is not recorded
            ClientSide side;
            DemoFrame* f = side.scratch.get();
            *f = demostate.frames[held & UPDATE_MASK];
            memcpy(f->present, half, sizeof f->present);
            Block b = msg;
            b.readpos = 0;
            ASSERT_EQ(ReadByte(&b), SVC_PACKETENTITIES);
            int r, last = 0;
            while ((r = DM2_ReadPacketEntity(&b, f, &demostate.baseline)) > 0) {
                ASSERT_GT(r, last);
                last = r;
            }
            ASSERT_EQ(r, 0);
            ASSERT_EQ(b.readpos, msg.length);
            for (int e = 1; e < MAX_EDICTS; e++) {
                ASSERT_EQ(BitTest(f->present, e), BitTest(cl->visible, e)) << e;
                ASSERT_TRUE(BitTest(now_set, e) || !BitTest(cl->visible, e)) << e;
                if (BitTest(half, e) && BitTest(now_set, e)) {
                    ASSERT_TRUE(BitTest(cl->visible, e)) << "entity " << e << " the client holds was dropped";
                }
            }
        }
    }
    // With room for everything nothing is left out.
    ASSERT_EQ(memcmp(cl->visible, now_set, sizeof now_set), 0);
    Cull_SetSharing(true);
}

} // namespace
