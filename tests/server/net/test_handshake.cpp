// Connectionless requests, challenges and client slots on a running server.
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::GameTree;
using fixture::Peer;

namespace {

constexpr const char* kDemo = "sample.dm2";

class HandshakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new GameTree; }
    static void TearDownTestSuite()
    {
        // The server is stopped while the tree it loaded from still exists.
        fixture::ResetServer();
        delete tree;
    }
    // The sample recording is part of the tree, so this suite has no check for missing files and
    // no skipping.
    void SetUp() override { ASSERT_TRUE(fixture::StartWithDemo(*tree, kDemo)); }
    static GameTree* tree;
};
GameTree* HandshakeTest::tree;

NetAddress Addr(uint32_t ip, uint16_t port)
{
    NetAddress a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

TEST_F(HandshakeTest, ChallengeIsReusedWithinItsLifeAndServesOneConnect)
{
    Peer p;
    p.Connectionless("getchallenge\n");
    std::string a = p.ConnectionlessReply();
    p.Connectionless("getchallenge\n");
    EXPECT_EQ(p.ConnectionlessReply(), a);
    ASSERT_EQ(a.rfind("challenge ", 0), 0u);
    // The word challenge and its space take 10 characters, so the number starts at offset 10.
    int number = atoi(a.c_str() + 10);
    // The qport 7 is free to differ from the Peer's own, since no sequenced packet follows.
    std::string connect = "connect 34 7 " + std::to_string(number) + " \"\\name\\one\"\n";
    Capture c;
    p.Connectionless(connect);
    EXPECT_EQ(p.ConnectionlessReply(), "client_connect\n");
    p.Connectionless(connect);
    // The first connect used up the number, so the repeat gets silence and no refusal text. The
    // console line and the client count below must not double either.
    EXPECT_EQ(p.ConnectionlessReply(100), "");
    EXPECT_EQ(c.Stop(), "one connected from " + std::string(Net_AddressToString(&p.Address())) + "\n");
    EXPECT_EQ(server.numclients, 1);
}

TEST_F(HandshakeTest, ChallengesDifferPerPortAndExpire)
{
    NetAddress a = Addr(0x7F000001, 5000), b = Addr(0x7F000001, 5001);
    int ca = GetChallenge(&a);
    EXPECT_EQ(GetChallenge(&a), ca);
    int cb = GetChallenge(&b);
    // Asking again for a did not add an entry.
    EXPECT_EQ(CountChallenges(), 2);
    // Passing a time 3001 ms ahead ages both entries beyond their life without waiting.
    ExpireChallengesAt(mstime() + 3001);
    EXPECT_EQ(CountChallenges(), 0);
    EXPECT_EQ(CheckChallenge(&a, ca), 0);
    EXPECT_EQ(CheckChallenge(&b, cb), 0);
    // A wrong number consumes the entry too.
    int c2 = GetChallenge(&a);
    // An address gets one try per challenge: after the wrong guess even the right number fails, so
    // numbers cannot be tried in turn.
    EXPECT_EQ(CheckChallenge(&a, c2 + 1), 0);
    EXPECT_EQ(CheckChallenge(&a, c2), 0);
}

TEST_F(HandshakeTest, ChallengeListIsCappedAndReplacesTheOldest)
{
    ClearChallenges();
    std::vector<int> numbers;
    for (uint32_t i = 0; i < 3000; i++) {
        NetAddress a = Addr(0x0A000000 + i, 27901);
        numbers.push_back(GetChallenge(&a));
    }
    EXPECT_EQ(CountChallenges(), MAX_CHALLENGES);
    NetAddress newest = Addr(0x0A000000 + 2999, 27901);
    // The newest entry is still listed, so this returns its number and pushes nothing out.
    EXPECT_EQ(GetChallenge(&newest), numbers[2999]);
    NetAddress oldest = Addr(0x0A000000, 27901);
    EXPECT_EQ(CheckChallenge(&oldest, numbers[0]), 0);
    EXPECT_EQ(CheckChallenge(&newest, numbers[2999]), 1);
    // A refreshed entry counts as recent: it survives a flood that replaces the others.
    ClearChallenges();
    NetAddress keep = Addr(0x0B000001, 1);
    int kept = GetChallenge(&keep);
    // Together with keep these fill the list exactly, with nothing replaced yet.
    for (uint32_t i = 0; i < MAX_CHALLENGES - 1; i++) {
        NetAddress a = Addr(0x0A000000 + i, 27901);
        GetChallenge(&a);
    }
    // Without this refresh keep would be the oldest entry, and the one extra request below would
    // take its place.
    GetChallenge(&keep);
    NetAddress extra = Addr(0x0C000000, 2);
    GetChallenge(&extra);
    EXPECT_EQ(CheckChallenge(&keep, kept), 1);
}

TEST_F(HandshakeTest, ConnectWithAnotherProtocolIsRefused)
{
    Peer p;
    p.Connectionless("getchallenge\n");
    int number = atoi(p.ConnectionlessReply().c_str() + 10);
    p.Connectionless("connect 35 7 " + std::to_string(number) + " \"\\name\\new\"\n");
    EXPECT_EQ(p.ConnectionlessReply(), "print\nServer is protocol version 34.\n");
    EXPECT_EQ(server.numclients, 0);
    // The challenge is still good for the retry in protocol 34.
    Capture c;
    // The same number works because the protocol is compared before the challenge is looked up and
    // consumed.
    p.Connectionless("connect 34 7 " + std::to_string(number) + " \"\\name\\new\"\n");
    EXPECT_EQ(p.ConnectionlessReply(), "client_connect\n");
}

TEST_F(HandshakeTest, RequestsThatGetNoAnswer)
{
    Peer p;
    // In order: one argument too many, a connect without userinfo, a challenge number that was
    // never issued, an unknown word, a missing line end and empty lines.
    const char* requests[] = {
        "getchallenge extra\n", "connect 34 1 2\n", "connect 34 1 5 \"\\name\\x\"\n", "frobnicate\n",
        "getchallenge", // no line end: ignored
        "\n\n",
    };
    for (const char* r : requests) {
        p.Connectionless(r);
        EXPECT_EQ(p.ConnectionlessReply(50), "") << r;
    }
    // Three 0xFF bytes are one short of the connectionless mark and too few for a sequenced
    // header.
    p.Raw({0xFF, 0xFF, 0xFF});
    p.Raw({});
    EXPECT_EQ(p.ConnectionlessReply(50), "");
    // Several lines in one datagram, NUL as a line end too.
    std::vector<uint8_t> two{0xFF, 0xFF, 0xFF, 0xFF};
    // The explicit length is needed because the NUL would otherwise end the string: 12 characters,
    // the NUL and 13 more make 26.
    for (char ch : std::string("getchallenge\0getchallenge\n", 26))
        two.push_back(uint8_t(ch));
    p.Raw(two);
    EXPECT_NE(p.ConnectionlessReply(), "");
    EXPECT_NE(p.ConnectionlessReply(), "");
}

// A datagram packed with requests gets answers to its first eight only (empty
// lines are not requests): one datagram cannot buy thousands of lookups and
// replies, to a sender address that may well be forged.
TEST_F(HandshakeTest, RequestsPerDatagramAreBounded)
{
    Peer p;
    // The two empty lines come first, so if they counted, just six replies would arrive.
    std::string text = "\n\n";
    for (int i = 0; i < 5000; i++)
        text += "getchallenge\n";
    p.Connectionless(text);
    int replies = 0;
    // The replies are already waiting on the socket; 50 ms of silence ends the count.
    while (!p.ConnectionlessReply(50).empty())
        replies++;
    EXPECT_EQ(replies, 8);
    p.Connectionless("getchallenge\n");
    EXPECT_NE(p.ConnectionlessReply(), "") << "the next datagram is answered";
}

TEST_F(HandshakeTest, EveryWaitingDatagramIsReadInOneTurn)
{
    Peer p;
    // SendToServer passes bytes through the real socket as they are, so the four mark bytes are
    // added by hand.
    std::vector<uint8_t> ask{0xFF, 0xFF, 0xFF, 0xFF};
    for (char ch : std::string("getchallenge\n"))
        ask.push_back(uint8_t(ch));
    p.SendToServer({});  // an empty datagram must not read as "nothing waiting"
    p.SendToServer({1, 2});
    p.SendToServer(ask);
    p.SendToServer(ask);
    // A single call has to get past the empty and the two-byte datagram to reach both requests.
    ReadPackets();
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(p.ConnectionlessReply(50).rfind("challenge ", 0), 0u);
    EXPECT_EQ(p.ConnectionlessReply(50).rfind("challenge ", 0), 0u);
}

TEST_F(HandshakeTest, PasswordIsChecked)
{
    Cvar_Assign("password", "secret");
    Peer p;
    p.Connectionless("getchallenge\n");
    int n = atoi(p.ConnectionlessReply().c_str() + 10);
    p.Connectionless("connect 34 7 " + std::to_string(n) + " \"\\name\\x\\password\\wrong\"\n");
    EXPECT_EQ(p.ConnectionlessReply(), "print\nPassword required or incorrect.\n");
    Capture c;
    EXPECT_NE(p.Connect("\\name\\x\\password\\secret"), nullptr);
    // The value none switches the check off: q sends no password and still gets in.
    Cvar_Assign("password", "none");
    Peer q;
    EXPECT_NE(q.Connect("\\name\\y"), nullptr);
}

TEST_F(HandshakeTest, FullServerAndReconnectToTheSameSlot)
{
    // SetUp already started a server with the default slot count. The new maxclients must be set
    // before LoadDemo to take effect.
    fixture::ResetServer();
    Cvar_Force("basedir", tree->Root().c_str());
    Cvar_Force("maxclients", "2");
    {
        Capture quiet;
        LoadDemo(kDemo);
    }
    ASSERT_EQ(server.maxclients, 2);
    Capture c;
    Peer a(1), b(2), d(3);
    Client* sa = a.Connect();
    Client* sb = b.Connect();
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_NE(sa, sb);
    d.Connectionless("getchallenge\n");
    // The refusal comes in answer to getchallenge, so a full server hands out no number.
    EXPECT_EQ(d.ConnectionlessReply(), "print\nServer is full.\n");
    // Full comes first: even a known address is refused while every slot is taken.
    a.Connectionless("getchallenge\n");
    EXPECT_EQ(a.ConnectionlessReply(), "print\nServer is full.\n");
    // With room, a reconnecting address takes over its old slot without counting twice.
    DisconnectClient(sb);
    EXPECT_EQ(server.numclients, 1);
    // The slot sb is free at this point, but the match by address is preferred to a free slot.
    EXPECT_EQ(a.Connect(), sa);
    EXPECT_EQ(server.numclients, 1);
    EXPECT_EQ(FindClientSlot(&b.Address()), sb); // its old slot, free now
}

// The console refuses what is no slot count; a value put there some other
// way still gives at least one slot and at most the server's limit.
TEST_F(HandshakeTest, SlotCountsFollowMaxclients)
{
    const int big = MAX_CLIENTS + 44;
    // Kept in a named string because the table holds just a pointer to its text.
    const std::string big_text = std::to_string(big);
    // Text that is no number, such as abc, ends up like 0 and gives one slot.
    struct { const char* value; int slots; } cases[] = {
        {"0", 1}, {"-5", 1}, {big_text.c_str(), MAX_CLIENTS}, {"abc", 1}, {"3", 3}};
    for (auto& c : cases) {
        fixture::ResetServer();
        Cvar_Force("basedir", tree->Root().c_str());
        Cvar_Force("maxclients", c.value);
        Capture quiet;
        LoadDemo(kDemo);
        EXPECT_EQ(server.maxclients, c.slots) << c.value;
    }
    Peer p, q;
    fixture::ResetServer();
    Cvar_Force("basedir", tree->Root().c_str());
    Cvar_Force("maxclients", "1");
    Capture quiet;
    LoadDemo(kDemo);
    ASSERT_NE(p.Connect(), nullptr);
    q.Connectionless("getchallenge\n");
    EXPECT_EQ(q.ConnectionlessReply(), "print\nServer is full.\n");
}

TEST_F(HandshakeTest, UserinfoGivesNameAndFieldOfView)
{
    Client cl;
    ResetClient(&cl);
    // The one client is reused for all rows, so a missing key must bring back the default and not
    // keep the previous row's value. A fov above 160 becomes 160, while zero, negative or missing
    // gives 90. Names are cut to 15 characters. A quote or semicolon discards the whole string, so
    // the last row's fov of 120 is lost too.
    struct { const char* info; const char* name; float fov; } cases[] = {
        {"\\name\\a\\fov\\100", "a", 100},
        {"\\name\\a\\fov\\200", "a", 160},
        {"\\name\\a\\fov\\160", "a", 160},
        {"\\name\\a\\fov\\1", "a", 1},
        {"\\name\\a\\fov\\0", "a", 90},
        {"\\name\\a\\fov\\-20", "a", 90},
        {"\\name\\a", "a", 90},
        {"\\name\\abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno", 90},
        {"\\skin\\male/grunt", "", 90},
        {"\\name\\bad\"quote", "badinfo", 90},
        {"\\name\\semi;colon\\fov\\120", "badinfo", 90},
    };
    for (auto& c : cases) {
        SetUserinfo(&cl, c.info);
        EXPECT_STREQ(cl.name, c.name) << c.info;
        EXPECT_FLOAT_EQ(cl.ps.fov, c.fov) << c.info;
    }
    // Reads what the last row left behind, so that row has to stay a rejected one.
    EXPECT_STREQ(cl.userinfo, "\\name\\badinfo\\skin\\male/grunt");
    std::string big = "\\name\\x\\junk\\" + std::string(900, 'j');
    SetUserinfo(&cl, big.c_str());
    // The input is 913 characters long; 511 of them are kept, plus the terminator.
    EXPECT_EQ(strlen(cl.userinfo), 511u);
}

TEST_F(HandshakeTest, StatusListsOccupiedSlots)
{
    Peer p(77);
    {
        Capture quiet;
        ASSERT_NE(p.Connect("\\name\\watcher"), nullptr);
    }
    Capture c;
    fixture::Console("status\n");
    // The server ran with port 0, so the actual number is asked from its socket.
    std::string want = std::string("demo: ") + kDemo + "\nmap:  sample\ntime: 0:00 of 1:03\n" +
                       "host: \"unnamed cinehall\" on every address port " +
                       std::to_string(Net_SocketPort(server.socket)) + ", 1 of 16 spectators\n" +
                       "num ping name            address               qport following\n"
                       "--- ---- --------------- --------------------- ----- ---------\n";
    char line[128];
    // The client has connected but not gone through sign-on, hence the note in place of a followed
    // player. The widths must match the dashes above.
    snprintf(line, sizeof line, "%3d %4d %-15s %-21s %5d %s\n", 0, 0, "watcher", Net_AddressToString(&p.Address()),
             77, "(signing on)");
    // The query counters follow the slots.
    const std::string got = c.Stop();
    // Compares the start of the output and leaves the counter values open.
    EXPECT_EQ(got.rfind(want + line + "queries: ", 0), 0u) << got;
}

TEST_F(HandshakeTest, KickDropsOnlyTheNamedClient)
{
    Peer a(1), b(2);
    Client *sa, *sb;
    {
        Capture quiet;
        sa = a.Connect("\\name\\alpha");
        sb = b.Connect("\\name\\beta");
    }
    ASSERT_TRUE(sa && sb);
    // Emptied first, so that anything a receives later can be blamed on the kick.
    a.ReceiveAll();
    Capture c;
    fixture::Console("kick beta\n");
    EXPECT_EQ(c.Stop(), "beta was kicked\nbeta disconnected\n");
    EXPECT_EQ(sb->state, CS_FREE);
    EXPECT_EQ(sa->state, CS_CONNECTED);
    // The kicked client is told three times.
    int copies = 0;
    for (auto& d : b.ReceiveAll())
        if (d.size() > 10 && d.back() == SVC_DISCONNECT)
            copies++;
    EXPECT_EQ(copies, 3);
    EXPECT_TRUE(a.ReceiveAll().empty());
    Capture c2;
    // The command also takes a slot number, here worked out from the slot's place in the array.
    int index = int(sa - server.clients);
    fixture::Console(("kick " + std::to_string(index) + "\n").c_str());
    EXPECT_EQ(c2.Stop(), "alpha was kicked\nalpha disconnected\n");
    EXPECT_EQ(server.numclients, 0);
}

TEST_F(HandshakeTest, MapWhileRunningSendsClientsToReconnect)
{
    Peer p;
    {
        Capture quiet;
        ASSERT_NE(p.Connect(), nullptr);
    }
    p.ReceiveAll();
    // The socket must survive the change of recording, or clients would be reconnecting to a port
    // that is gone.
    int socket_before = server.socket;
    Capture c;
    LoadDemo("sample.rla");
    c.Stop();
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(server.socket, socket_before);
    EXPECT_EQ(server.numclients, 0);
    auto got = p.ReceiveAll();
    ASSERT_EQ(got.size(), 3u);
    for (auto& d : got) {
        // The reconnect order comes last, after the restart notice in the same packet.
        EXPECT_EQ(d.back(), SVC_RECONNECT);
        std::string text(d.begin(), d.end());
        EXPECT_NE(text.find("Server restart\n"), std::string::npos);
    }
    // The slot kept the address: the same client gets it back.
    Capture quiet;
    // Reconnecting takes a full handshake with a new challenge.
    Client* again = p.Connect();
    EXPECT_EQ(again, &server.clients[0]);
}

} // namespace
