// The send step's reliable queue (message ends, units, undeliverable messages,
// clients that stop acknowledging) and the lookup of a datagram's slot.
#include <functional>

#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::GameTree;
using fixture::Peer;

namespace {

constexpr const char* kDemo = "sample.dm2";

// Every kind of message the server may queue reliably, as its writers write
// it: the queue finds where each ends, and nothing where a message is cut.
TEST(ReliableMessages, EachKindEndsWhereItsWriterStopped)
{
    Serverdata sd{};
    sd.protocol = 34;
    strcpy(sd.gamedir, "baseq2");
    strcpy(sd.levelname, "Outer Base");
    int16_t inventory[MAX_ITEMS] = {};
    inventory[7] = 25;
    EntityState from{}, to{};
    to.number = 12;
    to.modelindex = 3;
    to.origin[0] = 100;
    TempEntity te{};
    te.type = 0; // gunshot: position and direction
    te.pos1[0] = 8;
    const float pos[3] = {1, 2, 3};

    struct Case {
        const char* what;
        int id;
        std::function<void(Block*)> write;
    } cases[] = {
        {"print", SVC_PRINT, [](Block* b) { DM2_WritePrint(b, 2, "hello\n"); }},
        {"stufftext", SVC_STUFFTEXT, [](Block* b) { DM2_WriteGenericString(b, "cmd configstrings 5\n"); }},
        {"layout", SVC_LAYOUT, [](Block* b) { DM2_WriteGenericString(b, "xv 0 yv 0 string \"x\""); }},
        {"centerprint", SVC_CENTERPRINT, [](Block* b) { DM2_WriteGenericString(b, "FIGHT"); }},
        {"configstring", SVC_CONFIGSTRING, [](Block* b) { DM2_WriteConfigstring(b, CS_STATUSBAR, "yb -24"); }},
        {"serverdata", SVC_SERVERDATA, [&](Block* b) { DM2_WriteServerdata(b, &sd); }},
        {"baseline", SVC_SPAWNBASELINE, [&](Block* b) { DM2_WriteEntity(b, &to, &from, 1, 0); }},
        {"inventory", SVC_INVENTORY, [&](Block* b) { DM2_WriteInventory(b, inventory); }},
        {"sound", SVC_SOUND, [&](Block* b) { DM2_WriteSound(b, 4, 2, 1, pos, 1, 0.5f, 1.0f, 0.0f); }},
        {"temp entity", SVC_TEMP_ENTITY, [&](Block* b) { DM2_WriteTempEntity(b, &sd, &te); }},
        {"muzzleflash", SVC_MUZZLEFLASH, [](Block* b) { DM2_WriteMuzzleflash(b, 3, 1); }},
        {"disconnect", SVC_DISCONNECT, [](Block*) {}},
        {"nop", SVC_NOP, [](Block*) {}},
    };
    server.out_serverdata = sd;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t storage[2048];
        Block q;
        BlockInit(&q, storage, sizeof storage);
        WriteByte(&q, SVC_NOP); // the message under test starts at offset 1
        WriteByte(&q, c.id);
        c.write(&q);
        ASSERT_FALSE(WriteOverflow(&q));
        const uint64_t end = q.length;
        WriteByte(&q, SVC_NOP);
        EXPECT_EQ(ReliableMessageEnd(&q, 1), end);
        EXPECT_EQ(ReliableMessageEnd(&q, 0), 1u);
        if (end > 2) {
            q.length = end - 1; // cut short
            EXPECT_EQ(ReliableMessageEnd(&q, 1), 0u);
        }
    }
    uint8_t frame[] = {SVC_FRAME, 1, 0, 0, 0};
    Block q;
    BlockInit(&q, frame, sizeof frame);
    q.length = sizeof frame;
    EXPECT_EQ(ReliableMessageEnd(&q, 0), 0u) << "frames are never queued";
}

class SendTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new GameTree; }
    static void TearDownTestSuite()
    {
        fixture::ResetServer();
        delete tree;
    }
    void SetUp() override
    {
        ASSERT_TRUE(fixture::StartWithDemo(*tree, kDemo));
        Capture quiet;
        cl = peer.Connect("\\name\\viewer");
        ASSERT_NE(cl, nullptr);
        cl->state = CS_ACTIVE;
        SendClientMessages();
        peer.ReceiveAll();
    }
    static GameTree* tree;
    Peer peer;
    Client* cl = nullptr;
};
GameTree* SendTest::tree;

// A message too long for any datagram could never be delivered: it is dropped
// with a line on the console, and the messages behind it still go out.
TEST_F(SendTest, ReliableMessageTooLongForAPacketIsDroppedAlone)
{
    const std::string huge(MAX_PAYLOAD + 10, 'x');
    WriteByte(&cl->reliable, SVC_CENTERPRINT);
    DM2_WriteGenericString(&cl->reliable, huge.c_str());
    BlockPrintf(&cl->reliable, 2, "after\n");
    Capture c;
    SendClientMessages();
    auto got = peer.ReceiveAll();
    EXPECT_EQ(c.Stop(), "viewer: reliable message (id 15, 1403 bytes) too long for a packet, dropped\n");
    ASSERT_FALSE(got.empty());
    std::string text(got[0].begin(), got[0].end());
    EXPECT_NE(text.find("after\n"), std::string::npos);
    EXPECT_EQ(text.find("xxxx"), std::string::npos);
    EXPECT_EQ(cl->state, CS_ACTIVE);
}

// A client that keeps sending but never acknowledges its reliable data is
// dropped once the data has waited past the bound, with the reason on the
// console; one that only waits a little is kept.
TEST_F(SendTest, ClientThatStopsAcknowledgingIsDropped)
{
    BlockPrintf(&cl->reliable, 2, "please acknowledge\n");
    SendClientMessages();
    peer.ReceiveAll();
    ASSERT_NE(cl->chan.reliable_pending, 0u);
    cl->chan.reliable_since = mstime() - RELIABLE_ACK_TIMEOUT + 5000;
    {
        Capture c;
        SendClientMessages();
        EXPECT_EQ(c.Stop(), "");
        EXPECT_EQ(cl->state, CS_ACTIVE);
    }
    peer.ReceiveAll();
    cl->chan.reliable_since = mstime() - RELIABLE_ACK_TIMEOUT - 1;
    Capture c;
    SendClientMessages();
    EXPECT_EQ(c.Stop(), "viewer stopped acknowledging reliable data\nviewer disconnected\n");
    EXPECT_EQ(cl->state, CS_FREE);
    auto got = peer.ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    std::string text(got[0].begin(), got[0].end());
    EXPECT_NE(text.find("You stopped acknowledging reliable data\n"), std::string::npos);
}

// The slot of a sequenced datagram: found by address and qport alike, never
// for a sender whose slot was freed, even after another client took the slot.
TEST_F(SendTest, DatagramsFindTheirSlotAndOnlyTheirs)
{
    Peer other(4343);
    Client* second = nullptr;
    {
        Capture quiet;
        second = other.Connect("\\name\\second");
    }
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(FindClient(&peer.Address(), peer.QPort()), cl);
    EXPECT_EQ(FindClient(&other.Address(), other.QPort()), second);
    EXPECT_EQ(FindClient(&peer.Address(), other.QPort()), nullptr) << "the qport must match too";
    NetAddress moved = peer.Address();
    moved.sin_port = htons(uint16_t(ntohs(moved.sin_port) + 1));
    EXPECT_EQ(FindClient(&moved, peer.QPort()), nullptr) << "the port must match too";

    // The first client leaves; a third takes its slot.
    const int slot = int(cl - server.clients);
    {
        Capture quiet;
        DisconnectClient(cl);
    }
    EXPECT_EQ(FindClient(&peer.Address(), peer.QPort()), nullptr);
    Peer third(4444);
    Client* taken = nullptr;
    {
        Capture quiet;
        taken = third.Connect("\\name\\third");
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(int(taken - server.clients), slot);
    EXPECT_EQ(FindClient(&peer.Address(), peer.QPort()), nullptr);
    EXPECT_EQ(FindClient(&third.Address(), third.QPort()), taken);
    EXPECT_EQ(FindClient(&other.Address(), other.QPort()), second);
}

} // namespace
