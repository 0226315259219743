// dm2info as a user runs it: the built tool on real recordings, on damaged
// copies of them, on a spliced level change and on small hand-written demos.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "tests/codec/demo_file.h"

namespace {

// Standard output and standard error are kept apart, because the tests check the JSON or text on
// one and the diagnostics on the other. A status of -1 means the command could not be started or
// its end could not be read.
struct RunResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs the built tool through a shell and waits for it to end. popen carries only standard output,
// so standard error goes by way of a temporary file.
RunResult RunDm2Info(const std::string& args)
{
    TempFile errfile;
    // The shell splits `args` at spaces, which is how a test passes options and several files in
    // one string. A path holding a space or a shell character would have to arrive already quoted.
    std::string cmd = std::string(CINE_BIN_DIR) + "/dm2info " + args + " 2>" + errfile.path;
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    size_t n;
    // Reads to the end of the stream before pclose; closing the pipe early could kill a tool that
    // is still writing. Appending by length keeps zero bytes in the output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    // A crash becomes a number no test accepts: a segmentation fault, signal 11, gives 139. Where
    // the shell stays as the parent of the tool, common shells report the same 128 + signal as
    // their own exit status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    // Read only after pclose, when the process writing the file has ended.
    std::vector<uint8_t> e = ReadWholeFile(errfile.path);
    r.err.assign(e.begin(), e.end());
    return r;
}

// The raw value of a key in one JSON line (a number, null or a string with
// its quotes), enough for the tool's own output.
std::string Field(const std::string& json, const std::string& key)
{
    // The first match in the text wins, at whatever depth, so a key that also occurs in a nested
    // object is read from wherever it comes first. The opening quote is part of the search: "name"
    // does not match inside "levelname".
    size_t k = json.find("\"" + key + "\":");
    if (k == std::string::npos)
        return "<missing>";
    // Steps over the key, its two quotes and the colon: for "map" found at 10 the value starts at
    // 10 + 3 + 3 = 16.
    size_t v = k + key.size() + 3;
    size_t end = v;
    if (v < json.size() && json[v] == '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. The escapes stay in the result, and callers compare against the escaped form.
        for (end = v + 1; end < json.size() && json[end] != '"'; end++)
            if (json[end] == '\\')
                end++;
        end++;
    } else {
        // A number or null runs to the next comma or brace. An array would be cut at its first
        // comma, so tests search the whole output for those instead. With no delimiter left,
        // substr takes the rest of the text.
        end = json.find_first_of(",}", v);
    }
    return json.substr(v, end - v);
}

// Offsets of the blocks of a demo file (of their length fields).
std::vector<size_t> BlockOffsets(const std::vector<uint8_t>& data)
{
    std::vector<size_t> offsets;
    MemoryBlocks mb{data.data(), data.size()};
    Block b;
    // The position is taken before each Next, while it still points at the block's length field.
    // The position at which Next fails is not recorded, so the result has one entry for each block
    // read.
    for (size_t at = mb.pos; mb.Next(&b); at = mb.pos)
        offsets.push_back(at);
    return offsets;
}

// The names ExpectCounts looks for in the "messages" object. A name missing from a test's table
// must still be printed, with count 0.
const char* const kNames[] = {"serverdata", "configstring", "spawnbaseline", "stufftext", "frame",
                              "playerinfo", "packetentities", "print", "centerprint", "sound",
                              "temp_entity", "muzzleflash", "muzzleflash2", "layout", "inventory",
                              "nop", "disconnect", "reconnect"};

// What dm2info must report for one recording. The strings are written without quotes here; the
// test adds them, since Field returns them quoted. In each row frame_blocks is last_frame -
// first_frame + 1, as in 246 - 45 + 1 = 202.
struct FixtureDemo {
    const char* file;
    const char* type;
    const char* map;
    const char* levelname;
    const char* gamedir;
    int header_blocks, frame_blocks, first_frame, last_frame;
    std::map<std::string, int> counts; // absent names count 0
};

// The order of the rows matters: the level change test takes rows 0 and 2 as its two recordings.
// Add new rows at the end.
const std::vector<FixtureDemo>& Fixtures()
{
    static const std::vector<FixtureDemo> table = {
        {"test.dm2", "Client", "maps/q2dm1.bsp", "The Edge", "", 6, 23, 1, 23,
         {{"serverdata", 1}, {"configstring", 231}, {"spawnbaseline", 107}, {"stufftext", 1}, {"frame", 23},
          {"playerinfo", 23}, {"packetentities", 23}, {"print", 1}}},
        {"testduel.dm2", "Client", "maps/q2rdm2.bsp", "The Chastity Belt Duel  -  by JaLisK0", "opentdm", 5,
         3199, 1, 3199,
         {{"serverdata", 1}, {"configstring", 613}, {"spawnbaseline", 70}, {"stufftext", 4}, {"frame", 3199},
          {"playerinfo", 3199}, {"packetentities", 3199}, {"sound", 614}, {"temp_entity", 1071},
          {"print", 29}, {"muzzleflash", 400}, {"layout", 2}}},
        {"base1-dm-2p-short.dm2", "Client", "maps/base1.bsp", "Outer Base", "", 5, 202, 45, 246,
         {{"muzzleflash", 70}, {"temp_entity", 103}, {"layout", 3}, {"sound", 34}, {"print", 5},
          {"stufftext", 1}, {"serverdata", 1}, {"configstring", 227}, {"spawnbaseline", 56},
          {"playerinfo", 202}, {"packetentities", 202}, {"frame", 202}}},
        {"base1-dm-4p-60s-Ranger.dm2", "Client", "maps/base1.bsp", "Outer Base", "", 5, 638, 25, 662,
         {{"muzzleflash", 324}, {"temp_entity", 918}, {"layout", 17}, {"sound", 239}, {"print", 57},
          {"stufftext", 1}, {"serverdata", 1}, {"configstring", 363}, {"spawnbaseline", 56},
          {"playerinfo", 638}, {"packetentities", 638}, {"frame", 638}}},
        {"base1-dm-4p-server.dm2", "Server", "maps/base1.bsp", "Outer Base", "", 1, 587, 48, 634,
         {{"muzzleflash", 317}, {"temp_entity", 997}, {"sound", 241}, {"serverdata", 1}, {"configstring", 351},
          {"packetentities", 587}, {"frame", 587}}},
    };
    return table;
}

// Compares the message counts of one summary with `counts`, name by name over kNames, so a kind of
// message that should not occur is checked as well as those that should.
void ExpectCounts(const std::string& json, const std::map<std::string, int>& counts)
{
    // Cuts out the "messages" object up to its first closing brace, which works because the object
    // holds plain numbers only. Without the cut, "frame": could match a key elsewhere in the line.
    // If the object is missing, substr throws and the test fails.
    std::string messages = json.substr(json.find("\"messages\":{"));
    messages = messages.substr(0, messages.find('}'));
    for (const char* name : kNames) {
        auto it = counts.find(name);
        int want = it == counts.end() ? 0 : it->second;
        EXPECT_NE(messages.find("\"" + std::string(name) + "\":" + std::to_string(want)), std::string::npos)
            << name << " should be " << want << " in " << messages;
    }
}

TEST(Dm2Info, FixtureDemosMatchTheirRecordedFigures)
{
    for (const FixtureDemo& d : Fixtures()) {
        SCOPED_TRACE(d.file);
        CINE_NEED_FIXTURES("demos/" + std::string(d.file));
        RunResult r = RunDm2Info("--json " + FixturePath(std::string("demos/") + d.file));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Field(r.out, "type"), std::string("\"") + d.type + "\"");
        EXPECT_EQ(Field(r.out, "protocol"), "34");
        EXPECT_EQ(Field(r.out, "map"), std::string("\"") + d.map + "\"");
        EXPECT_EQ(Field(r.out, "levelname"), std::string("\"") + d.levelname + "\"");
        EXPECT_EQ(Field(r.out, "gamedir"), std::string("\"") + d.gamedir + "\"");
        EXPECT_EQ(Field(r.out, "header_blocks"), std::to_string(d.header_blocks));
        EXPECT_EQ(Field(r.out, "frame_blocks"), std::to_string(d.frame_blocks));
        EXPECT_EQ(Field(r.out, "first_frame"), std::to_string(d.first_frame));
        EXPECT_EQ(Field(r.out, "last_frame"), std::to_string(d.last_frame));
        EXPECT_EQ(Field(r.out, "error"), "null");
        ExpectCounts(r.out, d.counts);
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "one line per file";
    }
}

TEST(Dm2Info, TextSummaryOfAClientDemo)
{
    CINE_NEED_FIXTURES("demos/base1-dm-2p-short.dm2");
    RunResult r = RunDm2Info(FixturePath("demos/base1-dm-2p-short.dm2"));
    EXPECT_EQ(r.status, 0);
    // The strings include the padding, so they fix the column layout as well as the values. 20.2 s
    // is 202 frames of a tenth of a second each.
    for (const char* want : {"type           Client", "map            \"maps/base1.bsp\"", "max clients    8",
                             "players        \"Grunt\", \"Ranger\"", "header blocks  5", "frame blocks   202",
                             "frames         202 (45..246)", "duration       20.2 s", "packetentities 202"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

TEST(Dm2Info, MessageListingFollowsTheFrames)
{
    CINE_NEED_FIXTURES("demos/base1-dm-2p-short.dm2");
    RunResult r = RunDm2Info("--messages --json " + FixturePath("demos/base1-dm-2p-short.dm2"));
    ASSERT_EQ(r.status, 0);
    int frames = 0, entities = 0;
    int64_t last = -1;
    size_t pos = 0;
    while (pos < r.out.size()) {
        size_t nl = r.out.find('\n', pos);
        std::string line = r.out.substr(pos, nl - pos);
        pos = nl + 1;
        // A line without a "name" key gives "<missing>" and falls through both branches, so a
        // summary line among the messages does no harm.
        if (Field(line, "name") == "\"frame\"") {
            int64_t f = std::stoll(Field(line, "frame"));
            // The first frame may have any number, and each later one must be exactly one higher.
            // With 202 frames ending at 246, the checks after the loop also fix the start at 45.
            EXPECT_TRUE(last < 0 || f == last + 1) << line;
            last = f;
            frames++;
        } else if (Field(line, "name") == "\"packetentities\"") {
            // The entities message must carry the number of the frame message listed before it.
            EXPECT_EQ(Field(line, "frame"), std::to_string(last));
            EXPECT_NE(line.find("\"origin\":["), std::string::npos);
            entities++;
        }
    }
    EXPECT_EQ(frames, 202);
    EXPECT_EQ(entities, 202);
    EXPECT_EQ(last, 246);
}

// Damaged copies: the tool names the file, block and byte offset, exits 1
// and still prints what it decoded before the fault.
TEST(Dm2Info, DamagedDemosReportWhereTheyBreak)
{
    CINE_NEED_FIXTURES("demos/base1-dm-2p-short.dm2");
    const std::vector<uint8_t> orig = ReadWholeFile(FixturePath("demos/base1-dm-2p-short.dm2"));
    const std::vector<size_t> at = BlockOffsets(orig);
    // 5 header blocks and 202 frame blocks. Block N is at[N - 1], and a fault in block N of the
    // frame part leaves N - 1 - 5 frame blocks decoded: 94 for block 100, 55 for block 61, 44 for
    // block 50.
    ASSERT_EQ(at.size(), 207u);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int block;        // 1-based
        size_t offset;    // byte offset the error names
        int frame_blocks; // decoded before the fault
        const char* reason;
    };
    // The first cut keeps the 4 length bytes of block 100 and 6 bytes of its data, hence "only 6
    // left". The second keeps 2 of the 4 length bytes of block 61. Both faults are reported at the
    // start of the block, its length field.
    std::vector<Case> cases;
    // Cut in the middle of block 100's data.
    cases.push_back({"truncated", std::vector<uint8_t>(orig.begin(), orig.begin() + long(at[99] + 10)), 100,
                     at[99], 94, "only 6 left"});
    // Cut inside a block length.
    cases.push_back({"cut length", std::vector<uint8_t>(orig.begin(), orig.begin() + long(at[60] + 2)), 61,
                     at[60], 55, "truncated block length"});
    std::vector<uint8_t> bad_id = orig;
    // The first data byte, just past the 4-byte length, is a message id. The block itself reads
    // well here, so the error names the id's own offset and not that of the length field.
    bad_id[at[49] + 4] = SVC_DELTAPACKETENTITIES;
    cases.push_back({"refused id", bad_id, 50, at[49] + 4, 44, "unknown message id 19"});
    std::vector<uint8_t> long_block = orig;
    // The length is little-endian, so setting its third byte to 1 adds 65536 to whatever the two
    // low bytes hold.
    long_block[at[49] + 2] = 0x01; // a length of 65536 or more
    cases.push_back({"oversized block", long_block, 50, at[49], 44, "bad block length"});
    std::vector<uint8_t> header_sound = orig;
    // Block 2 belongs to the header. The id is a known one, but it is refused at this point of the
    // recording, before a single frame block has been counted.
    header_sound[at[1] + 4] = SVC_SOUND;
    cases.push_back({"frame message in the header", header_sound, 2, at[1] + 4, 0, "not allowed in the demo header"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile f(c.bytes);
        RunResult j = RunDm2Info("--json " + f.path);
        EXPECT_EQ(j.status, 1);
        std::string where = "block " + std::to_string(c.block) + ", byte offset " + std::to_string(c.offset);
        std::string err = Field(j.out, "error");
        EXPECT_NE(err.find(f.path), std::string::npos) << err;
        EXPECT_NE(err.find(where), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_NE(j.err.find(where), std::string::npos) << j.err;
        EXPECT_EQ(Field(j.out, "frame_blocks"), std::to_string(c.frame_blocks));
        EXPECT_EQ(Field(j.out, "type"), "\"Client\"") << "the server data came before the fault";

        RunResult t = RunDm2Info("--messages " + f.path);
        EXPECT_EQ(t.status, 1);
        EXPECT_NE(t.out.find("serverdata"), std::string::npos);
        EXPECT_NE(t.out.find(where), std::string::npos);
        // For a fault in block 100 this looks for a line starting with "    99 ": the number is
        // padded to six columns, and the newline in front ties it to the start of a line. The
        // header case, block 2, is left out.
        if (c.block > 6) {
            char line[32];
            snprintf(line, sizeof line, "%6d ", c.block - 1);
            EXPECT_NE(t.out.find(std::string("\n") + line), std::string::npos) << "messages of the block before";
        }
    }
}

TEST(Dm2Info, OneBadFileDoesNotHideTheOthers)
{
    CINE_NEED_FIXTURES("demos/test.dm2");
    TempFile empty(std::vector<uint8_t>{});
    // Three files with three outcomes: damaged (1), good (0) and unreadable (2). The exit status
    // is the highest of them, and each file still gets its own JSON line.
    RunResult r = RunDm2Info("--json " + empty.path + " " + FixturePath("demos/test.dm2") + " /nonexistent.dm2");
    EXPECT_EQ(r.status, 2) << "a file that cannot be read outranks a damaged one";
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
    EXPECT_NE(r.out.find("the demo ends inside its header"), std::string::npos);
    EXPECT_NE(r.out.find("\"levelname\":\"The Edge\""), std::string::npos);
    EXPECT_NE(r.out.find("/nonexistent.dm2: cannot read it: No such file or directory"), std::string::npos);
    // Run alone, the empty file gives 1, which shows that the 2 above came from the missing file.
    EXPECT_EQ(RunDm2Info("--json " + empty.path).status, 1) << "damaged";
}

// A file that cannot be read is told apart from a damaged recording: the
// system's reason, exit status 2.
TEST(Dm2Info, UnreadableFilesGiveTheReasonAndStatusTwo)
{
    // A copy, so that taking away the permissions does not touch the sample itself.
    TempFile locked(ReadWholeFile(cinetest::SamplePath("demos/sample.dm2")));
    const bool root = geteuid() == 0; // root reads a file whatever its mode
    chmod(locked.path.c_str(), 0);
    // Four ways to fail: a name that does not exist (the process id makes a clash unlikely), a
    // directory, a device that opens but is no regular file, and a file without read permission. A
    // null reason marks a case to pass over, as for root.
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {"/nonexistent-" + std::to_string(getpid()) + ".dm2", "No such file or directory"},
        {"/tmp", "Is a directory"},
        {"/dev/null", "not a regular file"},
        {locked.path, root ? nullptr : "Permission denied"},
    };
    for (const auto& c : cases) {
        if (!c.reason)
            continue;
        SCOPED_TRACE(c.path);
        RunResult r = RunDm2Info(c.path);
        EXPECT_EQ(r.status, 2);
        // The whole output is compared, so nothing may be printed beyond the path and the error,
        // and no block or byte offset is named.
        EXPECT_EQ(r.out, c.path + "\n  error          " + c.path + ": cannot read it: " + c.reason + "\n");
        EXPECT_EQ(r.err, "dm2info: " + c.path + ": cannot read it: " + c.reason + "\n");
    }
}

// Recordings appended to one file: playback stops at the first end marker,
// so the tool describes the first and says how many follow.
TEST(Dm2Info, RecordingsAfterTheEndMarkerAreWarnedAbout)
{
    const std::vector<uint8_t> one = ReadWholeFile(cinetest::SamplePath("demos/sample.dm2"));
    ASSERT_FALSE(one.empty()) << "the sample the build writes is missing";
    std::vector<uint8_t> many;
    for (int i = 0; i < 500; i++)
        many.insert(many.end(), one.begin(), one.end());
    TempFile f(many);
    RunResult j = RunDm2Info("--json " + f.path);
    // Trailing data gives a warning, not an error, so the exit status stays 0.
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(Field(j.out, "frame_blocks"), "631") << "the first recording only";
    EXPECT_EQ(Field(j.out, "last_frame"), "631");
    EXPECT_EQ(Field(j.out, "trailing_recordings"), "499");
    // Each copy brings its own end marker, so 499 whole copies follow the first. The offset in the
    // warning is the size of one copy, the first byte past the first marker.
    EXPECT_EQ(Field(j.out, "trailing_bytes"), std::to_string(one.size() * 499));
    const std::string warning = std::to_string(one.size() * 499) + " bytes after the end marker (byte offset " +
                                std::to_string(one.size()) + "): 499 more recordings, which playback never reaches";
    EXPECT_EQ(Field(j.out, "warning"), "\"" + warning + "\"");
    EXPECT_EQ(j.err, "dm2info: " + f.path + ": warning: " + warning + "\n");
    RunResult t = RunDm2Info(f.path);
    EXPECT_NE(t.out.find("  warning        " + warning + "\n"), std::string::npos) << t.out;

    // Stray bytes that are no recording: still said.
    std::vector<uint8_t> tail = one;
    tail.insert(tail.end(), {1, 2, 3});
    TempFile g(tail);
    // Three bytes make no recording, so the message stops after the offset, without the clause
    // that counts further recordings.
    EXPECT_EQ(RunDm2Info(g.path).err,
              "dm2info: " + g.path + ": warning: 3 bytes after the end marker (byte offset " + std::to_string(one.size()) +
                  ")\n");
    // A recording that simply ends has nothing to warn about.
    TempFile h(one);
    EXPECT_EQ(RunDm2Info(h.path).err, "");
}

TEST(Dm2Info, HelpPrintsUsageAndExitsZero)
{
    RunResult r = RunDm2Info("--help");
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("usage: dm2info [--messages] [--json] FILE...\n", 0), 0u) << r.out;
    // A bad command line gives 2, not the 1 of a damaged recording.
    EXPECT_EQ(RunDm2Info("--frobnicate x").status, 2);
}

TEST(Dm2Info, GarbageNeverCrashesTheTool)
{
    // Fewer bytes than a length field, the end marker alone, a zero length, and a length of -2
    // when read as signed, with one byte after it.
    std::vector<std::vector<uint8_t>> inputs = {{1, 2, 3}, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0},
                                                {0xFE, 0xFF, 0xFF, 0xFF, 1}};
    uint32_t seed = 12345;
    const std::vector<uint8_t> orig = ReadWholeFile(cinetest::SamplePath("demos/sample.dm2"));
    ASSERT_FALSE(orig.empty());
    for (int i = 0; i < 12; i++) {
        std::vector<uint8_t> v = orig;
        for (int k = 0; k < 40; k++) {
            seed = seed * 1103515245u + 12345u;
            // The position comes from the bits above the lowest eight, which repeat quickly in
            // this kind of generator, and the value from the top byte. The fixed seed makes the
            // damage the same on each run.
            v[(seed >> 8) % v.size()] = uint8_t(seed >> 24);
        }
        inputs.push_back(v);
    }
    for (const auto& bytes : inputs) {
        TempFile f(bytes);
        RunResult r = RunDm2Info("--messages --json " + f.path);
        // Status 0 is allowed because the changed bytes may still decode. A crash would show as
        // 128 or more, and 2 would be wrong for a file that can be read.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
        if (r.status == 1) {
            // The search from the end finds the summary, which follows the message lines.
            EXPECT_NE(Field(r.out.substr(r.out.rfind("{\"file\"")), "error"), "null");
        }
    }
}

// A client that keeps recording through a level change: recording A's blocks
// without its end marker, then recording B whole.
TEST(Dm2Info, LevelChangeGivesTwoSegmentsAndSummedCounts)
{
    CINE_NEED_FIXTURES("demos/test.dm2", "demos/base1-dm-2p-short.dm2");
    std::vector<uint8_t> a = ReadWholeFile(FixturePath("demos/test.dm2"));
    std::vector<uint8_t> b = ReadWholeFile(FixturePath("demos/base1-dm-2p-short.dm2"));
    ASSERT_GT(a.size(), 4u);
    // Drops the 4-byte end marker; with it in place, playback would stop there and never reach the
    // second recording.
    a.resize(a.size() - 4);
    a.insert(a.end(), b.begin(), b.end());
    TempFile f(a);
    RunResult r = RunDm2Info("--json " + f.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"segments\":[{\"levelname\":\"The Edge\",\"map\":\"maps/q2dm1.bsp\",\"first_frame\":1,"
                         "\"last_frame\":23},{\"levelname\":\"Outer Base\",\"map\":\"maps/base1.bsp\","
                         "\"first_frame\":45,\"last_frame\":246}]"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Field(r.out, "header_blocks"), "6");
    // 23 + 202 + 5: once the first header has ended, the 5 header blocks of the second recording
    // count as frame blocks. That is also why header_blocks above is 6, from the first recording
    // alone.
    EXPECT_EQ(Field(r.out, "frame_blocks"), "230");
    EXPECT_EQ(Field(r.out, "first_frame"), "1");
    EXPECT_EQ(Field(r.out, "last_frame"), "246");
    EXPECT_EQ(Field(r.out, "map"), "\"maps/q2dm1.bsp\"") << "the top level describes the first level";
    // A copy of the first row, to which the third is added. A name only the third has starts from
    // 0: configstring becomes 231 + 227 = 458 and muzzleflash 0 + 70.
    std::map<std::string, int> sum = Fixtures()[0].counts;
    for (const auto& [name, n] : Fixtures()[2].counts)
        sum[name] += n;
    ExpectCounts(r.out, sum);

    RunResult t = RunDm2Info(f.path);
    EXPECT_NE(t.out.find("levels"), std::string::npos);
}

// Entity origins of every packet entities message, by frame number:
// frame -> entity number -> origin, for the entities still in the frame.
std::map<long long, std::map<int, std::vector<double>>> EntityOrigins(const std::string& jsonl)
{
    std::map<long long, std::map<int, std::vector<double>>> frames;
    size_t pos = 0;
    while (pos < jsonl.size()) {
        size_t nl = jsonl.find('\n', pos);
        std::string line = jsonl.substr(pos, nl - pos);
        pos = nl == std::string::npos ? jsonl.size() : nl + 1;
        if (Field(line, "name") != "\"packetentities\"")
            continue;
        auto& f = frames[std::stoll(Field(line, "frame"))];
        // Resuming one character past the last match moves on to the next entity of the same line.
        for (size_t at = line.find("{\"number\":"); at != std::string::npos;
             at = line.find("{\"number\":", at + 1)) {
            int n;
            double x, y, z;
            char removed[8] = {};
            // The fifth conversion succeeds only if number, origin and flag stand in exactly this
            // order. The width of 5 holds "false" and leaves room for the terminator in the 8-byte
            // buffer. Entities marked as removed are dropped.
            if (sscanf(line.c_str() + at, "{\"number\":%d,\"origin\":[%lf,%lf,%lf],\"removed\":%5[a-z]", &n, &x,
                       &y, &z, removed) == 5 &&
                strcmp(removed, "false") == 0)
                f[n] = {x, y, z};
        }
    }
    return frames;
}

// The same match recorded by the server (every entity of every frame from the
// zero state) and by a client (deltas against earlier frames and baselines):
// wherever both hold an entity in the same frame, it stands at the same place.
// The only exceptions are entities the client stream never gave an origin
// (model-less entities with no baseline in the client demo), which read as 0.
TEST(Dm2Info, ServerAndClientRecordingsOfOneMatchAgree)
{
    CINE_NEED_FIXTURES("demos/base1-dm-4p-60s-Ranger.dm2", "demos/base1-dm-4p-server.dm2");
    RunResult c = RunDm2Info("--messages --json " + FixturePath("demos/base1-dm-4p-60s-Ranger.dm2"));
    RunResult s = RunDm2Info("--messages --json " + FixturePath("demos/base1-dm-4p-server.dm2"));
    ASSERT_EQ(c.status, 0);
    ASSERT_EQ(s.status, 0);
    auto client = EntityOrigins(c.out);
    auto server = EntityOrigins(s.out);
    int same = 0, unplaced = 0, frames = 0;
    for (const auto& [frame, ents] : client) {
        auto it = server.find(frame);
        // The client covers frames 25 to 662 and the server 48 to 634, so the 587 frames compared
        // are the server's whole recording.
        if (it == server.end())
            continue;
        frames++;
        for (const auto& [n, origin] : ents) {
            auto e = it->second.find(n);
            if (e == it->second.end())
                continue;
            // Exact comparison is meant: both sides were printed by the same tool. Equality is
            // tested first, so an entity that stands at the origin in both recordings counts as
            // the same and not as unplaced.
            if (origin == e->second)
                same++;
            else if (origin == std::vector<double>{0, 0, 0})
                unplaced++;
            else
                ADD_FAILURE() << "frame " << frame << " entity " << n;
        }
    }
    EXPECT_EQ(frames, 587);
    // Guards against an empty comparison: if the JSON layout changed and EntityOrigins matched
    // nothing, the loop would find no difference at all.
    EXPECT_GT(same, 20000);
    EXPECT_LT(unplaced, 20);
}

// Hand-written demos for what the recordings lack.
std::vector<uint8_t> HeaderBlock(uint8_t attract, int relay_version, const char* levelname)
{
    Buf h;
    Serverdata sd{};
    sd.protocol = 34;
    sd.relay_version = int16_t(relay_version);
    sd.attract = attract;
    sd.playernum = 0;
    snprintf(sd.levelname, sizeof sd.levelname, "%s", levelname);
    WriteByte(h, SVC_SERVERDATA);
    DM2_WriteServerdata(h, &sd);
    WriteByte(h, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(h, CS_MODELS + 1, "maps/tiny.bsp");
    WriteByte(h, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(h, CS_PLAYERSKINS + 3, "Visitor\\male/grunt");
    WriteByte(h, SVC_STUFFTEXT);
    // This command closes the header. The level in ALevelHeaderCutShortIsReported lacks it and is
    // reported as ending inside its header.
    WriteString(h, "precache\n");
    return Bytes(h.b);
}

TEST(Dm2Info, TextIsEscapedForAnyBytes)
{
    Buf fb;
    WriteByte(fb, SVC_PRINT);
    // A quote, a backslash, a newline, two control bytes and one byte above 127. The '!' is no hex
    // digit, so it ends the \xe9 escape.
    DM2_WritePrint(fb, 2, "q\"b\\s\n\x01\x7f\xe9!");
    std::vector<uint8_t> file = DemoBytes({HeaderBlock(DEMO_CLIENT, 0, "Lev\"el\t1"), Bytes(fb.b)});
    TempFile f(file);
    RunResult r = RunDm2Info("--messages --json " + f.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"level\":2,\"text\":\"q\\\"b\\\\s\\n\\u0001\\u007f\\u00e9!\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"levelname\":\"Lev\\\"el\\t1\""), std::string::npos);
    EXPECT_NE(r.out.find("\"players\":[\"Visitor\"]"), std::string::npos);
    RunResult t = RunDm2Info("--messages " + f.path);
    EXPECT_NE(t.out.find("text=\"q\\\"b\\\\s\\n\\x01\\x7f\\xe9!\""), std::string::npos) << t.out;
}

TEST(Dm2Info, RelayRecordingTargetsAndConnectedSet)
{
    Serverdata sd{};
    sd.protocol = 34;
    sd.attract = DEMO_RELAY;
    Buf fb;
    // Bits 0 and 3 are set, so the set includes number 3, the target of the player message below.
    uint8_t connected[32] = {0x09};
    WriteByte(fb, SVC_FRAME);
    DM2_WriteFrame(fb, &sd, 7, -1, 0, nullptr, 32, connected);
    PlayerState from{}, to{};
    to.origin[0] = 80; // 10 units
    // The flag on the id means that one byte with the target follows before the message itself.
    // The listing shows the id without the flag, 17, and the target in a field of its own.
    WriteByte(fb, RELAY_FLAG | SVC_PLAYERINFO);
    WriteByte(fb, 3);
    DM2_WritePS(fb, &to, &from);
    std::vector<uint8_t> file = DemoBytes({HeaderBlock(DEMO_RELAY, 2, "relay"), Bytes(fb.b)}, false);
    TempFile f(file);
    RunResult r = RunDm2Info("--messages --json " + f.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"type\":\"Relay\",\"protocol\":34,\"relay_version\":2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"frame\":7,\"target\":3,\"id\":17,\"name\":\"playerinfo\",\"origin\":[10,0,0]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"connected_bytes\":32"), std::string::npos);
}

// A frame block of a protocol-34 client demo, its SVC_FRAME (frame 1) written.
void StartClientFrame(Buf& fb)
{
    Serverdata sd{};
    sd.protocol = 34;
    sd.attract = DEMO_CLIENT;
    WriteByte(fb, SVC_FRAME);
    // The -1 says the frame is not delta-coded from an earlier one. The server data is not written
    // here; it only tells the writer which form the frame takes.
    DM2_WriteFrame(fb, &sd, 1, -1, 0, nullptr, 0, nullptr);
}

TEST(Dm2Info, EntityNumberBeyondTheTableIsAFault)
{
    Buf fb;
    StartClientFrame(fb);
    // Taken before the message id is written, so it is the offset of that id within the block, the
    // place the error must name.
    uint64_t at = fb->length;
    WriteByte(fb, SVC_PACKETENTITIES);
    // The entry is written by hand: the first byte announces a second, and the second says that
    // the number takes two bytes. That allows 2000, beyond the table, where numbers end at 1023.
    WriteByte(fb, ENT_MOREBITS1 | ENT_ORIGIN_X);
    WriteByte(fb, ENT_NUMBER16 >> 8);
    WriteShort(fb, 2000);
    WriteCoord(fb, 8);
    // Zero bits and number 0, the end of the list.
    WriteShort(fb, 0);
    std::vector<uint8_t> header = HeaderBlock(DEMO_CLIENT, 0, "big");
    TempFile f(DemoBytes({header, Bytes(fb.b)}));
    RunResult r = RunDm2Info("--json " + f.path);
    EXPECT_EQ(r.status, 1);
    // The length field of the header block, its data, the length field of the frame block, then
    // the offset inside that block.
    std::string where = "block 2, byte offset " + std::to_string(4 + header.size() + 4 + at);
    EXPECT_NE(Field(r.out, "error").find(where + ": error reading SVC_PACKETENTITIES"), std::string::npos)
        << r.out;
    // The frame message before the fault was decoded, so its number is still reported.
    EXPECT_EQ(Field(r.out, "first_frame"), "1");
}

// The list ends at entity number 0 whatever its bits say; what follows is the
// next message, as a stock client reads it.
TEST(Dm2Info, EntityListEndsAtNumberZero)
{
    Buf fb;
    StartClientFrame(fb);
    WriteByte(fb, SVC_PACKETENTITIES);
    // The bits announce two coordinates, but none are written. A reader that went by them would
    // take the next bytes, the start of the print message, for an origin, and the text would not
    // be found below.
    WriteByte(fb, ENT_ORIGIN_X | ENT_ORIGIN_Y);
    WriteByte(fb, 0);
    WriteByte(fb, SVC_PRINT);
    DM2_WritePrint(fb, 2, "after the list\n");
    TempFile f(DemoBytes({HeaderBlock(DEMO_CLIENT, 0, "zero"), Bytes(fb.b)}));
    RunResult r = RunDm2Info("--messages --json " + f.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\":\"packetentities\",\"count\":0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"text\":\"after the list\\n\""), std::string::npos) << r.out;
}

// A recording that goes on to a level whose header never ends.
TEST(Dm2Info, ALevelHeaderCutShortIsReported)
{
    Buf fb;
    StartClientFrame(fb);
    Serverdata sd{};
    sd.protocol = 34;
    sd.attract = DEMO_CLIENT;
    Buf level;
    WriteByte(level, SVC_SERVERDATA);
    DM2_WriteServerdata(level, &sd);
    TempFile f(DemoBytes({HeaderBlock(DEMO_CLIENT, 0, "one"), Bytes(fb.b), Bytes(level.b)}));
    RunResult r = RunDm2Info("--json " + f.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(Field(r.out, "error").find("the demo ends inside its header"), std::string::npos) << r.out;
    // The frame block and the unfinished header of the second level, which counts as a frame block
    // because the first header had already ended.
    EXPECT_EQ(Field(r.out, "frame_blocks"), "2");
}

} // namespace
