// Relay recordings on base1 for the module's tests, made with the integration
// tests' builder from a real recording's header.
#pragma once
#include <string>

#include "tests/e2e/relay_builder.h"

namespace gametest {

inline std::string RelayDemo(const e2e::RelayPlan& plan = {})
{
    static e2e::RefDemo real(cinetest::FixturePath("demos/base1-dm-2p-short.dm2"));
    if (real.frames.empty())
        return {};
    const int16_t* base = real.frames.begin()->second.ps[0].origin;
    const std::vector<uint8_t> bytes = e2e::BuildRelay(real, plan, base);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace gametest
