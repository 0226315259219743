// A recording held in memory walked block by block with the codec's walker,
// from its header on, as a client that recorded it decoded it: for tests and
// benchmarks that need what the recording is at after each block.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "common/dm2_walk.h"
#include "tests/support/demo_blocks.h"

namespace cinetest {

struct WalkedBlock {
    size_t index;          // of the block among `blocks`
    bool header;           // it was read as (part of) a level's header
    int result;            // what DM2_WalkBlock returned
    const DemoState* ds;   // the recording after it (one record, reused by every walk)
};

// Each message of block k to `on_message` (when given), then the block to `after`.
template <typename Bytes>
void WalkDemo(const Bytes& file, const std::vector<BlockSpan>& blocks,
              const std::function<void(const DM2Message&, size_t)>& on_message,
              const std::function<void(const WalkedBlock&)>& after)
{
    static DemoState ds;
    static DemoPlayer player;
    DM2_Init(&ds);
    ds.players = &player;
    ds.num_players = 1;
    DM2Walk w;
    DM2_WalkInit(&w, &ds);
    w.header = 1;
    struct Ctx {
        const std::function<void(const DM2Message&, size_t)>* fn;
        size_t block;
    } ctx{&on_message, 0};
    std::vector<uint8_t> data;
    for (size_t k = 0; k < blocks.size(); k++) {
        const auto* at = reinterpret_cast<const uint8_t*>(&file[blocks[k].offset + 4]);
        data.assign(at, at + blocks[k].length);
        Block b;
        BlockInit(&b, data.data(), data.size());
        b.length = data.size();
        const bool header = w.header != 0;
        ctx.block = k;
        const int r = DM2_WalkBlock(
            &w, &b,
            on_message ? [](const DM2Message* m, void* u) {
                auto* c = static_cast<Ctx*>(u);
                (*c->fn)(*m, c->block);
                return 0;
            } : DM2MessageFn(nullptr),
            &ctx);
        after({k, header, r, &ds});
    }
}

} // namespace cinetest
