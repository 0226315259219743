// Demo header: reading, writing and the chunked configstring and baseline writers.
#include <gtest/gtest.h>

#include <cmath>

#include "common/block.h"
#include "common/cmd.h"
#include "common/dm2_entity.h"
#include "common/dm2_header.h"
#include "common/pack.h"
#include "tests/codec/demo_file.h"

namespace {

using Bytes_t = std::vector<uint8_t>;

// A whole serverdata message with its id byte in front. Like the other builders here it returns
// loose bytes, which a test can use as a block of their own or join with Cat.
Bytes_t ServerdataMsg(uint8_t attract = DEMO_CLIENT)
{
    Serverdata sd{};
    sd.protocol = 34;
    sd.attract = attract;
    strcpy(sd.levelname, "lvl");
    Buf b;
    WriteByte(b, SVC_SERVERDATA);
    DM2_WriteServerdata(b, &sd);
    return Bytes(b.b);
}

// The terminator is part of the message, so "precache\n" makes 1 + 9 + 1 = 11 bytes.
Bytes_t Stuff(const char* text)
{
    Buf b;
    WriteByte(b, SVC_STUFFTEXT);
    WriteString(b, text);
    return Bytes(b.b);
}

// The index is written as a short without any check, which lets tests build bad ones such as -1.
// The size is 3 bytes, the text and its terminator.
Bytes_t Configstring(int index, const std::string& text)
{
    Buf b;
    WriteByte(b, SVC_CONFIGSTRING);
    WriteShort(b, index);
    WriteString(b, text.c_str());
    return Bytes(b.b);
}

// Puts several messages into one block. ReadHeader makes a block of each list element, so the
// choice between Cat and separate elements decides the block count a test expects.
Bytes_t Cat(std::initializer_list<Bytes_t> parts)
{
    Bytes_t out;
    for (const Bytes_t& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What one header read left behind. The demo stays alive with it, so tests can look into the
// configstrings and baselines after the file is gone. The -1 stays when no further block could be
// read.
struct Header {
    HeapDemo demo;
    int result = 0;
    int next_block_first_byte = -1; // of the block after the header
};

// Writes the blocks to a temporary file, reads the header through the real file code, then reads
// one more block to show where the header reader left the file.
std::unique_ptr<Header> ReadHeader(const std::vector<Bytes_t>& blocks, bool end_marker = true)
{
    auto h = std::make_unique<Header>();
    TempFile t(DemoBytes(blocks, end_marker));
    PackHandle* f = pfopen(t.path.c_str(), "rb");
    if (!f) {
        // Differs from the reader's own -1, so a file that can't be opened isn't mistaken for a
        // refused header.
        h->result = -99;
        return h;
    }
    DemoState* ds = h->demo.ds.get();
    h->result = DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, f);
    // Shared by all calls and never cleared, so only the first byte is copied out of it.
    static uint8_t storage[MAX_DEMO_BLOCK];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    // The end marker also reads as success but brings no data, and storage could then still hold a
    // byte from an earlier call.
    if (DM2_ReadBlock(&b, f) == 0 && b.length != DM2_END_MARKER)
        h->next_block_first_byte = storage[0];
    pfclose(f);
    return h;
}

// Frame 1 with delta -1, the ignored byte and an empty areabits set. It stands for the first block
// that doesn't belong to the header.
const Bytes_t kFrame = {SVC_FRAME, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};

TEST(ReadPreFrame, EndsWithTheBlockHoldingPrecache)
{
    auto h = ReadHeader({ServerdataMsg(), Configstring(33, "maps/a.bsp"),
                         Cat({Stuff("precache\n"), Configstring(34, "*1")}), kFrame});
    EXPECT_EQ(3, h->result);
    EXPECT_EQ(SVC_FRAME, h->next_block_first_byte) << "the file is left at the fourth block";
    EXPECT_STREQ("maps/a.bsp", h->demo.ds->configstrings[33]);
    EXPECT_STREQ("*1", h->demo.ds->configstrings[34]) << "the rest of the precache block is still read";
    EXPECT_STREQ("lvl", h->demo.ds->serverdata.levelname);
}

// Whether "precache" ends the header follows the console tokenizer's idea of
// a command.
bool TokenizerSeesPrecache(const char* text)
{
    bool found = false;
    // Each call parses one command and returns where the next begins, or null after the last,
    // which ends the loop.
    for (const char* p = text; p;) {
        p = Cmd_TokenizeString(p);
        // A blank or commented line gives no arguments, so the count is checked before the first
        // one is used.
        if (Cmd_Argc() > 0 && strcmp(Cmd_Argv(0), "precache") == 0)
            found = true;
    }
    return found;
}

TEST(ReadPreFrame, PrecacheMustBeACommandsFirstWord)
{
    struct Case {
        const char* text;
        bool ends;
    } cases[] = {
        {"precache\n", true},
        {"precache", true},
        {"  precache 17\n", true},
        {"precached\n", false},
        {"echo precache\n", false},
        {"cmd list; precache\n", true},
        {"cmd list\nprecache\n", true},
        {"\"precache\"\n", true},
        {"// precache\n", false},
        {"echo \"a;precache\"\n", false},
        {"\"precache\n", false},
        {"PRECACHE\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Holds the expected value against the tokenizer as well, so the table can't drift away
        // from what the console does.
        EXPECT_EQ(c.ends, TokenizerSeesPrecache(c.text));
        // Serverdata and stufftext share one block, which is why a header that ends here counts as
        // 1.
        auto h = ReadHeader({Cat({ServerdataMsg(), Stuff(c.text)}), kFrame});
        EXPECT_EQ(c.ends ? 1 : -1, h->result) << "without precache the frame block is refused";
    }
}

TEST(ReadPreFrame, StufftextIsCutToTheWorkBuffer)
{
    // "precache" beyond 1399 characters is not seen.
    std::string text(1395, ' ');
    // The word starts at offset 1395 + 3 = 1398, so of the first 1399 characters only its "p"
    // remains.
    text += "x; precache\n";
    auto h = ReadHeader({Cat({ServerdataMsg(), Stuff(text.c_str())}), kFrame});
    EXPECT_EQ(-1, h->result);
    // Here the word takes offsets 1383 to 1390 and lies wholly inside the limit.
    std::string inside(1380, ' ');
    inside += "x; precache\n";
    h = ReadHeader({Cat({ServerdataMsg(), Stuff(inside.c_str())}), kFrame});
    EXPECT_EQ(1, h->result);
}

TEST(ReadPreFrame, ServerRecordingsEndWithTheServerdataBlock)
{
    // No "precache" anywhere: the block with the serverdata is the whole header, and the file is
    // left at the frame.
    auto h = ReadHeader({Cat({ServerdataMsg(DEMO_SERVER), Configstring(33, "maps/b.bsp")}), kFrame}, false);
    EXPECT_EQ(1, h->result);
    EXPECT_EQ(SVC_FRAME, h->next_block_first_byte);
    // Other types still need "precache".
    h = ReadHeader({Cat({ServerdataMsg(DEMO_CLIENT), Configstring(33, "maps/b.bsp")}), kFrame});
    EXPECT_EQ(-1, h->result);
    h = ReadHeader({Cat({ServerdataMsg(DEMO_RELAY), Configstring(33, "maps/b.bsp")}), kFrame});
    EXPECT_EQ(-1, h->result);
}

TEST(ReadPreFrame, RefusedContent)
{
    Bytes_t sound = {SVC_SOUND, 0, 1};
    // The last two bytes are the number, low byte first: 0x0400 = 1024, one past the last entity
    // slot.
    Bytes_t baseline_1024 = {SVC_SPAWNBASELINE, 0x80, 0x01, 0x00, 0x04};
    // Number 0x03FF = 1023, frame 5, then an origin of 8 in eighths of a unit, which is 1.0. The
    // checks after the loop look for these values.
    Bytes_t baseline_ok = {SVC_SPAWNBASELINE, 0x91, 0x01, 0xFF, 0x03, 5, 8, 0};
    // The top bit of the id is set and an extra byte stands before the index. The string itself is
    // well formed, so the prefix alone is what gets it refused.
    Bytes_t relay_configstring = {SVC_CONFIGSTRING | 0x80, 0, 1, 0, 'a', 0};
    // Two limits meet in the configstring rows. Slot 2079 is the last, so 63 characters and a
    // terminator fill its 64 bytes and one more would leave the table. Slot 100 has plenty of
    // slots behind it, and there the 1400-byte work buffer decides: 1399 characters and a
    // terminator fit, 1400 don't.
    struct Case {
        const char* name;
        std::vector<Bytes_t> blocks;
        bool end_marker;
        int result;
    } cases[] = {
        {"well formed", {Cat({ServerdataMsg(), baseline_ok, Stuff("precache\n")})}, true, 1},
        {"frame message", {Cat({ServerdataMsg(), sound, Stuff("precache\n")})}, true, -1},
        {"relay prefix", {Cat({ServerdataMsg(), relay_configstring, Stuff("precache\n")})}, true, -1},
        {"baseline 1024", {Cat({ServerdataMsg(), baseline_1024, Stuff("precache\n")})}, true, -1},
        {"configstring -1", {Cat({ServerdataMsg(), Configstring(-1, "a"), Stuff("precache\n")})}, true, -1},
        {"configstring 2080", {Cat({ServerdataMsg(), Configstring(2080, "a"), Stuff("precache\n")})}, true, -1},
        {"configstring 2079 fits 63", {Cat({ServerdataMsg(), Configstring(2079, std::string(63, 'a')),
                                             Stuff("precache\n")})}, true, 1},
        {"configstring 2079 too long", {Cat({ServerdataMsg(), Configstring(2079, std::string(64, 'a')),
                                              Stuff("precache\n")})}, true, -1},
        {"configstring of 1399 fits the buffer", {Cat({ServerdataMsg(), Configstring(100, std::string(1399, 'a')),
                                                        Stuff("precache\n")})}, true, 1},
        {"configstring of 1400 does not", {Cat({ServerdataMsg(), Configstring(100, std::string(1400, 'a')),
                                                 Stuff("precache\n")})}, true, -1},
        {"unterminated string", {Bytes_t{SVC_STUFFTEXT, 'p', 'r'}}, true, -1},
        {"bad serverdata", {Bytes_t{SVC_SERVERDATA, 34, 0}}, true, -1},
        {"ends inside the header", {ServerdataMsg()}, true, -1},
        {"file ends inside the header", {ServerdataMsg()}, false, -1},
        {"empty file", {}, false, -1},
        {"id 0", {Cat({ServerdataMsg(), Bytes_t{0}, Stuff("precache\n")})}, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = ReadHeader(c.blocks, c.end_marker);
        EXPECT_EQ(c.result, h->result);
    }
    // The loop checks only results, so the accepted header is read once more to look at the
    // decoded baseline.
    auto h = ReadHeader({Cat({ServerdataMsg(), baseline_ok, Stuff("precache\n")})});
    EXPECT_EQ(1.0f, h->demo.ds->baseline.entities[1023].origin[0]);
    EXPECT_EQ(5, h->demo.ds->baseline.entities[1023].frame);
    EXPECT_EQ(1023, h->demo.ds->baseline.entities[1023].number);
}

TEST(ReadPreFrame, LongConfigstringsRunIntoFollowingSlots)
{
    // 408 characters fill slots 5 to 10 with 6 * 64 = 384 and leave 24 for slot 11, where the
    // terminator is. Slots 5 to 10 hold no terminator, so slot 5 read as a string gives the whole
    // text.
    std::string bar(408, 's');
    auto h = ReadHeader({Cat({ServerdataMsg(), Configstring(5, bar), Stuff("precache\n")})});
    ASSERT_EQ(1, h->result);
    EXPECT_EQ(bar, std::string(h->demo.ds->configstrings[5]));
    EXPECT_EQ(408 - 6 * 64, int(strlen(h->demo.ds->configstrings[11])));
}

// An empty configstring table. The slots lie in one zeroed allocation, so a long string can run
// from one into the next as it does in a demo state.
struct Table {
    std::unique_ptr<char[][CS_SIZE]> cs{new char[MAX_CONFIGSTRINGS][CS_SIZE]()};
};

TEST(WriteConfigstrings, LongStringsAreWrittenOnceFromTheirSlot)
{
    Table t;
    std::string s150(150, 'q');
    // With its terminator the string takes 151 bytes: all of slots 5 and 6 and 23 bytes of slot 7.
    // The writer has to pass over 6 and 7, or their tails would go out as strings of their own,
    // and still find slot 8.
    memcpy(t.cs[5], s150.c_str(), 151);
    strcpy(t.cs[8], "eight");
    Buf out;
    EXPECT_EQ(MAX_CONFIGSTRINGS, DM2_WriteConfigstrings(out, t.cs.get(), 0, 100000));
    Buf expect;
    BlockWrite(expect, Configstring(5, s150).data(), 3 + 151);
    BlockWrite(expect, Configstring(8, "eight").data(), 3 + 6);
    EXPECT_EQ(Bytes(expect.b), Bytes(out.b));
}

TEST(WriteConfigstrings, ChunksByAttemptedBytes)
{
    Table t;
    for (int i = 0; i < 40; i++)
        snprintf(t.cs[100 + i], CS_SIZE, "string %d", i);
    Buf out;
    // Each message here is 3 + 8 + 1 = 12 bytes. After one the total of 12 is under the limit,
    // after two it is 24, so the call stops and returns the slot to go on from.
    int next = DM2_WriteConfigstrings(out, t.cs.get(), 0, 20);
    EXPECT_EQ(102, next) << "two messages pass a limit of 20";
    EXPECT_EQ(MAX_CONFIGSTRINGS, DM2_WriteConfigstrings(out, t.cs.get(), next, 100000));
    // A start beyond the table comes back unchanged, which lets a caller loop until the result
    // reaches MAX_CONFIGSTRINGS.
    EXPECT_EQ(2500, DM2_WriteConfigstrings(out, t.cs.get(), 2500, 0));
    // A table whose last string runs to the very end is written without
    // reading past it.
    memset(t.cs[2079], 'z', CS_SIZE);
    Buf tail;
    DM2_WriteConfigstrings(tail, t.cs.get(), 2079, 100000);
    // Id and index 3, the 64 characters of the slot, and a terminator that the writer supplies
    // itself.
    EXPECT_EQ(3u + CS_SIZE + 1, tail->length);
}

TEST(WriteBaselines, SkipsEmptyEntitiesAndChunksByLength)
{
    auto base = std::make_unique<DemoFrame>();
    memset(base.get(), 0, sizeof(DemoFrame));
    // A number alone doesn't make an entity worth sending; otherwise every slot would be written.
    for (int n = 0; n < MAX_EDICTS; n++)
        base->entities[n].number = n;
    base->entities[3].origin[2] = -0.0f; // counts as zero
    base->entities[4].modelindex = 1;
    base->entities[900].effects = 2;
    base->entities[901].angles[0] = NAN; // NaN is not zero
    Buf out;
    EXPECT_EQ(MAX_EDICTS, DM2_WriteBaselines(out, base.get(), 1, 100000));
    // Numbers above 255 take two bytes, low byte first: 900 is 0x84 0x03 and 901 is 0x85 0x03. The
    // NaN angle goes out as 0.
    EXPECT_EQ((Bytes_t{SVC_SPAWNBASELINE, 0x80, 0x08, 4, 1, SVC_SPAWNBASELINE, 0x80, 0x41, 0x84, 0x03, 2,
                       SVC_SPAWNBASELINE, 0x80, 0x05, 0x85, 0x03, 0x00}),
              Bytes(out.b));
    Buf chunk;
    // The first message is 5 bytes and passes the limit of 4. The result is 900 and not 5 because
    // the empty slots between are skipped before the writer stops.
    EXPECT_EQ(900, DM2_WriteBaselines(chunk, base.get(), 1, 4));
    EXPECT_EQ(MAX_EDICTS, DM2_WriteBaselines(chunk, base.get(), MAX_EDICTS, 0));
}

TEST(WriteBaselines, TheSlotNumbersTheEntity)
{
    // A baseline whose own number is stale (0 in a state built without
    // DM2_Init) is still sent as the entity of its slot.
    auto base = std::make_unique<DemoFrame>();
    memset(base.get(), 0, sizeof(DemoFrame));
    base->entities[7].modelindex = 3;
    base->entities[300].modelindex = 4;
    base->entities[300].number = 12;
    Buf out;
    EXPECT_EQ(MAX_EDICTS, DM2_WriteBaselines(out, base.get(), 1, 100000));
    // Slot 300 goes out as 0x2C 0x01, which is 0x012C = 300, and its stored 12 is ignored.
    EXPECT_EQ((Bytes_t{SVC_SPAWNBASELINE, 0x80, 0x08, 7, 3, SVC_SPAWNBASELINE, 0x80, 0x09, 0x2C, 0x01, 4}),
              Bytes(out.b));
}

TEST(WritePreFrame, SmallHeaderIsOneBlockAndReadsBack)
{
    auto a = std::make_unique<HeapDemo>();
    DemoState* ds = a->ds.get();
    ds->serverdata.protocol = 34;
    ds->serverdata.attract = DEMO_CLIENT;
    strcpy(ds->configstrings[33], "maps/x.bsp");
    ds->baseline.entities[7].modelindex = 3;
    TempFile t;
    PackHandle* f = pfopen(t.path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The result is the number of blocks written, the same count the reader returns for this file.
    EXPECT_EQ(1, DM2_WritePreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, f));
    pfclose(f);

    std::vector<uint8_t> file = ReadWholeFile(t.path);
    MemoryBlocks blocks{file.data(), file.size()};
    Block b;
    ASSERT_TRUE(blocks.Next(&b));
    EXPECT_EQ(SVC_SERVERDATA, b.data[0]);
    // The writer adds the closing stufftext itself: the last 11 bytes of the block are its id, the
    // 9 characters and a terminator.
    EXPECT_EQ(Stuff("precache\n"), Bytes_t(b.data + b.length - 11, b.data + b.length));
    EXPECT_FALSE(blocks.Next(&b));

    // A fresh demo, so whatever matches below came out of the file.
    auto c = std::make_unique<HeapDemo>();
    f = pfopen(t.path.c_str(), "rb");
    EXPECT_EQ(1, DM2_ReadPreFrame(&c->ds->serverdata, c->ds->configstrings, &c->ds->baseline, f));
    pfclose(f);
    EXPECT_EQ(0, memcmp(ds->configstrings, c->ds->configstrings, sizeof ds->configstrings));
    EXPECT_EQ(0, memcmp(ds->baseline.entities, c->ds->baseline.entities, sizeof ds->baseline.entities));
}

TEST(WritePreFrame, LargeHeaderIsCutIntoBlocks)
{
    auto a = std::make_unique<HeapDemo>();
    DemoState* ds = a->ds.get();
    ds->serverdata.protocol = 34;
    // These strings take 25 to 27 bytes each as messages and the baselines 5 or 6, close to 11000
    // bytes together, far too much for one block.
    for (int i = 0; i < 300; i++)
        snprintf(ds->configstrings[i], CS_SIZE, "configstring number %d", i);
    // Entity 256 gets model 0 from the mask, so it has an empty baseline in the middle of the run
    // and is skipped by the writer.
    for (int n = 1; n < 500; n++)
        ds->baseline.entities[n].modelindex = n & 0xFF;
    TempFile t;
    PackHandle* f = pfopen(t.path.c_str(), "wb");
    int written = DM2_WritePreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, f);
    pfclose(f);
    EXPECT_GT(written, 5);
    std::vector<uint8_t> file = ReadWholeFile(t.path);
    MemoryBlocks blocks{file.data(), file.size()};
    Block b;
    int n = 0;
    while (blocks.Next(&b)) {
        n++;
        EXPECT_GT(b.length, 0u);
        // A block may pass 1024 by the message that crosses it, so the bound leaves room for one
        // long string more.
        EXPECT_LT(b.length, 1024u + 1400u);
    }
    EXPECT_EQ(written, n);
    auto c = std::make_unique<HeapDemo>();
    f = pfopen(t.path.c_str(), "rb");
    // Equal counts show that "precache" sits in the last block: any earlier and the reader would
    // have stopped short.
    EXPECT_EQ(written, DM2_ReadPreFrame(&c->ds->serverdata, c->ds->configstrings, &c->ds->baseline, f));
    pfclose(f);
    EXPECT_EQ(0, memcmp(ds->configstrings, c->ds->configstrings, sizeof ds->configstrings));
    EXPECT_EQ(0, memcmp(ds->baseline.entities, c->ds->baseline.entities, sizeof ds->baseline.entities));
}

} // namespace
