// The packet channel: header words, acceptance of client packets, acknowledgement
// and resending of the one reliable packet in flight.
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::Peer;

namespace {

uint32_t Word(const std::vector<uint8_t>& d, size_t at)
{
    uint32_t w = 0;
    if (d.size() >= at + 4)
        memcpy(&w, &d[at], 4);
    return w;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture::ResetServer();
        Capture quiet;
        uint16_t port = 0;
        server.socket = Net_OpenSocket(&port);
        ASSERT_GE(server.socket, 0);
        ResetClient(&cl);
        cl.chan.address = peer.Address();
        strcpy(cl.name, "chan");
    }
    void TearDown() override
    {
        Net_CloseSocket(server.socket);
        server.socket = -1;
    }
    Peer peer;
    Client cl;
};

TEST_F(ChannelTest, NumberingStartsAtOneSoNoReliablePacketIsNumberedZero)
{
    EXPECT_EQ(cl.chan.outgoing_sequence, 1u);
    EXPECT_EQ(cl.lastframe, NO_FRAME);
    const uint8_t msg[] = {SVC_NOP};
    Chan_SendReliable(server.socket, msg, 1, &cl.chan);
    EXPECT_EQ(cl.chan.reliable_pending, 1u);
    auto d = peer.Receive();
    ASSERT_EQ(d.size(), 9u);
    EXPECT_EQ(Word(d, 0), 0x80000001u);
    EXPECT_EQ(d[8], SVC_NOP);
}

TEST_F(ChannelTest, HeaderWordsCarrySequenceAndAcknowledge)
{
    cl.chan.outgoing_sequence = 7;
    cl.chan.incoming_sequence = 12;
    cl.chan.incoming_reliable_bit = 0x80000000u;
    uint64_t before = mstime();
    EXPECT_EQ(Chan_SendUnreliable(server.socket, nullptr, 0, &cl.chan), 8);
    EXPECT_GE(cl.chan.send_deadline, before + 1000);
    auto d = peer.Receive();
    EXPECT_EQ(Word(d, 0), 7u);
    EXPECT_EQ(Word(d, 4), 0x8000000Cu);
    EXPECT_EQ(cl.chan.outgoing_sequence, 8u);

    const uint8_t msg[] = {1, 2, 3};
    Chan_SendReliable(server.socket, msg, 3, &cl.chan);
    Chan_ResendReliable(server.socket, msg, 3, &cl.chan);
    auto first = peer.Receive(), again = peer.Receive();
    EXPECT_EQ(Word(first, 0), 0x80000008u);
    EXPECT_EQ(Word(again, 0), 0x80000008u); // same number, nothing consumed
    EXPECT_EQ(cl.chan.outgoing_sequence, 9u);
    EXPECT_EQ(again.size(), 11u);

    // Too large for an assembled datagram: nothing sent, the number still consumed.
    std::vector<uint8_t> huge(MAX_DATAGRAM);
    EXPECT_EQ(Chan_SendUnreliable(server.socket, huge.data(), huge.size(), &cl.chan), -1);
    EXPECT_EQ(cl.chan.outgoing_sequence, 10u);
}

TEST_F(ChannelTest, AcceptanceOfSequenceNumbers)
{
    struct Case {
        uint32_t w1;
        int accepted;
        uint64_t incoming_after;
    } cases[] = {
        {5, 1, 5},                    // first packet
        {5, 0, 5},                    // duplicate
        {4, 0, 5},                    // older
        {5 + 3001, 0, 5},             // too far ahead
        {5 + 3000, 1, 3005},          // at the window's edge
        {0x80000000u | 10, 1, 3005},  // late reliable packet still taken
        {0x80000000u | 10, 0, 3005},  // but only once
        {0x80000000u | 9000, 0, 3005},
    };
    for (const Case& c : cases) {
        cl.timeout = 0;
        EXPECT_EQ(Chan_Accept(&cl, c.w1, 0), c.accepted) << std::hex << c.w1;
        EXPECT_EQ(cl.chan.incoming_sequence, c.incoming_after) << std::hex << c.w1;
        EXPECT_GT(cl.timeout, mstime()) << "every datagram refreshes the time-out";
    }
    EXPECT_EQ(cl.chan.last_reliable_in, 10u);
    EXPECT_EQ(cl.chan.incoming_reliable_bit, 0x80000000u);
}

TEST_F(ChannelTest, AcknowledgeOfThePendingReliablePacket)
{
    const uint8_t msg[] = {SVC_NOP, SVC_NOP};
    BlockWrite(&cl.resend, msg, 2);
    Chan_SendReliable(server.socket, msg, 2, &cl.chan);
    peer.Receive();
    ASSERT_EQ(cl.chan.reliable_pending, 1u);
    // Bit unchanged, nothing later seen: still waiting.
    EXPECT_EQ(Chan_Accept(&cl, 1, 0), 1);
    EXPECT_EQ(cl.chan.reliable_pending, 1u);
    // The flipped bit acknowledges it.
    EXPECT_EQ(Chan_Accept(&cl, 2, 0x80000001u), 1);
    EXPECT_EQ(cl.chan.reliable_pending, 0u);
    EXPECT_EQ(cl.resend.length, 0u);
    // Flipping again with nothing pending is reported.
    Capture c;
    Chan_Accept(&cl, 3, 0x00000001u);
    EXPECT_EQ(c.Stop(), "chan ack'ed unknown reliable packet\n");
    EXPECT_TRUE(peer.ReceiveAll().empty());
}

TEST_F(ChannelTest, AcknowledgingALaterPacketRetransmitsUnderANewNumber)
{
    const uint8_t msg[] = {SVC_NOP};
    cl.chan.outgoing_sequence = 10;
    BlockWrite(&cl.resend, msg, 1);
    Chan_SendReliable(server.socket, msg, 1, &cl.chan); // 10
    Chan_SendUnreliable(server.socket, nullptr, 0, &cl.chan); // 11
    Chan_SendUnreliable(server.socket, nullptr, 0, &cl.chan); // 12
    peer.ReceiveAll();
    // The client saw 12 but its bit did not flip: 10 was lost.
    EXPECT_EQ(Chan_Accept(&cl, 1, 12), 1);
    auto d = peer.Receive();
    ASSERT_EQ(d.size(), 9u);
    // A client that has accepted 12 takes only higher numbers.
    EXPECT_EQ(Word(d, 0), 0x80000000u | 13);
    EXPECT_EQ(d[8], SVC_NOP);
    EXPECT_EQ(cl.chan.reliable_pending, 13u);
    // Further packets acknowledging 12 do not flood it out again.
    EXPECT_EQ(Chan_Accept(&cl, 2, 12), 1);
    EXPECT_TRUE(peer.ReceiveAll().empty());
    // Once the new copy arrives the client flips its bit.
    Chan_Accept(&cl, 3, 0x80000000u | 13);
    EXPECT_EQ(cl.chan.reliable_pending, 0u);
}

TEST_F(ChannelTest, AddressesAndTheirText)
{
    NetAddress a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_addr.s_addr = b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(27910);
    b.sin_port = htons(27910);
    EXPECT_STREQ(Net_AddressToString(&a), "127.0.0.1:27910");
    EXPECT_EQ(Net_CompareAddress(&a, &b), 0);
    b.sin_port = htons(27911);
    EXPECT_EQ(Net_CompareAddress(&a, &b), 1);
    b.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_EQ(Net_CompareAddress(&a, &b), -1);
    a.sin_addr.s_addr = 0xFFFFFFFF;
    a.sin_port = 0xFFFF;
    EXPECT_STREQ(Net_AddressToString(&a), "255.255.255.255:65535");
}

TEST_F(ChannelTest, OpenSocketReportsTheBoundPort)
{
    uint16_t port = 0;
    int s = Net_OpenSocket(&port);
    ASSERT_GE(s, 0);
    EXPECT_NE(port, 0);
    uint16_t same = port;
    EXPECT_EQ(Net_OpenSocket(&same), -1); // taken
    Net_CloseSocket(s);
}

} // namespace
