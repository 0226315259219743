// Whole-block decoding: relay prefixes, frame slots and their delta sources.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "common/dm2_walk.h"
#include "tests/codec/demo_file.h"

namespace {

struct Log {
    std::vector<DM2Message> msgs;
};

// Returning 0 lets the walk go on; the callback test at the end shows that another value stops it.
int Keep(const DM2Message* m, void* user)
{
    static_cast<Log*>(user)->msgs.push_back(*m);
    return 0;
}

// A demo state with a walk set up on it. The recording type and protocol, which decide how
// messages are laid out, are set by hand, so a test can start with a frame instead of server data.
struct Recording {
    HeapDemo demo;
    DM2Walk w;
    explicit Recording(uint8_t attract, int protocol = 34, int players = 1) : demo(players)
    {
        demo.ds->serverdata.attract = attract;
        demo.ds->serverdata.protocol = protocol;
        DM2_WalkInit(&w, demo.ds.get());
    }
    DemoState* ds() { return demo.ds.get(); }
    int Walk(Buf& b, Log* log) { return DM2_WalkBlock(&w, b, Keep, log); }
};

// Writes one entity as a delta from an otherwise zero state. Both states carry the same number,
// because a delta describes a single entity. The caller ends the list itself.
void Entity(Block* b, int number, float x)
{
    EntityState from{}, to{};
    from.number = to.number = number;
    to.origin[0] = x;
    to.modelindex = 1;
    DM2_WriteEntity(b, &to, &from, 1, 0);
}

TEST(Walk, RelayFramesCarryTheConnectedSetAndTargets)
{
    // Four players make targets 0 to 3 valid, which covers the 2 and 3 used here and leaves 200
    // outside.
    Recording r(DEMO_RELAY, 34, 4);
    Buf b;
    uint8_t connected[32] = {0x05};
    WriteByte(b, SVC_FRAME);
    DM2_WriteFrame(b, &r.ds()->serverdata, 7, -1, 0, nullptr, 32, connected);
    WriteByte(b, SVC_PLAYERINFO | RELAY_FLAG);
    WriteByte(b, 2);
    PlayerState z{}, ps{};
    ps.origin[0] = 80;
    DM2_WritePS(b, &ps, &z);
    WriteByte(b, SVC_PACKETENTITIES);
    Entity(b, 3, 16);
    // The two zero bytes read as an empty flag byte and entity number 0, which ends the list.
    WriteShort(b, 0);
    WriteByte(b, SVC_CONFIGSTRING | RELAY_FLAG);
    WriteByte(b, 2);
    DM2_WriteConfigstring(b, 5, "relay only");
    WriteByte(b, SVC_LAYOUT | RELAY_FLAG);
    WriteByte(b, 3);
    WriteString(b, "xv 0");
    Log log;
    ASSERT_EQ(0, r.Walk(b, &log));
    ASSERT_EQ(5u, log.msgs.size());
    EXPECT_EQ(SVC_FRAME, log.msgs[0].id);
    // A message without the relay flag is addressed to nobody in particular, shown as -1. For
    // flagged messages the id arrives with the flag removed.
    EXPECT_EQ(-1, log.msgs[0].player);
    EXPECT_EQ(32, log.msgs[0].connected_len);
    EXPECT_EQ(SVC_PLAYERINFO, log.msgs[1].id);
    EXPECT_EQ(2, log.msgs[1].player);
    EXPECT_EQ(1, log.msgs[2].entity_count);
    EXPECT_EQ(3, log.msgs[2].entities[0]);
    DemoFrame* f = &r.ds()->frames[7];
    EXPECT_EQ(7, f->serverframe);
    EXPECT_EQ(0x05, f->connected[0]);
    EXPECT_EQ(16.0f, f->entities[3].origin[0]);
    // The state goes to the target's own slot for frame 7, and player 0 stays untouched. The
    // origin is kept as the raw 80 that was written, not turned into units.
    EXPECT_EQ(80, r.ds()->players[2].ps[7].origin[0]);
    EXPECT_EQ(0, r.ds()->players[0].ps[7].origin[0]);
    EXPECT_EQ(0, r.ds()->configstrings[5][0]) << "relay-addressed configstrings are not stored";
    EXPECT_STREQ("xv 0", r.ds()->players[3].layout);

    // A target beyond the recorded players is decoded and dropped.
    Buf b2;
    WriteByte(b2, SVC_PLAYERINFO | RELAY_FLAG);
    WriteByte(b2, 200);
    DM2_WritePS(b2, &ps, &z);
    // A result of 0 shows that the message was read to its end, so whatever followed it in a block
    // would still line up.
    EXPECT_EQ(0, r.Walk(b2, &log));
}

TEST(Walk, DeltaFramesStartFromTheirSource)
{
    Recording r(DEMO_CLIENT);
    Buf b;
    WriteByte(b, SVC_FRAME);
    DM2_WriteFrame(b, &r.ds()->serverdata, 10, -1, 0, nullptr, 0, nullptr);
    WriteByte(b, SVC_PACKETENTITIES);
    Entity(b, 3, 16);
    Entity(b, 4, 32);
    WriteShort(b, 0);
    Log log;
    ASSERT_EQ(0, r.Walk(b, &log));
    // Planted straight into the stored frame, so that frame 11, which starts as a copy of frame
    // 10, would still show the event if it were not cleared.
    r.ds()->frames[10].entities[3].event = 9;

    Buf b2;
    WriteByte(b2, SVC_FRAME);
    DM2_WriteFrame(b2, &r.ds()->serverdata, 11, 10, 0, nullptr, 0, nullptr);
    WriteByte(b2, SVC_PACKETENTITIES);
    // A removal is just the flag and the number. Entity 3 is not mentioned in this frame at all,
    // so its presence below can only come from the source frame.
    WriteByte(b2, ENT_REMOVE);
    WriteByte(b2, 4);
    WriteShort(b2, 0);
    ASSERT_EQ(0, r.Walk(b2, &log));
    DemoFrame* f = &r.ds()->frames[11];
    EXPECT_EQ(11, r.ds()->current_frame);
    EXPECT_EQ(10, r.ds()->delta_frame);
    EXPECT_TRUE(BitTest(f->present, 3));
    EXPECT_FALSE(BitTest(f->present, 4));
    EXPECT_EQ(0, f->entities[3].event) << "events last one frame";
    // The old origin is taken from where the entity stood in the source frame.
    EXPECT_EQ(16.0f, f->entities[3].old_origin[0]);

    // A frame that is not delta-coded starts with no entities.
    Buf b3;
    WriteByte(b3, SVC_FRAME);
    DM2_WriteFrame(b3, &r.ds()->serverdata, 12, -1, 0, nullptr, 0, nullptr);
    ASSERT_EQ(0, r.Walk(b3, &log));
    EXPECT_FALSE(BitTest(r.ds()->frames[12].present, 3));
}

TEST(Walk, ServerRecordingsListEveryEntityEachFrame)
{
    Recording r(DEMO_SERVER);
    // Entity 3 is written in frame 48 alone and entity 5 in frame 49 alone, so finding 3 in the
    // second frame would mean that entities had been carried over.
    for (int frame : {48, 49}) {
        Buf b;
        WriteByte(b, SVC_FRAME);
        DM2_WriteFrame(b, &r.ds()->serverdata, frame, 0, 0, nullptr, 0, nullptr);
        // One id byte and a 4-byte frame number: frames in a server recording have no delta field,
        // so the 0 passed for it is not written.
        EXPECT_EQ(5u, b->length);
        WriteByte(b, SVC_PACKETENTITIES);
        Entity(b, frame == 48 ? 3 : 5, 8);
        WriteShort(b, 0);
        Log log;
        ASSERT_EQ(0, r.Walk(b, &log));
    }
    // Frames live in 16 slots chosen by the low four bits of their number, so 49 is found in slot
    // 1.
    DemoFrame* f = &r.ds()->frames[49 & 15];
    EXPECT_EQ(49, f->serverframe);
    EXPECT_FALSE(BitTest(f->present, 3));
    EXPECT_TRUE(BitTest(f->present, 5));
}

TEST(Walk, Protocol26Frames)
{
    Recording r(DEMO_CLIENT, 26);
    Buf b;
    WriteByte(b, SVC_FRAME);
    uint8_t bits[2] = {1, 2};
    DM2_WriteFrame(b, &r.ds()->serverdata, 3, -1, 2, bits, 0, nullptr);
    // The id, the frame number, the delta frame, the count of area bytes and the two area bytes
    // make 12. The size is checked first, because a wrong layout would also shift the message
    // after it.
    EXPECT_EQ(1u + 4 + 4 + 1 + 2, b->length);
    WriteByte(b, SVC_TEMP_ENTITY);
    TempEntity te{};
    te.type = 26;
    te.pos2[0] = 8;
    DM2_WriteTempEntity(b, &r.ds()->serverdata, &te);
    Log log;
    ASSERT_EQ(0, r.Walk(b, &log));
    EXPECT_EQ(2, r.ds()->frames[3].areabits[1]);
    EXPECT_EQ(8.0f, log.msgs[1].te.pos2[0]);
}

TEST(Walk, FaultsNameTheMessage)
{
    // The offset is that of the faulty message's first byte, not of the byte where reading failed;
    // the NOP in the first case moves it to 1. In the entity case the flag bytes ask for a
    // two-byte number, and 0x00, 0x04 read as 1024, the first number past the table.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
        uint64_t offset;
    } cases[] = {
        {"id 19", {SVC_NOP, SVC_DELTAPACKETENTITIES}, "bad message id", 1},
        {"id 16", {SVC_DOWNLOAD}, "bad message id", 0},
        {"id 0", {0}, "bad message id", 0},
        {"id 21", {21}, "bad message id", 0},
        {"relay byte missing", {SVC_PRINT | RELAY_FLAG}, "message id", 0},
        {"entity 1024", {SVC_PACKETENTITIES, 0x80, 0x01, 0x00, 0x04}, "SVC_PACKETENTITIES", 0},
        {"cut frame", {SVC_FRAME, 1, 0}, "SVC_FRAME", 0},
        {"cut sound", {SVC_SOUND, 0x08, 1, 0}, "SVC_SOUND", 0},
        {"unsupported effect", {SVC_TEMP_ENTITY, 31}, "SVC_TEMP_ENTITY", 0},
        {"cut print", {SVC_PRINT, 2, 'a'}, "SVC_PRINT", 0},
        {"cut playerinfo", {SVC_PLAYERINFO, 0}, "SVC_PLAYERINFO", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(DEMO_CLIENT);
        Buf b(c.bytes);
        Log log;
        EXPECT_EQ(-1, r.Walk(b, &log));
        ASSERT_NE(nullptr, r.w.error);
        EXPECT_STREQ(c.error, r.w.error);
        EXPECT_EQ(c.offset, r.w.error_offset);
        // Even when a message is cut short, the read position must not run past the end of the
        // block.
        EXPECT_LE(b->readpos, b->length);
    }
}

TEST(Walk, LevelChangeStartsAFreshLevel)
{
    Recording r(DEMO_CLIENT);
    // Leftovers of the old level. The new header does not send string 33 or baseline 5 again, so
    // they must be gone afterwards and not merely overwritten.
    strcpy(r.ds()->configstrings[33], "maps/old.bsp");
    r.ds()->baseline.entities[5].modelindex = 3;
    Buf b;
    WriteByte(b, SVC_SERVERDATA);
    Serverdata sd{};
    sd.protocol = 34;
    sd.attract = DEMO_CLIENT;
    strcpy(sd.levelname, "next");
    DM2_WriteServerdata(b, &sd);
    WriteByte(b, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(b, 34, "*1");
    WriteByte(b, SVC_STUFFTEXT);
    WriteString(b, "precache\n");
    Log log;
    ASSERT_EQ(0, r.Walk(b, &log));
    EXPECT_STREQ("next", r.ds()->serverdata.levelname);
    EXPECT_EQ(0, r.ds()->configstrings[33][0]);
    EXPECT_STREQ("*1", r.ds()->configstrings[34]);
    EXPECT_EQ(0, r.ds()->baseline.entities[5].modelindex);
    // Clearing the baselines must leave each entity its own number.
    EXPECT_EQ(5, r.ds()->baseline.entities[5].number);
    EXPECT_EQ(-1, r.ds()->current_frame);
    EXPECT_STREQ("precache\n", log.msgs[2].text);
}

TEST(Walk, EntityListEndsAtNumberZeroAndTheNextMessageFollows)
{
    Recording r(DEMO_CLIENT);
    Buf b;
    WriteByte(b, SVC_FRAME);
    DM2_WriteFrame(b, &r.ds()->serverdata, 5, -1, 0, nullptr, 0, nullptr);
    WriteByte(b, SVC_PACKETENTITIES);
    Entity(b, 3, 16);
    // A terminator with bits set: a stock client stops at the number.
    WriteByte(b, ENT_ORIGIN_X);
    // The flag promises a coordinate that is not there. Reading it would eat into the print
    // message, and that message arriving intact is the proof that it was not read.
    WriteByte(b, 0);
    WriteByte(b, SVC_PRINT);
    DM2_WritePrint(b, 2, "next\n");
    Log log;
    ASSERT_EQ(0, r.Walk(b, &log));
    ASSERT_EQ(3u, log.msgs.size());
    EXPECT_EQ(1, log.msgs[1].entity_count);
    EXPECT_EQ(SVC_PRINT, log.msgs[2].id);
    EXPECT_STREQ("next\n", log.msgs[2].text);
    EXPECT_TRUE(BitTest(r.ds()->frames[5].present, 3));
    EXPECT_FALSE(BitTest(r.ds()->frames[5].present, 0));
}

// A server data inside the recording starts a level whose header runs to the
// block holding "precache", read by the header reader's rules.
TEST(Walk, LevelHeaderRunsToTheBlockHoldingPrecache)
{
    Recording r(DEMO_CLIENT);
    Serverdata sd{};
    sd.protocol = 34;
    sd.attract = DEMO_CLIENT;
    sd.playernum = 2;
    Buf first;
    WriteByte(first, SVC_SERVERDATA);
    DM2_WriteServerdata(first, &sd);
    WriteByte(first, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(first, CS_MODELS + 1, "maps/next.bsp");
    Log log;
    ASSERT_EQ(0, r.Walk(first, &log));
    EXPECT_EQ(1, r.w.header) << "no precache yet: the header goes on";
    EXPECT_EQ(2, r.ds()->serverdata.playernum);

    Buf second;
    WriteByte(second, SVC_SPAWNBASELINE);
    Entity(second, 9, 24);
    WriteByte(second, SVC_STUFFTEXT);
    // The word is recognised after another command in the same text, not just as a text of its
    // own.
    WriteString(second, "cmd x; precache\n");
    WriteByte(second, SVC_CONFIGSTRING);
    // The header ends with the block, not at the word itself, so a string that follows in the same
    // block must still be stored.
    DM2_WriteConfigstring(second, 40, "after precache, same block");
    ASSERT_EQ(0, r.Walk(second, &log));
    EXPECT_EQ(0, r.w.header);
    EXPECT_EQ(24.0f, r.ds()->baseline.entities[9].origin[0]);
    EXPECT_STREQ("after precache, same block", r.ds()->configstrings[40]);

    // A server's own recording has no "precache": its header is the block
    // holding the server data.
    Recording s(DEMO_CLIENT);
    // The type in the server data replaces the client type that the walk was set up with, and it
    // alone decides that this header ends with its block.
    sd.attract = DEMO_SERVER;
    Buf server;
    WriteByte(server, SVC_SERVERDATA);
    DM2_WriteServerdata(server, &sd);
    ASSERT_EQ(0, s.Walk(server, &log));
    EXPECT_EQ(0, s.w.header);
}

TEST(Walk, HeadersRefuseWhatTheHeaderReaderRefuses)
{
    const std::string too_long(MAX_LAYOUT_TEXT, 'x');
    struct Case {
        const char* name;
        // Plain function pointers would not do, because one of the cases captures too_long.
        std::function<void(Block*)> body;
        const char* error;
    } cases[] = {
        {"a frame message", [](Block* b) { WriteByte(b, SVC_SOUND); DM2_WriteSound(b, 1, 0, 0, nullptr, 0, 1, 1, 0); },
         "header message"},
        {"a relay target", [](Block* b) { WriteByte(b, SVC_CONFIGSTRING | RELAY_FLAG); WriteByte(b, 1); DM2_WriteConfigstring(b, 5, "x"); },
         "header message"},
        {"a configstring beyond the work buffer", [&](Block* b) { WriteByte(b, SVC_CONFIGSTRING); DM2_WriteConfigstring(b, 5, too_long.c_str()); },
         "header configstring"},
        {"an index beyond the table", [](Block* b) { WriteByte(b, SVC_CONFIGSTRING); DM2_WriteConfigstring(b, MAX_CONFIGSTRINGS, "x"); },
         "header configstring"},
        {"a string past the table's end", [](Block* b) { WriteByte(b, SVC_CONFIGSTRING); DM2_WriteConfigstring(b, MAX_CONFIGSTRINGS - 1, std::string(CS_SIZE, 'y').c_str()); },
         "header configstring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(DEMO_CLIENT);
        // Puts the walk inside a level header without writing server data first.
        r.w.header = 1;
        Buf b;
        WriteByte(b, SVC_STUFFTEXT);
        // A valid message comes first, without "precache" so that the header stays open. It makes
        // the expected error offset something other than 0.
        WriteString(b, "echo header\n");
        const uint64_t at = b->length;
        c.body(b);
        Log log;
        EXPECT_EQ(-1, r.Walk(b, &log));
        ASSERT_NE(nullptr, r.w.error);
        EXPECT_STREQ(c.error, r.w.error);
        EXPECT_EQ(at, r.w.error_offset);
    }
    // Outside a header a configstring past the table's end is kept cut there.
    Recording r(DEMO_CLIENT);
    Buf b;
    WriteByte(b, SVC_CONFIGSTRING);
    DM2_WriteConfigstring(b, MAX_CONFIGSTRINGS - 1, std::string(200, 'y').c_str());
    Log log;
    EXPECT_EQ(0, r.Walk(b, &log));
    // The last slot has nothing behind it to spill into, so CS_SIZE - 1 characters and the
    // terminator are all that fit. Inside a header, CS_SIZE characters at the same index are
    // refused.
    EXPECT_EQ(std::string(CS_SIZE - 1, 'y'), r.ds()->configstrings[MAX_CONFIGSTRINGS - 1]);
}

// Events may name an entity the current frame does not hold: it is placed
// where a frame last listed it.
TEST(Walk, EntitiesAreFoundWhereTheyWereLastSeen)
{
    Recording r(DEMO_CLIENT);
    r.ds()->baseline.entities[5].origin[0] = 4;
    EXPECT_EQ(4.0f, DM2_EntityOrigin(r.ds(), 5)[0]) << "before any frame: the spawn baseline";
    EXPECT_EQ(nullptr, DM2_EntityOrigin(r.ds(), -1));
    // Valid numbers run from 0 to MAX_EDICTS - 1, and a number just outside either end gives a
    // null pointer.
    EXPECT_EQ(nullptr, DM2_EntityOrigin(r.ds(), MAX_EDICTS));
    Log log;
    Buf b1;
    WriteByte(b1, SVC_FRAME);
    DM2_WriteFrame(b1, &r.ds()->serverdata, 1, -1, 0, nullptr, 0, nullptr);
    WriteByte(b1, SVC_PACKETENTITIES);
    Entity(b1, 5, 16);
    WriteShort(b1, 0);
    ASSERT_EQ(0, r.Walk(b1, &log));
    EXPECT_EQ(16.0f, DM2_EntityOrigin(r.ds(), 5)[0]);

    Buf b2;
    WriteByte(b2, SVC_FRAME);
    DM2_WriteFrame(b2, &r.ds()->serverdata, 2, 1, 0, nullptr, 0, nullptr);
    WriteByte(b2, SVC_PACKETENTITIES);
    WriteByte(b2, ENT_REMOVE);
    WriteByte(b2, 5);
    WriteShort(b2, 0);
    ASSERT_EQ(0, r.Walk(b2, &log));
    ASSERT_FALSE(BitTest(r.ds()->frames[2].present, 5));
    // Entity 5 has left frame 2, yet the answer is its place in frame 1 and not the baseline's 4.
    EXPECT_EQ(16.0f, DM2_EntityOrigin(r.ds(), 5)[0]);
    EXPECT_EQ(0.0f, DM2_EntityOrigin(r.ds(), 6)[0]) << "never seen";

    // A new level forgets them.
    Buf b3;
    WriteByte(b3, SVC_SERVERDATA);
    DM2_WriteServerdata(b3, &r.ds()->serverdata);
    WriteByte(b3, SVC_STUFFTEXT);
    WriteString(b3, "precache\n");
    ASSERT_EQ(0, r.Walk(b3, &log));
    Buf b4;
    WriteByte(b4, SVC_FRAME);
    DM2_WriteFrame(b4, &r.ds()->serverdata, 3, -1, 0, nullptr, 0, nullptr);
    ASSERT_EQ(0, r.Walk(b4, &log));
    // Neither the 16 of the old frame nor the 4 of the old baseline may come back, since the new
    // level clears both.
    EXPECT_EQ(0.0f, DM2_EntityOrigin(r.ds(), 5)[0]);
}

// Counts its calls through the user pointer and returns 1 on the second, which is also the value
// the walk must hand back.
int StopAtSecond(const DM2Message*, void* user) { return ++*static_cast<int*>(user) == 2; }

TEST(Walk, CallbackCanStopTheWalk)
{
    Recording r(DEMO_CLIENT);
    Buf b({SVC_NOP, SVC_NOP, SVC_NOP});
    int seen = 0;
    EXPECT_EQ(1, DM2_WalkBlock(&r.w, b, StopAtSecond, &seen));
    // Each NOP is a single byte, so a position of 2 shows that the third one was left unread.
    EXPECT_EQ(2u, b->readpos);
}

} // namespace
