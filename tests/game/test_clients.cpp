// Client callbacks: admission by address and password, user info, entering,
// moving freely or only pulling the chase camera, and leaving.
#include <cmath>

#include "common/vecmath.h"
#include "tests/e2e/playback_ref.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

// Drives the module through a test host the way connecting clients would. A test starts the
// fixture recording, brings a client in with Connect or Join, feeds it user info, commands or
// movement, and reads the result back from the client's view, its prints, the console or its
// entity. The client in slot n owns entity n + 1, so Ent(slot + 1) is the spectator itself. The
// host has to be started before a client can connect.
class Clients : public GameTest {};

// The connect check takes the password literally: "none" asks for nothing, while "NONE" has to be
// sent, and "Secret" does not match "secret". The needpass cvar further down follows a looser
// rule, so the two checks must stay separate.
TEST_F(Clients, PasswordsAndNeedpass)
{
    ASSERT_TRUE(Start(kRanger));
    struct Case {
        const char* password;
        const char* given;  // null: none in the user info
        bool admitted;
    } cases[] = {
        {"", nullptr, true},           {"none", nullptr, true},      {"secret", nullptr, false},
        {"secret", "Secret", false},   {"secret", "secret", true},   {"NONE", nullptr, false},
        {"NONE", "NONE", true},
    };
    for (const Case& c : cases) {
        host->Console(std::string("set password \"") + c.password + "\"");
        const std::string more = c.given ? std::string("\\password\\") + c.given : "";
        const int slot = host->Connect(Userinfo("P", more));
        EXPECT_EQ(slot >= 0, c.admitted) << c.password << " / " << (c.given ? c.given : "(none)");
        if (slot < 0) {
            EXPECT_EQ(host->RejectMessage(), "Password required or incorrect.");
        } else {
            host->Disconnect(slot);
        }
    }
    // needpass follows the two passwords, "none" in any case counting as none.
    host->Console("set password a");
    host->Console("set spectator_password b");
    host->Frame();
    // One bit stands for the password and one for the spectator password: 1 | 2 = 3.
    EXPECT_EQ(host->CvarString("needpass"), "3");
    host->Console("set password NONE");
    host->Console("set spectator_password NONE");
    host->Frame();
    EXPECT_EQ(host->CvarString("needpass"), "0");
    host->FindCvar("needpass");
    host->Console("set needpass 7");
    host->Frame();
    EXPECT_EQ(host->CvarString("needpass"), "7") << "untouched while neither password changes";
}

TEST_F(Clients, UserinfoNameAndFieldOfView)
{
    ASSERT_TRUE(Start(kRanger));
    // Values below 1 give 90 and values above 160 are held at 160. "x" reads as 0 and so ends at
    // 90. The number too big for an int must reach the upper bound; wrapped to a negative value it
    // would give 90 instead.
    struct Case {
        const char* fov;
        float want;
    } cases[] = {{"0", 90}, {"1", 1}, {"160", 160}, {"200", 160}, {"-5", 90}, {"99999999999999999999", 160}, {"x", 90}};
    const int slot = Join("AnExtremelyLongNameOfTwentyFive");
    for (const Case& c : cases) {
        host->ChangeUserinfo(slot, std::string("\\name\\AnExtremelyLongNameOfTwentyFive\\fov\\") + c.fov);
        // The spectator's field of view shows when it follows nobody.
        host->Command(slot, "player 0");
        host->Frame();
        EXPECT_EQ(host->Client(slot).view.ps.fov, c.want) << c.fov;
    }
    host->Command(slot, "layout");
    host->ChangeUserinfo(slot, "\\name\\bad\"quote");
    EXPECT_STREQ(host->Client(slot).userinfo, "\\name\\badinfo\\skin\\male/grunt") << "replaced in place";
    host->ClearConsole();
    host->Disconnect(slot);
    EXPECT_EQ(host->ConsoleText(), "badinfo disconnected\n");
    host->ClearConsole();
    Join("AnExtremelyLongNameOfTwentyFive");
    EXPECT_EQ(host->ConsoleText(), "AnExtremelyLong connected\n") << "15 characters";
}

TEST_F(Clients, HostileUserinfoAndCommandsStayInsideTheirBuffers)
{
    ASSERT_TRUE(Start(kRanger));
    // 6 + 600 + 5 + 400 = 1011 characters, about twice the 512 bytes Quake II allows an info
    // string.
    std::string huge = "\\name\\" + std::string(600, 'n') + "\\fov\\" + std::string(400, '9');
    const int slot = host->Connect(huge);
    ASSERT_GE(slot, 0);
    host->Begin(slot);
    const std::string junk(3000, 'x');
    // Mixes over-long arguments, numbers beyond an int, an unclosed quote and menu keys. The inven
    // before the invnext entries opens a menu, so the cursor has a page to move on.
    for (const std::string& cmd : std::vector<std::string>{"player " + junk, "player 99999999999999999999", "player -99999999999", "use " + junk, "menu " + junk,
          "use \"" + junk, "lockpos " + junk, "inven", "invnext", "invnext", "use 9", "menu close",
          "layout " + junk})
        host->Command(slot, cmd);
    host->Frames(5);
    EXPECT_TRUE(host->Running());
}

TEST_F(Clients, AddressFilterRefusesWithBanned)
{
    ASSERT_TRUE(Start(kRanger));
    // The filter entry has no port but the client's address does, so the port must be left out of
    // the match.
    host->Console("sv addip 10.0.0.5");
    EXPECT_EQ(host->Connect("\\name\\x\\ip\\10.0.0.5:27901"), -1);
    EXPECT_EQ(host->RejectMessage(), "Banned.");
    EXPECT_GE(host->Connect("\\name\\x\\ip\\10.0.0.6:27901"), 0);
    host->Console("set filterban 0");
    EXPECT_GE(host->Connect("\\name\\y\\ip\\10.0.0.5:27901"), 0) << "an allow list now";
    EXPECT_EQ(host->Connect("\\name\\z\\ip\\10.0.0.7:27901"), -1);
    host->Console("sv removeip 10.0.0.5");
    EXPECT_EQ(host->Connect("\\name\\y\\ip\\10.0.0.5:27901"), -1) << "an empty allow list lets nobody in";
}

TEST_F(Clients, ConnectedLinesOnlyWithMoreThanOneSlot)
{
    ASSERT_TRUE(Start(kRanger, {{"maxclients", "1"}}));
    host->ClearConsole();
    Join("Solo");
    EXPECT_EQ(host->ConsoleText(), "");
}

TEST_F(Clients, FreeFlightMovesTheEntityThroughTheHostsMove)
{
    ASSERT_TRUE(Start(kRanger));
    const int slot = Join();
    host->Frames(3);
    host->Command(slot, "player 0");
    host->Frame();
    // The spectator keeps looking where the player looked: its delta angles stay.
    const auto* start = reinterpret_cast<const pmove_state_t*>(&host->Client(slot).view.ps);
    float angles[3], forward[3];
    // Angles are 16-bit fractions of a turn: 16384 * 360 / 65536 = 90 degrees.
    for (int k = 0; k < 3; k++)
        angles[k] = start->delta_angles[k] * 360.0f / 65536;
    AngleVectors(angles, forward, nullptr, nullptr);
    float before[3];
    // Copied, because Ent gives the live entity and a kept pointer would show the moved position.
    memcpy(before, Ent(slot + 1)->s.origin, sizeof before);
    // Ten moves of 100 ms at speed 200 make one second, 200 units along forward. The tolerance of
    // 1.5 has room for ten steps that each lose an eighth of a unit, 1.25 together.
    for (int i = 0; i < 10; i++) {
        host->Think(slot, Cmd(100, 200));
        host->Frame();
    }
    const float* after = Ent(slot + 1)->s.origin;
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(after[k] - before[k], 200.0f * forward[k], 1.5f) << "200 units a second for a second, axis " << k;
    const auto* pm = reinterpret_cast<const pmove_state_t*>(&host->Client(slot).view.ps);
    EXPECT_EQ(pm->pm_type, PM_SPECTATOR);
    EXPECT_EQ(pm->origin[0], int16_t(after[0] * 8)) << "the view is where the entity is";
    EXPECT_EQ(pm->pm_type, PM_SPECTATOR);
    EXPECT_FALSE(Ent(slot + 1)->area.prev) << "a spectator is never linked";
}

TEST_F(Clients, LockedPositionIgnoresMovesAndLockedViewPullsTheCamera)
{
    ASSERT_TRUE(Start(kRanger));
    const int slot = Join();
    host->Frames(5);
    const float x = Ent(slot + 1)->s.origin[0];
    host->Think(slot, Cmd(100, 400));
    EXPECT_EQ(Ent(slot + 1)->s.origin[0], x) << "lock position: nothing moves";
    // Lock position is on at the start, so this turns it off and leaves lock view on.
    host->Command(slot, "lockpos");
    host->Frame();
    // Lock view alone: a chase camera behind the player's eye, looking at the player.
    host->Frame();
    const e2e::RefDemo ref(cinetest::FixturePath(std::string("demos/") + kRanger));
    // One block a host frame: the player state of the frame just played.
    auto recorded = [&] {
        auto it = ref.frames.begin();
        // FrameNum is 1 once the first block is played, and that block is the first map entry,
        // hence the minus one. At least one frame must have been played.
        std::advance(it, host->FrameNum() - 1);
        return it->second.ps[0];
    };
    auto distance = [&] {
        const PlayerState s = recorded();
        const float* cam = Ent(slot + 1)->s.origin;
        float d = 0;
        for (int k = 0; k < 3; k++) {
            // Recorded origins are in eighths: 804 * 0.125 = 100.5. The view offset then leads
            // from the body to the eye.
            const float eye = s.origin[k] * 0.125f + s.viewoffset[k];
            d += (cam[k] - eye) * (cam[k] - eye);
        }
        return std::sqrt(d);
    };
    const edict_t* body = Ent(1 + MaxClients()); // the recording player (playernum 0)
    EXPECT_LE(distance(), 100.01f) << "100 units at first, nearer at a wall";
    // Forward pulls the camera in, never nearer than 32.
    for (int i = 0; i < 50; i++)
        host->Think(slot, Cmd(255, 400));
    host->Frame();
    // Fifty moves at speed 400 are far more than the 68 units from 100 down to 32 take, so what is
    // left is the lower bound itself.
    EXPECT_NEAR(distance(), 32.0f, 0.01f);
    const auto& ps = host->Client(slot).view.ps;
    const auto* pm = reinterpret_cast<const pmove_state_t*>(&ps);
    EXPECT_EQ(pm->pm_type, PM_FREEZE);
    float dir[3], want[3];
    for (int k = 0; k < 3; k++)
        dir[k] = body->s.origin[k] - Ent(slot + 1)->s.origin[k];
    vectoangles(dir, want);
    // remainder folds the difference into -180 to 180, so 359.5 against 0.5 counts as -1 and not
    // 359.
    EXPECT_NEAR(std::remainder(ps.viewangles[1] - want[1], 360.0f), 0.0f, 1.0f) << "it looks at the player";
    // Back pushes it out again, without an upper bound.
    for (int i = 0; i < 20; i++)
        host->Think(slot, Cmd(255, -400));
    host->Frame();
    EXPECT_GT(distance(), 32.5f);
}

TEST_F(Clients, AReconnectStartsAFreshRecord)
{
    ASSERT_TRUE(Start(kRanger));
    int slot = Join();
    host->Command(slot, "tint");
    host->Command(slot, "inven");
    host->Disconnect(slot);
    slot = Join();
    host->Frame();
    EXPECT_EQ(host->Client(slot).view.ps.stats[STAT_LAYOUTS] & 1, 0) << "no menu left open";
    ClearMessages(slot);
    // Tint was on when the first client left. The command toggles, so a flag kept across the
    // reconnect would answer "off" here.
    host->Command(slot, "tint");
    EXPECT_EQ(PrintsTo(slot).back().text, "tinting on\n") << "settings start again at 0x33";
}

} // namespace
} // namespace gametest
