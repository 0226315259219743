// The director over arbitrary recordings: every message a walk of the bytes
// decodes goes to its read-ahead, and it scores and picks after every block,
// as playback runs it (here with no distance between the two).
#include <cstdint>
#include <cstring>
#include <memory>

#include "common/block.h"
#include "common/director.h"
#include "common/dm2_walk.h"

namespace {

struct State {
    DemoState ds;
    DemoPlayer players[4];
    Director director;
    uint8_t block[MAX_DEMO_BLOCK];
};

struct Feed {
    Director* d;
    const DemoState* ds;
};

int Ahead(const DM2Message* m, void* user)
{
    auto* f = static_cast<Feed*>(user);
    Director_AheadMessage(f->d, f->ds, m);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto s = std::make_unique<State>();
    DemoState* ds = &s->ds;
    DM2_Init(ds);
    memset(static_cast<void*>(s->players), 0, sizeof s->players);
    ds->players = s->players;
    ds->num_players = 4;
    const DirectorSettings settings = Director_DefaultSettings();
    Director_Init(&s->director, &settings, nullptr, 0);
    DM2Walk w;
    DM2_WalkInit(&w, ds);
    w.header = 1;
    Feed feed{&s->director, ds};
    size_t at = 0;
    int64_t played = 0;
    // Length-prefixed blocks, as in a file.
    while (at + 4 <= size && played < 4096) {
        uint32_t len;
        memcpy(&len, data + at, 4);
        at += 4;
        if (len > size - at || len > MAX_DEMO_BLOCK)
            break;
        memcpy(s->block, data + at, len);
        at += len;
        Block b;
        BlockInit(&b, s->block, len);
        b.length = len;
        const bool header = w.header != 0;
        if (DM2_WalkBlock(&w, &b, Ahead, &feed) < 0 && header)
            break;
        Director_AheadBlock(&s->director, ds);
        Director_Frame(&s->director, ds, ++played);
    }
    return 0;
}
