// The map a demo names is loaded for visibility; a broken one stops the
// server with a message instead of hanging or crashing it (a missing one is
// no error: see the map-less playback tests).
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/e2e/e2e.h"

namespace e2e {
namespace {

// Binary mode keeps the bytes as they are in the file. A file that cannot be opened gives an empty
// string, which Base1With checks before patching.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The memcpy lets the offset be unaligned and reads in the host's byte order. Nothing checks the
// range: the caller must keep at + 4 within f.
int32_t Long(const std::string& f, size_t at)
{
    int32_t v;
    memcpy(&v, f.data() + at, 4);
    return v;
}

void SetLong(std::string& f, size_t at, int32_t v) { memcpy(f.data() + at, &v, 4); }

// The real base1 with one change; lump n's header is at 8 + 8n.
std::string Base1With(void (*patch)(std::string&))
{
    std::string f = ReadAll(FixturePath("maps/base1.bsp"));
    // The patches index straight into the bytes, so they must not run on an empty string.
    if (!f.empty())
        patch(f);
    return f;
}

TEST(Maps, BrokenMapIsRefusedAndTheServerIdles)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    static constexpr const char* kRefused =
        "map: demos/base1-dm-2p-short.dm2: its map maps/base1.bsp is not a readable BSP file; nothing is playing";
    // A lump header is an offset followed by a length, so lump 1 (planes) has its length at 8 + 8
    // + 4 = 20. A plane takes 20 bytes, so 30 is no whole number of planes. Base1With takes a
    // plain function pointer, so these lambdas cannot capture anything.
    const Case cases[] = {
        {"not IBSP", Base1With([](std::string& f) { f[0] = 'X'; }), kRefused},
        {"planes lump of 30 bytes", Base1With([](std::string& f) { SetLong(f, 8 + 8 * 1 + 4, 30); }), kRefused},
        {"cut short", Base1With([](std::string& f) { f.resize(f.size() / 2); }), kRefused},
        {"node 0 is its own child", Base1With([](std::string& f) {
             // Lump 4 holds the nodes. A node starts with its plane number, then its two children,
             // so byte 4 of the lump is node 0's first child; 0 there points back at node 0.
             const int32_t nodes = Long(f, 8 + 8 * 4);
             SetLong(f, size_t(nodes) + 4, 0);
         }),
         kRefused},
        {"node child past the nodes", Base1With([](std::string& f) {
             // A node is 28 bytes, so len / 28 is the node count and one more than the last valid
             // index: a lump of 280 bytes has nodes 0 to 9, and the child becomes 10. Byte 8 is
             // node 0's second child.
             const int32_t nodes = Long(f, 8 + 8 * 4), len = Long(f, 8 + 8 * 4 + 4);
             SetLong(f, size_t(nodes) + 8, len / 28);
         }),
         kRefused},
        {"visibility row outside the lump", Base1With([](std::string& f) {
             // Lump 3 starts with the cluster count, then row offsets counted from the start of
             // the lump. Byte 4 is the first cluster's first offset, here moved 100 bytes past the
             // lump's end.
             const int32_t vis = Long(f, 8 + 8 * 3), len = Long(f, 8 + 8 * 3 + 4);
             SetLong(f, size_t(vis) + 4, len + 100);
         }),
         kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        // Written before the start, so the damaged map is the one the server's first load finds.
        ASSERT_TRUE(s.tree.Write("maps/base1.bsp", c.bytes));
        ASSERT_TRUE(s.Start(kShortDemo)) << s.proc.Output();
        EXPECT_TRUE(s.proc.Saw(c.message)) << s.proc.Output();
        auto out = s.ConsoleOutput("status");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "demo: none");
        // The socket is open: browsers are answered, spectators told to wait.
        TestClient t(s.port);
        std::string reply;
        // The challenge is meant to fail; what matters is the text of the refusal left in reply.
        EXPECT_FALSE(t.GetChallenge(2000, &reply));
        EXPECT_EQ(ReplyText(reply), "No recording is playing yet; try again later.\n");
        t.SendConnectionless("info 34\n");
        EXPECT_TRUE(t.WaitConnectionless(2000));
    }
}

TEST(Maps, BrokenMapOnChangeLeavesWhatPlays)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    Served s;
    // The first recording starts before the broken map is written, so only the later `map` command
    // meets it.
    ASSERT_TRUE(s.Start(kShortDemo)) << s.proc.Output();
    TestClient c(s.port, Named("viewer"));
    ASSERT_TRUE(c.SignOn());
    // The next load finds a map that would loop the tree walk.
    ASSERT_TRUE(s.tree.Write("maps/base1.bsp", Base1With([](std::string& f) {
        const int32_t nodes = Long(f, 8 + 8 * 4);
        SetLong(f, size_t(nodes) + 4, 0);
    })));
    s.proc.Send("map " + std::string(kLongDemo));
    EXPECT_TRUE(s.proc.WaitFor(std::string("map: demos/") + kLongDemo +
                                   ": its map maps/base1.bsp is not a readable BSP file; still playing " + kShortDemo,
                               3000))
        << s.proc.Output();
    // Counted after the refusal was printed, so the five further frames show that playback went on
    // past it.
    const size_t frames = c.Got().frames.size();
    EXPECT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= frames + 5; }, 3000));
    EXPECT_EQ(c.Got().disconnects, 0);
    EXPECT_EQ(c.Got().reconnects, 0);
    auto out = s.ConsoleOutput("status");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], std::string("demo: ") + kShortDemo);
}

} // namespace
} // namespace e2e
