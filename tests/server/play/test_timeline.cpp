// Timelines in-process: a spectator's own timeline, wherever it was put and
// however long it played on, holds the demo state straight playback has at
// its block; a held one stands still; timelines that meet become one; the
// commands' times are read strictly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "server/play/keyframe.h"
#include "server/play/playback.h"
#include "server/play/seek.h"
#include "server/play/timeline.h"
#include "server/view/replay.h"
#include "tests/server/fixture.h"

namespace {

using fixture::Capture;

// What a spectator can be shown of a demo state (as the seek tests take it).
std::string Snapshot(const DemoState* ds, const uint8_t* connected)
{
    std::string s;
    auto put = [&](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    put(&ds->serverdata, sizeof ds->serverdata);
    put(ds->configstrings, sizeof ds->configstrings);
    put(&ds->current_frame, sizeof ds->current_frame);
    const DemoFrame* f = DM2_CurrentFrame(ds);
    put(&f->serverframe, sizeof f->serverframe);
    put(f->present, sizeof f->present);
    for (int n = 0; n < MAX_EDICTS; n++)
        if (BitTest(f->present, n))
            put(&f->entities[n], sizeof f->entities[n]);
    put(&ds->num_players, sizeof ds->num_players);
    for (int p = 0; p < ds->num_players; p++) {
        const DemoPlayer& pl = ds->players[p];
        put(pl.layout, sizeof pl.layout);
        put(pl.inventory, sizeof pl.inventory);
        if (ds->current_frame >= 0)
            put(&pl.ps[ds->current_frame & UPDATE_MASK], sizeof(PlayerState));
    }
    put(ds->seen_origin, sizeof ds->seen_origin);
    if (ds->serverdata.attract == DEMO_RELAY)
        put(connected, MAX_RELAY_PLAYERS / 8);
    return s;
}

class TimelineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new fixture::GameTree; } // with the sample's map and recordings
    static void TearDownTestSuite()
    {
        fixture::ResetServer();
        delete tree;
        tree = nullptr;
    }
    void TearDown() override { fixture::ResetServer(); }

    bool Load(const char* name) { return fixture::StartWithDemo(*tree, name); }

    // Straight playback's snapshot after each number of blocks.
    std::map<int64_t, std::string> Straight(const char* name)
    {
        std::map<int64_t, std::string> out;
        if (!Load(name))
            return out;
        Capture quiet;
        out[Seek_Position()] = Snapshot(&demostate, server.connected);
        while (server.demo && Frame_Parse() > 0)
            out[Seek_Position()] = Snapshot(&demostate, server.connected);
        return out;
    }

    // Spectators in the first n slots (no socket: the queues stay here).
    static void Spectators(int n)
    {
        server.socket = -1;
        for (int i = 0; i < n; i++) {
            Client* cl = &server.clients[i];
            ResetClient(cl);
            cl->state = CS_ACTIVE;
            cl->player = 0;
            cl->flags = SF_DEFAULT;
            cl->ps.fov = 90;
            cl->timeout = UINT64_MAX;
        }
        server.numclients = n;
    }

    // A frame tick of the loop: the shared timeline's block, then the others'.
    static void Tick()
    {
        Capture quiet;
        if (server.demo)
            Frame_Parse();
        Timeline_Frame();
    }

    static inline fixture::GameTree* tree = nullptr;
};

TEST_F(TimelineTest, AnOwnTimelineHoldsStraightPlaybacksStateWhereverItGoes)
{
    // The relay sample always; the real client and server recordings when they are there.
    std::vector<std::string> names = {"sample.rla"};
    for (const char* real : {"base1-dm-4p-60s-Ranger.dm2", "base1-dm-4p-server.dm2"})
        if (cinetest::HaveFixtures({"maps/base1.bsp", std::string("demos/") + real}))
            names.push_back(real);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto straight = Straight(name.c_str());
        ASSERT_GT(straight.size(), 400u);
        ASSERT_TRUE(Load(name.c_str()));
        Spectators(2);
        Client* a = &server.clients[0];
        Client* b = &server.clients[1];
        while (Seek_Position() < 350)
            Tick();
        // Moves each way, across key frames, to the start, onto a key frame's
        // block and the one before it; each followed by frames played.
        const int32_t moves[] = {-100, -7, -250, 30, -(KEY_INTERVAL + 1), -5000, 199, 1};
        for (int32_t move : moves) {
            Replay_Move(a, move);
            Tick();
            ASSERT_FALSE(OnSharedTimeline(a)) << move;
            ASSERT_TRUE(OnSharedTimeline(b));
            for (int i = 0; i < 12; i++) {
                const Timeline* tl = TimelineOf(a);
                ASSERT_EQ(Snapshot(tl->ds, tl->connected), straight.at(tl->position)) << move << " at " << tl->position;
                ASSERT_EQ(Snapshot(&demostate, server.connected), straight.at(Seek_Position()));
                Tick();
            }
        }
        // Held, it stands still; played on, it goes on from there.
        Replay_Hold(a);
        Tick();
        const int64_t held_at = TimelineOf(a)->position;
        for (int i = 0; i < 5; i++)
            Tick();
        EXPECT_TRUE(TimelineOf(a)->held);
        EXPECT_EQ(TimelineOf(a)->position, held_at);
        EXPECT_EQ(Snapshot(DemoOf(a), TimelineOf(a)->connected), straight.at(held_at));
        // (A tick plays the timelines' blocks before it does the commands.)
        Replay_Hold(a);
        Tick();
        Tick();
        EXPECT_FALSE(TimelineOf(a)->held);
        EXPECT_EQ(TimelineOf(a)->position, held_at + 1);
        EXPECT_EQ(Timeline_Count(), 1) << "one timeline moved, none left behind";
        // Ahead past the shared timeline's moment joins it.
        Replay_Move(a, 400);
        Tick();
        EXPECT_TRUE(OnSharedTimeline(a));
        Tick();
        EXPECT_EQ(Timeline_Count(), 0);
        fixture::ResetServer();
    }
}

TEST_F(TimelineTest, SpectatorsAtTheSameMomentShareOneTimeline)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
    Spectators(6);
    while (Seek_Position() < 300)
        Tick();
    // Three go back by the same time in one tick: one timeline for them.
    for (int i = 0; i < 3; i++)
        Replay_Move(&server.clients[i], -100);
    Replay_Move(&server.clients[3], -50);
    Tick();
    EXPECT_EQ(Timeline_Count(), 2);
    EXPECT_EQ(TimelineOf(&server.clients[0]), TimelineOf(&server.clients[2]));
    EXPECT_NE(TimelineOf(&server.clients[0]), TimelineOf(&server.clients[3]));
    // One of the three holds: a copy of its own, at the same moment.
    Replay_Hold(&server.clients[1]);
    Tick();
    EXPECT_EQ(Timeline_Count(), 3);
    EXPECT_TRUE(TimelineOf(&server.clients[1])->held);
    EXPECT_EQ(TimelineOf(&server.clients[1])->position, TimelineOf(&server.clients[0])->position);
    Tick();
    EXPECT_EQ(TimelineOf(&server.clients[1])->position, TimelineOf(&server.clients[0])->position - 1);
    // The 50-behind one goes back 50 more: it meets the two, and they are one.
    Replay_Move(&server.clients[3], -50);
    Tick();
    Tick();
    EXPECT_EQ(TimelineOf(&server.clients[3]), TimelineOf(&server.clients[0]));
    EXPECT_EQ(Timeline_Count(), 2);
    // Their golive: back on the shared timeline, the timeline given up.
    for (int i : {0, 2, 3})
        Replay_GoLive(&server.clients[i]);
    Tick();
    Tick();
    EXPECT_EQ(Timeline_Count(), 1);
    // A table of one: the next shift is refused, nothing moves.
    Cvar_Force("maxtimelines", "1");
    Replay_Move(&server.clients[4], -30);
    Tick();
    EXPECT_TRUE(OnSharedTimeline(&server.clients[4]));
    // A spectator leaving gives its timeline up.
    ResetClient(&server.clients[1]);
    server.numclients--;
    Tick();
    EXPECT_EQ(Timeline_Count(), 0);
}

TEST_F(TimelineTest, ConsoleSeekAndPauseMoveOnlyTheSharedTimeline)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
    Spectators(2);
    while (Seek_Position() < 300)
        Tick();
    Replay_Move(&server.clients[0], -100);
    Tick();
    const int64_t own = TimelineOf(&server.clients[0])->position;
    {
        Capture quiet;
        fixture::Console("seek 0:50\npause\n");
    }
    EXPECT_EQ(Seek_Position(), 500);
    EXPECT_EQ(TimelineOf(&server.clients[0])->position, own);
    // Paused, the other timelines still play (the loop ticks for them).
    EXPECT_TRUE(Timeline_Busy());
    {
        Capture quiet;
        Timeline_Frame();
    }
    EXPECT_EQ(TimelineOf(&server.clients[0])->position, own + 1);
    EXPECT_EQ(Seek_Position(), 500);
}

TEST(ReplayTimes, AreReadStrictly)
{
    const struct {
        const char* text;
        int64_t blocks;
    } cases[] = {
        {"10", 100},    {"2.5", 25},  {"0.1", 1},     {"1:30", 900}, {"60:00", 36000}, {"3600", 36000},
        {"0", -1},      {"0.04", -1}, {"-5", -1},     {"+5", -1},    {"x", -1},        {"", -1},
        {"99999", -1},  {"1:60", -1}, {"1:2:3", -1},  {"5.", -1},    {"5s", -1},       {".5", -1},
        {"3600.1", -1}, {"1 ", -1},   {"1e3", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Replay_ParseSeconds(c.text), c.blocks) << c.text;
}

} // namespace
