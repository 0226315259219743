// cinegame.so in the stock dedicated server with stock clients watching:
// a recording that changes level is followed onto the next level's map, a
// spectator at a recorded player's eye is never sent that player's body
// (the entity list of each frame a client recorded is checked against the
// followed player's number), and spectators joining a busy match lose no
// frame to what the module sends them.
#include <set>

#include "common/dm2.h"
#include "common/dm2_walk.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"
#include "tests/game/stock_peers.h"

namespace gametest {
namespace {

// The server's client slots (a stock dedicated server's default too):
// recorded entity n is host entity n + 8.
constexpr int kHostClients = 8;

// One frame of a stock client's recording: the level it belongs to (0 for
// the first) and the entities the client held.
struct RecordedFrame {
    int level;
    std::set<int> entities;
};

std::vector<RecordedFrame> Frames(const std::string& file)
{
    std::vector<RecordedFrame> out;
    auto ds = std::make_unique<DemoState>();
    DM2_Init(ds.get());
    DemoPlayer player{};
    ds->players = &player;
    ds->num_players = 1;
    DM2Walk w;
    DM2_WalkInit(&w, ds.get());
    w.header = 1;
    struct Seen {
        int levels = 0;
        bool frame = false;
    } seen;
    for (const cinetest::BlockSpan& span : cinetest::DemoBlocks(file)) {
        Bytes block(file.begin() + long(span.offset + 4), file.begin() + long(span.offset + 4 + span.length));
        Block b;
        BlockInit(&b, block.data(), block.size());
        b.length = block.size();
        seen.frame = false;
        if (DM2_WalkBlock(&w, &b,
                          [](const DM2Message* m, void* u) {
                              auto* s = static_cast<Seen*>(u);
                              s->levels += m->id == SVC_SERVERDATA;
                              s->frame |= m->id == SVC_FRAME;
                              return 0;
                          },
                          &seen) < 0)
            break;
        if (!seen.frame)
            continue;
        RecordedFrame f{seen.levels - 1, {}};
        const DemoFrame* cur = DM2_CurrentFrame(ds.get());
        for (int n = 1; n < MAX_EDICTS; n++)
            if (BitTest(cur->present, n))
                f.entities.insert(n);
        out.push_back(std::move(f));
    }
    return out;
}

// The host number of recorded player p's body in a recording.
int HostBody(const std::string& demo_path, int p)
{
    auto header = cinetest::ReadDemoHeader(demo_path);
    return DM2_PlayerEntity(header.state.get(), p) + kHostClients;
}

// Nothing in the logs of a peer that says data was lost or refused.
void ExpectCleanLogs(const StockServer& server, const std::vector<StockClient>& clients)
{
    const std::string slog = server.Log();
    for (const char* bad : {"dumped unreliable", "overflowed", "Game Error", "SZ_GetSpace"})
        EXPECT_EQ(Count(slog, bad), 0u) << bad << "\n" << slog;
    for (const StockClient& c : clients) {
        const std::string clog = c.Log();
        EXPECT_NE(clog.find("Serverdata packet received."), std::string::npos) << c.name;
        for (const char* bad : {"Illegible server message", "bad type", "Oversize packet", "CL_ParseServerMessage",
                                "bad entity", "crashed", "SZ_GetSpace", "Game Error", "U_REMOVE"})
            EXPECT_EQ(Count(clog, bad), 0u) << c.name << ": " << bad << "\n" << clog;
    }
}

class StockViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = PeersMissing();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        CINE_NEED_FIXTURES("maps/base1.bsp", "maps/backup.bsp", "demos/base1-dm-2p-short.dm2",
                           "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-4p-server.dm2");
        ASSERT_FALSE(dir.path.empty());
        server = std::make_unique<StockServer>(dir.path / "server");
        for (const char* m : {"base1.bsp", "backup.bsp"})
            server->Map(cinetest::FixturePath(std::string("maps/") + m));
        server->Map(cinetest::SamplePath("maps/sample.bsp"));
    }

    StockClient Client(const std::string& name, double delay, int seconds, const std::string& commands)
    {
        StockClient c;
        c.work = dir.path / name;
        c.name = name;
        c.delay = delay;
        c.seconds = seconds;
        c.commands = commands;
        c.maps = {cinetest::FixturePath("maps/base1.bsp"), cinetest::SamplePath("maps/sample.bsp")};
        return c;
    }

    TempDir dir;
    std::unique_ptr<StockServer> server;
};

TEST_F(StockViews, ALevelChangeIsFollowedAndTheFollowedBodyIsNeverSent)
{
    // A client demo of base1 that goes on to the sample map, as a client
    // records when its server changes level.
    const DemoFile both = Spliced(DemoFile::Load(kShort), DemoFile::LoadPath(cinetest::SamplePath("demos/sample.dm2")));
    server->Demo("levels.dm2", both.File());
    ASSERT_TRUE(server->Start("+set maxclients 8 +set demofile levels.dm2 +set demospeed 2 +map base1")) << server->Log();
    // One at the recording player's eye, one with the chase camera on it.
    std::vector<StockClient> clients = {Client("locked", 0, 22, "2:record watch"),
                                        Client("chase", 1, 20, "2:lockpos|3:record watch")};
    RunClients(*server, clients);
    ExpectCleanLogs(*server, clients);
    const std::string slog = server->Log();
    EXPECT_EQ(Count(slog, "=== SpawnEntities ==="), 2u) << "the start and the next level\n" << slog;
    EXPECT_EQ(Count(slog, "Reading demo file"), 1u) << "the next level plays on from where the file is";
    for (const StockClient& c : clients) {
        const std::string clog = c.Log();
        EXPECT_NE(clog.find("Changing map..."), std::string::npos) << c.name;
        EXPECT_NE(clog.find("cinehall sample hall"), std::string::npos) << c.name << ": the next level's name";
        EXPECT_NE(clog.find("Welcome to the cinehall sample"), std::string::npos) << c.name << ": its centre print";
    }
    // What the client would draw: only rarely a model right under the eye
    // (a corpse where the player stands), never the player's own body.
    int stats = 0;
    const int under = BodiesUnderTheEye(clients[0].Log(), &stats);
    EXPECT_LE(under, stats / 10) << clients[0].Log();
    EXPECT_GE(stats, 15);

    // The recordings of both clients hold both levels.
    const int body[2] = {HostBody(cinetest::FixturePath(std::string("demos/") + kShort), 0),
                         HostBody(cinetest::SamplePath("demos/sample.dm2"), 0)};
    const auto locked = Frames(clients[0].Recording("watch"));
    const auto chase = Frames(clients[1].Recording("watch"));
    int levels[2] = {0, 0};
    for (const RecordedFrame& f : locked) {
        ASSERT_GE(f.level, 0);
        ASSERT_LE(f.level, 1);
        levels[f.level]++;
        EXPECT_EQ(f.entities.count(body[f.level]), 0u) << "level " << f.level;
    }
    EXPECT_GT(levels[0], 50);
    EXPECT_GT(levels[1], 50);
    // The chase camera sees the body, which the locked spectator's entity carries.
    int carried = 0, chase_frames = 0;
    for (const RecordedFrame& f : chase) {
        chase_frames += f.level == 0;
        carried += f.level == 0 && f.entities.count(1);
        EXPECT_EQ(f.entities.count(body[f.level]), 0u) << "the body itself is sent to nobody";
    }
    EXPECT_GT(carried, chase_frames * 8 / 10) << carried << " of " << chase_frames;
}

TEST_F(StockViews, RelayPlayersBodiesAreNotSentToTheirOwnViewers)
{
    server->Demo("sample.rla", Slurp(cinetest::SamplePath("demos/sample.rla")));
    ASSERT_TRUE(server->Start("+set maxclients 8 +set demofile sample.rla +map sample")) << server->Log();
    // Two at the eyes of players 2 and 3, one chasing player 2.
    std::vector<StockClient> clients = {Client("two", 0, 16, "2:player 2|3:record watch"),
                                        Client("three", 1, 15, "2:player 3|3:record watch"),
                                        Client("chase", 2, 14, "2:player 2|2.5:lockpos|3:record watch")};
    RunClients(*server, clients);
    ExpectCleanLogs(*server, clients);
    const std::string rla = cinetest::SamplePath("demos/sample.rla");
    const int body2 = HostBody(rla, 1), body3 = HostBody(rla, 2);
    const auto two = Frames(clients[0].Recording("watch"));
    const auto three = Frames(clients[1].Recording("watch"));
    const auto chase = Frames(clients[2].Recording("watch"));
    ASSERT_GT(two.size(), 80u);
    ASSERT_GT(three.size(), 80u);
    for (const RecordedFrame& f : two)
        EXPECT_EQ(f.entities.count(body2), 0u);
    for (const RecordedFrame& f : three)
        EXPECT_EQ(f.entities.count(body3), 0u);
    // Player 3's spectator sees player 2, whose one locked spectator carries it.
    int seen = 0;
    for (const RecordedFrame& f : three)
        seen += f.entities.count(1) + f.entities.count(body2);
    EXPECT_GT(seen, int(three.size()) / 2);
    int chased = 0;
    for (const RecordedFrame& f : chase)
        chased += f.entities.count(1);
    EXPECT_GT(chased, int(chase.size()) * 8 / 10) << "the chase camera shows the player it follows";
    for (int i = 0; i < 2; i++) {
        int stats = 0;
        const int under = BodiesUnderTheEye(clients[size_t(i)].Log(), &stats);
        EXPECT_LE(under, stats / 10) << clients[size_t(i)].name;
    }
}

TEST_F(StockViews, AServerRecordingShowsEveryBody)
{
    server->Demo(kServer, Slurp(cinetest::FixturePath(std::string("demos/") + kServer)));
    ASSERT_TRUE(server->Start(std::string("+set maxclients 8 +set demofile ") + kServer + " +map base1")) << server->Log();
    std::vector<StockClient> clients = {Client("free", 0, 12, "2:player 1|3:record watch")};
    RunClients(*server, clients);
    ExpectCleanLogs(*server, clients);
    EXPECT_NE(clients[0].Log().find("Cannot track players in serverrecord demos"), std::string::npos);
    // Nobody is followed in a server's recording: the recorded players'
    // bodies (entities 1 to 4) reach the spectator wherever it can see them.
    int bodies = 0;
    const auto frames = Frames(clients[0].Recording("watch"));
    ASSERT_GT(frames.size(), 50u);
    for (const RecordedFrame& f : frames)
        for (int n = 1; n <= 4; n++)
            bodies += f.entities.count(n + kHostClients);
    EXPECT_GT(bodies, int(frames.size()));
}

TEST_F(StockViews, SpectatorsJoiningABusyMatchLoseNoFrame)
{
    server->Demo(kRanger, Slurp(cinetest::FixturePath(std::string("demos/") + kRanger)));
    ASSERT_TRUE(server->Start(std::string("+set maxclients 8 +set demofile ") + kRanger + " +map base1")) << server->Log();
    // One watching from the start, four more joining as the match goes on,
    // switching players, chase cameras and status bars as viewers do.
    std::vector<StockClient> clients = {Client("first", 0, 30, "12:lockpos|20:statusbar|21:statusbar"),
                                        Client("second", 4, 24, "3:player 0|6:player 1|9:inven|10:invnext|11:invuse"),
                                        Client("third", 9, 19, "4:lockpos|8:menu players"),
                                        Client("fourth", 14, 14, "3:statusbar|5:statusbar"),
                                        Client("fifth", 19, 10, "")};
    RunClients(*server, clients);
    // A host log line of dumped data, or a client complaint, fails it.
    const std::string slog = server->Log();
    for (const char* bad : {"dumped unreliable", "overflowed", "Game Error", "SZ_GetSpace"})
        EXPECT_EQ(Count(slog, bad), 0u) << bad << "\n" << slog;
    for (const StockClient& c : clients) {
        const std::string clog = c.Log();
        EXPECT_NE(clog.find("Serverdata packet received."), std::string::npos) << c.name;
        for (const char* bad : {"Illegible server message", "bad type", "Oversize packet", "crashed", "Game Error"})
            EXPECT_EQ(Count(clog, bad), 0u) << c.name << ": " << bad;
    }
}

} // namespace
} // namespace gametest
