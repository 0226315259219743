// Recordings whose map the server does not have: the real-world client demos
// test.dm2 (q2dm1) and testduel.dm2 (q2rdm2, a mod's game directory) play to
// their end with every entity and event reaching the spectator.
#include <filesystem>

#include "tests/e2e/playback_ref.h"
#include "tests/support/proc.h"

namespace e2e {
namespace {

struct Recording {
    const char* demo;
    const char* map;
    int frames;
    int sounds;
};

TEST(MaplessPlayback, RealWorldRecordingsPlayToTheEndWithEverythingVisible)
{
    CINE_NEED_FIXTURES("demos/test.dm2", "demos/testduel.dm2");
    for (const Recording& r : {Recording{"test.dm2", "maps/q2dm1.bsp", 23, 0},
                               Recording{"testduel.dm2", "maps/q2rdm2.bsp", 3199, 614}}) {
        SCOPED_TRACE(r.demo);
        const RefDemo ref(FixturePath(std::string("demos/") + r.demo));
        ASSERT_EQ(int(ref.frames.size()), r.frames);
        Served s;
        // Fast, so the 5 minutes of the duel take seconds.
        ASSERT_TRUE(s.Start(r.demo, {"+set", "timescale", "50"})) << s.proc.Output();
        const std::string warning = std::string("WARNING: map ") + r.map + " not found";
        EXPECT_TRUE(s.proc.Saw(warning)) << s.proc.Output();
        auto status = s.ConsoleOutput("status");
        ASSERT_GE(status.size(), 3u);
        EXPECT_EQ(status[2], std::string("no map file ") + r.map + ": every spectator sees and hears everything");

        // A client without the map asks for it and is refused at once: the
        // server has nothing to offer.
        const std::string home = MakeTempDir("cine-client");
        TestClientOptions o = Named("watcher");
        o.game_dir = home + "/baseq2";
        TestClient c(s.port, o);
        ASSERT_TRUE(c.SignOn(10000)) << s.proc.Output();
        EXPECT_EQ(c.Got().download.requests, std::vector<std::string>{std::string("download ") + r.map});
        EXPECT_EQ(c.Got().download.refusals, 1);
        c.QueueStringCmd("lockpos"); // off: nothing of the recording is held back from the view

        // To the end; then the last frame, which the spectators keep, holds
        // every entity of the recorded one.
        ASSERT_TRUE(c.RunUntil([&] { return GotPrint(c, "End of demo reached"); }, 60000)) << s.proc.Output();
        c.Poll(500);
        const int64_t last = c.Got().LastFrame();
        EXPECT_EQ(last, ref.last);
        const DemoFrame* f = c.Got().Frame(last);
        const RefFrame* want = ref.At(last);
        ASSERT_TRUE(f && want);
        std::vector<int> all;
        for (const EntityState& e : want->present)
            all.push_back(e.number);
        EXPECT_EQ(Held(*f), all);
        EXPECT_GE(c.Got().frames.size(), size_t(r.frames) * 9 / 10) << "a frame per recorded frame";
        EXPECT_EQ(c.Got().parse_errors, 0);
        EXPECT_GE(int(c.Got().sounds.size()), r.sounds * 9 / 10) << "sounds are heard everywhere";
        EXPECT_FALSE(s.proc.Saw("Frame_Parse")) << s.proc.Output();
        EXPECT_EQ(std::count_if(s.proc.Lines().begin(), s.proc.Lines().end(),
                                [&](const std::string& l) { return l.find(warning) != std::string::npos; }),
                  1)
            << "warned once";
        std::filesystem::remove_all(home);
    }
}

} // namespace
} // namespace e2e
