// Frame header and player state delta.
#include <gtest/gtest.h>

#include <cmath>

#include "common/block.h"
#include "common/dm2_frame.h"
#include "tests/codec/demo_file.h"

namespace {

// Only protocol and attract are set, since they pick the form of the frame header; the rest of the
// record stays zero.
Serverdata Demo(int protocol, uint8_t attract)
{
    Serverdata sd{};
    sd.protocol = protocol;
    sd.attract = attract;
    return sd;
}

// One header form. The size leaves out the message id byte and is the expected return of both the
// writer and the reader.
struct FrameCase {
    const char* name;
    int protocol;
    uint8_t attract;
    int areabits_len, connected_len;
    int size;
};

TEST(Frame, FormsByRecordingType)
{
    // The full form is frame number 4, delta number 4, ignored byte 1, areabits length 1 and the
    // bits; a relay adds a second length byte and the connected bits. The network row is 4 + 4 + 1
    // + 1 + 0 = 10, and the first relay row is 10 + 1 + 32 = 43.
    const FrameCase cases[] = {
        {"server recording: frame number only", 34, DEMO_SERVER, 4, 0, 4},
        {"client", 34, DEMO_CLIENT, 4, 0, 4 + 4 + 1 + 1 + 4},
        {"network", 34, DEMO_NETWORK, 0, 0, 10},
        {"protocol 26 has no ignored byte", 26, DEMO_CLIENT, 4, 0, 4 + 4 + 1 + 4},
        {"relay with a connected set", 34, DEMO_RELAY, 0, 32, 43},
        {"relay, protocol 26", 26, DEMO_RELAY, 2, 1, 4 + 4 + 1 + 2 + 1 + 1},
    };
    // One pattern climbs (0, 3, 6) and the other falls (255, 254, 253), so a reader that swapped
    // the two sets would fail the comparison.
    uint8_t areabits[255], connected[255];
    for (int i = 0; i < 255; i++) {
        areabits[i] = uint8_t(i * 3);
        connected[i] = uint8_t(0xFF - i);
    }
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Serverdata sd = Demo(c.protocol, c.attract);
        Buf out;
        EXPECT_EQ(c.size, DM2_WriteFrame(out, &sd, 1234, 1230, c.areabits_len, areabits, c.connected_len, connected));
        EXPECT_EQ(uint64_t(c.size), out->length);
        // No case writes -5, so an output that still holds it was left alone by the reader.
        int64_t frame = -5, delta = -5;
        int alen = -5, clen = -5;
        uint8_t a[255] = {}, cn[255] = {};
        EXPECT_EQ(c.size, DM2_ReadFrame(out, &sd, &frame, &delta, &alen, a, &clen, cn));
        EXPECT_EQ(1234, frame);
        if (c.attract == DEMO_SERVER) {
            EXPECT_EQ(-5, delta) << "untouched";
            EXPECT_EQ(-5, alen);
            EXPECT_EQ(-5, clen);
            // The checks below can't run here: alen is still -5, which as a size_t would send
            // memcmp far outside the arrays.
            continue;
        }
        EXPECT_EQ(1230, delta);
        EXPECT_EQ(c.areabits_len, alen);
        EXPECT_EQ(0, memcmp(a, areabits, size_t(alen)));
        if (c.attract == DEMO_RELAY) {
            EXPECT_EQ(c.connected_len, clen);
            EXPECT_EQ(0, memcmp(cn, connected, size_t(clen)));
        } else {
            EXPECT_EQ(-5, clen);
        }
        // The two frame numbers fill bytes 0 to 7, which puts the ignored byte at 8. In protocol
        // 26 that place holds the areabits length.
        if (c.protocol != 26) {
            EXPECT_EQ(0, out->data[8]) << "the ignored byte is written as 0";
        }
    }
}

TEST(Frame, LongLengthsAreReportedAsReadAndNullBuffersSkip)
{
    Serverdata sd = Demo(34, DEMO_RELAY);
    uint8_t bits[255];
    memset(bits, 0xAB, sizeof bits);
    Buf out;
    EXPECT_EQ(4 + 4 + 1 + 1 + 255 + 1 + 200, DM2_WriteFrame(out, &sd, 7, 6, 255, bits, 200, bits));
    int alen = 0, clen = 0;
    // With no buffers to fill, the reader must still step over both bit sets, or the next message
    // would be read from the middle of this one.
    EXPECT_EQ(int(out->length), DM2_ReadFrame(out, &sd, nullptr, nullptr, &alen, nullptr, &clen, nullptr));
    EXPECT_EQ(255, alen);
    EXPECT_EQ(200, clen);
    EXPECT_EQ(out->length, out->readpos);
}

TEST(Frame, TruncatedHeadersFail)
{
    Serverdata sd = Demo(34, DEMO_RELAY);
    uint8_t bits[40] = {1, 2, 3};
    Buf out;
    // This header takes 4 + 4 + 1 + 1 + 40 + 1 + 32 = 83 bytes, so the cuts at 0 to 82 fall in the
    // numbers, the length bytes and both bit sets.
    DM2_WriteFrame(out, &sd, 7, 6, 40, bits, 32, bits);
    std::vector<uint8_t> bytes = Bytes(out.b);
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        Buf in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        // The reader is told no array size, so each array has room for 255, the largest count a
        // length byte can state.
        uint8_t a[255], c[255];
        EXPECT_EQ(-1, DM2_ReadFrame(in, &sd, nullptr, nullptr, nullptr, a, nullptr, c)) << cut;
        EXPECT_LE(in->readpos, in->length);
    }
}

// Gives each flagged group of the player state a nonzero value, so a delta from a zeroed state has
// to carry all of them. A field added to the message should get a value here too.
PlayerState Busy()
{
    PlayerState ps{};
    ps.pm_type = 2;
    ps.origin[0] = -1000;
    ps.origin[2] = 77;
    ps.velocity[1] = 320;
    ps.pm_flags = 0x24;
    ps.pm_time = 9;
    ps.gravity = 800;
    ps.delta_angles[1] = -16384;
    ps.viewoffset[2] = 22;
    ps.viewangles[0] = 45;
    ps.viewangles[1] = -90;
    ps.kick_angles[0] = -1.25f;
    ps.gunindex = 12;
    ps.gunframe = 200;
    ps.gunoffset[0] = 0.5f;
    ps.gunangles[2] = -2;
    ps.blend[0] = 1;
    ps.blend[3] = 0.4f;
    ps.fov = 90;
    ps.rdflags = 4;
    // Runs from -1000 upwards and covers both signs; slot 10 comes out as 0 and so equals the
    // zeroed state, while slot 15 is 500.
    for (int i = 0; i < MAX_STATS; i++)
        ps.stats[i] = int16_t(i * 100 - 1000);
    return ps;
}

TEST(PlayerInfo, EveryFieldRoundTrips)
{
    PlayerState from{}, to = Busy();
    Buf out;
    int n = DM2_WritePS(out, &to, &from);
    // A delta without changes already takes 6 bytes, the flag word and the stats mask.
    ASSERT_GT(n, 6);
    PlayerState back{};
    EXPECT_EQ(n, DM2_ReadPS(out, &back));
    // The 22 bytes are origin 6, velocity 6, pm_flags 1, pm_time 1, gravity 2 and delta_angles 6.
    // The comparison counts on these fields lying back to back from origin on.
    EXPECT_EQ(0, memcmp(back.origin, to.origin, 22)) << "movement state is exact";
    EXPECT_EQ(to.pm_type, back.pm_type);
    EXPECT_EQ(to.gunindex, back.gunindex);
    EXPECT_EQ(to.gunframe, back.gunframe);
    EXPECT_EQ(to.fov, back.fov);
    EXPECT_EQ(to.rdflags, back.rdflags);
    EXPECT_EQ(0, memcmp(to.stats, back.stats, sizeof to.stats));
    // Exact comparison works for these four because Busy uses multiples of 0.25, which survive the
    // trip unchanged.
    EXPECT_EQ(0, memcmp(to.viewoffset, back.viewoffset, sizeof to.viewoffset));
    EXPECT_EQ(0, memcmp(to.kick_angles, back.kick_angles, sizeof to.kick_angles));
    EXPECT_EQ(0, memcmp(to.gunoffset, back.gunoffset, sizeof to.gunoffset));
    EXPECT_EQ(0, memcmp(to.gunangles, back.gunangles, sizeof to.gunangles));
    // View angles travel as 16-bit values, a step of 360 / 65536 or about 0.0055 degrees, so the
    // tolerance is just under two steps.
    for (int k = 0; k < 3; k++)
        EXPECT_NEAR(to.viewangles[k], back.viewangles[k], 0.01);
    EXPECT_NEAR(0.4, back.blend[3], 1.0 / 255);
}

struct FlagCase {
    const char* name;
    void (*change)(PlayerState*);
    int flags;
    int size; // bytes of the whole message
};

TEST(PlayerInfo, EachChangeSetsItsFlag)
{
    // Each size is flag word 2, the group's own bytes, then stats mask 4. Groups go out whole: one
    // changed axis of origin sends all 6 bytes, and the gun frame group is frame 1, offset 3 and
    // angles 3. Stats have no flag, only a mask bit and 2 bytes each. The NaN and -0.0 rows pin
    // down a comparison by float value, not by bytes.
    const FlagCase cases[] = {
        {"pm_type", [](PlayerState* p) { p->pm_type = 1; }, PS_PMTYPE, 2 + 1 + 4},
        {"origin", [](PlayerState* p) { p->origin[2] = 5; }, PS_ORIGIN, 2 + 6 + 4},
        {"velocity", [](PlayerState* p) { p->velocity[0] = 5; }, PS_VELOCITY, 2 + 6 + 4},
        {"pm_time", [](PlayerState* p) { p->pm_time = 5; }, PS_PMTIME, 2 + 1 + 4},
        {"pm_flags", [](PlayerState* p) { p->pm_flags = 5; }, PS_PMFLAGS, 2 + 1 + 4},
        {"gravity", [](PlayerState* p) { p->gravity = 5; }, PS_GRAVITY, 2 + 2 + 4},
        {"delta_angles", [](PlayerState* p) { p->delta_angles[1] = 5; }, PS_DELTAANGLES, 2 + 6 + 4},
        {"viewoffset", [](PlayerState* p) { p->viewoffset[0] = 0.3f; }, PS_VIEWOFFSET, 2 + 3 + 4},
        {"viewangles", [](PlayerState* p) { p->viewangles[2] = 1; }, PS_VIEWANGLES, 2 + 6 + 4},
        {"kick_angles", [](PlayerState* p) { p->kick_angles[1] = 1; }, PS_KICKANGLES, 2 + 3 + 4},
        {"gunindex", [](PlayerState* p) { p->gunindex = 1; }, PS_GUNINDEX, 2 + 1 + 4},
        {"gunframe", [](PlayerState* p) { p->gunframe = 1; }, PS_GUNFRAME, 2 + 7 + 4},
        {"gunoffset sends the gun frame too", [](PlayerState* p) { p->gunoffset[1] = 1; }, PS_GUNFRAME, 2 + 7 + 4},
        {"gunangles", [](PlayerState* p) { p->gunangles[0] = 1; }, PS_GUNFRAME, 2 + 7 + 4},
        {"blend", [](PlayerState* p) { p->blend[3] = 1; }, PS_BLEND, 2 + 4 + 4},
        {"fov", [](PlayerState* p) { p->fov = 110; }, PS_FOV, 2 + 1 + 4},
        {"rdflags", [](PlayerState* p) { p->rdflags = 1; }, PS_RDFLAGS, 2 + 1 + 4},
        {"NaN always differs", [](PlayerState* p) { p->fov = NAN; }, PS_FOV, 2 + 1 + 4},
        {"-0.0 equals 0.0", [](PlayerState* p) { p->blend[0] = -0.0f; }, 0, 2 + 4},
        {"one stat", [](PlayerState* p) { p->stats[3] = 9; }, 0, 2 + 4 + 2},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        PlayerState from{}, to{};
        c.change(&to);
        Buf out;
        EXPECT_EQ(c.size, DM2_WritePS(out, &to, &from));
        EXPECT_EQ(c.flags, out->data[0] | out->data[1] << 8);
    }
}

TEST(PlayerInfo, StatFifteenIsSentWheneverSet)
{
    PlayerState a{};
    a.stats[15] = 3;
    // Both states hold the same 3, so a plain comparison would find nothing to send.
    PlayerState b = a;
    Buf out;
    EXPECT_EQ(8, DM2_WritePS(out, &a, &b));
    // Flag word 0, then the mask 1 << 15 = 0x8000 with its low byte first, then the value 3 as a
    // short.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0x00, 0x80, 0, 0, 3, 0}), Bytes(out.b));
    Buf same;
    PlayerState z{};
    EXPECT_EQ(6, DM2_WritePS(same, &z, &z)) << "flag word 0 and stats mask 0";
    // Going back to 0 is a change too, or the receiver's copy keeps the flash.
    Buf off;
    EXPECT_EQ(8, DM2_WritePS(off, &z, &a));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0x00, 0x80, 0, 0, 0, 0}), Bytes(off.b));
    // Starts from 3, so the 0 checked below can only come from the message.
    PlayerState decoded = a;
    BlockRewindRead(&off.b);
    ASSERT_EQ(8, DM2_ReadPS(&off.b, &decoded));
    EXPECT_EQ(0, decoded.stats[15]);
}

TEST(PlayerInfo, ReadChangesOnlyNamedFields)
{
    PlayerState ps = Busy();
    PlayerState before = ps;
    // Flag word with one bit, the value 42, and an empty stats mask: 2 + 1 + 4 = 7 bytes.
    Buf in({PS_PMTIME, 0, 42, 0, 0, 0, 0});
    EXPECT_EQ(7, DM2_ReadPS(in, &ps));
    EXPECT_EQ(42, ps.pm_time);
    // With the one named field put back, the whole struct must match. That includes stats[15],
    // still 500: an empty mask doesn't clear it.
    ps.pm_time = before.pm_time;
    EXPECT_EQ(0, memcmp(&ps, &before, sizeof ps));
}

TEST(PlayerInfo, ViewOffsetTravelsInQuarterUnits)
{
    PlayerState from{}, to{};
    to.viewoffset[0] = 0.3f;
    Buf out;
    DM2_WritePS(out, &to, &from);
    // 0.3 * 4 = 1.2 is cut to 1, in the first byte after the flag word, and 1 / 4 gives back 0.25.
    EXPECT_EQ(1, out->data[2]);
    PlayerState back{};
    DM2_ReadPS(out, &back);
    EXPECT_EQ(0.25f, back.viewoffset[0]);
}

TEST(PlayerInfo, TruncatedDeltasFail)
{
    PlayerState from{}, to = Busy();
    Buf out;
    DM2_WritePS(out, &to, &from);
    std::vector<uint8_t> bytes = Bytes(out.b);
    for (size_t cut = 0; cut < bytes.size(); cut++) {
        Buf in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)));
        PlayerState ps{};
        EXPECT_EQ(-1, DM2_ReadPS(in, &ps)) << cut;
        EXPECT_LE(in->readpos, in->length);
    }
}

TEST(PlayerInfo, WriterReportsOverflow)
{
    // One byte less than the smallest message, which is 2 + 4 = 6 bytes even for two equal states.
    uint8_t small[5];
    Block b;
    BlockInit(&b, small, sizeof small);
    PlayerState z{};
    EXPECT_EQ(-1, DM2_WritePS(&b, &z, &z));
}

} // namespace
