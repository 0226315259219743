// The director and chat in the module: a relay spectator is shown a player
// from its first frames, player auto and player N, the Players page's line;
// spectators talking, ignoring, flooding and being muted.
#include <cstdio>

#include "common/director.h"
#include "tests/game/game_env.h"
#include "tests/game/relay.h"

namespace gametest {
namespace {

// Each test reads the module's behaviour from the text sent to one spectator slot. Followed clears
// that text before it asks, so a test must look at earlier prints first.
class Directed : public GameTest {
protected:
    // A failed ASSERT in here returns from Open alone; the calling test carries on with its next
    // line.
    void Open(const std::vector<std::pair<std::string, std::string>>& vars = {})
    {
        ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo(e2e::RelayPlan{})));
        ASSERT_TRUE(Start("relay.rla", vars));
    }
    // The recorded player followed (from 1), 0 for nobody, as `player` tells it.
    int Followed(int slot)
    {
        // Without the clearing, an older print could be taken for the answer, since only the last
        // print is looked at.
        ClearMessages(slot);
        host->Command(slot, "player");
        const auto p = PrintsTo(slot);
        int n = 0;
        // sscanf returns 1 only when a number was read: "Tracking player 4" gives 4, while any
        // other answer falls through to 0.
        if (!p.empty() && sscanf(p.back().text.c_str(), "Tracking player %d", &n) == 1)
            return n;
        return 0;
    }
    // Returns copies, so a test can keep the texts across a later clearing of the slot's messages.
    std::vector<std::string> Texts(int slot, int level)
    {
        std::vector<std::string> out;
        for (const auto& p : PrintsTo(slot))
            if (p.level == level)
                out.push_back(p.text);
        return out;
    }
    // Compares the whole text, newline included, against everything sent since the last clearing,
    // so a negative check needs wording not used earlier in the test.
    bool Told(int slot, const std::string& text)
    {
        for (const auto& p : PrintsTo(slot))
            if (p.text == text)
                return true;
        return false;
    }
};

TEST_F(Directed, ARelaySpectatorIsShownAPlayerAtOnceAndMayChooseForItself)
{
    Open();
    const int slot = Join();
    host->Frames(3);
    // Taken before Followed, which would throw the director's line away.
    const auto lines = Texts(slot, PRINT_MEDIUM);
    EXPECT_GE(Followed(slot), 1) << "following a runner without a command";
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start, so it is a prefix test; whichever runner
    // was chosen passes.
    EXPECT_EQ(lines.back().rfind("Director: runner", 0), 0u) << lines.back();

    host->Command(slot, "player 0");
    // Twenty frames give the director time to take the view back, which it must not do after an
    // explicit choice.
    host->Frames(20);
    EXPECT_EQ(Followed(slot), 0) << "its own choice holds";
    ClearMessages(slot);
    host->Command(slot, "player auto");
    // No frame has run since the command, so the line has to come from the command itself.
    EXPECT_EQ(PrintsTo(slot).front().text.rfind("Director: runner", 0), 0u);
    host->Frames(2);
    EXPECT_GE(Followed(slot), 1);

    host->Command(slot, "menu players");
    host->Frames(3);
    EXPECT_NE(Layout(slot).find("\"1 Director\""), std::string::npos) << Layout(slot);
    host->Command(slot, "invnext");
    host->Command(slot, "invuse"); // No player
    host->Frames(20);
    EXPECT_EQ(Followed(slot), 0);
    host->Command(slot, "invprev");
    host->Command(slot, "invuse"); // Director
    host->Frames(2);
    EXPECT_GE(Followed(slot), 1);
}

TEST_F(Directed, IsOnTheKillerASecondBeforeTheFragIsTold)
{
    e2e::RelayPlan plan;
    plan.obituaries = {{120, "runner1 was railed by runner3\n"}};
    ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo(plan)));
    ASSERT_TRUE(Start("relay.rla"));
    const int slot = Join();
    // Holds one entry per host frame, so the frame number in told is also an index into it.
    std::vector<int> followed;
    int told = -1;
    for (int i = 0; i < 160 && told < 0; i++) {
        host->Frame();
        // The prints are searched before Followed is called, because that call clears them and the
        // obituary would be lost.
        for (const auto& p : PrintsTo(slot))
            if (p.text == "runner1 was railed by runner3\n")
                told = i;
        followed.push_back(Followed(slot));
    }
    // Must stop the test here: told is still -1 when nothing was seen, and both it and told - 10
    // are used as indices below.
    ASSERT_GE(told, 20) << "the obituary reached the spectator";
    // Player numbers run one ahead of the runner names here: runner3 is player 4, and runner1 is
    // player 2.
    EXPECT_EQ(followed[size_t(told)], 4) << "on runner3 (player 4) when the frag lands";
    EXPECT_EQ(followed[size_t(told - 10)], 4) << "and a second before";
}

// runner1 dies by its own mistake and lies dead to the end while nothing
// else happens: the spectator sees the death, then someone alive within the
// moment a death is worth, and never the corpse again.
TEST_F(Directed, LeavesADeadPlayerOnceItsDeathHasBeenShown)
{
    e2e::RelayPlan plan;
    constexpr int kDies = 60;
    plan.obituaries = {{kDies, "runner1 cratered\n"}};
    plan.deaths = {{1, kDies, plan.frames + 1}};
    plan.leave_at = 1000;
    ASSERT_TRUE(tree.Write("demos/relay.rla", RelayDemo(plan)));
    ASSERT_TRUE(Start("relay.rla"));
    const int slot = Join();
    std::vector<int> followed;
    int told = -1;
    // Runs all 200 frames without stopping at the obituary, since the frames after the death are
    // what is judged; told keeps the first sighting.
    for (int i = 0; i < 200; i++) {
        host->Frame();
        for (const auto& p : PrintsTo(slot))
            if (told < 0 && p.text == "runner1 cratered\n")
                told = i;
        followed.push_back(Followed(slot));
    }
    ASSERT_GE(told, 20) << "the obituary reached the spectator";
    EXPECT_EQ(followed[size_t(told)], 2) << "on runner1 (player 2) when it dies";
    // Checking starts two frames after the time allowed for showing a death; until then either
    // view is accepted.
    for (size_t i = size_t(told) + DIRECTOR_DEATH_SHOWN + 2; i < followed.size(); i++)
        ASSERT_NE(followed[i], 2) << "still on the corpse " << i - size_t(told) << " frames after";
    EXPECT_GE(followed.back(), 1) << "on someone alive";
}

TEST_F(Directed, OffTheSpectatorStartsFreeAsBefore)
{
    Open({{"director", "0"}});
    const int slot = Join();
    host->Frames(10);
    // Read before Followed, whose clearing would make this check pass whatever had been printed.
    EXPECT_TRUE(Texts(slot, PRINT_MEDIUM).empty());
    EXPECT_EQ(Followed(slot), 0);
}

TEST_F(Directed, SpectatorsTalkIgnoreFloodAndAreMuted)
{
    // With the director off, each spectator stays on the player its own command picks, which the
    // say_team check relies on.
    Open({{"director", "0"}});
    // Ann comes from an address of her own.
    const int a = host->Connect("\\name\\Ann\\skin\\male/grunt\\ip\\10.0.0.1:27901");
    ASSERT_GE(a, 0);
    host->Begin(a);
    const int b = Join("Bob"), c = Join("Cid");
    host->Frames(2);
    host->Command(a, "say \"hello all\"");
    for (int s : {a, b, c})
        EXPECT_TRUE(Told(s, "Ann: hello all\n")) << s;
    EXPECT_NE(host->ConsoleText().find("Ann: hello all"), std::string::npos);

    // The followed player decides who hears say_team: Ann and Bob share player 1, while Cid on
    // player 2 must be left out.
    host->Command(a, "player 1");
    host->Command(b, "player 1");
    host->Command(c, "player 2");
    // The control byte and the newline are both dropped. Had the newline survived, the rest would
    // look like a line spoken by Cid.
    host->Command(b, "say_team \x01right behind you\nCid: not me");
    EXPECT_TRUE(Told(a, "(Bob): right behind youCid: not me\n")) << "one line, no colour switch";
    EXPECT_FALSE(Told(c, "(Bob): right behind youCid: not me\n"));

    host->Command(c, "ignore Ann");
    host->Command(a, "say again");
    EXPECT_TRUE(Told(b, "Ann: again\n"));
    EXPECT_FALSE(Told(c, "Ann: again\n"));
    EXPECT_TRUE(Told(c, "Ignoring Ann\n"));

    // Five lines at once: the fifth sets off the limit.
    for (int i = 1; i <= 5; i++)
        host->Command(b, "say line " + std::to_string(i));
    EXPECT_TRUE(Told(a, "Bob: line 3\n"));
    EXPECT_FALSE(Told(a, "Bob: line 5\n"));
    EXPECT_TRUE(Told(b, "Flood protection: you cannot talk for 10 seconds\n"));

    host->Console("sv mute Ann");
    host->Command(a, "say can you hear me");
    EXPECT_TRUE(Told(a, "You are muted\n"));
    EXPECT_FALSE(Told(b, "Ann: can you hear me\n"));
    // Cid speaks here because Bob is still held by the flood limit; no frame has run since it was
    // set off.
    host->Command(c, "say still here");
    EXPECT_TRUE(Told(b, "Cid: still here\n")) << "only Ann is muted";
    host->Console("sv unmute Ann");
    host->Command(a, "say thanks");
    EXPECT_TRUE(Told(b, "Ann: thanks\n"));
}

} // namespace
} // namespace gametest
