// Shared pieces of the integration tests: the demos they play and small helpers.
// The base1 recordings are real fixtures (tests that play them start with
// CINE_NEED_FIXTURES); the sample is always there.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/harness.h"
#include "tests/support/testclient.h"

namespace e2e {

using namespace cinetest;

inline constexpr const char* kShortDemo = "base1-dm-2p-short.dm2";
inline constexpr const char* kLongDemo = "base1-dm-4p-60s-Ranger.dm2";
inline constexpr const char* kServerDemo = "base1-dm-4p-server.dm2";
// mksample's client recording, in every test tree: for tests that need some recording.
inline constexpr const char* kSampleDemo = "sample.dm2";

// Compares an entity a client decoded with the one it should hold, field by
// field. Angles travel in 1/256 turns. Events are left out: a stock client
// clears them every frame, the test client keeps the last one it decoded.
inline void ExpectSameEntity(const EntityState& got, const EntityState& want, float origin_tolerance,
                             bool compare_old_origin)
{
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got.origin[k], want.origin[k], origin_tolerance) << want.number;
        if (compare_old_origin) {
            EXPECT_NEAR(got.old_origin[k], want.old_origin[k], origin_tolerance) << want.number;
        }
        EXPECT_NEAR(std::remainder(got.angles[k] - want.angles[k], 360.0f), 0.0f, 1.5f) << want.number;
    }
    EXPECT_EQ(got.modelindex, want.modelindex) << want.number;
    EXPECT_EQ(got.modelindex2, want.modelindex2) << want.number;
    EXPECT_EQ(got.frame, want.frame) << want.number;
    EXPECT_EQ(got.skinnum, want.skinnum) << want.number;
    EXPECT_EQ(got.effects, want.effects) << want.number;
    EXPECT_EQ(got.renderfx, want.renderfx) << want.number;
    EXPECT_EQ(got.solid, want.solid) << want.number;
    EXPECT_EQ(got.sound, want.sound) << want.number;
}

inline std::string Userinfo(const std::string& name, const std::string& more = "")
{
    return "\\name\\" + name + "\\skin\\male/grunt\\fov\\90" + more;
}

inline TestClientOptions Named(const std::string& name)
{
    TestClientOptions o;
    o.userinfo = Userinfo(name);
    return o;
}

// The text of a "print" reply, or the reply itself when it is something else.
inline std::string ReplyText(const std::optional<std::string>& reply)
{
    if (!reply)
        return "<no reply>";
    auto t = PrintReplyText(*reply);
    return t ? *t : *reply;
}

// Whether the client got a print containing text.
inline bool GotPrint(const TestClient& c, const std::string& text)
{
    for (const auto& p : c.Got().prints)
        if (p.text.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace e2e
