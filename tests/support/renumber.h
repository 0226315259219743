// A client demo made over as if another player slot had recorded it: what
// servers with more than one player give most of their recordings.
#pragma once
#include <cstdint>
#include <vector>

namespace cinetest {

// The client demo `demo` (file bytes) as recorded by slot `slot`: its server
// data names that playernum, the recording client's entity (playernum + 1)
// and entity slot + 1 trade numbers everywhere (baselines, entity lists,
// muzzle flashes, sounds, temp entities), and so do their player
// configstrings. Block for block, every other message as it was. Empty when
// the demo does not decode.
std::vector<uint8_t> RecordedBySlot(const std::vector<uint8_t>& demo, int slot);

} // namespace cinetest
