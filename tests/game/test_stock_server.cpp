// cinegame.so in a stock Quake II dedicated server, watched by a stock client:
// started as the README says on the wrong map (the module hands the server
// over to the recording's map), then a gamemap and a map by rcon, with the
// spectator's commands typed on the client's console.
#include "common/dm2_walk.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"
#include "tests/game/stock_peers.h"
#include "tests/support/testclient.h"

namespace gametest {
namespace {

// The recording's prints with the number of the frame block each is in.
std::vector<std::pair<int, std::string>> RecordedPrints(const std::string& demo)
{
    const DemoFile d = DemoFile::Load(demo);
    auto header = cinetest::ReadDemoHeader(cinetest::FixturePath("demos/" + demo));
    std::vector<DemoPlayer> players(1);
    header.state->players = players.data();
    header.state->num_players = 1;
    DM2Walk w;
    DM2_WalkInit(&w, header.state.get());
    struct Ctx {
        int block;
        std::vector<std::pair<int, std::string>> out;
    } ctx{0, {}};
    for (const Bytes& bytes : d.frames) {
        Bytes copy = bytes;
        Block b;
        BlockInit(&b, copy.data(), copy.size());
        b.length = copy.size();
        DM2_WalkBlock(&w, &b,
                      [](const DM2Message* m, void* u) {
                          auto* c = static_cast<Ctx*>(u);
                          if (m->id == SVC_PRINT) {
                              std::string t = m->text;
                              while (!t.empty() && t.back() == '\n')
                                  t.pop_back();
                              c->out.push_back({c->block, t});
                          }
                          return 0;
                      },
                      &ctx);
        ctx.block++;
    }
    return ctx.out;
}

TEST(StockServer, ServesARecordingToAStockClientAtTenFramesASecond)
{
    const std::string missing = PeersMissing();
    if (!missing.empty())
        GTEST_SKIP() << missing;
    CINE_NEED_FIXTURES("maps/base1.bsp", "maps/backup.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const fs::path peers = cinetest::PeersDir();

    const char* demo = kRanger;
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path root = dir.path;
    // As the README says: game.so in <server>/cinegame/, the map and the demo under baseq2.
    StockServer server(root / "server");
    for (const char* m : {"base1.bsp", "backup.bsp"})
        server.Map(cinetest::FixturePath(std::string("maps/") + m));
    server.Demo(demo, Slurp(cinetest::FixturePath(std::string("demos/") + demo)));
    // Started on another map: the module hands the server over to the recording's.
    ASSERT_TRUE(server.Start(std::string("+set demofile ") + demo + " +set rcon_password secret +map backup"))
        << server.Log();
    const int port = server.port;

    const fs::path client = root / "client";
    const std::string cmds = "4:player|6:player 0|7:player|8:player 1|9:rcon_password secret|10:rcon gamemap base1|"
                             "15:rcon map base1|21:player|22:rcon sv listip|23:inven|24:invnext|25:invuse";
    const std::string run = "PEER_MAP=" + cinetest::FixturePath("maps/base1.bsp") + " PEER_CMDS='" + cmds +
                            "' timeout 120 bash " + (peers / "run-client.sh").string() + " " + client.string() +
                            " 127.0.0.1:" + std::to_string(port) +
                            " 27 +set game cinegame +set rnull_stats 1 +set rnull_screen 1 >/dev/null 2>&1";
    EXPECT_EQ(system(run.c_str()), 0);
    const std::string clog = Slurp(client / "client.log");
    const std::string slog = server.Log();
    ASSERT_FALSE(clog.empty());

    // The server: the hand-off, then the games the rcon commands started (what
    // the server prints while running an rcon command goes to the client).
    const std::string both = slog + clog;

    // A browser's status request, answered by the stock server from its server
    // info: the module's keys name what plays and how far it has come.
    cinetest::TestClient browser{uint16_t(port)};
    browser.SendConnectionless("status\n");
    const auto status = browser.WaitConnectionless(3000);
    ASSERT_TRUE(status.has_value()) << "no status reply";
    EXPECT_NE(status->find(std::string("\\demo\\") + demo), std::string::npos) << *status;
    EXPECT_NE(status->find("\\demoplayers\\"), std::string::npos) << *status;
    const size_t at = status->find("\\demotime\\");
    ASSERT_NE(at, std::string::npos) << *status;
    EXPECT_NE(status->substr(at + 10, 12).find("/1:03"), std::string::npos) << "638 frames: " << *status;

    EXPECT_NE(slog.find("Game Error: Changing map from backup to base1...\n"), std::string::npos) << slog;
    EXPECT_NE(both.find("=== WriteLevel ==="), std::string::npos) << "gamemap kept the module";
    size_t loads = 0;
    for (size_t p = both.find("==== InitGame ===="); p != std::string::npos; p = both.find("==== InitGame ====", p + 1))
        loads++;
    EXPECT_EQ(loads, 3u) << "the start, the hand-off and the map\n" << slog;
    EXPECT_EQ(both.find("failed to load game DLL"), std::string::npos);

    // The client: signed on and never complained about what it was sent.
    EXPECT_NE(clog.find("Serverdata packet received."), std::string::npos);
    EXPECT_NE(clog.find("Outer Base"), std::string::npos);
    for (const char* bad : {"Illegible server message", "bad type", "Oversize packet", "CL_ParseServerMessage",
                            "bad entity", "crashed", "SZ_GetSpace", "Game Error"})
        EXPECT_EQ(clog.find(bad), std::string::npos) << bad << "\n" << clog;
    EXPECT_NE(clog.find("Tracking player 1"), std::string::npos);
    EXPECT_NE(clog.find("Not tracking any player"), std::string::npos);
    EXPECT_NE(clog.find("Changing map..."), std::string::npos) << "the gamemap";
    EXPECT_NE(clog.find("Server restarted"), std::string::npos) << "the map";
    EXPECT_NE(clog.find("Filter list:"), std::string::npos);
    // The menus as the client draws them (highlighted words in braces).
    EXPECT_NE(clog.find("{Main} {Menu}"), std::string::npos) << "the menu drawn on the client's screen";
    EXPECT_NE(clog.find("{2} {Show} {Players}"), std::string::npos) << "invnext";
    EXPECT_NE(clog.find("{Players}"), std::string::npos) << "invuse opened the Players page";
    EXPECT_NE(clog.find("2 Ranger"), std::string::npos) << "listing the recording player";

    // The recording's prints arrive as far apart as their frames are, at ten frames a second.
    const auto recorded = RecordedPrints(demo);
    const auto lines = ClientLines(clog);
    double t0 = -1;
    int f0 = 0, matched = 0;
    size_t next = 0;
    for (const LogLine& l : lines) {
        if (l.t > 9.5)
            break; // the gamemap starts the recording again
        if (next < recorded.size() && l.text == recorded[next].second) {
            if (t0 < 0) {
                t0 = l.t;
                f0 = recorded[next].first;
            }
            const double want = (recorded[next].first - f0) * 0.1;
            EXPECT_NEAR(l.t - t0, want, 0.3) << l.text;
            matched++;
            next++;
        }
    }
    EXPECT_GE(matched, 8) << clog;
    int stats = 0, with_entities = 0;
    for (const LogLine& l : lines) {
        size_t p = l.text.find(" ents=");
        if (l.text.rfind("ref_null: t=", 0) != 0 || p == std::string::npos)
            continue;
        stats++;
        with_entities += atoi(l.text.c_str() + p + 6) >= 10;
    }
    EXPECT_GE(stats, 20);
    EXPECT_GE(with_entities, stats - 4) << "the recorded entities are drawn";
}

} // namespace
} // namespace gametest
