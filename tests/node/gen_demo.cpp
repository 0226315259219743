// cine_gen_demo FILE: writes a small client demo with the codec's writers, for
// the independent parser to read: a header, then 40 frames in the stock
// client's order (SVC_FRAME, SVC_PLAYERINFO, SVC_PACKETENTITIES, events)
// with moving, entering and leaving entities, a non-delta frame in the
// middle, player-state changes, sounds, temp entities, prints and the other
// one-off messages.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/block.h"
#include "common/dm2.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/pack.h"

namespace {

// Builds a small world from the frame index alone and encodes it as a demo file. main first fills
// the server data, configstrings and baselines and writes them as the header, since entering
// entities are coded against those baselines. For each frame BuildFrame and BuildPlayer then
// compute the state, which normally goes out as a difference from the previous frame, and
// WriteEvents appends messages to the same block. Frames must be built in order, because each one
// is the base for the next.
constexpr int kFrames = 40;
constexpr int kFirstFrame = 101;
constexpr int kNonDeltaFrame = 20; // index of the frame sent without delta

// Temp entity types whose wire layout every protocol-34 reader agrees on.
constexpr int kTempTypes[] = {0, 1, 3, 5, 7, 10, 11, 16, 24, 26, 27, 36, 40, 46, 55};

void SetOrigin(EntityState* e, float x, float y, float z)
{
    e->origin[0] = x;
    e->origin[1] = y;
    e->origin[2] = z;
}

// The state of the world in frame i (0-based).
void BuildFrame(DemoFrame* f, const DemoFrame* baseline, int i)
{
    // The frame may hold an older state from the ring, so its presence bits are dropped first. An
    // entity whose bit stays clear isn't in the frame, whatever its other fields hold.
    memset(f->present, 0, sizeof f->present);
    // Every slot holds its own number, as in a frame the readers build.
    for (int n = 0; n < MAX_EDICTS; n++)
        f->entities[n].number = n;
    auto add = [&](int n) -> EntityState* {
        f->entities[n] = baseline->entities[n];
        BitSet(f->present, n);
        return &f->entities[n];
    };
    EntityState* e = add(1);
    SetOrigin(e, 8.0f * i, -4.0f * i, 24.0f);
    e->angles[1] = float(i * 9 % 360);
    e->frame = i % 40;
    e = add(2);
    SetOrigin(e, -1000.0f + 12.5f * i, 300.125f, -64.0f - 0.5f * i);
    e = add(3);
    SetOrigin(e, 2000.0f - 33.375f * i, -2500.0f + 7.0f * i, 128.0f);
    // Changes first in frame 21, straight after the non-delta frame, so it travels as a difference
    // from that frame.
    e->effects = i > 20 ? 0x40 : 0;
    e = add(4);
    SetOrigin(e, 512.0f, 512.0f, 16.0f + float(i % 5) * 3.0f);
    // 300 doesn't fit a byte, so from frame 31 on the field needs its wide form.
    e->frame = i > 30 ? 300 : i;
    if (i < 10)
        add(5);
    if (i >= 12)
        add(7); // enters equal to its baseline
    if (i >= 15) {
        e = add(300);
        SetOrigin(e, -3000.0f + i, 4000.0f - 2.0f * i, -100.0f);
        e->skinnum = 2;
    }
}

// Starts from a zeroed state, so a field not set for a frame falls back to 0: the blend is on in
// frames 5 to 7 and off again in 8, which makes the return to zero a coded change too.
void BuildPlayer(PlayerState* ps, int i)
{
    *ps = PlayerState{};
    ps->pm_type = i >= 30 ? 2 : 0;
    // Eighths of a unit, in step with entity 1: in frame 10 this is 640, and 640 / 8 is the
    // entity's x of 80.
    ps->origin[0] = int16_t(8 * 8 * i);
    ps->origin[1] = int16_t(-4 * 8 * i);
    ps->origin[2] = int16_t(24 * 8);
    ps->velocity[0] = int16_t(80 * 8);
    ps->viewangles[0] = float(i % 10) - 5.0f;
    ps->viewangles[1] = float(i * 9 % 360);
    ps->viewoffset[2] = 22.0f;
    ps->gunindex = 3;
    ps->gunframe = i % 12;
    ps->fov = 90.0f;
    if (i >= 5 && i < 8)
        ps->blend[0] = ps->blend[3] = 0.5f;
    ps->stats[1] = int16_t(100 - i);
    if (i % 9 == 0)
        ps->stats[15] = 1;
}

// Each message needs its type byte just before its body; DM2_WriteMuzzleflash, for one, serves two
// types. The differing divisors make messages overlap: frame 0 carries a sound, a temp entity, a
// print and a muzzle flash.
void WriteEvents(Block* b, const Serverdata* sd, int i)
{
    if (i % 3 == 0) {
        const float pos[3] = {16.0f * i, -8.0f * i, 40.0f};
        int entity = i % 4;
        WriteByte(b, SVC_SOUND);
        DM2_WriteSound(b, 1 + i % 5, entity, entity ? 2 : 0, pos, i % 2 == 0, i % 6 == 0 ? 0.5f : 1.0f,
                       i % 9 == 0 ? 2.0f : 1.0f, i % 12 == 0 ? 0.01f : 0.0f);
    }
    if (i % 4 == 0) {
        TempEntity te{};
        // Each temp entity takes the next type: frame 8 gives index 2, type 3. The fields below
        // are filled whatever the type is, as the layout on the wire depends on it.
        te.type = uint8_t(kTempTypes[(i / 4) % std::size(kTempTypes)]);
        const float p1[3] = {10.0f * i, 20.0f, -30.0f * i};
        const float p2[3] = {-5.0f, 6.5f * i, 7.0f};
        memcpy(te.pos1, p1, sizeof p1);
        memcpy(te.pos2, p2, sizeof p2);
        memcpy(te.pos3, p1, sizeof p1);
        te.dir[2] = 1.0f;
        te.entity = 1;
        te.count = 8;
        te.color = 0xE0;
        te.magnitude = 60;
        te.id = i % 8 == 0 ? -1 : 5;
        te.wait = 1000;
        WriteByte(b, SVC_TEMP_ENTITY);
        DM2_WriteTempEntity(b, sd, &te);
    }
    if (i % 5 == 0) {
        char text[64];
        snprintf(text, sizeof text, "Tester got frag %d\n", i);
        WriteByte(b, SVC_PRINT);
        DM2_WritePrint(b, 1, text);
    }
    if (i % 7 == 0) {
        WriteByte(b, SVC_MUZZLEFLASH);
        DM2_WriteMuzzleflash(b, 1, 3);
    }
    if (i == 14) {
        WriteByte(b, SVC_MUZZLEFLASH2);
        DM2_WriteMuzzleflash(b, 2, 10);
    }
    if (i == 8) {
        WriteByte(b, SVC_LAYOUT);
        DM2_WriteGenericString(b, "xv 0 yv 0 string \"hello\"");
    }
    if (i == 9) {
        WriteByte(b, SVC_CENTERPRINT);
        DM2_WriteGenericString(b, "Fight!");
    }
    if (i == 11) {
        WriteByte(b, SVC_CONFIGSTRING);
        DM2_WriteConfigstring(b, CS_PLAYERSKINS + 1, "Second\\female/athena");
    }
    if (i == 13) {
        int16_t inventory[MAX_ITEMS] = {};
        inventory[7] = 50;
        WriteByte(b, SVC_INVENTORY);
        DM2_WriteInventory(b, inventory);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: cine_gen_demo FILE\n");
        return 2;
    }
    auto ds = std::make_unique<DemoState>();
    DM2_Init(ds.get());
    Serverdata* sd = &ds->serverdata;
    sd->protocol = 34;
    sd->servercount = 7;
    sd->attract = DEMO_CLIENT;
    sd->playernum = 0;
    snprintf(sd->levelname, sizeof sd->levelname, "Generated Hall");
    snprintf(ds->configstrings[0], CS_SIZE, "Generated Hall");
    snprintf(ds->configstrings[CS_MAXCLIENTS], CS_SIZE, "4");
    snprintf(ds->configstrings[CS_MODELS + 1], CS_SIZE, "maps/generated.bsp");
    snprintf(ds->configstrings[CS_MODELS + 2], CS_SIZE, "*1");
    snprintf(ds->configstrings[CS_MODELS + 3], CS_SIZE, "models/objects/rocket/tris.md2");
    snprintf(ds->configstrings[CS_PLAYERSKINS], CS_SIZE, "Tester\\male/grunt");
    for (int n : {1, 2, 3, 4, 5, 6, 7, 300}) {
        EntityState* e = &ds->baseline.entities[n];
        // Entity 1 gets 255; the others get 1 to 3, matching the model configstrings set above:
        // entity 4 gets 2.
        e->modelindex = n == 1 ? 255 : 1 + n % 3;
        SetOrigin(e, 4.0f * n, -2.0f * n, 8.0f);
    }

    PackHandle* f = pfopen(argv[1], "wb");
    if (!f) {
        fprintf(stderr, "cine_gen_demo: cannot write %s\n", argv[1]);
        return 1;
    }
    if (DM2_WritePreFrame(sd, ds->configstrings, &ds->baseline, f) < 0) {
        fprintf(stderr, "cine_gen_demo: header does not fit a block\n");
        return 1;
    }
    static uint8_t storage[MAX_DEMO_BLOCK];
    static DemoFrame empty;
    // Stands for having no previous frame: with nothing present, every entity is coded as new.
    memset(empty.present, 0, sizeof empty.present);
    PlayerState ps[kFrames];
    for (int i = 0; i < kFrames; i++) {
        DemoFrame* cur = &ds->frames[i & UPDATE_MASK];
        const DemoFrame* prev = i > 0 ? &ds->frames[(i - 1) & UPDATE_MASK] : &empty;
        BuildFrame(cur, &ds->baseline, i);
        BuildPlayer(&ps[i], i);
        // One flag picks the frame reference, the player base and the entity base, which must
        // agree or a reader would apply changes to the wrong state. Index 20 goes out as number
        // 121 with reference -1, index 21 as 122 with reference 121.
        bool delta = i > 0 && i != kNonDeltaFrame;
        static const PlayerState none{};

        Block b;
        BlockInit(&b, storage, sizeof storage);
        const uint8_t areabits[1] = {0x01};
        WriteByte(&b, SVC_FRAME);
        DM2_WriteFrame(&b, sd, kFirstFrame + i, delta ? kFirstFrame + i - 1 : -1, 1, areabits, 0, nullptr);
        WriteByte(&b, SVC_PLAYERINFO);
        DM2_WritePS(&b, &ps[i], delta ? &ps[i - 1] : &none);
        WriteByte(&b, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&b, cur, delta ? prev : &empty, &ds->baseline);
        WriteEvents(&b, sd, i);
        // The overflow flag is tested once, after all the writers, so a frame that outgrew storage
        // isn't written cut short.
        if (b.write_overflow || DM2_WriteBlock(&b, f) < 0) {
            fprintf(stderr, "cine_gen_demo: frame %d failed\n", i);
            return 1;
        }
    }
    // Takes the place of the next block's length, which tells a reader to stop.
    uint32_t end = DM2_END_MARKER;
    pfwrite(&end, 4, 1, f);
    pfclose(f);
    return 0;
}
