// A spectator without the map: the sign-on stops at "precache <n>", the
// client downloads the map (resuming a partial file), checks nothing is
// missing, and watches; others keep watching meanwhile.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/e2e/e2e.h"
#include "tests/support/proc.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so the bytes compared are those on disk. A file that cannot be opened
// comes back as an empty string, not as an error.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MapDownload : public ::testing::Test {
protected:
    // The sample is made once for the whole suite, and the tests link to it instead of copying it.
    // A failed run of the maker is just noted in made; SetUp then fails each test on it.
    static void SetUpTestSuite()
    {
        sample = new std::string(MakeTempDir("cine-sample"));
        made = RunProgram({CINE_BIN_DIR "/mksample", *sample}, 30000).status == 0;
    }
    static void TearDownTestSuite()
    {
        // With an error_code, a directory that cannot be removed does not throw out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(*sample, ec);
        delete sample;
    }
    void SetUp() override
    {
        ASSERT_TRUE(made);
        ASSERT_TRUE(s.tree.Link("maps/sample.bsp", *sample + "/baseq2/maps/sample.bsp"));
        ASSERT_TRUE(s.tree.Link("demos/sample.dm2", *sample + "/baseq2/demos/sample.dm2"));
        // A fresh client directory for each test: a map fetched in one test would otherwise be
        // found by the next, which would then download nothing.
        home = MakeTempDir("cine-client");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    // Clients made through here within one test share the same game directory, so what the first
    // one downloads the second one finds.
    TestClientOptions Client(const std::string& name)
    {
        TestClientOptions o = Named(name);
        o.game_dir = home + "/baseq2";
        return o;
    }
    std::string SampleMap() const { return Slurp(*sample + "/baseq2/maps/sample.bsp"); }

    static std::string* sample;
    static bool made;
    Served s;
    std::string home;
};
std::string* MapDownload::sample;
bool MapDownload::made;

TEST_F(MapDownload, ClientWithoutTheMapDownloadsItAndWatches)
{
    ASSERT_TRUE(s.Start("sample.dm2")) << s.proc.Output();
    TestClient c(s.port, Client("fetcher"));
    ASSERT_TRUE(c.SignOn(20000)) << s.proc.Output();
    const DownloadLog& d = c.Got().download;
    // One request, and without an offset, because there is no partial file to go on from.
    EXPECT_EQ(d.requests, std::vector<std::string>{"download maps/sample.bsp"});
    ASSERT_TRUE(d.done);
    EXPECT_EQ(Slurp(d.path), SampleMap());
    EXPECT_EQ(d.refusals, 0);
    EXPECT_EQ(d.percents.back(), 100);
    EXPECT_LE(c.Got().largest_datagram, 1399u) << "what a stock client accepts";
    s.proc.Drain(200);
    EXPECT_TRUE(s.proc.Saw("fetcher downloading maps/sample.bsp (" + std::to_string(SampleMap().size()) +
                           " bytes from 0)"));
    EXPECT_TRUE(s.proc.Saw("fetcher downloaded maps/sample.bsp"));
    const size_t frames = c.Got().frames.size();
    EXPECT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= frames + 10; }, 5000)) << "it watches";
    EXPECT_EQ(c.Got().parse_errors, 0);

    // The next time it has the map: no download.
    TestClient again(s.port, Client("fetcher2"));
    ASSERT_TRUE(again.SignOn(10000));
    EXPECT_TRUE(again.Got().download.requests.empty());
}

TEST_F(MapDownload, PartialFileIsResumed)
{
    ASSERT_TRUE(s.Start("sample.dm2")) << s.proc.Output();
    const std::string map = SampleMap();
    fs::create_directories(home + "/baseq2/maps");
    // The stream is a temporary, closed at the end of this statement, so all 3000 bytes are on
    // disk before the client looks for them.
    std::ofstream(home + "/baseq2/maps/sample.bsp.tmp", std::ios::binary) << map.substr(0, 3000);
    TestClient c(s.port, Client("resumer"));
    ASSERT_TRUE(c.SignOn(20000)) << s.proc.Output();
    EXPECT_EQ(c.Got().download.requests, std::vector<std::string>{"download maps/sample.bsp 3000"});
    // Only the rest is sent: a map of 10000 bytes would cost 7000 here. A server that ignored the
    // offset would send the full size.
    EXPECT_EQ(c.Got().download.bytes, map.size() - 3000);
    // Comparing the whole file shows that no byte was lost or repeated where the two parts meet.
    EXPECT_EQ(Slurp(home + "/baseq2/maps/sample.bsp"), map);
}

TEST_F(MapDownload, RefusedWhenDownloadsAreOff)
{
    ASSERT_TRUE(s.Start("sample.dm2", {"+set", "allow_download_maps", "0"})) << s.proc.Output();
    TestClient c(s.port, Client("refused"));
    // A refusal does not stop the sign-on; the client still gets through it, without the map.
    ASSERT_TRUE(c.SignOn(10000)) << s.proc.Output();
    EXPECT_EQ(c.Got().download.refusals, 1);
    EXPECT_FALSE(c.Got().download.done);
    s.proc.Drain(200);
    EXPECT_TRUE(s.proc.Saw("refused: download of maps/sample.bsp refused (downloads are off)"));
}

TEST_F(MapDownload, OthersKeepTheirFrameRateWhileAMapIsDownloaded)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    // base1 is large: its download is under way for the whole measurement.
    ASSERT_TRUE(s.Start(kLongDemo)) << s.proc.Output();
    TestClient watcher(s.port, Named("watcher"));
    ASSERT_TRUE(watcher.SignOn());
    // At a stock client's 60 packets a second base1 takes over 20 s.
    TestClientOptions slow = Client("fetcher");
    slow.signon_packets_per_second = 60;
    TestClient fetcher(s.port, slow);
    // Just the handshake, not SignOn, which would return after the map had arrived and leave no
    // download to measure against.
    ASSERT_TRUE(fetcher.Handshake());
    ASSERT_TRUE(fetcher.RunUntil([&] { return fetcher.Got().download.chunks > 0; }, 5000));
    const size_t frames = watcher.Got().frames.size();
    const int chunks = fetcher.Got().download.chunks;
    const auto t0 = std::chrono::steady_clock::now();
    // Both clients are polled in turn from this one thread, so neither waits long for the other.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
        watcher.Poll(10);
        fetcher.Poll(10);
    }
    // Three seconds at ten frames a second give about 30 frames; 25 leaves room for jitter.
    EXPECT_GE(watcher.Got().frames.size() - frames, 25u) << "about ten frames a second";
    EXPECT_GE(fetcher.Got().download.chunks - chunks, 20) << "and the download goes on";
    // Still unfinished at the end, so the download ran through the whole measurement.
    EXPECT_FALSE(fetcher.Got().download.done);
    EXPECT_EQ(watcher.Got().parse_errors, 0);
}

} // namespace
} // namespace e2e
