// Leaving the server: time-out, the disconnect packet, kick, killserver, a map
// change; and the console's status and cvarlist.
#include <cstdio>
#include <cstring>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

std::string StatusRow(int slot, int ping, const std::string& name, uint16_t port, int qport,
                      const std::string& following)
{
    char buf[160];
    std::string addr = "127.0.0.1:" + std::to_string(port);
    snprintf(buf, sizeof buf, "%3d %4d %-15s %-21s %5d %s", slot, ping, name.c_str(), addr.c_str(), qport,
             following.c_str());
    return buf;
}

// The ping a status row shows: the four columns after the slot, a number
// right-aligned in them; -1 when they hold anything else. A client that has
// acknowledged frames has a ping that depends on when its moves went out.
int PingColumn(const std::string& row)
{
    if (row.size() < 8 || row[3] != ' ')
        return -1;
    const std::string col = row.substr(4, 4);
    const size_t digits = col.find_first_not_of(' ');
    if (digits == std::string::npos || col.find_first_not_of("0123456789", digits) != std::string::npos)
        return -1;
    return std::stoi(col.substr(digits));
}

// A client that sends nothing for `timeout` seconds (5 here, 30 by default)
// is dropped; one that talks stays.
TEST(Lifecycle, SilentClientTimesOut)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "timeout", "5"})) << s.proc.Output();
    TestClient c(s.port, Named("sleepy"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // From now on only "awake" talks.
    c.Options().send_moves = false;
    const auto start = std::chrono::steady_clock::now();
    TestClient busy(s.port, Named("awake"));
    ASSERT_TRUE(busy.SignOn());
    bool timed_out = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30) && !timed_out) {
        busy.Poll(200);
        s.proc.Drain(0);
        timed_out = s.proc.Saw("sleepy timed out");
    }
    EXPECT_TRUE(timed_out) << s.proc.Output();
    EXPECT_FALSE(s.proc.Saw("awake timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500)) << "timed out too early";
    auto st = s.ConsoleOutput("status");
    std::string all;
    for (const auto& l : st)
        all += l + "\n";
    EXPECT_EQ(all.find("sleepy"), std::string::npos) << all;
    EXPECT_NE(all.find("awake"), std::string::npos) << all;
}

TEST(Lifecycle, DisconnectPacketFreesTheSlotWithoutReply)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "maxclients", "1"})) << s.proc.Output();
    TestClient c(s.port, Named("leaver"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.SendDisconnectPacket();
    EXPECT_TRUE(s.proc.WaitFor("leaver disconnected", 3000)) << s.proc.Output();
    // What was sent before the server read the packet is queued by now; after
    // that nothing more comes, not even a disconnect message.
    c.Poll(50);
    const int before = c.datagrams_in;
    c.Poll(600);
    EXPECT_EQ(c.datagrams_in, before);
    // The slot is free again: another client fits into the one slot.
    TestClient d(s.port, Named("next"));
    EXPECT_TRUE(d.Handshake());
}

TEST(Lifecycle, DisconnectCommandFreesTheSlot)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "maxclients", "1"})) << s.proc.Output();
    TestClient c(s.port, Named("polite"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.QueueStringCmd("disconnect");
    c.Poll(300);
    EXPECT_TRUE(s.proc.WaitFor("polite disconnected", 3000)) << s.proc.Output();
    TestClient d(s.port, Named("next"));
    EXPECT_TRUE(d.Handshake());
}

TEST(Lifecycle, KickByNumberAndByName)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient a(s.port, Named("alpha")), b(s.port, Named("beta")), g(s.port, Named("gamma"));
    ASSERT_TRUE(a.SignOn());
    ASSERT_TRUE(b.SignOn());
    ASSERT_TRUE(g.SignOn());

    auto out = s.ConsoleOutput("kick 1");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "beta was kicked");
    EXPECT_TRUE(b.RunUntil([&] { return b.Got().disconnects > 0; }, 3000));
    EXPECT_TRUE(GotPrint(b, "You were kicked\n"));
    EXPECT_TRUE(s.proc.Saw("beta disconnected"));

    out = s.ConsoleOutput("kick gamma");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "gamma was kicked");
    EXPECT_TRUE(g.RunUntil([&] { return g.Got().disconnects > 0; }, 3000));
    EXPECT_TRUE(GotPrint(g, "You were kicked\n"));

    // alpha stays.
    a.Poll(300);
    EXPECT_EQ(a.Got().disconnects, 0);
    EXPECT_TRUE(a.Connected());

    struct Bad {
        const char* line;
        const char* reply;
    };
    const Bad bad[] = {
        {"kick 1", "1 is not a valid userid"},   // freed just now
        {"kick 99", "99 is not a valid userid"}, // out of range
        {"kick nobody", "nobody is not a valid userid"},
        {"kick", "usage: kick <userid>"},
        {"kick alpha beta", "usage: kick <userid>"},
    };
    for (const Bad& k : bad) {
        out = s.ConsoleOutput(k.line);
        ASSERT_FALSE(out.empty()) << k.line;
        EXPECT_EQ(out[0], k.reply) << k.line;
    }
    a.Poll(200);
    EXPECT_EQ(a.Got().disconnects, 0);
}

TEST(Lifecycle, KillserverTellsClientsAndStops)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient a(s.port, Named("one")), b(s.port, Named("two"));
    ASSERT_TRUE(a.SignOn());
    ASSERT_TRUE(b.Handshake()); // still signing on
    s.proc.Send("killserver");
    for (TestClient* c : {&a, &b}) {
        EXPECT_TRUE(c->RunUntil([&] { return c->Got().disconnects > 0; }, 3000));
        EXPECT_TRUE(GotPrint(*c, "Server was killed\n"));
    }
    auto out = s.ConsoleOutput("status");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "No server running.");
    // No socket any more.
    TestClient late(s.port);
    EXPECT_FALSE(late.GetChallenge(700));
    // And a new map starts it again.
    ASSERT_TRUE(s.Console("map " + std::string(kSampleDemo)));
    TestClient again(s.port, Named("three"));
    EXPECT_TRUE(again.Handshake());
}

TEST(Lifecycle, SecondMapSendsClientsToReconnect)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient a(s.port, Named("stayer")), b(s.port, Named("joiner"));
    ASSERT_TRUE(a.SignOn());
    ASSERT_TRUE(b.Handshake());
    s.proc.Send("map sample.rla");
    for (TestClient* c : {&a, &b}) {
        EXPECT_TRUE(c->RunUntil([&] { return c->Got().reconnects > 0; }, 3000));
        EXPECT_TRUE(GotPrint(*c, "Server restart\n"));
        EXPECT_EQ(c->Got().disconnects, 0);
    }
    // Same port, new demo: the client signs on again and gets the new header.
    ASSERT_TRUE(a.SignOn()) << s.proc.Output();
    auto out = s.ConsoleOutput("status");
    ASSERT_GE(out.size(), 7u);
    EXPECT_EQ(out[0], "demo: sample.rla");
    const int ping = PingColumn(out[6]);
    EXPECT_GE(ping, 0) << out[6];
    EXPECT_EQ(out[6], StatusRow(0, ping, "stayer", a.LocalPort(), a.Qport(), "1 Ranger")) << "the old slot is given back";
}

TEST(Lifecycle, StatusListsClients)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClientOptions o = Named("averyveryverylongname");
    o.qport = 4242;
    TestClient a(s.port, o);
    TestClient b(s.port, Named("bob"));
    ASSERT_TRUE(a.SignOn());
    ASSERT_TRUE(b.Handshake());
    ASSERT_TRUE(s.Console("pause"));
    auto out = s.ConsoleOutput("status");
    ASSERT_EQ(out.size(), 9u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "demo: " + std::string(kSampleDemo));
    EXPECT_EQ(out[1], "map:  sample");
    EXPECT_EQ(out[2].rfind("time: 0:", 0), 0u) << out[2];
    EXPECT_NE(out[2].find(" of 1:03, paused"), std::string::npos) << out[2];
    EXPECT_EQ(out[3], "host: \"unnamed cinehall\" on every address port " + std::to_string(s.port) +
                          ", 2 of 16 spectators");
    EXPECT_EQ(out[4], "num ping name            address               qport following");
    EXPECT_EQ(out[5], "--- ---- --------------- --------------------- ----- ---------");
    const int ping = PingColumn(out[6]);
    EXPECT_GE(ping, 0) << out[6];
    EXPECT_EQ(out[6], StatusRow(0, ping, "averyveryverylo", a.LocalPort(), 4242, "1 Ranger"))
        << "names are cut to 15 characters";
    EXPECT_EQ(out[7], StatusRow(1, 0, "bob", b.LocalPort(), b.Qport(), "(signing on)")) << "no frame, no ping";
    EXPECT_EQ(out[8].rfind("queries: ", 0), 0u) << out[8];
}

TEST(Lifecycle, CvarlistShowsFlagsAndValues)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo, {"+set", "hostname", "e2e host", "+set", "rcon_password", "hush"}))
        << s.proc.Output();
    auto out = s.ConsoleOutput("cvarlist");
    ASSERT_FALSE(out.empty());
    const std::string port = std::to_string(s.port);
    const std::vector<std::string> want = {
        "     timeout \"30\"",
        "     http_timeout \"10\"",
        "     http_maxperaddr \"16\"",
        "     http_maxconn \"256\"",
        "     http_port \"\"",
        "     flood_waitdelay \"10\"",
        "     flood_persecond \"4\"",
        "     flood_msgs \"4\"",
        "     director_say \"1\"",
        "     director_hold \"3\"",
        "     director \"1\"",
        "     logfile \"\"",
        "     maxtimelines \"32\"",
        "     loop \"0\"",
        "     delay \"0\"",
        "     live_timeout \"60\"",
        "     live \"0\"",
        "     allow_download_maps \"1\"",
        "     allow_download \"1\"",
        "     public \"0\"",
        "     rcon_password \"<hidden>\"",
        "     timescale \"1\"",
        "   - protocol \"34\"",
        "   L ip \"\"",
        "   L port \"" + port + "\"",
        "     password \"\"",
        "  SL maxclients \"16\"",
        "  S- mapname \"sample\"",
        "  S  hostname \"e2e host\"",
        "   L game \"baseq2\"",
        "  S- demoname \"" + std::string(kSampleDemo) + "\"",
        "   L basedir \"" + s.tree.Basedir() + "\"",
        "32 cvars",
    };
    EXPECT_EQ(out, want);
    EXPECT_EQ(s.ConsoleOutput("rcon_password"), std::vector<std::string>{"\"rcon_password\" is \"<hidden>\""});
    EXPECT_FALSE(s.proc.Saw("hush")) << "the password is never printed";
}

TEST(Lifecycle, LatchedPortWaitsForTheNextStart)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    const uint16_t next = FreeUdpPort();
    auto out = s.ConsoleOutput("set port " + std::to_string(next));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "cvar will be changed for next game");
    out = s.ConsoleOutput("port");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], "\"port\" is \"" + std::to_string(s.port) + "\"");
    ASSERT_TRUE(s.Console("killserver"));
    ASSERT_TRUE(s.Console("map " + std::string(kSampleDemo)));
    TestClient c(next, Named("moved"));
    EXPECT_TRUE(c.Handshake()) << s.proc.Output();
}

TEST(Lifecycle, QuitEndsTheProcess)
{
    Served s;
    ASSERT_TRUE(s.Start(kSampleDemo)) << s.proc.Output();
    TestClient c(s.port, Named("bye"));
    ASSERT_TRUE(c.SignOn());
    EXPECT_EQ(s.proc.Quit(5000), 0);
    EXPECT_TRUE(c.RunUntil([&] { return c.Got().disconnects > 0; }, 2000));
    EXPECT_TRUE(GotPrint(c, "Server exit\n"));
}

} // namespace
} // namespace e2e
