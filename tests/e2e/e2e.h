// Shared pieces of the integration tests: the demos they play and small helpers.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.h"
#include "tests/support/testclient.h"

namespace e2e {

using namespace cinetest;

inline constexpr const char* kShortDemo = "base1-dm-2p-short.dm2";
inline constexpr const char* kLongDemo = "base1-dm-4p-60s-Ranger.dm2";
inline constexpr const char* kServerDemo = "base1-dm-4p-server.dm2";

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
