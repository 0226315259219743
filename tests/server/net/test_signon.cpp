// Client messages, the sign-on in chunks against a real recording, and the send
// step's reliable, unreliable, overflow, time-out and keep-alive rules.
#include "common/dm2_frame.h"
#include "common/dm2_walk.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::GameTree;
using fixture::Peer;

namespace {

constexpr const char* kDemo = "sample.dm2";
// A real match, whose configstrings take several chunks of the sign-on.
constexpr const char* kRealDemo = "base1-dm-4p-60s-Ranger.dm2";

DemoState received; // what the test client has been told

struct Seen {
    std::vector<std::string> stuffed;
    std::vector<int> configstrings;
    std::vector<int> baselines;
    std::vector<int> ids;
    int serverdata = 0;
};

int Collect(const DM2Message* m, void* user)
{
    Seen* s = static_cast<Seen*>(user);
    s->ids.push_back(m->id);
    if (m->id == SVC_STUFFTEXT)
        s->stuffed.push_back(m->text);
    else if (m->id == SVC_CONFIGSTRING)
        s->configstrings.push_back(m->index);
    else if (m->id == SVC_SPAWNBASELINE)
        s->baselines.push_back(m->index);
    else if (m->id == SVC_SERVERDATA)
        s->serverdata++;
    return 0;
}

// Decodes the messages of one server packet (header skipped) into `received`.
int Walk(std::vector<uint8_t> d, Seen* seen)
{
    if (d.size() < 8)
        return -1;
    static DM2Walk w;
    DM2_WalkInit(&w, &received);
    Block b;
    BlockInit(&b, d.data() + 8, d.size() - 8);
    b.length = d.size() - 8;
    return DM2_WalkBlock(&w, &b, Collect, seen);
}

std::vector<uint8_t> Body(std::initializer_list<int> bytes)
{
    std::vector<uint8_t> v;
    for (int b : bytes)
        v.push_back(uint8_t(b));
    return v;
}

class SignonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new GameTree; }
    static void TearDownTestSuite()
    {
        fixture::ResetServer();
        delete tree;
    }
    virtual const char* Demo() const { return kDemo; }
    void SetUp() override
    {
        if (std::string why = fixture::MissingDemo(Demo()); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(fixture::StartWithDemo(*tree, Demo()));
        Capture quiet;
        cl = peer.Connect("\\name\\viewer");
        ASSERT_NE(cl, nullptr);
        DM2_Init(&received);
    }
    // One send step; returns what arrived.
    std::vector<std::vector<uint8_t>> Flush()
    {
        SendClientMessages();
        return peer.ReceiveAll();
    }
    // Follows the stuffed questions as a stock client does, up to the
    // "precache" of the last piece (its "begin" is the test's own); the sign-on
    // starts with the connection. The datagrams' messages, and their sizes.
    Seen SignOn(std::vector<size_t>* sizes = nullptr, std::vector<bool>* reliable = nullptr)
    {
        Seen seen;
        for (int round = 0; round < 100; round++) {
            auto got = peer.ReceiveAll();
            if (got.empty())
                break;
            bool done = false;
            for (auto& d : got) {
                if (d.size() >= 4 && d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF && d[3] == 0xFF)
                    continue;
                if (sizes)
                    sizes->push_back(d.size());
                if (reliable)
                    reliable->push_back((d[3] & 0x80) != 0);
                const size_t before = seen.stuffed.size();
                EXPECT_GE(Walk(d, &seen), 0);
                for (size_t k = before; k < seen.stuffed.size(); k++) {
                    const std::string& q = seen.stuffed[k];
                    if (q.rfind("cmd ", 0) == 0)
                        peer.StringCmd(q.substr(4, q.size() - 5));
                    else
                        done = true;
                }
            }
            if (done)
                break;
        }
        return seen;
    }
    // Signed on and in the game, with nothing of the sign-on left on the way.
    void InGame()
    {
        SignOn();
        peer.StringCmd("begin");
        peer.ReceiveAll();
        ASSERT_EQ(cl->state, CS_ACTIVE);
    }
    static GameTree* tree;
    Peer peer;
    Client* cl = nullptr;
};
GameTree* SignonTest::tree;

class SignonOfARealMatch : public SignonTest {
    const char* Demo() const override { return kRealDemo; }
};

TEST_F(SignonOfARealMatch, SignOnSendsEveryConfigstringAndBaselineInPieces)
{
    std::vector<size_t> sizes;
    std::vector<bool> reliable;
    Seen seen = SignOn(&sizes, &reliable);
    // The first piece (the server data with it) is reliable; the rest went
    // out together as soon as the client had it, each its own datagram.
    ASSERT_GE(reliable.size(), 3u);
    EXPECT_TRUE(reliable[0]);
    for (size_t k = 1; k < reliable.size(); k++)
        EXPECT_FALSE(reliable[k]) << k;
    EXPECT_EQ(seen.serverdata, 1);
    EXPECT_EQ(received.serverdata.protocol, 34);
    EXPECT_EQ(received.serverdata.attract, 0);
    // Whatever the recording: no entity is hidden by the client.
    EXPECT_EQ(received.serverdata.playernum, NO_BODY_PLAYERNUM);
    EXPECT_STREQ(received.serverdata.levelname, demostate.serverdata.levelname);

    // Several pieces, each ending in the question that names its end.
    int chunks = 0;
    for (auto& s : seen.stuffed)
        chunks += s.rfind("cmd configstrings ", 0) == 0;
    EXPECT_GE(chunks, 2);
    EXPECT_EQ(seen.stuffed.size(), sizes.size()) << "one question a datagram";
    ASSERT_FALSE(seen.stuffed.empty());
    // The level's number lets a stock client fetch what it lacks and check its map.
    EXPECT_EQ(seen.stuffed.back(), "precache " + std::to_string(server.spawncount) + "\n");
    EXPECT_GT(server.spawncount, 0);
    EXPECT_EQ(cl->state, CS_BASELINES);
    for (size_t n : sizes)
        EXPECT_LE(n, size_t(MAX_PACKET));

    // Every configstring exactly once, and the client's table equals the demo's.
    std::vector<int> sorted = seen.configstrings;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(memcmp(received.configstrings, demostate.configstrings, sizeof received.configstrings), 0);
    int baselines = 0;
    for (int n = 1; n < MAX_EDICTS; n++)
        baselines += demostate.baseline.entities[n].modelindex != 0;
    EXPECT_EQ(int(seen.baselines.size()), 56);
    EXPECT_GE(int(seen.baselines.size()), baselines);

    peer.StringCmd("begin " + std::to_string(server.spawncount));
    EXPECT_EQ(cl->state, CS_ACTIVE);
    EXPECT_EQ(cl->player, 0);
    EXPECT_EQ(cl->flags, SF_DEFAULT | SF_DIRECTOR_LINE) << "a client recording has no director to follow";
    auto after = Flush();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()[8], SVC_FRAME);
}

// What the reliable queue holds when a sign-on starts (a print, a restart's
// notice) goes out with its first reply: a stock client acknowledges only when
// it has a command to send, so that reply comes whole in one packet with the
// queue before it, its closing question included; else the rest would wait a
// second for the client's keep-alive. The pieces after it are datagrams of
// their own, whatever the queue holds.
TEST_F(SignonOfARealMatch, EachReplyFitsOnePacketWithTheMessagesQueuedBeforeIt)
{
    SignOn();
    Flush();
    for (size_t queued : {size_t(300), size_t(1000)}) {
        SCOPED_TRACE(queued);
        const std::string recorded(queued, 'r');
        BlockPrintf(&cl->reliable, 2, "%s\n", recorded.c_str());
        // A begin for another level starts the sign-on again.
        {
            Capture quiet;
            peer.StringCmd("begin " + std::to_string(server.spawncount + 1));
        }
        ASSERT_EQ(cl->state, CS_SERVERDATA);
        std::vector<size_t> sizes;
        std::vector<bool> reliable;
        Seen seen = SignOn(&sizes, &reliable);
        // The acknowledgements alone (a header and nothing else) are left out.
        for (size_t k = sizes.size(); k-- > 0;)
            if (sizes[k] <= 8) {
                sizes.erase(sizes.begin() + k);
                reliable.erase(reliable.begin() + k);
            }
        ASSERT_FALSE(reliable.empty());
        EXPECT_TRUE(reliable[0]);
        EXPECT_EQ(std::count(reliable.begin(), reliable.end(), true), 1) << "the first reply, in one packet";
        EXPECT_EQ(seen.ids.front(), SVC_PRINT) << "the queue before it";
        EXPECT_EQ(seen.serverdata, 1);
        EXPECT_EQ(seen.stuffed.size(), sizes.size()) << "one question a datagram";
        for (size_t n : sizes)
            EXPECT_LE(n, size_t(MAX_PACKET));
        EXPECT_EQ(cl->state, CS_BASELINES);
        EXPECT_EQ(memcmp(received.configstrings, demostate.configstrings, sizeof received.configstrings), 0);
    }
    peer.StringCmd("begin " + std::to_string(server.spawncount));
    EXPECT_EQ(cl->state, CS_ACTIVE);
}

TEST_F(SignonOfARealMatch, CommandsOutOfTurnAreIgnored)
{
    // The first piece is on its way and unanswered: nothing else comes yet,
    // whatever the client says ("new" again, requests naming no piece, an early begin).
    EXPECT_EQ(cl->state, CS_SERVERDATA);
    const uint64_t pending = cl->chan.reliable_pending;
    ASSERT_NE(pending, 0u);
    peer.ReceiveAll();
    peer.relbit_ = 0; // answers nothing yet
    for (const char* cmd : {"new", "new extra", "configstrings 5", "baselines 0", "begin", "configstrings"}) {
        peer.StringCmd(cmd);
        EXPECT_EQ(cl->state, CS_SERVERDATA) << cmd;
        EXPECT_EQ(cl->chan.reliable_pending, pending) << cmd;
        EXPECT_EQ(cl->reliable.length, 0u) << cmd;
    }
    for (auto& d : peer.ReceiveAll())
        EXPECT_EQ(d.size(), 8u) << "only the acknowledgement of each command";
    cl->state = CS_BASELINES;
    peer.StringCmd("begin 1 2");
    EXPECT_EQ(cl->state, CS_BASELINES) << "two arguments: not a begin";
}

TEST_F(SignonOfARealMatch, BeginOfAnotherLevelRestartsTheSignOn)
{
    SignOn();
    ASSERT_EQ(cl->state, CS_BASELINES);
    Flush();
    // Loaded for an earlier level (or no number a stock client would send): the
    // server data and configstrings come again, as from a stock server.
    Capture c;
    peer.StringCmd("begin " + std::to_string(server.spawncount + 1));
    EXPECT_NE(c.Stop().find("begin from a different level"), std::string::npos);
    EXPECT_EQ(cl->state, CS_SERVERDATA);
    Seen again = SignOn(); // its "new" is ignored now; the restarted sign-on is followed
    EXPECT_EQ(again.serverdata, 1);
    EXPECT_EQ(cl->state, CS_BASELINES);
    peer.StringCmd("begin " + std::to_string(server.spawncount));
    EXPECT_EQ(cl->state, CS_ACTIVE);
}

// Stock clients that take the server data for a cinematic send "nextserver";
// so do others at the end of an intermission. It is no spectator command: no
// reply, no effect, in any state.
TEST_F(SignonTest, NextserverIsAcceptedQuietly)
{
    peer.ReceiveAll();
    peer.relbit_ = 0; // acknowledges nothing: only the command may act
    for (int state : {CS_CONNECTED, CS_SERVERDATA, CS_CONFIGSTRINGS, CS_BASELINES, CS_ACTIVE}) {
        SCOPED_TRACE(state);
        cl->state = state;
        Capture c;
        peer.StringCmd("nextserver 1");
        EXPECT_EQ(c.Stop(), "");
        EXPECT_EQ(cl->state, state);
        EXPECT_EQ(cl->reliable.length, 0u);
        EXPECT_EQ(cl->datagram.length, 0u);
        Flush();
    }
}

TEST_F(SignonTest, LongConfigstringsNeverOverflowTheReliableBlock)
{
    // A 1300-character string fits a packet only on its own; a 1399-character one
    // fits none and must not stall the sign-on.
    std::string big(1300, 'b'), huge(1399, 'h');
    for (int i = 600; i < 900; i += 40)
        memcpy(demostate.configstrings[i], "x", 2);
    memcpy(demostate.configstrings[1000], big.c_str(), big.size() + 1);
    memcpy(demostate.configstrings[1100], huge.c_str(), huge.size() + 1);
    Capture c;
    // The sign-on that came with the connection was written before: connect again.
    peer.ReceiveAll();
    ASSERT_EQ(peer.Connect("\\name\\viewer"), cl);
    DM2_Init(&received);
    Seen seen = SignOn();
    std::string out = c.Stop();
    EXPECT_EQ(out.find("overflowed"), std::string::npos) << out;
    EXPECT_NE(out.find("too long for a packet"), std::string::npos) << out;
    EXPECT_EQ(cl->state, CS_BASELINES);
    EXPECT_EQ(std::string(received.configstrings[1000]), big);
    EXPECT_EQ(std::count(seen.configstrings.begin(), seen.configstrings.end(), 1100), 0);
}

TEST_F(SignonTest, MovesUserinfoAndStringCommands)
{
    EXPECT_EQ(cl->lastframe, NO_FRAME);
    // Three move deltas: the last has angles and buttons on top of the first two.
    std::vector<uint8_t> move = Body({CLC_MOVE, 0, 7, 0, 0, 0});
    std::vector<uint8_t> deltas = Body({0x01, 0x10, 0x00, 10, 0, 0x48, 0x20, 0x00, 0x05, 12, 0, 0x00, 12, 0});
    move.insert(move.end(), deltas.begin(), deltas.end());
    std::vector<uint8_t> info = Body({CLC_USERINFO});
    for (char ch : std::string("\\name\\renamed\\fov\\120"))
        info.push_back(uint8_t(ch));
    info.push_back(0);
    move.insert(move.end(), info.begin(), info.end());
    move.push_back(CLC_NOP);
    peer.Send(move);
    EXPECT_EQ(cl->lastframe, 7u);
    EXPECT_STREQ(cl->name, "renamed");
    EXPECT_FLOAT_EQ(cl->ps.fov, 120.0f);

    Block b;
    std::vector<uint8_t> raw = deltas;
    BlockInit(&b, raw.data(), raw.size());
    b.length = raw.size();
    UserCmd cmd{};
    for (int k = 0; k < 3; k++)
        ReadDeltaUsercmd(&b, &cmd);
    EXPECT_FALSE(ReadOverflow(&b));
    EXPECT_EQ(cmd.angles[0], 0x10);
    EXPECT_EQ(cmd.forwardmove, 0x20);
    EXPECT_EQ(cmd.buttons, 5);
    EXPECT_EQ(cmd.msec, 12);
}

TEST_F(SignonTest, IllegiblePacketsDropOnlyTheirSender)
{
    Peer other(99);
    Client* bystander;
    {
        Capture quiet;
        bystander = other.Connect("\\name\\other");
    }
    ASSERT_NE(bystander, nullptr);
    struct Case {
        std::vector<uint8_t> body;
        const char* message;
    } cases[] = {
        {Body({CLC_MOVE, 0, 1, 2}), "Illegible client packet (CLC_MOVE overflow)\n"},
        {Body({CLC_USERINFO, 'a', 'b'}), "Illegible client packet (CLC_USERINFO overflow)\n"},
        {Body({CLC_STRINGCMD, 'n', 'e', 'w'}), "Illegible client packet (CLC_STRINGCMD overflow)\n"},
        {Body({CLC_NOP, 9}), "Illegible client packet (unknown CLC id 9)\n"},
        {Body({0}), "Illegible client packet (unknown CLC id 0)\n"},
    };
    for (auto& c : cases) {
        Peer p(5);
        Client* slot;
        {
            Capture quiet;
            slot = p.Connect("\\name\\victim");
        }
        ASSERT_NE(slot, nullptr);
        p.ReceiveAll();
        Capture cap;
        p.Send(c.body);
        EXPECT_EQ(cap.Stop(), std::string(c.message) + "victim disconnected\n");
        EXPECT_EQ(slot->state, CS_FREE);
        EXPECT_EQ(p.ReceiveAll().size(), 3u); // the disconnect, three times
    }
    EXPECT_EQ(bystander->state, CS_SERVERDATA);
    EXPECT_EQ(cl->state, CS_SERVERDATA);
}

TEST_F(SignonTest, DisconnectEndsTheSlotAndThePacket)
{
    peer.ReceiveAll();
    // The 21-byte form: no terminator, nothing sent back.
    std::vector<uint8_t> body{CLC_STRINGCMD};
    for (char ch : std::string("disconnect"))
        body.push_back(uint8_t(ch));
    Capture c;
    peer.Send(body);
    EXPECT_EQ(c.Stop(), "viewer disconnected\n");
    EXPECT_EQ(cl->state, CS_FREE);
    EXPECT_EQ(server.numclients, 0);
    EXPECT_TRUE(Flush().empty());

    // A terminated "disconnect" followed by more commands: nothing after it runs.
    Peer again(6);
    Client* slot;
    {
        Capture quiet;
        slot = again.Connect("\\name\\twice");
    }
    again.ReceiveAll();
    std::vector<uint8_t> two{CLC_STRINGCMD};
    for (char ch : std::string("disconnect"))
        two.push_back(uint8_t(ch));
    two.push_back(0);
    two.push_back(CLC_STRINGCMD);
    for (char ch : std::string("new"))
        two.push_back(uint8_t(ch));
    two.push_back(0);
    Capture c2;
    again.Send(two);
    EXPECT_EQ(c2.Stop(), "twice disconnected\n");
    EXPECT_EQ(slot->state, CS_FREE);
    EXPECT_EQ(slot->reliable.length, 0u);

    // The unterminated form behind the reliable part of a packet (a stock
    // client that leaves while a message of its own is unacknowledged).
    Peer late(7);
    Client* third;
    {
        Capture quiet;
        third = late.Connect("\\name\\late");
    }
    late.ReceiveAll();
    std::vector<uint8_t> behind{CLC_NOP, CLC_STRINGCMD};
    for (char ch : std::string("disconnect"))
        behind.push_back(uint8_t(ch));
    Capture c3;
    late.Send(behind);
    EXPECT_EQ(c3.Stop(), "late disconnected\n");
    EXPECT_EQ(third->state, CS_FREE);
}

TEST_F(SignonTest, PacketsFromAFreedSlotAreNotRouted)
{
    Capture c;
    DisconnectClient(cl);
    peer.StringCmd("disconnect");
    EXPECT_EQ(c.Stop(), "viewer disconnected\n"); // once, not twice
    EXPECT_EQ(server.numclients, 0);
}

TEST_F(SignonTest, WrongQportOrPortIsIgnored)
{
    uint64_t seq = cl->chan.incoming_sequence;
    peer.Sequenced(50, 0, Body({CLC_NOP}));
    EXPECT_EQ(cl->chan.incoming_sequence, 50u);
    Peer other(peer.QPort()); // same qport, other port
    other.Sequenced(60, 0, Body({CLC_NOP}));
    std::vector<uint8_t> d(10, 0);
    uint32_t w1 = 61;
    memcpy(&d[0], &w1, 4);
    d[8] = 1; // wrong qport from the right address
    peer.Raw(d);
    peer.Raw({1, 0, 0, 0, 0, 0, 0, 0, 0}); // too short for the qport
    EXPECT_EQ(cl->chan.incoming_sequence, 50u);
    (void)seq;
}

TEST_F(SignonTest, ReliablesWaitWhileOneIsInFlightAndFramesKeepFlowing)
{
    Seen seen = SignOn();
    peer.StringCmd("begin");
    Flush();
    // Queue a print, send it, then lose it.
    BlockPrintf(&cl->reliable, 2, "first\n");
    SendClientMessages();
    auto lost = peer.ReceiveAll();
    ASSERT_EQ(lost.size(), 1u);
    uint32_t w1;
    memcpy(&w1, lost[0].data(), 4);
    EXPECT_TRUE(w1 & 0x80000000u);
    uint64_t pending = cl->chan.reliable_pending;
    EXPECT_NE(pending, 0u);
    // Pretend the packet never arrived: undo what Receive learned from it.
    peer.incoming_ = (w1 & 0x7FFFFFFF) - 1;
    peer.relbit_ ^= 0x80000000u;

    BlockPrintf(&cl->reliable, 2, "second\n");
    auto next = Flush();
    ASSERT_EQ(next.size(), 1u);
    memcpy(&w1, next[0].data(), 4);
    EXPECT_FALSE(w1 & 0x80000000u) << "the frame goes out unreliably";
    EXPECT_EQ(next[0][8], SVC_FRAME);
    EXPECT_NE(cl->reliable.length, 0u) << "the new print waits";

    // The client acknowledges the later packet without the reliable bit: the
    // lost bytes come again under a new number, carrying only the first print.
    peer.Send(Body({CLC_NOP}));
    auto again = peer.ReceiveAll();
    ASSERT_EQ(again.size(), 1u);
    memcpy(&w1, again[0].data(), 4);
    EXPECT_TRUE(w1 & 0x80000000u);
    EXPECT_GT(w1 & 0x7FFFFFFF, pending);
    std::string text(again[0].begin(), again[0].end());
    EXPECT_NE(text.find("first\n"), std::string::npos);
    EXPECT_EQ(text.find("second\n"), std::string::npos);
    // Acknowledged: the waiting print goes out at once, reliably, without
    // waiting for the next frame.
    peer.Send(Body({CLC_NOP}));
    auto last = peer.ReceiveAll();
    ASSERT_EQ(last.size(), 1u);
    memcpy(&w1, last[0].data(), 4);
    EXPECT_TRUE(w1 & 0x80000000u);
    EXPECT_EQ(cl->chan.reliable_pending, w1 & 0x7FFFFFFFu);
    std::string t2(last[0].begin(), last[0].end());
    EXPECT_NE(t2.find("second\n"), std::string::npos);
    EXPECT_EQ(t2.find("first\n"), std::string::npos);
    EXPECT_EQ(cl->reliable.length, 0u);
}

TEST_F(SignonTest, FramesAreDeltaCodedOnlyFromFramesStillInTheRing)
{
    InGame();
    struct Case {
        uint64_t lastframe;
        int64_t ring_holds;
        int64_t sent;  // the frame the client's history holds in that slot
        int64_t delta;
    } cases[] = {
        {NO_FRAME, -1, -1, -1},
        {5, 5, 5, 5},
        {5, 21, 5, -1}, // older than the ring: a full frame
        // The ring holds it, but the client was last sent another moment in
        // that slot (its timeline jumped, or that frame never went out): a full frame.
        {5, 5, 21, -1},
        {0, -1, 0, -1}, // frame 0 is no base unless the ring holds it
        // and not even then: a stock client reads delta 0 as "no delta"
        {0, 0, 0, -1},
        {0x80000005u, 5, 5, -1}, // negative as a signed word: likewise
    };
    for (auto& c : cases) {
        demostate.current_frame = 22;
        for (auto& f : demostate.frames)
            f.serverframe = -1;
        if (c.ring_holds >= 0)
            demostate.frames[c.ring_holds & 15].serverframe = c.ring_holds;
        for (auto& f : cl->frames)
            f.serverframe = -1;
        cl->frames[c.sent & 15].serverframe = c.sent;
        cl->lastframe = c.lastframe;
        auto got = Flush();
        ASSERT_FALSE(got.empty());
        auto& d = got.back();
        Block b;
        BlockInit(&b, d.data() + 8, d.size() - 8);
        b.length = d.size() - 8;
        ASSERT_EQ(ReadByte(&b), SVC_FRAME);
        int64_t frame, delta;
        uint8_t areas[255];
        int areas_len;
        ASSERT_GE(DM2_ReadFrame(&b, &server.out_serverdata, &frame, &delta, &areas_len, areas, nullptr, nullptr), 0);
        EXPECT_EQ(frame, 22);
        EXPECT_EQ(delta, c.delta) << c.lastframe;
        EXPECT_EQ(areas_len, 32);
        ASSERT_EQ(ReadByte(&b), SVC_PLAYERINFO);
    }
}

TEST_F(SignonTest, OverflowedReliableQueueDropsTheClient)
{
    peer.ReceiveAll();
    std::vector<uint8_t> junk(MAX_RELIABLE_QUEUE - 100, SVC_NOP);
    BlockWrite(&cl->reliable, junk.data(), junk.size());
    BlockWrite(&cl->reliable, junk.data(), 101);
    Capture c;
    auto got = Flush();
    EXPECT_EQ(c.Stop(), "viewer overflowed (65537 > 65536)\nviewer disconnected\n");
    EXPECT_EQ(cl->state, CS_FREE);
    ASSERT_EQ(got.size(), 3u);
    std::string text(got[0].begin(), got[0].end());
    EXPECT_NE(text.find("You overflowed\n"), std::string::npos);
}

// Reliable messages that fill more than a packet: whole messages, in order, one
// packet after another as each is acknowledged, none over the size limit.
TEST_F(SignonTest, LongReliableQueueGoesOutUnitByUnit)
{
    InGame();
    const std::string body(300, 'p');
    std::string want;
    for (int i = 0; i < 12; i++) {
        std::string text = std::to_string(i) + body + "\n";
        BlockPrintf(&cl->reliable, 2, "%s", text.c_str());
        want += text;
    }
    std::string got;
    int units = 0;
    Capture c;
    auto packets = Flush();
    for (int round = 0; round < 20 && !packets.empty(); round++) {
        for (auto& d : packets) {
            ASSERT_LE(d.size(), size_t(MAX_PACKET));
            uint32_t w1;
            memcpy(&w1, d.data(), 4);
            if (!(w1 & 0x80000000u))
                continue;
            units++;
            Block b;
            BlockInit(&b, d.data() + 8, d.size() - 8);
            b.length = d.size() - 8;
            // A unit holds whole prints only, then (first unit) the frame.
            while (b.readpos < b.length) {
                int id = ReadByte(&b);
                if (id != SVC_PRINT)
                    break;
                char text[2048];
                ASSERT_GE(DM2_ReadPrint(&b, nullptr, text, sizeof text), 0);
                got += text;
            }
        }
        peer.Send(Body({CLC_NOP})); // acknowledges: the next unit follows at once
        packets = peer.ReceiveAll();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(units, 3); // 12 prints of 304 bytes: four to a packet
    EXPECT_EQ(cl->reliable.length, 0u);
    EXPECT_EQ(c.Stop().find("overflowed"), std::string::npos);
}

// Unreliable messages that do not fit beside the frame travel in a datagram of
// their own: nothing is cut or lost, and no datagram passes the limit.
TEST_F(SignonTest, DatagramThatDoesNotFitBesideTheFrameGoesSeparately)
{
    InGame();
    std::vector<uint8_t> nops(MAX_PAYLOAD, SVC_NOP);
    BlockWrite(&cl->datagram, nops.data(), nops.size());
    Capture c;
    auto got = Flush();
    EXPECT_EQ(c.Stop(), "");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0][8], SVC_FRAME);
    EXPECT_EQ(got[1].size(), size_t(MAX_PACKET));
    EXPECT_EQ(got[1][8], SVC_NOP);
    EXPECT_EQ(cl->datagram.length, 0u);
    EXPECT_EQ(cl->state, CS_ACTIVE);

    // A datagram that overflowed on its own may end in a cut message: none of it goes.
    BlockWrite(&cl->datagram, nops.data(), 10);
    BlockWrite(&cl->datagram, nops.data(), MAX_PAYLOAD);
    Capture c2;
    got = Flush();
    EXPECT_NE(c2.Stop().find("viewer overflowed unreliable (1401 > 1391)"), std::string::npos);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][8], SVC_FRAME);
    EXPECT_NE(got[0].back(), SVC_NOP);
}

TEST_F(SignonTest, SilentClientsTimeOutAndIdleOnesGetKeepAlives)
{
    // Signed on up to "precache" and fetching something it is refused: a
    // client with nothing on its way, waiting on its own work.
    SignOn();
    {
        Capture quiet;
        peer.StringCmd("download models/none.md2");
    }
    peer.ReceiveAll();
    peer.Send(Body({CLC_NOP}));
    peer.ReceiveAll(); // its acknowledgement
    ASSERT_EQ(cl->chan.reliable_pending, 0u);
    cl->chan.send_deadline = 0;
    auto got = Flush();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 8u); // header only
    EXPECT_TRUE(Flush().empty()); // not again within the second

    // Duplicates still refresh the time-out.
    cl->timeout = mstime() + 5;
    peer.Sequenced(1, 0, Body({CLC_NOP}));
    EXPECT_GT(cl->timeout, mstime() + 20000);

    cl->timeout = mstime() - 1;
    Capture c;
    got = Flush();
    EXPECT_EQ(c.Stop(), "viewer timed out\n");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(cl->state, CS_FREE);
    EXPECT_EQ(server.numclients, 0);
}

TEST_F(SignonTest, BroadcastPrintReachesTheClientsInTheGame)
{
    // A client signing on gets the unreliable print only: its reliable
    // messages are its sign-on, one datagram to a question.
    Peer other(77);
    Client* signing;
    {
        Capture quiet;
        signing = other.Connect("\\name\\late");
    }
    ASSERT_NE(signing, nullptr);
    InGame();
    const uint64_t queued = signing->reliable.length;
    Capture c;
    BroadcastPrint(1, 2, "hello %d\n", 5);
    BroadcastPrint(0, 1, "quick\n");
    EXPECT_EQ(c.Stop(), "hello 5\nquick\n");
    EXPECT_GT(cl->reliable.length, 0u);
    EXPECT_GT(cl->datagram.length, 0u);
    EXPECT_EQ(signing->reliable.length, queued);
    EXPECT_GT(signing->datagram.length, 0u);
    for (int i = 0; i < server.maxclients; i++) {
        if (&server.clients[i] != cl && &server.clients[i] != signing) {
            EXPECT_EQ(server.clients[i].reliable.length, 0u);
        }
    }
}

TEST_F(SignonTest, StopServerTellsEveryClient)
{
    peer.ReceiveAll();
    Capture c;
    StopServer("Server was killed\n");
    EXPECT_EQ(server.state, 0);
    EXPECT_EQ(server.socket, -1);
    EXPECT_EQ(server.clients, nullptr);
    EXPECT_EQ(server.demo, nullptr);
    EXPECT_EQ(CountChallenges(), 0);
    auto got = peer.ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    std::string text(got[0].begin(), got[0].end());
    EXPECT_NE(text.find("Server was killed\n"), std::string::npos);
    EXPECT_EQ(got[0].back(), SVC_DISCONNECT);
}

} // namespace

// An open menu belongs to its slot and to the recording: freeing the slot
// releases it, and so does a restart, whose clients sign on again.
TEST_F(SignonTest, FreedSlotsReleaseTheirMenus)
{
    InGame();
    // The argument list of the last command is zone memory too: count without it.
    auto blocks = [] { Cmd_ResetArgs(); return Z_Count(); };
    size_t before = blocks();
    peer.StringCmd("inven");
    Flush();
    ASSERT_NE(cl->menu, nullptr);
    ASSERT_GT(blocks(), before);
    {
        Capture quiet;
        RestartServer();
    }
    Flush(); // the reconnect command
    ASSERT_EQ(cl->state, CS_CONNECTED);
    EXPECT_EQ(cl->menu, nullptr);
    EXPECT_EQ(blocks(), before);

    peer.StringCmd("new");
    SignOn();
    peer.StringCmd("begin");
    ASSERT_EQ(cl->state, CS_ACTIVE);
    peer.StringCmd("inven");
    ASSERT_NE(cl->menu, nullptr);
    {
        Capture quiet;
        peer.StringCmd("disconnect");
    }
    EXPECT_EQ(cl->menu, nullptr);
    EXPECT_EQ(blocks(), before);
}

// A packet stuffed with string commands runs only the first eight; the rest are
// read past (the next message of the packet still counts) and the next packet
// starts afresh, so one client cannot spend everyone's turn on commands.
TEST_F(SignonTest, StringCommandsPerPacketAreBounded)
{
    InGame();
    auto cmds = [](int lockpos, const char* last) {
        std::vector<uint8_t> body;
        auto add = [&](const std::string& text) {
            body.push_back(uint8_t(CLC_STRINGCMD));
            body.insert(body.end(), text.begin(), text.end());
            body.push_back(0);
        };
        for (int i = 0; i < lockpos; i++)
            add("lockpos");
        add(last);
        return body;
    };
    const int flags = cl->flags;
    std::vector<uint8_t> body = cmds(8, "inven");
    body.push_back(CLC_USERINFO);
    for (char ch : std::string("\\name\\after"))
        body.push_back(uint8_t(ch));
    body.push_back(0);
    peer.Send(body, true);
    EXPECT_EQ(cl->flags, flags) << "eight toggles ran";
    EXPECT_EQ(cl->menu, nullptr) << "the ninth command is not run";
    EXPECT_STREQ(cl->name, "after") << "messages after the ignored command are still read";
    Flush();

    peer.Send(cmds(7, "inven"), true);
    EXPECT_EQ(cl->flags, flags ^ SF_LOCKPOS);
    EXPECT_NE(cl->menu, nullptr) << "the eighth command of a packet runs";
}
