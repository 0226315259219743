// Recordings as users have them, served by the real binary: damaged files end
// playback with their message at the console and the spectators, who stay
// for the next map; a recording across a level change plays on.
#include <unistd.h>

#include "tests/e2e/playback_ref.h"
#include "tests/support/demo_blocks.h"

namespace e2e {
namespace {

std::string ReadFixture(const std::string& rel)
{
    std::string out;
    FILE* f = fopen(FixturePath(rel).c_str(), "rb");
    if (!f)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}



// Offset, inside block k's data, of its packet entities' body.
size_t PacketEntitiesBody(const std::string& f, const cinetest::BlockSpan& s)
{
    // The block is decoded alone, without the recording's header before it, so the protocol, the
    // recording type and the one player are filled in by hand.
    static DemoState ds;
    DM2_Init(&ds);
    ds.serverdata.protocol = 34;
    ds.serverdata.attract = 1;
    DemoPlayer player{};
    ds.players = &player;
    ds.num_players = 1;
    DM2Walk w;
    DM2_WalkInit(&w, &ds);
    std::string data = f.substr(s.offset + 4, s.length);
    Block b;
    BlockInit(&b, data.data(), data.size());
    b.length = data.size();
    size_t at = 0;
    // The offset counts from the start of the block's data, after the 4-byte length. It stays 0
    // when the block has no such message, which the test asserts against.
    DM2_WalkBlock(
        &w, &b,
        [](const DM2Message* m, void* user) {
            if (m->id != SVC_PACKETENTITIES)
                return 0;
            *static_cast<size_t*>(user) = m->body;
            return 1;
        },
        &at);
    return at;
}

// The name a damaged file is served under and the exact print spectators must get, newline
// included.
struct Fault {
    const char* name;
    const char* text;
};

// Damages the same block in three ways and plays each file on a server of its own. The spectator
// must hear the message once, keep getting frames and stay connected until a map command starts
// another recording.
TEST(BadDemos, EndPlaybackWithTheirMessageAndTheNextMapPlays)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    const std::string good = ReadFixture(std::string("demos/") + kLongDemo);
    const std::vector<cinetest::BlockSpan> blocks = cinetest::DemoBlocks(good);
    ASSERT_GT(blocks.size(), 80u);
    const cinetest::BlockSpan& k = blocks[60];

    // The length stays but only half the data it promises follows: of a 200-byte block, 4 + 100
    // bytes are left.
    std::string cut = good.substr(0, k.offset + 4 + k.length / 2);
    std::string badid = good;
    badid[k.offset + 4] = 0;  // the block's first id: SVC_FRAME becomes 0
    std::string cutmsg = good;
    const size_t pe = PacketEntitiesBody(good, k);
    ASSERT_GT(pe, 0u);
    // The message ends three bytes into its body. The length is rewritten and the rest of the
    // block removed, so the next block still starts where the reader expects it. With the body at
    // 50 in a 200-byte block, the new length is 53 and 147 bytes go.
    const uint32_t shorter = uint32_t(pe + 3);
    memcpy(&cutmsg[k.offset], &shorter, 4);
    cutmsg.erase(k.offset + 4 + shorter, k.length - shorter);

    const struct {
        Fault f;
        const std::string* bytes;
    } table[] = {
        {{"cut.dm2", "ReadFrame: Error reading from demo file\n"}, &cut},
        {{"badid.dm2", "Frame_Parse: Unknown server command id 0\n"}, &badid},
        {{"cutmsg.dm2", "Frame_Parse: Error reading SVC_PACKETENTITIES message\n"}, &cutmsg},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.f.name);
        Served s;
        ASSERT_TRUE(s.tree.Write(std::string("demos/") + c.f.name, *c.bytes));
        ASSERT_TRUE(s.Start(c.f.name, {"+set", "timescale", "4"})) << s.proc.Output();
        TestClient watcher(s.port, Named("watcher"));
        ASSERT_TRUE(watcher.SignOn()) << s.proc.Output();
        ASSERT_TRUE(watcher.RunUntil([&] { return GotPrint(watcher, c.f.text); }, 20000)) << s.proc.Output();
        EXPECT_TRUE(s.proc.WaitFor(std::string(c.f.text).substr(0, std::string(c.f.text).size() - 1), 3000));
        // The spectator stays, on the last frame played, and hears it once.
        size_t frames = watcher.Got().frames.size();
        // Frames must keep arriving after playback has ended, so the log has to grow during this
        // wait.
        watcher.Poll(500);
        EXPECT_GT(watcher.Got().frames.size(), frames);
        EXPECT_EQ(watcher.Got().disconnects, 0);
        int told = 0;
        for (const auto& p : watcher.Got().prints)
            told += p.text == c.f.text;
        EXPECT_EQ(told, 1);
        auto st = s.ConsoleOutput("status");
        ASSERT_GE(st.size(), 3u);
        // The text searched for is 7 characters long, so this holds only when its first match
        // closes the line; a line without it gives npos and fails.
        EXPECT_EQ(st[2].find(", ended"), st[2].size() - 7) << st[2];
        EXPECT_TRUE(s.proc.Running());

        ASSERT_TRUE(s.Console(std::string("map ") + kShortDemo));
        EXPECT_TRUE(watcher.RunUntil([&] { return GotPrint(watcher, "Server restart\n"); }, 3000));
        TestClient next(s.port, Named("next"));
        ASSERT_TRUE(next.SignOn()) << s.proc.Output();
        ASSERT_TRUE(next.RunUntil([&] { return next.Got().frames.size() >= 5; }, 5000));
        EXPECT_STREQ(next.Got().state->serverdata.levelname, "Outer Base");
        EXPECT_EQ(next.Got().parse_errors, 0);
    }
}

// The second recording's header comes where the first one's next block would be. The server must
// take it as a new level: the spectator is told to reconnect, and a client signing on then gets
// the second recording's data.
TEST(LevelChange, ARecordingAcrossALevelChangePlaysOn)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    // The short recording without its end marker, then the long one whole.
    std::string first = ReadFixture(std::string("demos/") + kShortDemo);
    const std::vector<cinetest::BlockSpan> a = cinetest::DemoBlocks(first);
    // Cuts the file right after the last block's data: an offset of 1000 and a length of 96 leave
    // 1100 bytes.
    first.resize(a.back().offset + 4 + a.back().length);
    const std::string spliced = first + ReadFixture(std::string("demos/") + kLongDemo);
    static RefDemo second(FixturePath(std::string("demos/") + kLongDemo));

    Served s;
    ASSERT_TRUE(s.tree.Write("demos/twolevels.dm2", spliced));
    ASSERT_TRUE(s.Start("twolevels.dm2", {"+set", "timescale", "5"})) << s.proc.Output();
    TestClient c(s.port, Named("traveller"));
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().reconnects > 0; }, 30000)) << s.proc.Output();
    EXPECT_TRUE(GotPrint(c, "Server restart\n"));
    EXPECT_EQ(c.Got().LastFrame(), 246) << "the first level played to its last frame";
    EXPECT_FALSE(s.proc.Saw("Pre-frame")) << s.proc.Output();
    EXPECT_FALSE(s.proc.Saw("End of demo reached"));

    // The first client has only noted the reconnect, so a fresh one of the same name signs on to
    // the second level.
    TestClient again(s.port, Named("traveller"));
    ASSERT_TRUE(again.SignOn()) << s.proc.Output();
    const Received& rx = again.Got();
    EXPECT_EQ(rx.configstrings.at(CS_PLAYERSKINS), std::string(second.ds->configstrings[CS_PLAYERSKINS]));
    ASSERT_TRUE(again.RunUntil([&] { return rx.frames.size() >= 10; }, 5000));
    const FrameLog& fl = rx.frames.back();
    // The server sends the recording's own frame numbers, so the number received picks the
    // reference frame. Origins are compared exactly, without a tolerance.
    ASSERT_GE(fl.frame, second.first);
    ASSERT_LE(fl.frame, second.last);
    const RefFrame* r = second.At(fl.frame);
    ASSERT_NE(r, nullptr);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(rx.ps[fl.frame & UPDATE_MASK].origin[k], r->ps[0].origin[k]) << "frame " << fl.frame;
}

} // namespace
} // namespace e2e
