// A crafted relay recording stuffs commands for its viewers (target 128),
// for a recorded player and for nobody in particular; the stock client
// watches it following recorded player 129 (index 128), whom the viewers'
// commands used to reach. Its console must never run one of them, and our
// own test client never receives one either.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/e2e/relay_builder.h"
#include "tests/support/demo_blocks.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The words the stock client's console prints when it runs an `echo`.
constexpr const char* kMarks[] = {"CINE-STUFFED-VIEWERS", "CINE-STUFFED-PLAYER", "CINE-STUFFED-ANYONE"};

// Appends stuffed text to the frame blocks from `first` on, every `every`:
// the viewers' (target 128), recorded player 128's own, and untargeted.
std::vector<uint8_t> WithStuffedText(const std::vector<uint8_t>& file, size_t header_blocks, size_t first, size_t every)
{
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(file);
    std::vector<uint8_t> out(file.begin(), file.begin() + long(blocks[header_blocks].offset));
    for (size_t k = header_blocks; k < blocks.size(); k++) {
        const cinetest::BlockSpan& b = blocks[k];
        std::vector<uint8_t> data(file.begin() + long(b.offset + 4), file.begin() + long(b.offset + 4 + b.length));
        if (k >= header_blocks + first && (k - header_blocks - first) % every == 0) {
            auto add = [&](int target, const std::string& text) {
                if (target >= 0) {
                    data.push_back(SVC_STUFFTEXT | RELAY_FLAG);
                    data.push_back(uint8_t(target));
                } else {
                    data.push_back(SVC_STUFFTEXT);
                }
                data.insert(data.end(), text.begin(), text.end());
                data.push_back(0);
            };
            add(128, std::string("echo ") + kMarks[0] + "\nbind F12 quit\n");
            add(128, std::string("echo ") + kMarks[1] + ";set cine_stuffed 1\n");
            add(-1, std::string("echo ") + kMarks[2] + "\n");
        }
        const uint32_t len = uint32_t(data.size());
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&len);
        out.insert(out.end(), p, p + 4);
        out.insert(out.end(), data.begin(), data.end());
    }
    const uint8_t end[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    out.insert(out.end(), end, end + 4);
    return out;
}

std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StuffedText : public ::testing::Test {
protected:
    void SetUp() override
    {
        RelayPlan plan;
        plan.players = 130;
        plan.frames = 240;
        plan.leave_at = 100000;
        // The sample's header and first frame, the relay's players walking there.
        static RefDemo real(SamplePath("demos/sample.dm2"));
        ASSERT_GE(real.first, 0) << "the sample the build writes is missing";
        int16_t base[3];
        memcpy(base, real.At(real.first)->ps[0].origin, sizeof base);
        const std::vector<uint8_t> relay = BuildRelay(real, plan, base);
        const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(relay);
        // The header is every block up to the one with "precache".
        size_t header = 0;
        while (header < blocks.size()) {
            const std::string b(relay.begin() + long(blocks[header].offset + 4),
                                relay.begin() + long(blocks[header].offset + 4 + blocks[header].length));
            header++;
            if (b.find("precache") != std::string::npos)
                break;
        }
        bytes = WithStuffedText(relay, header, 20, 5);
    }
    std::vector<uint8_t> bytes;
};

TEST_F(StuffedText, OurClientNeverReceivesARecordedCommand)
{
    Served s;
    ASSERT_TRUE(s.tree.Write("demos/stuffed.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("stuffed.rla", {"+set", "timescale", "4"})) << s.proc.Output();
    TestClient c(s.port, Named("viewer"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    c.QueueStringCmd("player 129");
    ASSERT_TRUE(c.RunUntil([&] { return GotPrint(c, "End of demo reached"); }, 20000)) << s.proc.Output();
    // What it was stuffed is the sign-on's and nothing else.
    for (const std::string& text : c.Got().stuffs)
        EXPECT_TRUE(text.rfind("cmd ", 0) == 0 || text.rfind("precache ", 0) == 0) << text;
    EXPECT_TRUE(s.proc.WaitFor("Recording stuffed \"echo\": not sent to spectators (", 3000)) << s.proc.Output();
    const auto status = s.ConsoleOutput("status");
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](const std::string& l) {
        return l.rfind("stuffed commands of recordings dropped: ", 0) == 0;
    })) << ::testing::PrintToString(status);
}

TEST_F(StuffedText, TheStockClientsConsoleNeverRunsThem)
{
    CINE_NEED_PEERS("quake2/quake2", "quake2/ref_null.so", "run-client.sh");
    const fs::path peers = PeersDir();
    if (geteuid() != 0)
        GTEST_SKIP() << "the peers' script runs the stock client as another user, which needs root";

    Served s;
    ASSERT_TRUE(s.tree.Write("demos/stuffed.rla", std::string(bytes.begin(), bytes.end())));
    ASSERT_TRUE(s.Start("stuffed.rla", {"+set", "timescale", "2"})) << s.proc.Output();
    const fs::path client = MakeTempDir("cine-stuffed-client");
    ASSERT_FALSE(client.empty());
    struct Cleanup {
        fs::path p;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{client};
    // Following recorded player 129 from the start; a question to its console
    // at the end shows whether a stuffed `set` ran.
    const std::string run = "PEER_MAP=" + SamplePath("maps/sample.bsp") +
                            " PEER_CMDS='2:player 129|11:cine_stuffed' timeout 60 bash " +
                            (peers / "run-client.sh").string() + " " + client.string() + " 127.0.0.1:" +
                            std::to_string(s.port) + " 12 >/dev/null 2>&1";
    int status = -1;
    std::thread peer([&] { status = system(run.c_str()); });
    // Half-way: the stock client follows the player the viewers' text used to reach.
    bool following = false;
    for (int i = 0; i < 40 && !following; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (const std::string& l : s.ConsoleOutput("status"))
            following |= l.find(" 129 runner128") != std::string::npos;
    }
    peer.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(following) << s.proc.Output();
    const std::string log = Slurp(client / "client.log");
    ASSERT_NE(log.find("Serverdata packet received."), std::string::npos) << log;
    s.proc.Drain(200);
    EXPECT_TRUE(s.proc.Saw("Recording stuffed \"echo\"")) << s.proc.Output();
    for (const char* mark : kMarks)
        EXPECT_EQ(log.find(mark), std::string::npos) << mark << " ran in the client's console\n" << log;
    EXPECT_EQ(log.find("\"cine_stuffed\" is"), std::string::npos) << "a stuffed `set` ran\n" << log;
    for (const char* bad : {"Illegible server message", "Oversize packet", "CL_ParseServerMessage"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}

} // namespace
} // namespace e2e
