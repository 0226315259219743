// Demo files from arbitrary bytes: the header reader, then every frame block
// through the message decoder, as the playback and dm2info read them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/dm2_walk.h"
#include "common/pack.h"
#include "tests/support/hooks.h"

namespace {

struct State {
    DemoState ds;
    DemoPlayer players[2];
    DemoFrame scratch;
    uint8_t block[MAX_DEMO_BLOCK];
    uint8_t out[MAX_DEMO_BLOCK];
};

// One file per process (and one for the header written back), removed at its exit.
char temp_path[64];
char temp_out[72];

std::string TempPath()
{
    if (!temp_path[0]) {
        snprintf(temp_path, sizeof temp_path, "/tmp/fuzz_dm2_%d.dm2", int(getpid()));
        snprintf(temp_out, sizeof temp_out, "%s.out", temp_path);
        std::atexit([] {
            remove(temp_path);
            remove(temp_out);
        });
    }
    return temp_path;
}

// Re-encodes what was decoded, so the writers see hostile states too.
void Reencode(State* s)
{
    DemoState* ds = &s->ds;
    if (ds->current_frame < 0)
        return;
    const DemoFrame* to = &ds->frames[ds->current_frame & UPDATE_MASK];
    const DemoFrame* from = &ds->frames[ds->delta_frame & UPDATE_MASK];
    Block b;
    BlockInit(&b, s->out, sizeof s->out);
    DM2_WritePacketEntities(&b, to, from, &ds->baseline);
    memcpy(&s->scratch, from, sizeof s->scratch);
    while (DM2_ReadPacketEntity(&b, &s->scratch, &ds->baseline) > 0) {
    }
    BlockInit(&b, s->out, sizeof s->out);
    const PlayerState* ps = ds->players[0].ps;
    DM2_WritePS(&b, &ps[ds->current_frame & UPDATE_MASK], &ps[ds->delta_frame & UPDATE_MASK]);
    PlayerState back = ps[ds->delta_frame & UPDATE_MASK];
    DM2_ReadPS(&b, &back);
}

// A message's body as recorded, in the block being walked.
Block Body(State* s, const DM2Message* m)
{
    Block b;
    BlockInit(&b, s->block + m->body, m->end - m->body);
    b.length = m->end - m->body;
    return b;
}

// Events written back as the game module writes them, and read again.
int ReencodeEvent(const DM2Message* m, void* user)
{
    auto* s = static_cast<State*>(user);
    Block b;
    BlockInit(&b, s->out, 1400);
    switch (m->id) {
    case SVC_TEMP_ENTITY: {
        DM2_WriteTempEntity(&b, &s->ds.serverdata, &m->te);
        TempEntity back{};
        DM2_ReadTempEntity(&b, &s->ds.serverdata, &back);
        break;
    }
    case SVC_SOUND: {
        DM2_WriteSound(&b, m->sound, m->entity, m->channel, m->pos, m->has_pos, m->volume, m->attenuation,
                       m->time_offset);
        int sound, entity, channel, has_pos;
        float volume, attenuation, offset, pos[3];
        DM2_ReadSound(&b, &sound, &volume, &attenuation, &offset, &entity, &channel, pos, &has_pos);
        break;
    }
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2: {
        DM2_WriteMuzzleflash(&b, m->entity, m->flash);
        int entity, flash;
        DM2_ReadMuzzleflash(&b, &entity, &flash);
        break;
    }
    case SVC_INVENTORY:
        DM2_WriteInventory(&b, s->ds.players[m->player > 0 ? 1 : 0].inventory);
        break;
    // The recorded bodies read again with every field asked for.
    case SVC_PRINT: {
        Block body = Body(s, m);
        int level;
        char text[1024];
        DM2_ReadPrint(&body, &level, text, sizeof text);
        DM2_WritePrint(&b, level, text);
        break;
    }
    case SVC_CONFIGSTRING: {
        Block body = Body(s, m);
        int index;
        DM2_ReadConfigstring(&body, &index, reinterpret_cast<char*>(s->out));
        break;
    }
    default:
        break;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto s = std::make_unique<State>();
    std::string path = TempPath();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);

    DemoState* ds = &s->ds;
    DM2_Init(ds);
    memset(s->players, 0, sizeof s->players);
    ds->players = s->players;
    ds->num_players = 2;

    PackHandle* h = pfopen(path.c_str(), "rb");
    if (!h)
        return 0;
    if (DM2_ReadPreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, h) > 0) {
        DM2_FillConfigstrings(ds->configstrings);
        DM2Walk w;
        DM2_WalkInit(&w, ds);
        // Bounded so that large inputs stay quick (every frame copies a whole
        // frame record): the first blocks are re-encoded too, later ones only
        // decoded.
        for (int i = 0; i < 512; i++) {
            Block b;
            BlockInit(&b, s->block, sizeof s->block);
            if (DM2_ReadBlock(&b, h) < 0 || b.length == DM2_END_MARKER)
                break;
            if (DM2_WalkBlock(&w, &b, i < 64 ? ReencodeEvent : nullptr, s.get()) < 0)
                break;
            if (i < 32)
                Reencode(s.get());
        }
        // The header writer on whatever the header held.
        PackHandle* out = pfopen((path + ".out").c_str(), "wb");
        if (out) {
            DM2_WritePreFrame(&ds->serverdata, ds->configstrings, &ds->baseline, out);
            pfclose(out);
            remove((path + ".out").c_str());
        }
    }
    pfclose(h);
    ClearOutput();
    return 0;
}
