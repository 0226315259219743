// A live match from a stock Quake II server: the stock dedicated server
// records with `serverrecord` (through stdio, so the file grows 4 KB at a
// time and nearly always ends inside a block), cinehall follows the file
// with `live 1`, and a spectator watches every frame go by; when the
// server stops, the file stops growing and playback ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct StockServer {
    fs::path work;
    pid_t pid = -1;
    ~StockServer()
    {
        if (pid > 0)
            Stop();
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    void Stop()
    {
        kill(pid, SIGTERM);
        for (int i = 0; i < 50 && kill(pid, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGKILL);
        pid = -1;
    }
};

TEST(LiveStockServer, FollowsTheServerRecordOfARunningStockServer)
{
    CINE_NEED_PEERS("q2ded/q2ded", "run-q2ded.sh");
    CINE_NEED_FIXTURES("maps/base1.bsp");
    const fs::path peers = cinetest::PeersDir();
    if (geteuid() != 0)
        GTEST_SKIP() << "the peers' script runs the stock server as another user, which needs root";

    StockServer q2;
    q2.work = MakeTempDir("cine-live-q2ded");
    ASSERT_FALSE(q2.work.empty());
    fs::create_directories(q2.work / "baseq2" / "maps");
    fs::copy_file(FixturePath("maps/base1.bsp"), q2.work / "baseq2" / "maps" / "base1.bsp");
    const uint16_t q2port = FreeUdpPort();
    // The script leaves the server running in the background.
    const std::string start = "bash " + (peers / "run-q2ded.sh").string() + " " + q2.work.string() + " +set port " +
                              std::to_string(q2port) + " +set deathmatch 1 +set rcon_password live +map base1";
    ASSERT_EQ(system(start.c_str()), 0);
    std::ifstream(q2.work / "server.pid") >> q2.pid;
    ASSERT_GT(q2.pid, 0);

    // serverrecord once the level runs (the stock server takes its console
    // commands by rcon here).
    TestClient operator_(q2port);
    bool recording = false;
    for (int i = 0; i < 50 && !recording; i++) {
        operator_.SendConnectionless("rcon live serverrecord match");
        auto reply = operator_.WaitConnectionless(200);
        recording = reply && reply->find("recording to") != std::string::npos;
    }
    ASSERT_TRUE(recording) << "the stock server never started recording";
    const fs::path file = q2.work / "baseq2" / "demos" / "match.dm2";
    for (int i = 0; i < 50 && (!fs::exists(file) || fs::file_size(file) < 8192); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(file));

    Served s;
    ASSERT_TRUE(s.tree.Link("demos/match.dm2", file.string()));
    ASSERT_TRUE(s.Start("match.dm2", {"+set", "live", "1", "+set", "live_timeout", "2"})) << s.proc.Output();
    ASSERT_TRUE(s.proc.Saw("Live: following demos/match.dm2")) << s.proc.Output();
    TestClient watcher(s.port, Named("watcher"));
    ASSERT_TRUE(watcher.SignOn()) << s.proc.Output();
    watcher.Poll(4000);

    // Every frame the stock server recorded, one after the other, about ten
    // a second (the server's writes come 4 KB at a time, so some wait).
    std::vector<int64_t> seen;
    for (const auto& f : watcher.Got().frames)
        if (seen.empty() || f.frame != seen.back())
            seen.push_back(f.frame);
    ASSERT_GE(seen.size(), 25u) << s.proc.Output();
    for (size_t i = 1; i < seen.size(); i++)
        EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
    EXPECT_EQ(watcher.Got().disconnects, 0);

    // The match server goes away: the file stops growing, playback ends.
    q2.Stop();
    EXPECT_TRUE(watcher.RunUntil([&] { return GotPrint(watcher, "End of demo reached"); }, 5000))
        << s.proc.Output();
    EXPECT_FALSE(s.proc.Saw("Error")) << s.proc.Output();
    EXPECT_TRUE(s.proc.Running());
}

} // namespace
} // namespace e2e
