// Demo state, block framing and the simple messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "common/block.h"
#include "common/dm2.h"
#include "common/pack.h"
#include "tests/codec/demo_file.h"

namespace {

// HeapDemo has already run DM2_Init and then attached its players, so this is a second call on a
// state in use: it must also drop the players pointer, whose array HeapDemo still owns.
TEST(DemoState, InitNumbersTheBaselineAndEmptiesTheFrames)
{
    HeapDemo d;
    DemoState* ds = d.ds.get();
    memset(ds->configstrings, 'x', sizeof ds->configstrings);
    DM2_Init(ds);
    EXPECT_EQ(0, ds->baseline.entities[0].number);
    EXPECT_EQ(1, ds->baseline.entities[1].number);
    EXPECT_EQ(1023, ds->baseline.entities[1023].number);
    EXPECT_EQ(-1, ds->baseline.serverframe);
    // Unlike the baseline, the frames do not number their entities. A serverframe of -1 keeps an
    // empty frame apart from a real frame 0.
    for (const DemoFrame& f : ds->frames) {
        EXPECT_EQ(-1, f.serverframe);
        EXPECT_EQ(0, f.entities[5].number);
    }
    EXPECT_EQ(0, ds->configstrings[100][0]);
    EXPECT_EQ(nullptr, ds->players);
}

// An inline model's number is its index minus 33, so index 36 becomes *3. Filling stops at the
// first other name, here at 38, which keeps its text.
TEST(DemoState, FillConfigstringsNamesInlineModels)
{
    static char cs[MAX_CONFIGSTRINGS][CS_SIZE];
    memset(cs, 0, sizeof cs);
    strcpy(cs[34], "*1");
    strcpy(cs[35], "*2");
    strcpy(cs[38], "models/weapons/g_rocket/tris.md2");
    DM2_FillConfigstrings(cs);
    EXPECT_STREQ("*3", cs[36]);
    EXPECT_STREQ("*4", cs[37]);
    EXPECT_STREQ("models/weapons/g_rocket/tris.md2", cs[38]);
    EXPECT_EQ(0, cs[39][0]) << "nothing after the first model name";

    // With no name to stop at, filling runs up to index 287 (287 - 33 = 254) and leaves 288 empty.
    memset(cs, 0, sizeof cs);
    DM2_FillConfigstrings(cs);
    EXPECT_STREQ("*1", cs[34]);
    EXPECT_STREQ("*254", cs[287]);
    EXPECT_EQ(0, cs[288][0]);
}

// Reads one block through a real file handle. The -99 for a file that does not open cannot be
// mistaken for the reader's own 0 or -1.
int ReadBlockFrom(const std::vector<uint8_t>& file, Block* b, std::vector<int>* results = nullptr)
{
    TempFile t(file);
    PackHandle* f = pfopen(t.path.c_str(), "rb");
    if (!f)
        return -99;
    int r = DM2_ReadBlock(b, f);
    if (results) {
        results->push_back(r);
        results->push_back(int(b->length));
    }
    pfclose(f);
    return r;
}

// Result 0 covers both a block and the end, so a caller must look at the length to tell them
// apart. Fewer than four length bytes count as the end, but data missing after a whole length is a
// fault: 5 bytes announced and 2 present give -1 and length 0.
TEST(Blocks, ReadFramingAndFaults)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int result;
        uint64_t length;
    } cases[] = {
        {"a block", {3, 0, 0, 0, 7, 8, 9}, 0, 3},
        {"end marker", {0xFF, 0xFF, 0xFF, 0xFF}, 0, DM2_END_MARKER},
        {"end of file where a length is due", {}, 0, DM2_END_MARKER},
        {"cut length is the end", {3, 0}, 0, DM2_END_MARKER},
        {"short data", {5, 0, 0, 0, 1, 2}, -1, 0},
        {"length zero", {0, 0, 0, 0, 1, 2}, -1, 0},
        {"longer than the block", {0x00, 0x00, 0x01, 0x00, 1, 2, 3}, -1, 0},
        {"just over the capacity", {0x00, 0x00, 0x01, 0x00}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        static uint8_t storage[MAX_DEMO_BLOCK];
        Block b;
        BlockInit(&b, storage, sizeof storage);
        EXPECT_EQ(c.result, ReadBlockFrom(c.file, &b));
        EXPECT_EQ(c.length, b.length);
        EXPECT_EQ(0u, b.readpos);
    }
}

// The block is given 4 of the array's 8 bytes, so a read that ignored the capacity would leave a 5
// in storage[4]. A length equal to the capacity is still accepted.
TEST(Blocks, LengthBeyondASmallBlockIsRefusedWithoutWriting)
{
    uint8_t storage[8] = {};
    uint8_t guard[8];
    memset(guard, 0xEE, sizeof guard);
    Block b;
    BlockInit(&b, storage, 4);
    EXPECT_EQ(-1, ReadBlockFrom({6, 0, 0, 0, 1, 2, 3, 4, 5, 6}, &b));
    EXPECT_EQ(0u, b.length);
    EXPECT_EQ(0, storage[4]);
    BlockInit(&b, storage, 4);
    EXPECT_EQ(0, ReadBlockFrom({4, 0, 0, 0, 1, 2, 3, 4}, &b));
    EXPECT_EQ(4, storage[3]);
}

TEST(Blocks, WrittenBlocksReadBack)
{
    TempFile t;
    PackHandle* f = pfopen(t.path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Buf one;
    WriteString(one, "hello");
    EXPECT_EQ(0, DM2_WriteBlock(one, f));
    Buf two;
    WriteLong(two, 0x01020304);
    EXPECT_EQ(0, DM2_WriteBlock(two, f));
    pfclose(f);
    f = pfopen(t.path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Buf in;
    EXPECT_EQ(0, DM2_ReadBlock(in, f));
    EXPECT_EQ(6u, in->length);
    EXPECT_STREQ("hello", ReadString(in));
    // Reading the string moved readpos to 6; the next ReadLong has to begin at the first byte
    // again.
    BlockInit(in, in.storage, sizeof in.storage);
    EXPECT_EQ(0, DM2_ReadBlock(in, f));
    EXPECT_EQ(0x01020304, ReadLong(in));
    BlockInit(in, in.storage, sizeof in.storage);
    // Both blocks are used up: the read still returns 0 and reports the end through the length.
    EXPECT_EQ(0, DM2_ReadBlock(in, f));
    EXPECT_EQ(DM2_END_MARKER, in->length);
    pfclose(f);
    // A handle opened for reading cannot be written.
    f = pfopen(t.path.c_str(), "rb");
    EXPECT_EQ(-1, DM2_WriteBlock(one, f));
    pfclose(f);
}

TEST(Serverdata, PlainAndRelayForms)
{
    Serverdata sd{};
    sd.protocol = 34;
    sd.servercount = 12345;
    sd.attract = DEMO_CLIENT;
    strcpy(sd.gamedir, "ctf");
    sd.playernum = 3;
    strcpy(sd.levelname, "The Edge");
    Buf out;
    // Protocol, servercount, attract, "ctf" with its zero, playernum and "The Edge" with its zero:
    // 24 bytes.
    EXPECT_EQ(4 + 4 + 1 + 4 + 2 + 9, DM2_WriteServerdata(out, &sd));
    Serverdata back;
    // Junk in the record exposes a field the reader leaves unset, such as relay_version, which
    // must be 0 for the plain form.
    memset(&back, 0x55, sizeof back);
    EXPECT_EQ(int(out->length), DM2_ReadServerdata(out, &back));
    EXPECT_EQ(34, back.protocol);
    EXPECT_EQ(0, back.relay_version);
    EXPECT_EQ(12345, back.servercount);
    EXPECT_STREQ("ctf", back.gamedir);
    EXPECT_EQ(3, back.playernum);
    EXPECT_STREQ("The Edge", back.levelname);

    // The first long holds two values, 34 in its low half and relay version 2 in its high half.
    // Then come servercount 1, attract 0x80, an empty gamedir, playernum 0xFFFF and an empty
    // levelname: 4 + 4 + 1 + 1 + 2 + 1 = 13.
    Buf relay({34, 0, 2, 0, 1, 0, 0, 0, 0x80, 0, 0xFF, 0xFF, 0});
    EXPECT_EQ(13, DM2_ReadServerdata(relay, &back));
    EXPECT_EQ(34, back.protocol);
    EXPECT_EQ(2, back.relay_version);
    EXPECT_EQ(-1, back.playernum);
    Buf again;
    DM2_WriteServerdata(again, &back);
    EXPECT_EQ(Bytes(relay.b), Bytes(again.b));
}

TEST(Serverdata, LongNamesAreCutAndFailuresLeaveTheRecord)
{
    std::string longname(100, 'n');
    Buf in;
    WriteLong(in, 34);
    WriteLong(in, 1);
    WriteByte(in, 1);
    WriteString(in, longname.c_str());
    WriteShort(in, 0);
    WriteString(in, longname.c_str());
    Serverdata sd;
    // The record keeps 63 letters of each 100, but the reader must consume the whole string, or
    // playernum would be read from the middle of gamedir.
    EXPECT_EQ(int(in->length), DM2_ReadServerdata(in, &sd));
    EXPECT_EQ(63u, strlen(sd.gamedir));
    EXPECT_EQ(63u, strlen(sd.levelname));

    std::vector<uint8_t> bytes = Bytes(in.b);
    // The message has 4 + 4 + 1 + 101 + 2 + 101 = 213 bytes, and the longest cut lacks just the
    // final zero. The 77 must survive even then, so nothing may reach the caller's record before
    // the whole message has been read.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        Buf t(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        Serverdata keep{};
        keep.protocol = 77;
        EXPECT_EQ(-1, DM2_ReadServerdata(t, &keep)) << cut;
        EXPECT_EQ(77, keep.protocol);
    }
}

TEST(Strings, GenericPrintAndConfigstring)
{
    Buf layout({'l', 'a', 'y', 'o', 'u', 't', 0});
    char small[4];
    // The result counts bytes taken from the message, not bytes stored: 7 with the zero, though
    // only three letters fit. Skipping the rest keeps the next message aligned.
    EXPECT_EQ(7, DM2_ReadGenericString(layout, small, sizeof small));
    EXPECT_STREQ("lay", small);
    EXPECT_EQ(7u, layout->readpos);
    Buf drop({'a', 0});
    EXPECT_EQ(2, DM2_ReadGenericString(drop, nullptr, 0));

    Buf p;
    EXPECT_EQ(7, DM2_WritePrint(p, 2, "hello"));
    int level = 0;
    char text[64];
    EXPECT_EQ(7, DM2_ReadPrint(p, &level, text, sizeof text));
    EXPECT_EQ(2, level);
    EXPECT_STREQ("hello", text);

    Buf c;
    EXPECT_EQ(2 + 11, DM2_WriteConfigstring(c, -2, "maps/q2dm1"));
    int index = 0;
    char whole[MAX_DEMO_BLOCK + 1];
    EXPECT_EQ(13, DM2_ReadConfigstring(c, &index, whole));
    EXPECT_EQ(-2, index) << "the index is sign-extended";
    EXPECT_STREQ("maps/q2dm1", whole);

    Buf g;
    EXPECT_EQ(4, DM2_WriteGenericString(g, "abc"));
    // Neither input holds a finished string, and the output must be emptied so that no old or
    // partial text remains. For the print reader 'a' is the level and 'b' the unfinished text; for
    // the configstring reader both bytes make up the index.
    for (auto bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'a', 'b'}}) {
        Buf t(bytes);
        char out[8] = "zz";
        EXPECT_EQ(-1, DM2_ReadGenericString(t, out, sizeof out));
        EXPECT_STREQ("", out);
        Buf t2(bytes);
        EXPECT_EQ(-1, DM2_ReadPrint(t2, nullptr, out, sizeof out));
        Buf t3(bytes);
        EXPECT_EQ(-1, DM2_ReadConfigstring(t3, &index, whole));
    }
}

TEST(Strings, WritersReportOverflow)
{
    // The four messages need 5, 5, 5 and 13 bytes. The block is set up again before each writer,
    // so each failure is its own.
    uint8_t small[3];
    Block b;
    BlockInit(&b, small, sizeof small);
    EXPECT_EQ(-1, DM2_WriteGenericString(&b, "abcd"));
    BlockInit(&b, small, sizeof small);
    EXPECT_EQ(-1, DM2_WritePrint(&b, 1, "abc"));
    BlockInit(&b, small, sizeof small);
    EXPECT_EQ(-1, DM2_WriteConfigstring(&b, 1, "ab"));
    BlockInit(&b, small, sizeof small);
    Serverdata sd{};
    EXPECT_EQ(-1, DM2_WriteServerdata(&b, &sd));
}

TEST(MessageNames, KnownAndUnknownIds)
{
    EXPECT_STREQ("frame", DM2_MessageName(SVC_FRAME));
    EXPECT_STREQ("packetentities", DM2_MessageName(SVC_PACKETENTITIES));
    EXPECT_STREQ("temp_entity", DM2_MessageName(SVC_TEMP_ENTITY));
    EXPECT_STREQ("muzzleflash2", DM2_MessageName(SVC_MUZZLEFLASH2));
    // An unknown id gives null, so a caller has to check before printing the name.
    EXPECT_EQ(nullptr, DM2_MessageName(21));
    EXPECT_EQ(nullptr, DM2_MessageName(-1));
}

// Who the recorded players are: the recording client's own slot (its server
// data's playernum) in a client demo, every slot in a relay recording.
TEST(DemoState, RecordedPlayersTheirSlotsBodiesAndNames)
{
    struct Case {
        const char* what;
        uint8_t attract;
        int playernum;
        const char* maxclients;  // configstring 30
        // Configstring 30 sets the count only for a relay recording: "999" is capped at 256, and
        // text or a negative number gives 0. The count does not bound the slot lookup, as relay
        // player 0 has slot 0 even when it is 0.
        int count;
        // The entity is the slot plus one; both are -1 when p names no recorded player.
        int p, slot, entity;
    } cases[] = {
        {"client demo of slot 0", DEMO_CLIENT, 0, "8", 1, 0, 0, 1},
        {"client demo of slot 3", DEMO_CLIENT, 3, "8", 1, 0, 3, 4},
        {"network demo of slot 7", DEMO_NETWORK, 7, "", 1, 0, 7, 8},
        {"only one recorded player", DEMO_CLIENT, 3, "8", 1, 1, -1, -1},
        {"negative playernum", DEMO_CLIENT, -1, "8", 1, 0, -1, -1},
        {"playernum past the slots", DEMO_CLIENT, 256, "8", 1, 0, -1, -1},
        {"server's own recording", DEMO_SERVER, 0, "4", 1, 0, -1, -1},
        {"relay player 2", DEMO_RELAY, -1, "4", 4, 2, 2, 3},
        {"relay player 255", DEMO_RELAY, -1, "999", 256, 255, 255, 256},
        {"relay index past 255", DEMO_RELAY, -1, "4", 4, 256, -1, -1},
        {"relay without a count", DEMO_RELAY, -1, "many", 0, 0, 0, 1},
        {"relay of a negative count", DEMO_RELAY, -1, "-3", 0, 0, 0, 1},
    };
    auto ds = std::make_unique<DemoState>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DM2_Init(ds.get());
        ds->serverdata.attract = c.attract;
        ds->serverdata.playernum = int16_t(c.playernum);
        snprintf(ds->configstrings[CS_MAXCLIENTS], CS_SIZE, "%s", c.maxclients);
        for (int i = 0; i < 8; i++)
            snprintf(ds->configstrings[CS_PLAYERSKINS + i], CS_SIZE, "name%d\\male/grunt", i);
        EXPECT_EQ(c.count, DM2_PlayerCount(ds.get()));
        EXPECT_EQ(c.slot, DM2_PlayerSlot(ds.get(), c.p));
        EXPECT_EQ(c.entity, DM2_PlayerEntity(ds.get(), c.p));
        // Without a slot the result is an empty string, not null. Names were set for slots 0 to 7,
        // so relay player 255 gets the empty string left by DM2_Init.
        const char* name = c.slot < 0 ? "" : ds->configstrings[CS_PLAYERSKINS + c.slot];
        EXPECT_STREQ(name, DM2_PlayerConfigstring(ds.get(), c.p));
    }
}

} // namespace
