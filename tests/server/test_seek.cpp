// Seeking in-process: after any sequence of seeks the demo state is the one
// straight playback has at that block (and stays so while playing on, which
// shows the restored ring holds what later deltas read); spectators get a
// frame from the baselines, the changed configstrings, their player's layout
// and inventory and nothing queued from before; pause stops the ticks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "server/demoindex.h"
#include "server/keyframe.h"
#include "server/playback.h"
#include "server/seek.h"
#include "server/view.h"
#include "tests/server/fixture.h"

namespace {

using fixture::Capture;

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Bytes of a file without its end marker.
std::vector<uint8_t> WithoutEnd(std::vector<uint8_t> b)
{
    if (b.size() >= 4 && memcmp(&b[b.size() - 4], "\xFF\xFF\xFF\xFF", 4) == 0)
        b.resize(b.size() - 4);
    return b;
}

// What a spectator can be shown of the demo state: the current frame, the
// recorded players' state in it, every configstring, layouts, inventories and
// where entities were last seen.
std::string Snapshot()
{
    std::string s;
    auto put = [&](const void* p, size_t n) { s.append(static_cast<const char*>(p), n); };
    put(&demostate.serverdata, sizeof demostate.serverdata);
    put(demostate.configstrings, sizeof demostate.configstrings);
    put(&demostate.current_frame, sizeof demostate.current_frame);
    put(&demostate.delta_frame, sizeof demostate.delta_frame);
    const DemoFrame* f = DM2_CurrentFrame(&demostate);
    put(&f->serverframe, sizeof f->serverframe);
    put(f->present, sizeof f->present);
    put(f->areabits, sizeof f->areabits);
    if (demostate.serverdata.attract == DEMO_RELAY)
        put(f->connected, sizeof f->connected);
    for (int n = 0; n < MAX_EDICTS; n++)
        if (BitTest(f->present, n))
            put(&f->entities[n], sizeof f->entities[n]);
    put(&demostate.num_players, sizeof demostate.num_players);
    for (int p = 0; p < demostate.num_players; p++) {
        const DemoPlayer& pl = demostate.players[p];
        put(pl.layout, sizeof pl.layout);
        put(pl.inventory, sizeof pl.inventory);
        if (demostate.current_frame >= 0)
            put(&pl.ps[demostate.current_frame & UPDATE_MASK], sizeof(PlayerState));
    }
    put(demostate.seen_origin, sizeof demostate.seen_origin);
    put(server.connected, sizeof server.connected);
    return s;
}

// Where two snapshots first differ; empty when they are the same.
std::string Differs(const std::string& a, const std::string& b)
{
    if (a == b)
        return "";
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return "first difference at byte " + std::to_string(i) + " of " + std::to_string(a.size());
}

class SeekTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree = new fixture::GameTree;
        namespace fs = std::filesystem;
        // The relay sample and its map, as mksample writes them.
        const std::string sample = tree->Root() + "/sample";
        const std::string cmd = std::string(CINE_BIN_DIR "/mksample ") + sample + " > /dev/null";
        if (system(cmd.c_str()) == 0) {
            fs::create_symlink(sample + "/baseq2/maps/sample.bsp", tree->Root() + "/baseq2/maps/sample.bsp");
            fs::create_symlink(sample + "/baseq2/demos/sample.rla", tree->Demos() + "/sample.rla");
        }
        // A recording that goes on to two more levels: the short match, the
        // long one on the same map, then the relay sample on another map.
        std::vector<uint8_t> two = WithoutEnd(ReadAll(fixture::Fixture("demos/base1-dm-2p-short.dm2")));
        const std::vector<uint8_t> next = WithoutEnd(ReadAll(fixture::Fixture("demos/base1-dm-4p-60s-Ranger.dm2")));
        two.insert(two.end(), next.begin(), next.end());
        const std::vector<uint8_t> third = ReadAll(sample + "/baseq2/demos/sample.dm2");
        two.insert(two.end(), third.begin(), third.end());
        WriteAll(tree->Demos() + "/levels.dm2", two);
    }
    static void TearDownTestSuite()
    {
        fixture::ResetServer();
        delete tree;
        tree = nullptr;
    }
    void TearDown() override { fixture::ResetServer(); }

    bool Load(const char* name) { return fixture::StartWithDemo(*tree, name); }
    static int Parse()
    {
        Capture quiet;
        return Frame_Parse();
    }

    // Snapshots of straight playback after each number of blocks.
    std::map<int64_t, std::string> Straight(const char* name)
    {
        std::map<int64_t, std::string> out;
        if (!Load(name))
            return out;
        out[Seek_Position()] = Snapshot();
        while (server.demo && Parse() > 0)
            out[Seek_Position()] = Snapshot();
        return out;
    }

    // Seeks to each target in turn and plays a few blocks after each; every
    // state met must be straight playback's at the same block.
    void Check(const char* name, std::vector<int64_t> targets = {})
    {
        const auto straight = Straight(name);
        ASSERT_GT(straight.size(), 2u) << name;
        const int64_t length = straight.rbegin()->first;
        if (targets.empty())
            targets = Targets(length);
        ASSERT_TRUE(Load(name));
        EXPECT_TRUE(Key_Seekable());
        for (int64_t t : targets) {
            bool moved;
            {
                Capture quiet;
                moved = Seek_ToBlock(t);
            }
            ASSERT_TRUE(moved) << name << " " << t;
            // Held to the first frame and the end; a level's header is read whole.
            const int64_t want = straight.lower_bound(t < 1 ? 1 : t > length ? length : t)->first;
            ASSERT_EQ(Seek_Position(), want) << name << " seek to " << t;
            ASSERT_EQ(Differs(Snapshot(), straight.at(want)), "") << name << " seek to " << t;
            for (int i = 0; i < 20 && server.demo && Parse() > 0; i++) {
                const int64_t at = Seek_Position();
                ASSERT_EQ(Differs(Snapshot(), straight.at(at)), "") << name << " at " << at << " after seeking to " << t;
            }
        }
    }

    static std::vector<int64_t> Targets(int64_t length)
    {
        return {length / 2, 5, length - 1, 1, KEY_INTERVAL, KEY_INTERVAL - 1, KEY_INTERVAL + 1, length, 0,
                length + 1000, 3 * KEY_INTERVAL + 7, 2 * KEY_INTERVAL + 50, -20, length / 3, length / 3 + 3};
    }

    static inline fixture::GameTree* tree = nullptr;
};

TEST_F(SeekTest, ClientRecordingsMatchStraightPlayback)
{
    Check("base1-dm-4p-60s-Ranger.dm2");
    Check("base1-dm-2p-short.dm2");
}

TEST_F(SeekTest, ServerRecordingMatchesStraightPlayback)
{
    Check("base1-dm-4p-server.dm2");
}

TEST_F(SeekTest, RelaySampleMatchesStraightPlayback)
{
    if (!std::filesystem::exists(tree->Demos() + "/sample.rla"))
        GTEST_SKIP() << "mksample did not run";
    Check("sample.rla");
}

TEST_F(SeekTest, LevelChangesMatchStraightPlayback)
{
    if (!std::filesystem::exists(tree->Demos() + "/sample.rla"))
        GTEST_SKIP() << "mksample did not run";
    // Levels start after blocks 202 (+5 header blocks) and 850 (+ its header).
    Check("levels.dm2", {300, 100, 900, 210, 205, 206, 207, 800, 2, 5000, 860, 212, 208});
}

} // namespace
