// Following a recording as it is written: what counts as whole at every
// point a writer can be cut, where playback starts in a recording that is
// already long, and how it waits and ends.
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/demoindex.h"
#include "common/dm2_walk.h"
#include "common/pack.h"
#include "server/play/live.h"
#include "server/play/origin.h"
#include "server/play/playback.h"
#include "server/play/seek.h"
#include "tests/server/fixture.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/demo_walk.h"

using fixture::Capture;
using fixture::GameTree;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Recording {
    std::string bytes;
    size_t frames_at = 0;       // the first frame block
    std::vector<uint64_t> ends; // where each unit of playback ends, in order
    std::vector<int> kinds;     // LIVE_BLOCK or LIVE_END
};

// A client recording's header and first frames, the same level again (a level
// change, its header in several blocks) with two more frames, and the end marker.
Recording ClientWithLevelChange()
{
    const std::string f = ReadAll(fixture::Fixture("demos/base1-dm-2p-short.dm2"));
    const auto blocks = cinetest::DemoBlocks(f);
    auto span = [&](size_t from, size_t to) {
        return f.substr(blocks[from].offset, blocks[to].offset - blocks[from].offset);
    };
    Recording r;
    const std::string header = span(0, 5);
    r.bytes = header + span(5, 8);
    r.frames_at = header.size();
    uint64_t at = r.frames_at;
    for (size_t k = 5; k < 8; k++)
        r.ends.push_back(at += 4 + blocks[k].length), r.kinds.push_back(LIVE_BLOCK);
    r.bytes += header;
    r.ends.push_back(at += header.size()), r.kinds.push_back(LIVE_BLOCK);
    r.bytes += span(8, 10);
    for (size_t k = 8; k < 10; k++)
        r.ends.push_back(at += 4 + blocks[k].length), r.kinds.push_back(LIVE_BLOCK);
    r.bytes += std::string("\xFF\xFF\xFF\xFF", 4);
    r.ends.push_back(at += 4), r.kinds.push_back(LIVE_END);
    return r;
}

// A server's own recording, read from its start: the server data opens its
// one header block (a level of its own), then frames, and no end marker.
Recording ServerRecording()
{
    const std::string f = ReadAll(fixture::Fixture("demos/base1-dm-4p-server.dm2"));
    const auto blocks = cinetest::DemoBlocks(f);
    Recording r;
    r.bytes = f.substr(0, blocks[4].offset);
    r.frames_at = 0;
    for (size_t k = 0; k < 4; k++)
        r.ends.push_back(blocks[k].offset + 4 + blocks[k].length), r.kinds.push_back(LIVE_BLOCK);
    return r;
}

TEST(LiveUnits, AtEveryCutOnlyWholeUnitsAreReadAndTheRestIsNotYet)
{
    CINE_NEED_FIXTURES("demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-server.dm2");
    const struct {
        const char* name;
        Recording r;
    } table[] = {{"client, level change", ClientWithLevelChange()}, {"server recording", ServerRecording()}};
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/cine_live_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        unlink(path);
        ASSERT_EQ(write(fd, c.r.bytes.data(), c.r.bytes.size()), ssize_t(c.r.bytes.size()));
        for (uint64_t cut = c.r.frames_at; cut <= c.r.bytes.size(); cut++) {
            uint64_t at = c.r.frames_at;
            size_t n = 0;
            for (;;) {
                const LiveUnit u = Live_NextUnit(fd, at, cut);
                ASSERT_NE(u.kind, LIVE_BAD) << cut;
                if (u.kind == LIVE_NOT_YET) {
                    // Not yet: the next unit does not fit in what is written.
                    if (n == c.r.ends.size()) {
                        EXPECT_EQ(cut, c.r.bytes.size());
                        break;
                    }
                    EXPECT_GT(c.r.ends[n], cut) << cut;
                    break;
                }
                ASSERT_LT(n, c.r.ends.size()) << cut;
                EXPECT_EQ(u.kind, c.r.kinds[n]) << cut;
                EXPECT_EQ(u.end, c.r.ends[n]) << cut;
                at = u.end;
                n++;
                if (u.kind == LIVE_END)
                    break;
            }
            if (cut == c.r.bytes.size() && c.r.kinds.back() == LIVE_END) {
                EXPECT_EQ(n, c.r.ends.size());
            }
        }
        close(fd);
    }
}

TEST(LiveUnits, LengthsNoReaderTakesAreNotWaitedFor)
{
    char path[] = "/tmp/cine_live_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const uint8_t bytes[] = {0, 0, 0, 0, 0xFF, 0xFF, 0x01, 0x00};  // length 0, then 0x1FFFF
    ASSERT_EQ(write(fd, bytes, sizeof bytes), ssize_t(sizeof bytes));
    EXPECT_EQ(Live_NextUnit(fd, 0, 8).kind, LIVE_BAD);
    EXPECT_EQ(Live_NextUnit(fd, 4, 8).kind, LIVE_BAD);
    EXPECT_EQ(Live_NextUnit(fd, 4, 7).kind, LIVE_NOT_YET);
    close(fd);
}

// A recording written into the tree piece by piece, played in-process.
class LiveTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new GameTree; }
    static void TearDownTestSuite()
    {
        fixture::ResetServer();
        delete tree;
    }
    void SetUp() override
    {
        CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-2p-short.dm2");
        fixture::ResetServer();
        Cvar_Force("basedir", tree->Root().c_str());
        source = ReadAll(fixture::Fixture("demos/base1-dm-4p-60s-Ranger.dm2"));
        blocks = cinetest::DemoBlocks(source);
        path = tree->Demos() + "/growing.dm2";
        std::ofstream(path, std::ios::trunc | std::ios::binary);
    }
    void Append(size_t from, size_t to)
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << source.substr(from, to - from);
    }
    // Header and the first n frame blocks.
    void Upto(size_t n) { Append(0, blocks[5 + n].offset); }
    // The frame the recording is at after frame block k, as the codec walks it.
    int64_t Frame(size_t k)
    {
        Walk();
        return frames[5 + k];
    }
    // Messages of frame block k that reach every spectator whatever it sees.
    int Announced(size_t k)
    {
        Walk();
        return announced[5 + k];
    }
    void Walk()
    {
        if (frames.empty()) {
            int n = 0;
            cinetest::WalkDemo(
                source, blocks,
                [&](const DM2Message& m, size_t) { n += m.id == SVC_PRINT || m.id == SVC_CONFIGSTRING; },
                [&](const cinetest::WalkedBlock& b) {
                    EXPECT_EQ(b.result, 0);
                    frames.push_back(b.ds->current_frame);
                    announced.push_back(n);
                    n = 0;
                });
        }
    }
    // Plays every block that is due.
    void PlayDue()
    {
        Capture quiet;
        for (int k = 0; k < 100 && Live_BlockDue(); k++)
            ASSERT_GT(Frame_Parse(), 0);
    }
    std::string Load()
    {
        Capture c;
        LoadDemo("growing.dm2");
        return c.Stop();
    }
    static inline GameTree* tree = nullptr;
    std::string source, path;
    std::vector<cinetest::BlockSpan> blocks;
    std::vector<int64_t> frames;
    std::vector<int> announced;
};

TEST_F(LiveTest, StartsAtTheLiveEdgeMinusTheDelay)
{
    Upto(100);
    Cvar_Force("live", "1");
    for (int delay : {0, 3}) {
        SCOPED_TRACE(delay);
        Cvar_Force("delay", std::to_string(delay).c_str());
        std::string out = Load();
        ASSERT_EQ(server.state, 1) << out;
        EXPECT_NE(out.find("Live: following demos/growing.dm2, 100 blocks written"), std::string::npos) << out;
        ASSERT_TRUE(Live_Following());
        // Due now: the block `delay` seconds before the edge, and those before it.
        ASSERT_TRUE(Live_BlockDue());
        ASSERT_GT(Frame_Parse(), 0);
        EXPECT_EQ(demostate.current_frame, Frame(99 - size_t(delay) * 10));
        // The blocks after it follow one a frame.
        if (delay > 0) {
            EXPECT_FALSE(Live_BlockDue());
            std::this_thread::sleep_for(std::chrono::milliseconds(110));
            PlayDue();
            EXPECT_EQ(demostate.current_frame, Frame(99 - size_t(delay) * 10 + 1));
        }
        if (delay == 0) {
            EXPECT_FALSE(Live_BlockDue());
        }
    }
}

TEST_F(LiveTest, AHalfWrittenBlockIsNotYetAndTheTimeoutEndsPlayback)
{
    Upto(3);
    Cvar_Force("live", "1");
    Cvar_Force("live_timeout", "0.3");
    ASSERT_EQ(Load().find("Unable"), std::string::npos);
    PlayDue();
    EXPECT_EQ(demostate.current_frame, Frame(2));
    const auto& next = blocks[5 + 3];
    const size_t cuts[] = {next.offset + 2, next.offset + 4, next.offset + 4 + next.length / 2,
                           next.offset + 4 + next.length - 1};
    size_t written = next.offset;
    for (size_t cut : cuts) {
        Append(written, cut);
        written = cut;
        EXPECT_FALSE(Live_BlockDue()) << cut;
        EXPECT_TRUE(server.demo);
    }
    Append(written, next.offset + 4 + next.length);
    ASSERT_TRUE(Live_BlockDue());
    ASSERT_GT(Frame_Parse(), 0);
    EXPECT_EQ(demostate.current_frame, Frame(3));
    // Half of another block, then silence past the timeout: the end of the
    // demo, not a read error.
    Append(blocks[5 + 4].offset, blocks[5 + 4].offset + 7);
    EXPECT_FALSE(Live_BlockDue());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(Live_BlockDue());
    Capture c;
    EXPECT_EQ(Frame_Parse(), 0);
    EXPECT_NE(c.Stop().find("End of demo reached"), std::string::npos);
    EXPECT_EQ(server.demo, nullptr);
}

TEST_F(LiveTest, AHeaderWrittenInPiecesIsWaitedFor)
{
    Cvar_Force("live", "1");
    const size_t header = blocks[5].offset;
    const size_t cuts[] = {0, 3, blocks[1].offset + 10, blocks[4].offset, header - 1};
    size_t written = 0;
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        Append(written, cut);
        written = cut;
        std::string out = Load();
        EXPECT_EQ(out.find("Unable"), std::string::npos) << out;
        EXPECT_EQ(server.demo, nullptr);
    }
    Append(written, blocks[5 + 2].offset);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    Capture c;
    if (const char* retry = Live_Poll())
        LoadDemo(retry);
    std::string out = c.Stop();
    ASSERT_EQ(server.state, 1) << out;
    EXPECT_NE(out.find("Live: following"), std::string::npos) << out;
    ASSERT_TRUE(server.demo);
}

TEST_F(LiveTest, ALateBurstIsDecodedWithoutSendingAndPlayGoesOnFromItsNewestBlock)
{
    Upto(3);
    Cvar_Force("live", "1");
    ASSERT_EQ(Load().find("Unable"), std::string::npos);
    PlayDue();
    // A spectator in the game, hearing every print and configstring.
    Client* cl = &server.clients[0];
    ResetClient(cl);
    cl->state = CS_ACTIVE;
    cl->player = -1;
    server.numclients = 1;
    const size_t burst = 60;
    int skipped = 0;
    for (size_t k = 3; k + 1 < 3 + burst; k++)
        skipped += Announced(k);
    ASSERT_GT(skipped, 0) << "the burst must hold something to keep quiet";
    Append(blocks[5 + 3].offset, blocks[5 + 3 + burst].offset);
    const uint64_t reliable = cl->reliable.length, datagram = cl->datagram.length;
    ASSERT_TRUE(Live_BlockDue());
    EXPECT_EQ(cl->reliable.length, reliable);
    EXPECT_EQ(cl->datagram.length, datagram);
    EXPECT_FALSE(Live_Quiet());
    ASSERT_GT(Frame_Parse(), 0);
    EXPECT_EQ(demostate.current_frame, Frame(2 + burst));
    EXPECT_FALSE(Live_BlockDue());
}

TEST_F(LiveTest, MovedBackPlaybackStaysBehindTheEdgeAndSkipsNothing)
{
    Upto(20);
    Cvar_Force("live", "1");
    ASSERT_EQ(Load().find("Unable"), std::string::npos);
    PlayDue();
    EXPECT_EQ(demostate.current_frame, Frame(19));
    // Back by ten blocks, as a seek would move the reader; the writer goes on
    // with more than a second of blocks.
    ASSERT_EQ(pfseek(server.demo, int64_t(blocks[5 + 10].offset), 0), 0);
    Append(blocks[5 + 20].offset, blocks[5 + 40].offset);
    for (size_t k = 10; k < 30; k++) {
        ASSERT_TRUE(Live_BlockDue()) << k;
        EXPECT_EQ(Live_Interval(100), 100u) << "no hurry behind the edge";
        Capture quiet;
        ASSERT_GT(Frame_Parse(), 0);
        EXPECT_EQ(demostate.current_frame, Frame(k));
    }
}

TEST_F(LiveTest, ALevelChangeWaitsForTheWholeOfItsHeader)
{
    // Three frames, the same level's header again (a level change), two frames.
    const size_t header = blocks[5].offset;
    std::string level = source.substr(0, header);
    Append(0, blocks[5 + 3].offset);
    Cvar_Force("live", "1");
    ASSERT_EQ(Load().find("Unable"), std::string::npos);
    PlayDue();
    EXPECT_EQ(demostate.current_frame, Frame(2));
    const size_t cuts[] = {blocks[0].offset + 4 + blocks[0].length, blocks[2].offset + 100, header - 1};
    size_t written = 0;
    for (size_t cut : cuts) {
        std::ofstream(path, std::ios::app | std::ios::binary) << level.substr(written, cut - written);
        written = cut;
        EXPECT_FALSE(Live_BlockDue()) << cut;
    }
    std::ofstream(path, std::ios::app | std::ios::binary) << level.substr(written);
    Append(blocks[5 + 3].offset, blocks[5 + 5].offset);
    ASSERT_TRUE(Live_BlockDue());
    Capture c;
    ASSERT_GT(Frame_Parse(), 0);
    c.Stop();
    ASSERT_EQ(server.state, 1) << c.Text();
    ASSERT_TRUE(server.demo);
    PlayDue();
    EXPECT_EQ(demostate.current_frame, Frame(4));
}

TEST_F(LiveTest, AFinishedRecordingPlaysFromItsStart)
{
    Append(0, source.size());
    Cvar_Force("live", "1");
    std::string out = Load();
    EXPECT_NE(out.find("is complete; it plays from the start"), std::string::npos) << out;
    EXPECT_FALSE(Live_Following());
    ASSERT_GT(Frame_Parse(), 0);
    EXPECT_EQ(demostate.current_frame, Frame(0));
}

TEST_F(LiveTest, WithoutLiveAGrowingFileIsReadAsItWasWhenLoaded)
{
    Upto(3);
    std::string out = Load();
    ASSERT_EQ(server.state, 1) << out;
    EXPECT_FALSE(Live_Following());
    EXPECT_TRUE(Live_BlockDue());
    Append(blocks[5 + 3].offset, blocks[5 + 6].offset);
    for (int k = 0; k < 3; k++)
        ASSERT_GT(Frame_Parse(), 0);
    Capture c;
    EXPECT_EQ(Frame_Parse(), 0);
}


// The delay holds for the console too: a seek ahead, even one asked for while
// the key frames have not reached that far, stops at what is released.
TEST_F(LiveTest, ASeekAheadStopsAtTheDelayedEdge)
{
    Upto(200);
    Cvar_Force("live", "1");
    Cvar_Force("delay", "5");
    std::string out = Load();
    ASSERT_EQ(server.state, 1) << out;
    ASSERT_TRUE(Live_Following());
    PlayDue();
    const int64_t edge = demostate.current_frame;
    EXPECT_EQ(edge, Frame(199 - 50));
    {
        Capture quiet;
        Seek_ToBlock(Seek_Position() - 100);
        for (int k = 0; k < 200; k++)
            Seek_Idle();
        Seek_ToBlock(1000000);
    }
    ASSERT_EQ(server.state, 1);
    EXPECT_LE(demostate.current_frame, edge) << "nothing of the last 5 s may show";
    EXPECT_GE(demostate.current_frame, Frame(199 - 50 - 1));
    Cvar_Force("delay", "0");
}

// Position and length, as seeks and the browsers' demotime count them, follow
// the blocks as they are released.
TEST_F(LiveTest, PositionAndLengthGrowWithTheRecording)
{
    Upto(50);
    Cvar_Force("live", "1");
    Cvar_Force("delay", "0");
    std::string out = Load();
    ASSERT_EQ(server.state, 1) << out;
    PlayDue();
    EXPECT_EQ(Seek_Position(), 50);
    Append(blocks[5 + 50].offset, blocks[5 + 80].offset);
    for (int k = 0; k < 60 && Seek_Position() < 80; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (const char* retry = Live_Poll())
            LoadDemo(retry);
        PlayDue();
    }
    EXPECT_EQ(Seek_Position(), 80);
    EXPECT_GE(DemoIndex_Blocks(), 80);
    {
        Capture quiet;
        ASSERT_TRUE(Seek_ToBlock(Seek_Position() - 20));
    }
    EXPECT_EQ(demostate.current_frame, Frame(59));
}

// In a playlist, a followed recording whose header is not yet written is
// waited for, not skipped as one that failed.
TEST_F(LiveTest, APlaylistWaitsForAFollowedRecordingsHeader)
{
    Cvar_Force("live", "1");
    Append(0, blocks[1].offset + 10);
    std::string out;
    {
        Capture c;
        fixture::Console("map growing.dm2 base1-dm-2p-short.dm2\n");
        out = c.Stop();
    }
    EXPECT_EQ(out.find("Skipping"), std::string::npos) << out;
    EXPECT_EQ(server.demo, nullptr);
    EXPECT_TRUE(Live_Waiting());
    Append(blocks[1].offset + 10, blocks[5 + 2].offset);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    {
        Capture c;
        if (const char* retry = Live_Poll())
            LoadDemo(retry);
        out = c.Stop();
    }
    ASSERT_EQ(server.state, 1) << out;
    EXPECT_STREQ(server.demoname->string, "growing.dm2");
    EXPECT_TRUE(Live_Following());
    fixture::Console("map base1-dm-2p-short.dm2\n");
}

// A load that waits for a followed recording's header leaves what plays
// playing until the header is whole; the operator is told.
TEST_F(LiveTest, WhatPlaysPlaysOnWhileAHeaderIsAwaited)
{
    {
        Capture quiet;
        ASSERT_EQ(LoadDemo("base1-dm-2p-short.dm2"), LOAD_PLAYING);
    }
    PackHandle* playing = server.demo;
    Cvar_Force("live", "1");
    Append(0, blocks[1].offset + 10);
    {
        Capture quiet;
        EXPECT_EQ(LoadDemo("growing.dm2"), LOAD_WAITING);
    }
    EXPECT_EQ(server.demo, playing);
    EXPECT_STREQ(server.demoname->string, "base1-dm-2p-short.dm2");
    ASSERT_GT(Frame_Parse(), 0) << "it still plays";
    Append(blocks[1].offset + 10, blocks[5 + 2].offset);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    Capture c;
    if (const char* retry = Live_Poll())
        Playlist_Retry(retry);
    const std::string out = c.Stop();
    EXPECT_STREQ(server.demoname->string, "growing.dm2") << out;
    EXPECT_TRUE(Live_Following());
}

// With `loop 1`, a followed recording played out to its timeout starts over
// from its first frame, as any recording of a loop does, instead of waiting
// at the end of what is written again.
TEST_F(LiveTest, TheLoopPlaysAFollowedRecordingAgainFromItsStart)
{
    Upto(50); // a server's recording has no end marker: the timeout ends it
    Cvar_Force("live", "1");
    Cvar_Force("loop", "1");
    Cvar_Force("live_timeout", "0.2");
    std::string out;
    {
        Capture c;
        fixture::Console("map growing.dm2\n");
        out = c.Stop();
    }
    ASSERT_TRUE(Live_Following()) << out;
    ASSERT_TRUE(Live_BlockDue());
    ASSERT_GT(Playlist_Parse(), 0);
    EXPECT_EQ(demostate.current_frame, Frame(49)) << "followed from the live edge";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(Live_BlockDue());
    {
        Capture quiet;
        EXPECT_EQ(Frame_Parse(), 0);
        EXPECT_TRUE(Playlist_Frame());
        out = quiet.Stop();
    }
    ASSERT_NE(server.demo, nullptr) << out;
    EXPECT_FALSE(Live_Following()) << "played as a finished recording\n" << out;
    ASSERT_TRUE(Live_BlockDue());
    ASSERT_GT(Frame_Parse(), 0);
    EXPECT_EQ(demostate.current_frame, Frame(0)) << out;
}

} // namespace

// What servers following this one read (`/live`): the recording playing now
// from its start, only as far as playback has read (a followed recording:
// as far as the delay has released), and a recording loaded after it under a
// new number.
TEST_F(LiveTest, ServersFollowingThisOneReadNoFurtherThanPlaybackHas)
{
    Upto(100);
    Cvar_Force("live", "1");
    Cvar_Force("delay", "3");
    std::string out = Load();
    ASSERT_EQ(server.state, 1) << out;
    PlayDue();
    Live_Poll();
    const OriginView first = Origin_Now();
    ASSERT_NE(first.id, 0u);
    // Released: the block three seconds before the newest, no further.
    EXPECT_EQ(first.bound, blocks[5 + 100 - 30].offset);
    std::string got(first.bound + 100, '\0');
    ASSERT_EQ(Origin_Read(first.id, 0, got.data(), got.size()), int64_t(first.bound));
    EXPECT_EQ(got.substr(0, first.bound), source.substr(0, first.bound));
    EXPECT_EQ(Origin_Read(first.id, first.bound, got.data(), 10), 0);
    EXPECT_EQ(Origin_Read(first.id + 1, 0, got.data(), 10), -1);
    // A few blocks later, a few blocks more.
    std::this_thread::sleep_for(std::chrono::milliseconds(320));
    PlayDue();
    Live_Poll();
    const OriginView later = Origin_Now();
    EXPECT_EQ(later.id, first.id);
    EXPECT_GE(later.bound, blocks[5 + 100 - 30 + 2].offset);
    EXPECT_LE(later.bound, blocks[5 + 100 - 30 + 5].offset);
    EXPECT_EQ(Origin_Read(later.id, first.bound, got.data(), 4), 4);
    EXPECT_EQ(got.substr(0, 4), source.substr(first.bound, 4));

    // A finished recording grows as it plays; another load is another number.
    Cvar_Force("live", "0");
    Cvar_Force("delay", "0");
    out = Load();
    ASSERT_EQ(server.state, 1) << out;
    Live_Poll();
    const OriginView plain = Origin_Now();
    EXPECT_GT(plain.id, later.id);
    EXPECT_EQ(plain.bound, blocks[5].offset); // the header
    EXPECT_EQ(Origin_Read(first.id, 0, got.data(), 10), -1);
    for (int k = 0; k < 3; k++)
        ASSERT_GT(Frame_Parse(), 0);
    Live_Poll();
    EXPECT_EQ(Origin_Now().bound, blocks[5 + 3].offset);
    // Nothing plays: nothing to read.
    fixture::ResetServer();
    EXPECT_EQ(Origin_Now().id, 0u);
}
