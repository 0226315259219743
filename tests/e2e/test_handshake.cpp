// The connectionless handshake against the real server: challenges, refusals.
#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

TEST(Handshake, ChallengeIsReusedWithinItsLifetimeAndServesOneConnect)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient a(s.port, Named("alice"));
    auto c1 = a.GetChallenge();
    auto c2 = a.GetChallenge();
    ASSERT_TRUE(c1 && c2);
    EXPECT_EQ(*c1, *c2) << "a second request within 3 s gets the same number";

    TestClient other(s.port);
    auto c3 = other.GetChallenge();
    ASSERT_TRUE(c3);
    EXPECT_NE(*c3, *c1) << "another port of the same host gets its own challenge";

    // A wrong number is not answered, and consumes the entry.
    EXPECT_FALSE(a.Connect(*c1 + 1, 700));
    // This is the right number, so the silence can come only from the wrong attempt before it; the
    // order of the two connects matters.
    EXPECT_FALSE(a.Connect(*c1, 700)) << "the refused connect used the challenge up";

    // The first challenge is gone, so a new one is needed before a connect can succeed.
    auto c4 = a.GetChallenge();
    ASSERT_TRUE(c4);
    auto r = a.Connect(*c4);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "client_connect\n");
    // The same challenge again: no answer.
    EXPECT_FALSE(a.Connect(*c4, 700));
    EXPECT_TRUE(s.proc.WaitFor("alice connected", 3000)) << s.proc.Output();
}

TEST(Handshake, ConnectionlessTextNeedsALineEnd)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient a(s.port);
    a.SendConnectionless("getchallenge");
    EXPECT_FALSE(a.WaitConnectionless(700)) << "text after the last line end is ignored";
    // Adding the character keeps a real zero byte in the string; written inside the literal, it
    // would end the conversion to std::string and never be sent. The server takes it as a line
    // end, like a newline.
    a.SendConnectionless(std::string("getchallenge") + '\0');
    auto r = a.WaitConnectionless(2000);
    ASSERT_TRUE(r);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(r->rfind("challenge ", 0), 0u) << *r;
    // Unknown requests and wrong argument counts get no reply.
    for (const char* t : {"frobnicate\n", "getchallenge now\n", "connect 34 1 2\n"})
        a.SendConnectionless(t);
    // One wait covers all three requests, since a reply to any of them would end it. Each ends in
    // a newline, so the silence is not the one tested above.
    EXPECT_FALSE(a.WaitConnectionless(700));
}

TEST(Handshake, PasswordIsRequired)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "password", "sesame"})) << s.proc.Output();
    TestClient a(s.port, Named("nopass"));
    // Each of the three attempts takes its own challenge, because a connect uses it up even when
    // it is refused.
    auto ch = a.GetChallenge();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ReplyText(a.Connect(*ch)), "Password required or incorrect.\n");
    EXPECT_FALSE(a.Connected());

    // The options are changed in place, so the same client tries again with the new userinfo at
    // its next connect.
    a.Options().userinfo = Userinfo("wrongpass", "\\password\\open");
    ch = a.GetChallenge();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ReplyText(a.Connect(*ch)), "Password required or incorrect.\n");

    a.Options().userinfo = Userinfo("withpass", "\\password\\sesame");
    ch = a.GetChallenge();
    ASSERT_TRUE(ch);
    EXPECT_EQ(ReplyText(a.Connect(*ch)), "client_connect\n");
}

TEST(Handshake, PasswordNoneMeansNoPassword)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "password", "none"})) << s.proc.Output();
    TestClient a(s.port, Named("free"));
    // The client gives no password and still gets in, so the word is not compared as one.
    EXPECT_TRUE(a.Handshake());
}

TEST(Handshake, FullServerRefusesChallengeAndConnect)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "maxclients", "1"})) << s.proc.Output();
    TestClient a(s.port, Named("first"));
    TestClient b(s.port, Named("second"));
    // b takes its challenge while there is still room.
    auto chb = b.GetChallenge();
    // The order matters: once the first client holds the only slot, a challenge is refused too,
    // and the check on connect further down could not be reached.
    ASSERT_TRUE(chb);
    ASSERT_TRUE(a.Handshake());
    std::string reply;
    EXPECT_FALSE(b.GetChallenge(2000, &reply));
    EXPECT_EQ(ReplyText(reply), "Server is full.\n");
    // A challenge handed out earlier reserves no slot; room is judged again at the connect.
    EXPECT_EQ(ReplyText(b.Connect(*chb)), "Server is full.\n");
    EXPECT_FALSE(b.Connected());
}

// No slot count below one is taken; with one slot, a second client is told
// the server is full.
TEST(Handshake, MaxclientsZeroIsRefusedAndAFullServerSaysSo)
{
    Served s;
    // The settings are applied in order: 0 is refused, then 1 is taken, which the second client's
    // refusal below confirms.
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "maxclients", "0", "+set", "maxclients", "1"})) << s.proc.Output();
    // The text stops before the upper limit, so the test does not depend on its value.
    EXPECT_TRUE(s.proc.Saw("maxclients: \"0\" refused (a whole number from 1 to ")) << s.proc.Output();
    TestClient a(s.port, Named("first"));
    ASSERT_TRUE(a.Handshake()) << s.proc.Output();
    TestClient b(s.port);
    std::string reply;
    EXPECT_FALSE(b.GetChallenge(2000, &reply));
    EXPECT_EQ(ReplyText(reply), "Server is full.\n");
}

TEST(Handshake, OtherProtocolIsRefused)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClientOptions o = Named("newer");
    // The challenge request carries no protocol number, so the mismatch shows up at the connect.
    o.protocol = 35;
    TestClient a(s.port, o);
    auto ch = a.GetChallenge();
    ASSERT_TRUE(ch);
    auto r = a.Connect(*ch);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "print\nServer is protocol version 34.\n");
    EXPECT_FALSE(a.Connected());
    // Asking again with 34, as such clients do, works.
    a.Options().protocol = 34;
    // Handshake asks for a challenge of its own, so the one spent on the refused connect does not
    // matter.
    EXPECT_TRUE(a.Handshake());
}

TEST(Handshake, ReconnectFromSameAddressTakesTheOldSlot)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "maxclients", "2"})) << s.proc.Output();
    TestClient a(s.port, Named("again"));
    ASSERT_TRUE(a.Handshake());
    // The client does not disconnect first, so the server has to recognise the address by itself.
    ASSERT_TRUE(a.Handshake()) << "same address, slot still held";
    // Had the reconnect been counted twice, there would be no room for b.
    TestClient b(s.port, Named("bravo"));
    ASSERT_TRUE(b.Handshake());
    TestClient c(s.port, Named("charlie"));
    std::string reply;
    // Two slots, held by again and bravo, leave none for a third client: bravo took a new slot,
    // not the one of again.
    EXPECT_FALSE(c.GetChallenge(2000, &reply));
    EXPECT_EQ(ReplyText(reply), "Server is full.\n");
    auto st = s.ConsoleOutput("status");
    int rows = 0;
    for (const auto& l : st)
        if (l.find("again") != std::string::npos || l.find("bravo") != std::string::npos)
            ++rows;
    // A leftover entry from the first handshake would make this three.
    EXPECT_EQ(rows, 2) << ::testing::PrintToString(st);
    // The row that starts with slot number 0 must belong to the reconnected client, which shows it
    // got its old slot back.
    const auto row = std::find_if(st.begin(), st.end(), [](const std::string& l) { return l.rfind("  0 ", 0) == 0; });
    ASSERT_NE(row, st.end()) << ::testing::PrintToString(st);
    EXPECT_NE(row->find("again"), std::string::npos);
}

} // namespace
} // namespace e2e
