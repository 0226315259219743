// What the module adds to each client's packets on a stock server's wire
// (the test host models it): over whole recordings, with spectators joining
// at busy moments, switching players, toggling the status bar and opening
// menus, no frame is lost to the module's messages: never more than the
// frame leaves room for in one datagram, nothing reliable in front of a full
// frame.
#include <cstdio>
#include <filesystem>

#include "tests/game/game_env.h"

namespace gametest {
namespace {

struct Wire : GameTest {
    struct Result {
        gamehost::WireStats worst;
        int lost = 0;
        int cut = 0;
    };

    // Plays the recording to its end with spectators joining along the way.
    Result Play(const std::string& demo, int frames)
    {
        Result r;
        EXPECT_TRUE(Start(demo, {{"maxclients", "8"}})) << host->LastError();
        struct Joiner {
            int at;
            std::vector<std::pair<int, std::string>> commands; // (frames after joining, command)
        };
        const std::vector<Joiner> joiners = {
            {0, {{40, "player 2"}, {80, "statusbar"}, {81, "statusbar"}, {120, "inven"}, {122, "invnext"}}},
            {25, {{10, "lockpos"}, {60, "player 1"}, {90, "menu players"}, {95, "invuse"}}},
            {frames / 3, {{5, "player 0"}, {30, "player 1"}, {31, "putaway"}}},
            {frames / 2, {{1, "player 3"}, {2, "player 1"}, {3, "menu settings"}, {4, "invnext"}, {5, "invuse"}}},
            {frames * 2 / 3, {}},
        };
        std::vector<int> slot(joiners.size(), -1);
        for (int f = 0; f < frames && host->Running(); f++) {
            for (size_t j = 0; j < joiners.size(); j++) {
                if (joiners[j].at == f)
                    slot[j] = Join("j" + std::to_string(j));
                for (const auto& [after, cmd] : joiners[j].commands)
                    if (slot[j] >= 0 && f == joiners[j].at + after)
                        host->Command(slot[j], cmd);
            }
            host->Frame();
            // The messages are only counted by the wire model; the test keeps none.
            for (int s : slot)
                if (s >= 0)
                    ClearMessages(s);
        }
        for (int s : slot) {
            if (s < 0)
                continue;
            const gamehost::WireStats& w = host->Wire(s);
            r.worst.max_frame = std::max(r.worst.max_frame, w.max_frame);
            r.worst.max_unreliable = std::max(r.worst.max_unreliable, w.max_unreliable);
            r.worst.max_packet = std::max(r.worst.max_packet, w.max_packet);
            r.worst.overflowed += w.overflowed;
            r.worst.dumped += w.dumped;
            r.worst.reliable_overflowed += w.reliable_overflowed;
            r.worst.packets += w.packets;
            r.cut += w.cut;
        }
        printf("%-28s packets %5d  frame max %4zu  module max %4zu  packet max %4zu  cut %3d  overflowed %d  dumped %d\n",
               demo.c_str(), r.worst.packets, r.worst.max_frame, r.worst.max_unreliable, r.worst.max_packet, r.cut,
               r.worst.overflowed, r.worst.dumped);
        return r;
    }
};

TEST_F(Wire, NoFrameIsLostToTheModulesMessages)
{
    struct Case {
        const char* demo;
        int frames;
    } cases[] = {{kRanger, 640}, {kShort, 205}, {kServer, 590}, {"sample.dm2", 633}, {"sample.rla", 633}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo);
        NewHost();
        if (std::string(c.demo).rfind("sample", 0) == 0) {
            if (!std::filesystem::exists(tree.Path("maps/sample.bsp"))) {
                ASSERT_TRUE(tree.Link("maps/sample.bsp", cinetest::SamplePath("maps/sample.bsp")));
            }
            ASSERT_TRUE(tree.Link(std::string("demos/") + c.demo, cinetest::SamplePath(std::string("demos/") + c.demo)));
        }
        const Result r = Play(c.demo, c.frames);
        EXPECT_EQ(r.worst.overflowed, 0);
        EXPECT_EQ(r.worst.dumped, 0);
        EXPECT_EQ(r.worst.reliable_overflowed, 0);
    }
}

} // namespace
} // namespace gametest
