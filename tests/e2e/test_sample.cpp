// The sample game tree that mksample writes: both recordings decode fully with
// the codec, carry what the run command promises (four players running,
// shooting, fragging, layouts, inventories), and the server serves them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/block.h"
#include "common/dm2.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/pack.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/testclient.h"

namespace {

namespace fs = std::filesystem;
using cinetest::MakeTempDir;
using cinetest::RunProgram;
using cinetest::RunResult;

// What one recording decodes to.
struct Decoded {
    std::string error;          // empty when every block decoded
    // Stays -1 when the file cannot be opened; a failed header read also leaves it negative, so
    // tests ask for more than 0.
    int header_blocks = -1;
    bool end_marker = false;
    std::unique_ptr<DemoState> ds = std::make_unique<DemoState>();
    // The key is the message id, plus 0x100 when the message was tagged with a player: id 5 counts
    // under 5 untagged and under 0x105 tagged. 0x100 lies above any byte value, so the two ranges
    // cannot meet.
    std::map<int, int> counts;  // message id -> count
    std::vector<int64_t> frames;
    bool deltas_chained = true; // every frame coded from the one before (the first from none)
    std::vector<uint8_t> connected;         // relay: the connected byte of each frame
    // Player 0's tagged state sets bit 0 as well, so the mask alone cannot tell it from an
    // untagged one; counts can.
    std::vector<int> playerinfo_mask;       // which players' states each frame carried (bit 0: untagged)
    std::vector<int> present_count;         // entities present after each frame
    int frames_with_all_players = 0;        // frames where entities 1..4 all carry model 255
    std::vector<std::string> prints;
    int tagged_layouts = 0, tagged_inventories = 0, untagged_layouts = 0, untagged_inventories = 0;
    std::set<int> flash_codes;
    std::set<int> temp_types;
};

// Reads the header, then one block at a time until the end marker or the first error. It makes no
// test assertions: a failure goes into d->error with the tallies up to that point kept, and the
// tests judge them. Each frame is rebuilt from the one it was coded from, so blocks must be read
// in file order.
void Decode(const std::string& path, Decoded* d)
{
    PackHandle* f = pfopen(path.c_str(), "rb");
    if (!f) {
        d->error = "cannot open " + path;
        return;
    }
    DM2_Init(d->ds.get());
    DemoState& ds = *d->ds;
    // Besides the server data and configstrings this fills the baseline, which the packet entities
    // further down are decoded against.
    d->header_blocks = DM2_ReadPreFrame(&ds.serverdata, ds.configstrings, &ds.baseline, f);
    if (d->header_blocks < 0) {
        d->error = "header";
        pfclose(f);
        return;
    }
    // One block buffer serves the whole file: each read overwrites the block before, so whatever a
    // test needs must be copied into d. The text buffer has one byte more than a block, which
    // leaves room for the terminator of a string as long as the block.
    static uint8_t buf[MAX_DEMO_BLOCK];
    static char text[MAX_DEMO_BLOCK + 1];
    // Lives outside the block loop, so each player's state carries over from one block to the
    // next. An untagged state uses slot 0.
    PlayerState ps[4] = {};
    // Until the first frame message, cur is the baseline, so the counting at the end of a block
    // has a valid frame to read.
    DemoFrame* cur = &ds.baseline;
    // -1 is also the delta number of a frame coded from nothing, so a first frame with delta -1
    // counts as chained.
    int64_t prev = -1;
    for (;;) {
        Block b;
        BlockInit(&b, buf, sizeof buf);
        if (DM2_ReadBlock(&b, f) < 0) {
            d->error = "short block";
            break;
        }
        // The marker is a special length with no messages behind it, so it has to be caught before
        // the length is used as a loop bound.
        if (b.length == DM2_END_MARKER) {
            d->end_marker = true;
            break;
        }
        int mask = 0;
        while (b.readpos < b.length && d->error.empty()) {
            int id = ReadByte(&b), target = -1;
            // A set RELAY_FLAG means the next byte is the number of the player the message belongs
            // to. The flag is then masked off, so tagged and untagged messages share the cases
            // below; target stays -1 for an untagged one.
            if (id & RELAY_FLAG) {
                target = ReadByte(&b);
                id &= 0x7F;
            }
            d->counts[id | (target >= 0 ? 0x100 : 0)]++;
            int r = 0, level = 0, index = 0, ent = 0, code = 0;
            switch (id) {
            case SVC_MUZZLEFLASH:
                r = DM2_ReadMuzzleflash(&b, &ent, &code);
                d->flash_codes.insert(code);
                break;
            case SVC_TEMP_ENTITY: {
                TempEntity te{};
                r = DM2_ReadTempEntity(&b, &ds.serverdata, &te);
                d->temp_types.insert(te.type);
                break;
            }
            case SVC_LAYOUT:
                r = DM2_ReadGenericString(&b, text, sizeof text);
                (target >= 0 ? d->tagged_layouts : d->untagged_layouts)++;
                break;
            case SVC_INVENTORY:
                // The contents are not kept, but the call must still be made: it moves the read
                // position past the message to the next id.
                r = DM2_ReadInventory(&b, nullptr);
                (target >= 0 ? d->tagged_inventories : d->untagged_inventories)++;
                break;
            case SVC_SOUND:
                r = DM2_ReadSound(&b, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                break;
            case SVC_PRINT:
                r = DM2_ReadPrint(&b, &level, text, sizeof text);
                d->prints.push_back(text);
                break;
            case SVC_STUFFTEXT:
            case SVC_CENTERPRINT:
                r = DM2_ReadGenericString(&b, text, sizeof text);
                break;
            case SVC_CONFIGSTRING:
                r = DM2_ReadConfigstring(&b, &index, text);
                break;
            case SVC_PLAYERINFO:
                // ps has four slots, so a tag of 4 or more must be turned away before it is used
                // as an index. The break only leaves the switch; the error text is what ends the
                // message loop.
                if (target >= 4) {
                    d->error = "player index";
                    break;
                }
                // Untagged gives 1 and player 2 gives 1 << 2 = 4, so four tagged states in a block
                // add up to 0x0F.
                mask |= target < 0 ? 1 : 1 << target;
                r = DM2_ReadPS(&b, &ps[target < 0 ? 0 : target]);
                break;
            case SVC_PACKETENTITIES:
                // The reader updates cur by itself and returns a positive value for each entity,
                // so the body is empty. Zero ends the list; a negative r falls through to the
                // error check after the switch.
                while ((r = DM2_ReadPacketEntity(&b, cur, &ds.baseline)) > 0) {
                }
                break;
            case SVC_FRAME: {
                int64_t frame = -1, delta = -1;
                uint8_t area[255], conn[255] = {};
                int alen = 0, clen = 0;
                r = DM2_ReadFrame(&b, &ds.serverdata, &frame, &delta, &alen, area, &clen, conn);
                // Leaves before prev, the frame list or cur change, so the error text names the
                // last good frame.
                if (r < 0)
                    break;
                // Frame 26 must name 25 as its source. Once one frame fails this, the flag stays
                // false for the rest of the recording.
                d->deltas_chained &= delta == prev;
                prev = frame;
                d->frames.push_back(frame);
                // 0xEE stands in when the connected data is not exactly one byte. Player masks
                // never exceed 0x0F, so the comparison with the mask is then certain to fail.
                if (ds.serverdata.attract == DEMO_RELAY)
                    d->connected.push_back(clen == 1 ? conn[0] : 0xEE);
                // Frames sit in a ring indexed by the low bits of their number. The new one begins
                // as a copy of its source frame, so entities the next packet entities message
                // leaves out keep their state. cur has to move here first, as that message writes
                // into it.
                cur = &ds.frames[frame & UPDATE_MASK];
                *cur = ds.frames[delta & UPDATE_MASK];
                cur->serverframe = frame;
                // An event belongs to a single frame, so the copy must not repeat it. The position
                // copied from the source frame becomes the old origin, before the packet entities
                // bring a new one.
                for (int n = 1; n < MAX_EDICTS; n++) {
                    cur->entities[n].event = 0;
                    memcpy(cur->entities[n].old_origin, cur->entities[n].origin, sizeof cur->entities[n].origin);
                }
                break;
            }
            // Without knowing the message its length is unknown too, so nothing after it in the
            // block could be read.
            default:
                d->error = "unexpected message id " + std::to_string(id);
                break;
            }
            // Keeps the first error: one set inside a case is not overwritten. The frame number is
            // -1 if no frame came before.
            if (r < 0 && d->error.empty())
                d->error = "message " + std::to_string(id) + " in block after frame " + std::to_string(prev);
        }
        if (!d->error.empty())
            break;
        // Added once per block, not per frame message. The tests index these lists together with
        // frames, which works because each block carries one frame. A block with an error adds
        // nothing here.
        d->playerinfo_mask.push_back(mask);
        int present = 0, players = 0;
        for (int n = 1; n < MAX_EDICTS; n++)
            present += BitTest(cur->present, n);
        for (int n = 1; n <= 4; n++)
            players += BitTest(cur->present, n) && cur->entities[n].modelindex == 255;
        d->present_count.push_back(present);
        d->frames_with_all_players += players == 4;
    }
    pfclose(f);
}

// Runs mksample and decodes both recordings once for the whole suite, as that is the slow part.
// The tests share the results through static pointers, so they must leave the tree and the decoded
// data as they found them; a test needing another run makes its own directory.
class SampleTree : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(MakeTempDir());
        mksample = new RunResult(RunProgram({CINE_BIN_DIR "/mksample", *dir}, 30000));
        dm2 = new Decoded;
        rla = new Decoded;
        // Also runs when mksample failed: a missing file only sets the error text, and SetUp then
        // reports the tool's own output.
        Decode(*dir + "/baseq2/demos/sample.dm2", dm2);
        Decode(*dir + "/baseq2/demos/sample.rla", rla);
    }
    static void TearDownTestSuite()
    {
        // With an error code, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(*dir, ec);
        delete dir;
        delete mksample;
        delete dm2;
        delete rla;
    }
    // A fatal failure here skips the test body. Decoding errors are not looked at here;
    // RecordingsDecodeToTheEndMarker compares them.
    void SetUp() override { ASSERT_EQ(mksample->status, 0) << mksample->output; }

    static std::string* dir;
    static RunResult* mksample;
    static Decoded* dm2;
    static Decoded* rla;
};
std::string* SampleTree::dir;
RunResult* SampleTree::mksample;
Decoded* SampleTree::dm2;
Decoded* SampleTree::rla;

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers
// comparing two results must also check that they hold something.
std::vector<uint8_t> Slurp(const std::string& path)
{
    std::vector<uint8_t> v;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            v.insert(v.end(), buf, buf + n);
        fclose(f);
    }
    return v;
}

TEST_F(SampleTree, WritesTheSameBytesEveryRun)
{
    std::string again = MakeTempDir();
    RunResult r = RunProgram({CINE_BIN_DIR "/mksample", again}, 30000);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* rel : {"/baseq2/maps/sample.bsp", "/baseq2/demos/sample.dm2", "/baseq2/demos/sample.rla"}) {
        auto a = Slurp(*dir + rel), b = Slurp(again + rel);
        EXPECT_FALSE(a.empty()) << rel;
        EXPECT_EQ(a, b) << rel;
    }
    std::error_code ec;
    fs::remove_all(again, ec);
}

TEST(SampleTool, RefusesAMissingArgumentOrAnUnwritableDirectory)
{
    RunResult none = RunProgram({CINE_BIN_DIR "/mksample"}, 10000);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find("usage: mksample DIR"), std::string::npos) << none.output;
    // Nobody can create a directory under /proc, root included, so this fails whichever user runs
    // the tests.
    RunResult bad = RunProgram({CINE_BIN_DIR "/mksample", "/proc/cine-no-such-dir"}, 10000);
    EXPECT_EQ(bad.status, 1) << bad.output;
}

// --help prints the usage and exits 0, making nothing: no directory named
// --help appears where it runs.
TEST(SampleTool, HelpPrintsUsageAndMakesNothing)
{
    const std::string dir = MakeTempDir();
    // With an empty name the shell's cd would go to the home directory, and the commands below
    // would write there.
    ASSERT_FALSE(dir.empty());
    for (const char* option : {"--help", "-h"}) {
        // The shell sets the working directory, where a directory wrongly named after the option
        // would appear. Only standard output is redirected, so the usage text has to be printed
        // there and not to standard error.
        const std::string cmd = "cd " + dir + " && " CINE_BIN_DIR "/mksample " + option + " > out.txt";
        EXPECT_EQ(system(cmd.c_str()), 0) << option;
        const auto out = Slurp(dir + "/out.txt");
        // rfind with position 0 can match only at the start, so the usage line must come first in
        // the output.
        EXPECT_EQ(std::string(out.begin(), out.end()).rfind("usage: mksample DIR\n", 0), 0u) << option;
        EXPECT_FALSE(fs::exists(dir + "/" + option)) << option;
    }
    const std::string bad = "cd " + dir + " && " CINE_BIN_DIR "/mksample --frobnicate > out.txt";
    EXPECT_NE(system(bad.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir + "/--frobnicate"));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST_F(SampleTree, BothRecordingsCarryTheStockDeathmatchHeader)
{
    for (Decoded* d : {dm2, rla}) {
        ASSERT_GT(d->header_blocks, 0);
        // Decode reads configstring messages within the recording into a scratch buffer, so these
        // are the strings of the header.
        const DemoState& ds = *d->ds;
        EXPECT_EQ(ds.serverdata.protocol, 34);
        EXPECT_STREQ(ds.configstrings[CS_MODELS + 1], "maps/sample.bsp");
        EXPECT_STREQ(ds.configstrings[CS_MAXCLIENTS], "4");
        EXPECT_STRNE(ds.configstrings[0], "");
        EXPECT_GT(strlen(ds.configstrings[CS_STATUSBAR]), size_t(CS_SIZE)) << "the status bar spills into the next slots";
        EXPECT_NE(atoi(ds.configstrings[31]), 0) << "map checksum";
        for (int i = 0; i < 4; i++) {
            const char* skin = ds.configstrings[CS_PLAYERSKINS + i];
            EXPECT_NE(strchr(skin, '\\'), nullptr) << skin;
        }
        int models = 0;
        // Starts at the second model slot, since the first holds the map checked above.
        for (int i = CS_MODELS + 2; i < CS_MODELS + 256; i++)
            models += ds.configstrings[i][0] != 0;
        EXPECT_GE(models, 3);
        EXPECT_NE(ds.configstrings[288 + 1][0], 0) << "sounds";
        EXPECT_NE(ds.configstrings[544 + 1][0], 0) << "images";
    }
    EXPECT_EQ(dm2->ds->serverdata.attract, DEMO_CLIENT);
    EXPECT_EQ(rla->ds->serverdata.attract, DEMO_RELAY);
    EXPECT_EQ(rla->ds->serverdata.relay_version, 1);
}

TEST_F(SampleTree, RecordingsDecodeToTheEndMarker)
{
    for (Decoded* d : {dm2, rla}) {
        EXPECT_EQ(d->error, "");
        EXPECT_TRUE(d->end_marker);
        ASSERT_GE(d->frames.size(), 600u) << "about a minute at ten frames a second";
        for (size_t i = 1; i < d->frames.size(); i++)
            ASSERT_EQ(d->frames[i], d->frames[i - 1] + 1);
        EXPECT_TRUE(d->deltas_chained);
    }
    // With 600 frames this asks for exactly 550: all four are present in every frame but those of
    // the absence.
    EXPECT_EQ(rla->frames_with_all_players, int(rla->frames.size()) - 50) << "player 3 leaves for 50 frames";
    // Equal frame numbers let the culling test compare the two recordings entry by entry.
    EXPECT_EQ(dm2->frames, rla->frames);
}

TEST_F(SampleTree, RecordingsHoldEveryKindOfEvent)
{
    for (Decoded* d : {dm2, rla}) {
        int obituaries = 0;
        // back() is reached only after the text was found, so the print cannot be empty there.
        for (const auto& p : d->prints)
            obituaries += p.find(" was blasted by ") != std::string::npos && p.back() == '\n';
        EXPECT_GE(obituaries, 5);
        EXPECT_NE(std::find(d->prints.begin(), d->prints.end(), "Timelimit hit.\n"), d->prints.end());
        EXPECT_NE(std::find(d->prints.begin(), d->prints.end(), "Hydra disconnected\n"), d->prints.end());
        EXPECT_TRUE(d->flash_codes.count(7)) << "rocket muzzle flashes";
        EXPECT_TRUE(d->temp_types.count(7)) << "rocket explosions";
        EXPECT_GT(d->counts[SVC_SOUND], 10);
        EXPECT_GT(d->counts[SVC_MUZZLEFLASH], 20);
    }
    // The client recording holds its own player's layouts and inventories, untagged.
    EXPECT_GT(dm2->untagged_layouts, 0);
    EXPECT_GT(dm2->untagged_inventories, 0);
    EXPECT_EQ(dm2->tagged_layouts + dm2->tagged_inventories, 0);
    // The relay recording tags them with the player they belong to, and has more of them.
    EXPECT_GT(rla->tagged_layouts, dm2->untagged_layouts);
    EXPECT_GT(rla->tagged_inventories, dm2->untagged_inventories);
    EXPECT_EQ(rla->untagged_layouts + rla->untagged_inventories, 0);
}

TEST_F(SampleTree, ClientRecordingCullsWhatItsPlayerCannotSee)
{
    // The loop indexes both lists with one counter, so a difference in length must stop the test.
    ASSERT_EQ(dm2->present_count.size(), rla->present_count.size());
    int fewer = 0;
    for (size_t i = 0; i < dm2->present_count.size(); i++) {
        EXPECT_LE(dm2->present_count[i], rla->present_count[i]) << "frame " << dm2->frames[i];
        fewer += dm2->present_count[i] < rla->present_count[i];
        EXPECT_EQ(dm2->playerinfo_mask[i], 1) << "one untagged player state per frame";
    }
    // Equal counts would satisfy every check in the loop, so this proves that culling took place.
    EXPECT_GT(fewer, 100);
}

TEST_F(SampleTree, RelayFramesNameTheConnectedPlayersAndCarryEachOnesView)
{
    ASSERT_EQ(rla->connected.size(), rla->playerinfo_mask.size());
    // One bit per player: 0x0F is players 0 to 3, and 0x07 is the same without player 3.
    int all_four = 0, three = 0;
    for (size_t i = 0; i < rla->connected.size(); i++) {
        all_four += rla->connected[i] == 0x0F;
        three += rla->connected[i] == 0x07;
        // Tagged player states only (bit 0 of the mask is an untagged one), one per connected player.
        EXPECT_EQ(rla->playerinfo_mask[i], rla->connected[i]) << "frame " << rla->frames[i];
    }
    EXPECT_EQ(three, 50);
    // Together with the 50 above this accounts for every frame, so no other combination of players
    // can occur.
    EXPECT_EQ(all_four, int(rla->connected.size()) - 50);
    // Indexing the map adds a zero entry for a key never counted, so an absent message compares as
    // 0.
    EXPECT_EQ(rla->counts[SVC_PLAYERINFO], 0) << "no untagged player state";
    // At the least 600 frames, 550 with four states and 50 with three make 2350, above the 2200
    // asked for.
    EXPECT_GT(rla->counts[SVC_PLAYERINFO | 0x100], 4 * 550);
}

TEST_F(SampleTree, DemoInspectorReadsBothRecordings)
{
    const std::string tool = CINE_BIN_DIR "/dm2info";
    if (access(tool.c_str(), X_OK) != 0)
        GTEST_SKIP() << "dm2info is not built";
    for (const char* rel : {"/baseq2/demos/sample.dm2", "/baseq2/demos/sample.rla"}) {
        RunResult r = RunProgram({tool, *dir + rel}, 30000);
        EXPECT_EQ(r.status, 0) << rel << "\n" << r.output;
        EXPECT_NE(r.output.find("maps/sample.bsp"), std::string::npos) << r.output;
    }
}

// The README's run command: cinehall with the sample tree as basedir serves
// the sample; here it loads each recording, shows it in status and quits.
TEST_F(SampleTree, ServerLoadsTheSampleRecordingsAndItsMap)
{
    const std::string server = CINE_BIN_DIR "/cinehall";
    if (access(server.c_str(), X_OK) != 0)
        GTEST_SKIP() << "cinehall is not built";
    // Both runs can use the one port, as the first server has quit before the second starts.
    const std::string port = std::to_string(cinetest::FreeUdpPort());
    for (const char* demo : {"sample.dm2", "sample.rla"}) {
        // The order matters: status can report the demo only after map has loaded it, and quit
        // ends the process so that an exit status comes back.
        RunResult r = RunProgram({server, "+set", "basedir", *dir, "+set", "port", port, "+map", demo, "+status", "+quit"}, 20000);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("Unable"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string("demo: ") + demo + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("map:  sample\n"), std::string::npos) << r.output;
    }
}

// A spectator on the served sample, as the README's run command serves it
// (sped up): frames keep coming with the recorded entities, and the match's
// obituaries reach it.
TEST(SamplePlayback, SpectatorWatchesTheClientRecording)
{
    cinetest::Served s;
    // The sample goes into the server's own base directory, so it must be written before Start.
    RunResult made = RunProgram({CINE_BIN_DIR "/mksample", s.tree.Basedir()}, 30000);
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(s.Start("sample.dm2", {"+set", "timescale", "5"})) << s.proc.Output();
    cinetest::TestClient c(s.port);
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // Searches every print received so far, so an obituary that arrives before the 60th frame
    // still counts.
    auto obituary = [&] {
        for (const auto& p : c.Got().prints)
            if (p.text.find(" was blasted by ") != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(c.RunUntil([&] { return c.Got().frames.size() >= 60 && obituary(); }, 20000))
        << c.Got().frames.size() << " frames\n" << s.proc.Output();
    int with_others = 0;
    for (const auto& f : c.Got().frames) {
        EXPECT_TRUE(f.playerinfo && f.packetentities) << "frame " << f.frame;
        // Counted over all frames, since the recorded player may have nothing in sight in some of
        // them.
        with_others += f.entities > 0;
    }
    EXPECT_GT(with_others, 0) << "other players, items or rockets in view";
    EXPECT_FALSE(s.proc.Saw("overflowed")) << s.proc.Output();
    EXPECT_FALSE(s.proc.Saw("Frame_Parse")) << s.proc.Output();
}

// The relay recording: four recorded players to follow by number, and the
// Demo Info page counts them.
TEST(SamplePlayback, RelayRecordingOffersFourPlayers)
{
    cinetest::Served s;
    RunResult made = RunProgram({CINE_BIN_DIR "/mksample", s.tree.Basedir()}, 30000);
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(s.Start("sample.rla", {"+set", "timescale", "2"})) << s.proc.Output();
    cinetest::TestClient c(s.port);
    ASSERT_TRUE(c.SignOn()) << s.proc.Output();
    // The weapon commands act as number keys for choosing a player: Super Shotgun stands for 3,
    // which exists, and Grenade Launcher for 6, which is refused with only four players.
    c.QueueStringCmd("use Super Shotgun");
    c.QueueStringCmd("use Grenade Launcher");
    c.QueueStringCmd("inven");
    c.QueueStringCmd("invuse");
    // Prints are compared whole, newline included, while layouts below are searched, as each is a
    // full page of text.
    auto printed = [&](const std::string& text) {
        for (const auto& p : c.Got().prints)
            if (p.text == text)
                return true;
        return false;
    };
    auto layout_has = [&](const std::string& text) {
        for (const auto& l : c.Got().layouts)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    // Waits for all three answers at once, so their order does not matter.
    EXPECT_TRUE(c.RunUntil([&] { return printed("Tracking player 3\n") && printed("6 is not a valid player\n") &&
                                        layout_has("Active players: 4"); }, 15000))
        << s.proc.Output();
    // These do not wait: they look through the layouts already received when the wait above ended.
    EXPECT_TRUE(layout_has("Type:           Relay"));
    EXPECT_TRUE(layout_has("Maxclients:     4"));
    EXPECT_TRUE(layout_has("Map:            sample"));
    EXPECT_FALSE(s.proc.Saw("Frame_Parse")) << s.proc.Output();
}

} // namespace
