// Damaged recordings end in the host's fatal error with their message; no
// damage makes the module crash or write outside a buffer.
#include <random>

#include "common/dm2_events.h"
#include "tests/game/demo_edit.h"
#include "tests/game/game_env.h"

namespace gametest {
namespace {

// Play runs one recording on a fresh host and hands back its error, an empty string meaning it was
// played without one. WithMessage builds on it for damage that fits in a single appended message.
class BadDemos : public GameTest {
protected:
    // Plays the recording with a spectator until it ends or fails; the error.
    std::string Play(const std::string& bytes, int frames = 800)
    {
        // A new host for each call lets one test play many recordings without an earlier failure
        // carrying over.
        NewHost();
        EXPECT_TRUE(tree.Write("demos/bad.dm2", bytes));
        // A recording can already be refused while starting; that error is returned the same way
        // as one met during play.
        if (!Start("bad.dm2"))
            return host->LastError();
        Join();
        for (int i = 0; i < frames && host->Running(); i++)
            host->Frame();
        if (!host->Running()) {
            // Checked only once the host has stopped, as a running module still holds its memory.
            EXPECT_EQ(host->LiveBlocks(), 0u) << "the module shut down cleanly";
        }
        return host->LastError();
    }
    // The message goes at the end of an otherwise intact block, so an error can be put down to it.
    // The 20 frames are enough to play past block 5.
    std::string WithMessage(const Bytes& msg, size_t block = 5)
    {
        DemoFile d = DemoFile::Load(kShort);
        Append(&d.frames[block], msg);
        return Play(d.File(), 20);
    }
};

TEST_F(BadDemos, TruncatedFilesEndInTheirMessage)
{
    const Bytes f = ReadFile(cinetest::FixturePath(std::string("demos/") + kShort));
    const auto spans = cinetest::DemoBlocks(f);
    // A cut inside a body fails; one inside a length field is where the file ends.
    for (size_t i : {size_t(8), size_t(60), size_t(150)}) {
        const size_t at = spans[i].offset;
        // A block is a 4-byte length and then its body. With length 100 at offset 1000 the file is
        // cut at 1054, so the length promises 100 bytes and only 50 follow.
        std::string body(f.begin(), f.begin() + long(at + 4 + spans[i].length / 2));
        EXPECT_EQ(Play(body), "AdvanceFrame: Error reading dm2 block\n") << "cut in block " << i;
        // Keeps two of the four length bytes, so no further block can be announced.
        std::string length(f.begin(), f.begin() + long(at + 2));
        EXPECT_EQ(Play(length), "") << "cut in the length of block " << i;
        EXPECT_EQ(gamehost::Prints(host->Client(0).messages).back().text, "End of demo reached\n");
    }
    // Dropping the last 4 bytes leaves the file ending where another length would begin.
    std::string whole(f.begin(), f.end() - 4);
    EXPECT_EQ(Play(whole), "") << "a file that ends after a whole block simply ends";
}

TEST_F(BadDemos, MessagesCutShortNameTheMessage)
{
    DemoFile d = DemoFile::Load(kRanger);
    // Shorten one block holding each kind of message to end inside it.
    const struct {
        int id;
        const char* name;
    } kinds[] = {{SVC_FRAME, "SVC_FRAME"}, {SVC_PLAYERINFO, "SVC_PLAYERINFO"}, {SVC_PACKETENTITIES, "SVC_PACKETENTITIES"}};
    for (const auto& k : kinds) {
        // Each kind is cut from a fresh copy, so the cuts do not add up.
        DemoFile cut = d;
        Bytes& b = cut.frames[20];
        size_t pos = 0;
        // The first byte with the id (frame blocks begin with frame, playerinfo, packetentities).
        for (size_t i = 0; i < b.size(); i++)
            if (b[i] == k.id) {
                pos = i;
                break;
            }
        // Keeps the id and one byte after it: the message is recognised but its body runs out. An
        // id at 7 leaves 9 bytes.
        b.resize(pos + 2);
        const std::string err = Play(cut.File(), 40);
        EXPECT_EQ(err, std::string("Frame_Parse: Error reading ") + k.name + " message\n") << k.name;
    }
}

TEST_F(BadDemos, IdsThatDoNotBelongInAFrameBlock)
{
    // The error shows the id in hex, so 14 appears as 0e. A set high bit means the id goes on in
    // the next byte: 0xFF, 0 gives 7f, while 0x81 alone has nothing to go on with and overflows.
    struct Case {
        Bytes msg;
        const char* error;
    } cases[] = {
        {{12}, "Frame_Parse: Error reading SVC_SERVERDATA message\n"},
        {{14, 1, 0}, "Frame_Parse: Invalid server command id 0e\n"},
        {{16}, "Frame_Parse: Invalid server command id 10\n"},
        {{19}, "Frame_Parse: Invalid server command id 13\n"},
        {{0}, "Frame_Parse: Invalid server command id 00\n"},
        {{21}, "Frame_Parse: Invalid server command id 15\n"},
        {{0xFF, 0}, "Frame_Parse: Invalid server command id 7f\n"},
        {{0x81}, "Frame_Parse: Overflow reading command id\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WithMessage(c.msg), c.error) << int(c.msg[0]);
}

TEST_F(BadDemos, EntityNumbersOutsideTheTable)
{
    auto flash = [](int e) { return Msg([&](Block* b) { WriteByte(b, SVC_MUZZLEFLASH); DM2_WriteMuzzleflash(b, e, 1); }); };
    // 1024 is the first number refused and 1023 the last accepted, so this pair pins the limit
    // from both sides.
    EXPECT_EQ(WithMessage(flash(1024)), "Frame_Parse: SVC_MUZZLEFLASH: invalid entity 1024\n");
    EXPECT_EQ(WithMessage(flash(1023)), "") << "an entity without a host entity is not sent";
    auto te = [](int ent, int dest) {
        return Msg([&](Block* b) {
            TempEntity t{};
            // The type has to be one whose message carries both entity numbers, since the errors
            // below name each in turn.
            t.type = 33;
            t.entity = int16_t(ent);
            t.dest_entity = int16_t(dest);
            Serverdata sd{};
            sd.protocol = 34;
            WriteByte(b, SVC_TEMP_ENTITY);
            DM2_WriteTempEntity(b, &sd, &t);
        });
    };
    EXPECT_EQ(WithMessage(te(1024, 1)), "Frame_Parse: SVC_TEMP_ENTITY: invalid entity 1024\n");
    EXPECT_EQ(WithMessage(te(1, 2000)), "Frame_Parse: SVC_TEMP_ENTITY: invalid dest_entity 2000\n");
    // The field is 16 bits wide: -1 is written as FFFF and reported as 65535, so the upper limit
    // catches negative numbers too.
    EXPECT_EQ(WithMessage(te(1, -1)), "Frame_Parse: SVC_TEMP_ENTITY: invalid dest_entity 65535\n") << "negative counts as too large";
    auto sound = [](int e) {
        return Msg([&](Block* b) {
            WriteByte(b, SVC_SOUND);
            DM2_WriteSound(b, 1, e, 0, nullptr, 0, 1, 1, 0);
        });
    };
    EXPECT_EQ(WithMessage(sound(2000)), "Frame_Parse: SVC_SOUND: invalid entity 2000\n");
}

TEST_F(BadDemos, ConfigstringsOutsideTheTableAndStuffedTextAreDropped)
{
    DemoFile d = DemoFile::Load(kShort);
    // An index past either end is skipped and playback goes on, unlike a bad entity number, which
    // is fatal.
    for (int index : {2080, 3000, -1})
        Append(&d.frames[5], Msg([&](Block* b) {
            WriteByte(b, SVC_CONFIGSTRING);
            WriteShort(b, index);
            WriteString(b, "nothing");
        }));
    Append(&d.frames[6], Msg([&](Block* b) {
        WriteByte(b, SVC_STUFFTEXT);
        // Two commands in one text, either of which would be noticed if the host ran it.
        WriteString(b, "quit\nkillserver\n");
    }));
    ASSERT_TRUE(tree.Write("demos/cs.dm2", d.File()));
    ASSERT_TRUE(Start("cs.dm2"));
    const int slot = Join();
    host->Frames(20);
    EXPECT_TRUE(host->Running()) << host->LastError();
    EXPECT_TRUE(OfId(host->Client(slot).messages, SVC_STUFFTEXT).empty());
    EXPECT_NE(host->ConsoleText().find("Recording stuffed \"quit\": not sent to spectators ("), std::string::npos)
        << host->ConsoleText();
    // Only set and map commands may have reached the host, which shows that neither stuffed
    // command was run.
    for (const auto& line : host->Executed())
        EXPECT_TRUE(line.rfind("set ", 0) == 0 || line.rfind("map ", 0) == 0) << line;
}

TEST_F(BadDemos, OverLongTextsNeverOverflowTheHostsMessage)
{
    DemoFile d = DemoFile::Load(kShort);
    Append(&d.frames[5], PrintMsg(2, std::string(5000, 'p')));
    Append(&d.frames[5], Msg([](Block* b) {
        WriteByte(b, SVC_LAYOUT);
        WriteString(b, std::string(3000, 'l').c_str());
        WriteByte(b, SVC_CENTERPRINT);
        WriteString(b, std::string(1399, 'c').c_str());
    }));
    ASSERT_TRUE(tree.Write("demos/long.dm2", d.File()));
    ASSERT_TRUE(Start("long.dm2"));
    const int slot = Join();
    host->Frames(20);
    EXPECT_TRUE(host->Running());
    // 1398 characters plus the id byte and the closing zero make 1400, the size limit checked for
    // every message below.
    EXPECT_EQ(Layout(slot).size(), 1398u) << "the longest layout one host message holds";
    for (const auto& m : host->Client(slot).messages)
        EXPECT_LE(m.bytes.size(), 1400u);
}

// Bytes flipped at random in the frame blocks: every run ends, played or
// refused, and the host sees nothing it would have to exit for.
TEST_F(BadDemos, RandomDamageIsPlayedOrRefused)
{
    const DemoFile d = DemoFile::Load(kShort);
    // The fixed seed gives the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(20240601);
    int refused = 0;
    for (int run = 0; run < 40; run++) {
        DemoFile bad = d;
        for (int k = 0; k < 6; k++) {
            Bytes& b = bad.frames[rng() % bad.frames.size()];
            // An empty block has no byte to damage, and the remainder by its size would divide by
            // zero.
            if (!b.empty())
                b[rng() % b.size()] = uint8_t(rng());
        }
        const std::string err = Play(bad.File(), 260);
        refused += !err.empty();
        // The host is still the one Play made for this run, so any fault found belongs to this
        // damage.
        EXPECT_TRUE(host->Faults().empty()) << Faults();
        if (!err.empty()) {
            // An error must come from parsing a message or from reading a block; any other source
            // fails the test.
            EXPECT_TRUE(err.rfind("Frame_Parse: ", 0) == 0 || err.rfind("AdvanceFrame: ", 0) == 0) << err;
        }
    }
    // If all 40 runs had simply played, the damage would have tested no refusal at all.
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace gametest
