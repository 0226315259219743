// Spectator commands and menus from a real client: the exact replies, the
// view they give, the layouts the menus draw; following players of a relay
// recording made in the test.
#include <algorithm>
#include <optional>
#include <set>
#include <cmath>

#include "tests/e2e/relay_builder.h"

namespace e2e {
namespace {

// Sends one command and waits until its reliable delivery is done and a few
// frames built after it have arrived.
void Command(TestClient& c, const std::string& cmd)
{
    // An ASSERT in this helper returns only from the helper: when a wait times out the failure is
    // recorded, but the calling test goes on with its next line.
    c.QueueStringCmd(cmd);
    ASSERT_TRUE(c.RunUntil([&] { return c.ReliableIdle(); }, 5000)) << cmd;
    // The count is taken once the command is acknowledged. Taken earlier, it would include frames
    // that came in during the first wait, and the three awaited frames might still show the view
    // from before the command.
    const size_t frames = c.Got().frames.size();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= frames + 3; }, 5000)) << cmd;
}

// Every print text a recording holds.
std::set<std::string> RecordedPrints(const std::string& demo)
{
    std::set<std::string> out;
    DemoHeader h = ReadDemoHeader(FixturePath("demos/" + demo));
    PackHandle* f = pfopen(FixturePath("demos/" + demo).c_str(), "rb");
    if (!f)
        return out;
    static DemoState ds;
    // ds is static and keeps its contents between calls, so it is initialised again before each
    // recording is read into it.
    DM2_Init(&ds);
    // This consumes the part of the recording before the frames, leaving the file where the block
    // loop takes over. The walk below is set up from the state it fills.
    DM2_ReadPreFrame(&ds.serverdata, ds.configstrings, &ds.baseline, f);
    DemoPlayer player{};
    ds.players = &player;
    ds.num_players = 1;
    DM2Walk w;
    DM2_WalkInit(&w, &ds);
    // One buffer serves all blocks, since BlockInit starts each round at its beginning. The set
    // builds its own string from every print, so nothing in it points into the buffer when the
    // next block overwrites it.
    std::vector<uint8_t> storage(MAX_DEMO_BLOCK);
    for (;;) {
        Block b;
        BlockInit(&b, storage.data(), storage.size());
        // A failed read ends the loop just as the end marker does, so a recording that is cut
        // short still yields the prints found up to there.
        if (DM2_ReadBlock(&b, f) < 0 || b.length == DM2_END_MARKER)
            break;
        // The callback captures nothing; the result set reaches it through the user pointer,
        // passed as the last argument.
        DM2_WalkBlock(
            &w, &b,
            [](const DM2Message* m, void* user) {
                if (m->id == SVC_PRINT)
                    static_cast<std::set<std::string>*>(user)->insert(m->text);
                return 0;
            },
            &out);
    }
    pfclose(f);
    return out;
}

// Prints received since mark, as (level, text), without those of the recording.
std::vector<std::pair<int, std::string>> PrintsSince(const TestClient& c, size_t mark,
                                                     const std::set<std::string>& recorded = {})
{
    // mark is the size of the print log before the step under test. Filtering compares the text
    // alone, not the level, so a server reply worded exactly like a recorded print would be left
    // out too.
    std::vector<std::pair<int, std::string>> out;
    for (size_t i = mark; i < c.Got().prints.size(); ++i)
        if (!recorded.count(c.Got().prints[i].text))
            out.emplace_back(c.Got().prints[i].level, c.Got().prints[i].text);
    return out;
}

// The last status bar configstring received since mark.
std::optional<std::string> StatusbarSince(const TestClient& c, size_t mark)
{
    // No value means that no update arrived, while an empty string means that the bar was cleared.
    // The tests rely on the difference. Later updates overwrite earlier ones, so the last one
    // wins.
    std::optional<std::string> out;
    for (size_t i = mark; i < c.Got().configstring_log.size(); ++i)
        if (c.Got().configstring_log[i].first == CS_STATUSBAR)
            out = c.Got().configstring_log[i].second;
    return out;
}

using Replies = std::vector<std::pair<int, std::string>>;

// The frame number is masked into a slot index, so each call looks at the newest frame at that
// moment. Call it again after waiting instead of keeping the reference.
const PlayerState& LastPs(const TestClient& c) { return c.Got().ps[c.Got().LastFrame() & UPDATE_MASK]; }

// With no layout received yet this is empty, so a check that some text is absent also passes when
// nothing was ever drawn.
std::string LastLayout(const TestClient& c) { return c.Got().layouts.empty() ? "" : c.Got().layouts.back(); }

TEST(SpectatorCommands, RepliesAndTheirEffectOnTheView)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("cmds"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    const std::set<std::string> recorded = RecordedPrints(kLongDemo);
    // RecordedPrints returns an empty set when it cannot open the file. The recording's own prints
    // would then show up as replies in the cases below.
    ASSERT_GT(recorded.size(), 10u);
    // The cases share one client and run in order. Each toggle appears twice, so the settings end
    // as they began: lock position on, lock view on, chase view off. An empty reply list demands
    // silence.
    struct Case {
        const char* cmd;
        Replies replies;
    } table[] = {
        {"lockpos", {{1, "Lockpos off\n"}}},       {"LOCKPOS", {{1, "Lockpos on\n"}}},
        {"lockview", {{1, "Lockview off\n"}}},     {"lockview", {{1, "Lockview on\n"}}},
        {"chaseview", {{1, "Chaseview on\n"}}},    {"chaseview", {{1, "Chaseview off\n"}}},
        {"use Shotgun", {{2, "Tracking player 2\n"}}}, {"use Railgun", {{2, "Tracking player 9\n"}}},
        {"use Plasma", {}},                        {"invnext", {}},
        {"nonsense", {{1, "Unknown command: nonsense\n"}}},
    };
    for (const Case& k : table) {
        SCOPED_TRACE(k.cmd);
        // Taken before the command is sent, so that a reply arriving during the wait is counted.
        size_t mark = c.Got().prints.size();
        Command(c, k.cmd);
        EXPECT_EQ(PrintsSince(c, mark, recorded), k.replies);
    }
    for (const std::string& l : c.Got().layouts)
        EXPECT_EQ(l.find("Main Menu"), std::string::npos) << "no menu was opened";

    // The help key (F1 sends `help`): the page of the spectator commands, and
    // the key again closes it.
    Command(c, "help");
    EXPECT_NE(LastLayout(c).find("string2 \"Help\""), std::string::npos) << LastLayout(c);
    EXPECT_NE(LastLayout(c).find("string \"player N   follow N (0 fly, auto)\""), std::string::npos) << LastLayout(c);
    Command(c, "help");
    EXPECT_EQ(LastLayout(c).find("Help"), std::string::npos) << LastLayout(c);

    // Chase camera: lock position off, lock view on.
    Command(c, "lockpos");
    ASSERT_TRUE(c.RunUntil([&] { return LastPs(c).pm_type == 4; }, 3000));
    EXPECT_EQ(LastPs(c).viewoffset[2], 0.0f);

    // The status bar configstring follows the setting.
    size_t cs = c.Got().configstring_log.size();
    // The first toggle must send an empty string, and the second must bring back the text from the
    // recording's header.
    Command(c, "statusbar");
    EXPECT_EQ(StatusbarSince(c, cs), std::optional<std::string>(""));
    EXPECT_EQ(LastPs(c).gunindex, 0);
    EXPECT_EQ(LastPs(c).stats[1], 0) << "no status values without the status bar";
    cs = c.Got().configstring_log.size();
    Command(c, "statusbar");
    DemoHeader h = ReadDemoHeader(FixturePath(std::string("demos/") + kLongDemo));
    // The string is built from the start of slot 5 up to its terminating zero, so a status bar
    // longer than one slot is compared whole.
    EXPECT_EQ(StatusbarSince(c, cs), std::optional<std::string>(h.state->configstrings[5]));

    // Following nobody: free flight, no gun, the empty status bar.
    size_t mark = c.Got().prints.size();
    cs = c.Got().configstring_log.size();
    Command(c, "use BFG10K");
    EXPECT_TRUE(PrintsSince(c, mark, recorded).empty());
    EXPECT_EQ(StatusbarSince(c, cs), std::optional<std::string>(""));
    EXPECT_EQ(LastPs(c).gunindex, 0);
    EXPECT_EQ(LastPs(c).pm_type, 1);
    EXPECT_EQ(c.Got().parse_errors, 0);
}

TEST(SpectatorMenus, InventoryKeysOpenMoveChooseAndClose)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient c(s.port, Named("menus"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    Command(c, "inven");
    EXPECT_NE(LastLayout(c).find("string2 \"Main Menu\""), std::string::npos) << LastLayout(c);
    EXPECT_NE(LastLayout(c).find("string2 \"1 Demo Info\""), std::string::npos) << LastLayout(c);
    EXPECT_EQ(LastPs(c).stats[13], 1) << "the client shows the menu";
    Command(c, "invnext");
    EXPECT_NE(LastLayout(c).find("string2 \"2 Players\""), std::string::npos) << LastLayout(c);
    Command(c, "invprev");
    Command(c, "invuse");
    EXPECT_NE(LastLayout(c).find("string \"Type:           Client\""), std::string::npos) << LastLayout(c);
    EXPECT_NE(LastLayout(c).find("string \"Map:            base1\""), std::string::npos) << LastLayout(c);
    Command(c, "invdrop");
    EXPECT_NE(LastLayout(c).find("Main Menu"), std::string::npos) << LastLayout(c);
    // The weapon keys pick lines: the third is Settings.
    Command(c, "use Super Shotgun");
    EXPECT_NE(LastLayout(c).find("\"1 Lock position: On\""), std::string::npos) << LastLayout(c);
    size_t mark = c.Got().prints.size();
    Command(c, "use Blaster");
    EXPECT_NE(LastLayout(c).find("\"1 Lock position: Off\""), std::string::npos) << LastLayout(c);
    EXPECT_TRUE(PrintsSince(c, mark, RecordedPrints(kLongDemo)).empty()) << "menu lines are not players";
    Command(c, "putaway");
    EXPECT_EQ(LastLayout(c).find("Settings"), std::string::npos) << LastLayout(c);
    EXPECT_EQ(c.Got().parse_errors, 0);
}

// Start position of the relay's players, filled by the first call of RelayBytes. RelayOrigin needs
// it to work out where a player stands in a given frame.
int16_t g_base[3];

const std::vector<uint8_t>& RelayBytes(const RelayPlan& plan)
{
    static std::vector<uint8_t> bytes;
    // The relay is built once and kept, so plan counts only on the first call. A later call with
    // another plan gets the first plan's bytes.
    if (bytes.empty()) {
        static RefDemo real(FixturePath(std::string("demos/") + kLongDemo));
        memcpy(g_base, real.At(real.first)->ps[0].origin, sizeof g_base);
        bytes = BuildRelay(real, plan, g_base);
    }
    return bytes;
}

// Commands and weapon keys number players from 1, while the relay helpers count from 0: "player 2"
// follows runner1, whose place is RelayOrigin with index 1.
TEST(RelayPlayback, FollowingPlayersByNumberAndPlayersLeaving)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    RelayPlan plan;
    Served s;
    // Has to come before any use of g_base, which this call fills.
    const std::vector<uint8_t>& bytes = RelayBytes(plan);
    ASSERT_TRUE(s.tree.Write("demos/four.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("four.rla", {"+set", "timescale", "2", "+set", "director", "0"})) << s.proc.Output();
    TestClient c(s.port, Named("relay"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // Sign-on takes playback time, here at double speed. The checks before the departure need all
    // four players present, so it must end well ahead of leave_at.
    ASSERT_LT(c.Got().LastFrame(), plan.leave_at / 2) << "the test needs the early frames";

    // Without the director a relay spectator starts following nobody, and hears nothing addressed.
    Command(c, "player 2");
    ASSERT_TRUE(c.RunUntil([&] { return LastPs(c).pm_type == 4; }, 3000));
    int16_t want[3];
    // The frame number is read with no polling before the origin check, so the expected and the
    // received position belong to the same frame.
    int64_t f = c.Got().LastFrame();
    RelayOrigin(g_base, 1, f, want);
    EXPECT_EQ(LastPs(c).origin[0], want[0]) << "frame " << f;
    EXPECT_NEAR(LastPs(c).viewangles[1], 90.0f, 0.05f);
    EXPECT_EQ(LastPs(c).stats[1], 101);
    EXPECT_TRUE(c.RunUntil([&] { return LastLayout(c).find("board of runner1") != std::string::npos; }, 3000))
        << LastLayout(c);
    EXPECT_FALSE(GotPrint(c, "only for runner3"));

    // The recording has players 1 to 4, so keys 5 and 6 are refused, and the view stays on player
    // 2 until key 4 moves it to index 3.
    struct Case {
        const char* cmd;
        Replies replies;
    } refused[] = {
        {"use Chaingun", {{2, "5 is not a valid player\n"}}},
        {"use Grenade Launcher", {{2, "6 is not a valid player\n"}}},
        {"use Machinegun", {{2, "Tracking player 4\n"}}},
    };
    for (const Case& k : refused) {
        SCOPED_TRACE(k.cmd);
        size_t mark = c.Got().prints.size();
        Command(c, k.cmd);
        std::vector<std::pair<int, std::string>> got = PrintsSince(c, mark);
        // Once key 4 follows index 3, the print addressed to that player may arrive while Command
        // still waits. It is taken out so that the comparison does not depend on timing.
        got.erase(std::remove_if(got.begin(), got.end(), [](const auto& p) { return p.second == "only for runner3\n"; }),
                  got.end());
        EXPECT_EQ(got, k.replies);
    }
    // Following index 3 now: its addressed print arrives.
    ASSERT_TRUE(c.RunUntil([&] { return GotPrint(c, "only for runner3"); }, 5000));
    Command(c, "player 1");

    // The Players page lists who is connected, the followed one highlighted.
    Command(c, "inven");
    Command(c, "use Shotgun");
    for (int i = 0; i < 4; ++i)
        EXPECT_NE(LastLayout(c).find(RelayName(i)), std::string::npos) << LastLayout(c);
    EXPECT_NE(LastLayout(c).find("string2 \"3 runner0\""), std::string::npos) << LastLayout(c);
    Command(c, "putaway");

    // Player index 2 leaves: number 3 is refused from then on, and the page drops it.
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().LastFrame() > plan.leave_at + 2; }, 30000));
    size_t mark = c.Got().prints.size();
    // The menu was closed above, so this key asks for player 3 again instead of picking a line.
    Command(c, "use Super Shotgun");
    EXPECT_EQ(PrintsSince(c, mark), (Replies{{2, "3 is not a valid player\n"}}));
    Command(c, "player 3");
    f = c.Got().LastFrame();
    // Both refused requests must leave the view on player 1, index 0.
    RelayOrigin(g_base, 0, f, want);
    EXPECT_EQ(LastPs(c).origin[0], want[0]) << "still following the first player, frame " << f;
    Command(c, "inven");
    Command(c, "use Shotgun");
    EXPECT_EQ(LastLayout(c).find(RelayName(2)), std::string::npos) << LastLayout(c);
    // Only the player who left may vanish from the page; the one numbered after him must still be
    // listed.
    EXPECT_NE(LastLayout(c).find(RelayName(3)), std::string::npos) << LastLayout(c);
    EXPECT_EQ(c.Got().parse_errors, 0);
}

} // namespace
} // namespace e2e
