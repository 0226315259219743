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
#include <memory>
#include <string>
#include <vector>

#include "common/demoindex.h"
#include "server/play/keyframe.h"
#include "server/play/playback.h"
#include "server/play/seek.h"
#include "server/view/view.h"
#include "tests/server/fixture.h"
#include "tests/server/playback_env.h"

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

// A client recording whose frames delta-code against frames up to twelve
// back, skip numbers now and then (so a slot may be reused before a later
// frame reads it), and change layouts and configstrings as they go.
std::vector<uint8_t> OlderDeltas()
{
    env::RecordedHeader h(cinetest::SamplePath("demos/sample.dm2"));
    env::DemoBuilder d;
    d.Header(h.sd, h.Table(), *h.baseline);
    static DemoFrame empty;
    std::map<int64_t, std::unique_ptr<DemoFrame>> frames;
    std::map<int64_t, PlayerState> states;
    std::vector<int64_t> order;
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int64_t i = 0, frame = 100; i < 420; i++) {
        frame += next() % 5 == 0 ? 3 : 1;
        const size_t back = order.empty() ? 0 : 1 + next() % std::min<size_t>(12, order.size());
        const int64_t delta = back == 0 || next() % 40 == 0 ? -1 : order[order.size() - back];
        auto f = std::make_unique<DemoFrame>();
        memset(f.get(), 0, sizeof *f);
        f->serverframe = frame;
        for (int n = 1; n <= 30; n++) {
            if ((frame + n) % 7 == 0)
                continue;
            BitSet(f->present, n);
            EntityState& e = f->entities[n];
            e = h.baseline->entities[n];
            e.number = n;
            e.origin[0] = float(n * 10 + frame % 300);
            e.origin[1] = float(n * 5);
            e.origin[2] = float(frame % 50);
            e.modelindex = 1 + n % 3;
            e.frame = int32_t(frame % 40);
        }
        PlayerState ps{};
        ps.pm_type = 0;
        ps.origin[0] = int16_t(frame * 8);
        ps.fov = 90;
        ps.stats[1] = int16_t(frame % 100);
        d.Frame(h.sd, frame, delta);
        WriteByte(&d.b, SVC_PLAYERINFO);
        static const PlayerState kZero{};
        DM2_WritePS(&d.b, &ps, delta >= 0 ? &states[delta] : &kZero);
        WriteByte(&d.b, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&d.b, f.get(), delta >= 0 ? frames[delta].get() : &empty, h.baseline);
        if (i % 37 == 5)
            d.String(SVC_LAYOUT, ("xv 0 yv 0 string \"layout " + std::to_string(i) + "\"").c_str());
        if (i % 23 == 3)
            d.Configstring(CS_PLAYERSKINS + int(i % 4), ("p" + std::to_string(i) + "\\male/grunt").c_str());
        d.Flush();
        states[frame] = ps;
        frames[frame] = std::move(f);
        order.push_back(frame);
    }
    d.EndMarker();
    return d.bytes;
}

class SeekTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree = new fixture::GameTree; // with the sample's map and recordings
        // A recording that goes on to two more levels: the short match, the
        // long one on the same map, then the sample client recording on another map.
        if (cinetest::HaveFixtures({"demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2"})) {
            std::vector<uint8_t> two = WithoutEnd(ReadAll(fixture::Fixture("demos/base1-dm-2p-short.dm2")));
            const std::vector<uint8_t> next =
                WithoutEnd(ReadAll(fixture::Fixture("demos/base1-dm-4p-60s-Ranger.dm2")));
            two.insert(two.end(), next.begin(), next.end());
            const std::vector<uint8_t> third = ReadAll(cinetest::SamplePath("demos/sample.dm2"));
            two.insert(two.end(), third.begin(), third.end());
            WriteAll(tree->Demos() + "/levels.dm2", two);
        }
        WriteAll(tree->Demos() + "/deltas.dm2", OlderDeltas());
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
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-2p-short.dm2");
    Check("base1-dm-4p-60s-Ranger.dm2");
    Check("base1-dm-2p-short.dm2");
}

TEST_F(SeekTest, FramesCodedAgainstOlderFramesMatchStraightPlayback)
{
    Check("deltas.dm2");
}

TEST_F(SeekTest, ServerRecordingMatchesStraightPlayback)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    Check("base1-dm-4p-server.dm2");
}

TEST_F(SeekTest, RelaySampleMatchesStraightPlayback)
{
    Check("sample.rla");
}

TEST_F(SeekTest, LevelChangesMatchStraightPlayback)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    // Levels start after blocks 202 (+5 header blocks) and 850 (+ its header).
    Check("levels.dm2", {300, 100, 900, 210, 205, 206, 207, 800, 2, 5000, 860, 212, 208});
}

// A watching spectator in slot 0, following the recorded player.
Client* Watcher()
{
    Client* cl = &server.clients[0];
    ResetClient(cl);
    cl->state = CS_ACTIVE;
    cl->player = 0;
    cl->flags = SF_DEFAULT;
    cl->ps.fov = 90;
    server.numclients = 1;
    return cl;
}

// Runs a seek without the send step (it would hand the queues to the channel).
bool SeekQuietly(int64_t target, std::string* output = nullptr)
{
    const int socket = server.socket;
    server.socket = -1;
    Capture c;
    const bool moved = Seek_ToBlock(target);
    server.socket = socket;
    if (output)
        *output = c.Stop();
    return moved;
}

TEST_F(SeekTest, SpectatorsGetTheNewMomentWholeAndNothingStale)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
    ASSERT_TRUE(SeekQuietly(600));
    Client* cl = Watcher();
    cl->lastframe = uint64_t(demostate.current_frame);
    static char before[MAX_CONFIGSTRINGS][CS_SIZE];
    memcpy(before, demostate.configstrings, sizeof before);
    // Queued at the old moment: recorded events and one message of the server's own.
    BlockPrintf(&cl->reliable, 1, "old obituary\n");
    WriteByte(&cl->reliable, SVC_STUFFTEXT);
    WriteString(&cl->reliable, "cmd kept\n");
    WriteByte(&cl->reliable, SVC_CENTERPRINT); // the server's own, as pause's
    WriteString(&cl->reliable, "Paused");
    WriteByte(&cl->reliable, SVC_LAYOUT);
    WriteString(&cl->reliable, "old scoreboard");
    BlockPrintf(&cl->datagram, 1, "old unreliable\n");

    std::string out;
    ASSERT_TRUE(SeekQuietly(150, &out));
    EXPECT_EQ(out, "Playback at 0:15 of 1:03\n");
    EXPECT_EQ(cl->lastframe, NO_FRAME) << "the next frame is coded from the baselines";
    EXPECT_EQ(cl->datagram.length, 0u);
    bool ok = false;
    const auto msgs = env::Messages(cl->reliable, &ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].id, SVC_STUFFTEXT);
    ASSERT_GT(msgs.size(), 1u);
    EXPECT_EQ(msgs[1].id, SVC_CENTERPRINT);
    EXPECT_EQ(env::Count(msgs, SVC_PRINT), 0);
    std::vector<int> changed, sent;
    for (int n = 0; n < MAX_CONFIGSTRINGS; n++)
        if (memcmp(before[n], demostate.configstrings[n], CS_SIZE) != 0)
            changed.push_back(n);
    std::string layout;
    for (const auto& m : msgs) {
        if (m.id == SVC_CONFIGSTRING) {
            sent.push_back(m.index);
            EXPECT_EQ(m.text, demostate.configstrings[m.index]);
        }
        if (m.id == SVC_LAYOUT)
            layout = m.text;
    }
    EXPECT_FALSE(changed.empty()) << "the scores differ between the two moments";
    EXPECT_EQ(sent, changed);
    EXPECT_EQ(env::Count(msgs, SVC_LAYOUT), 1);
    EXPECT_EQ(layout, demostate.players[0].layout);
    EXPECT_EQ(env::Count(msgs, SVC_INVENTORY), 1);
}

TEST_F(SeekTest, AcrossALevelChangeSpectatorsSignOnAgainToTheRightMap)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("levels.dm2"));
    struct Case {
        int64_t target;
        const char* map;
        bool reconnect;
    } cases[] = {
        {100, "base1", false}, {300, "base1", true}, {320, "base1", false}, {900, "sample", true},
        {950, "sample", false}, {50, "base1", true}, {2, "base1", false},
    };
    for (const Case& c : cases) {
        Client* cl = Watcher();
        const int spawncount = server.spawncount;
        ASSERT_TRUE(SeekQuietly(c.target)) << c.target;
        EXPECT_STREQ(server.mapname->string, c.map) << c.target;
        EXPECT_EQ(cl->state == CS_FREE, c.reconnect) << c.target;
        EXPECT_EQ(server.spawncount != spawncount, c.reconnect) << c.target;
        EXPECT_EQ(strcmp(server.out_serverdata.levelname, demostate.serverdata.levelname), 0) << c.target;
    }
}

TEST_F(SeekTest, PauseAndUnpauseTellTheSpectators)
{
    ASSERT_TRUE(Load("sample.dm2"));
    Client* cl = Watcher();
    struct Case {
        const char* line;
        const char* output;
        const char* centerprint; // null: none
        bool paused;
    } cases[] = {
        {"pause\n", "Paused at 0:00\n", "Paused", true},
        {"pause\n", "Already paused\n", nullptr, true},
        {"unpause\n", "Unpaused\n", "Playing", false},
        {"unpause\n", "Not paused\n", nullptr, false},
    };
    for (const Case& c : cases) {
        BlockRewind(&cl->reliable);
        Capture out;
        fixture::Console(c.line);
        EXPECT_EQ(out.Stop(), c.output);
        EXPECT_EQ(Seek_Paused(), c.paused);
        const auto msgs = env::Messages(cl->reliable);
        ASSERT_EQ(msgs.size(), c.centerprint ? 1u : 0u) << c.line;
        if (c.centerprint) {
            EXPECT_EQ(msgs[0].id, SVC_CENTERPRINT);
            EXPECT_EQ(msgs[0].text, c.centerprint);
        }
    }
    // A new recording starts playing.
    {
        Capture quiet;
        fixture::Console("pause\n");
    }
    ASSERT_TRUE(Load("sample.dm2"));
    EXPECT_FALSE(Seek_Paused());
}

TEST_F(SeekTest, ARecordingThatCannotBeReadAgainOnlyGoesForward)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
    Key_Reset(nullptr, server.demo, &demostate); // as standard input is
    ASSERT_FALSE(Key_Seekable());
    ASSERT_TRUE(SeekQuietly(Seek_Position() + 40));
    EXPECT_EQ(Seek_Position(), 40);
    std::string out;
    EXPECT_FALSE(SeekQuietly(10, &out));
    EXPECT_EQ(out, "seek: this recording cannot be played backwards\n");
    EXPECT_EQ(Seek_Position(), 40);

    // Forward across a level change, the spectators follow it.
    ASSERT_TRUE(Load("levels.dm2"));
    Key_Reset(nullptr, server.demo, &demostate);
    Client* cl = Watcher();
    ASSERT_TRUE(SeekQuietly(100));
    EXPECT_EQ(cl->state, CS_ACTIVE);
    ASSERT_TRUE(SeekQuietly(300));
    EXPECT_EQ(cl->state, CS_FREE) << "sent to sign on to the next level";
    EXPECT_EQ(demostate.num_players, 1);
    EXPECT_EQ(Seek_Position(), 300);
}

TEST_F(SeekTest, KeyFramesAreCompactAndGoWithTheRecording)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
    Key_Build(INT64_MAX, 0);
    const KeyMemory m = Key_Memory();
    EXPECT_EQ(Key_Built(), 638);
    EXPECT_EQ(m.frames, 7) << "one at the start, then one every 100 blocks";
    EXPECT_EQ(m.levels, 1);
    // Far below one whole frame slot (86 KB): only what the next frames need.
    EXPECT_LT(m.frame_bytes / uint64_t(m.frames), 16u * 1024);
    const size_t blocks = Z_Count();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(SeekQuietly(500 - 150 * i));
        ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
        Key_Build(INT64_MAX, 0);
    }
    EXPECT_EQ(Z_Count(), blocks) << "a new load frees the old key frames";
}

TEST_F(SeekTest, IdleWorkBuildsTheKeyFramesAhead)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-server.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-server.dm2"));
    EXPECT_EQ(Key_Built(), 0);
    EXPECT_EQ(Key_Memory().frames, 1) << "the header's";
    int turns = 0;
    while (Key_Built() < 587 && turns < 10000) {
        Seek_Idle();
        turns++;
    }
    EXPECT_EQ(Key_Built(), 587);
    EXPECT_EQ(Key_Memory().frames, 6);
    Seek_Idle(); // at the end: nothing more, nothing broken
    EXPECT_EQ(Key_Built(), 587);
    EXPECT_TRUE(Key_Done()) << "a finished recording is not read again on every turn";
    EXPECT_EQ(Seek_Position(), 0) << "playback itself did not move";
}

TEST_F(SeekTest, AStreamOnlyMovesAheadByATime)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    ASSERT_TRUE(Load("base1-dm-4p-60s-Ranger.dm2"));
    Key_Reset(nullptr, nullptr, &demostate);
    // A handle on a pipe, as standard input is: it has no position. (How a
    // stream is read is the stream reader's business; only the refusals are
    // checked here.)
    fclose(server.demo->file);
    server.demo->file = popen("true", "r");
    ASSERT_NE(server.demo->file, nullptr);
    ASSERT_LT(pftell(server.demo), 0);
    struct Case {
        const char* line;
        const char* output; // the start of it
    } cases[] = {
        {"seek 0:10\n", "seek: only seek +seconds in a recording read as a stream\n"},
        {"seek -5\n", "seek: only seek +seconds in a recording read as a stream\n"},
        {"seek 0\n", "seek: only seek +seconds in a recording read as a stream\n"},
        {"seek +5\n", "Playback at "},
    };
    for (const Case& c : cases) {
        Capture out;
        fixture::Console(c.line);
        EXPECT_EQ(out.Stop().rfind(c.output, 0), 0u) << c.line;
    }
    pclose(server.demo->file);
    server.demo->file = fopen("/dev/null", "rb");
}

TEST(SeekTime, ArgumentsInSecondsAndClockTimes)
{
    struct Case {
        const char* text;
        bool ok;
        int64_t target; // blocks, from 1000 blocks played
    } cases[] = {
        {"+30", true, 1300}, {"-30", true, 700}, {"5:00", true, 3000}, {"0", true, 0},
        {"90", true, 900}, {"1:02:03", true, 37230}, {"+1:30", true, 1900}, {"-2.5", true, 975},
        {"+0.05", true, 1001}, {"", false, 0}, {"+", false, 0}, {"abc", false, 0},
        {"5:60", false, 0}, {"1:2:3:4", false, 0}, {"1.5:00", false, 0}, {"5:", false, 0},
        {"-x", false, 0}, {"3e2", false, 0}, {"0x10", false, 0}, {"inf", false, 0}, {"1.", false, 0},
        {"1:30.5", true, 905}, {"++1", false, 0},
    };
    for (const Case& c : cases) {
        int64_t t = -1;
        EXPECT_EQ(Seek_ParseTime(c.text, 1000, &t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t, c.target) << c.text;
        }
    }
}

} // namespace
