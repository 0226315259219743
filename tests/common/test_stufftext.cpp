// What a recording's stuffed text is judged to be: a level change's own
// commands, or anything else (refused), split as a stock client splits it.
#include <gtest/gtest.h>

#include "common/stufftext.h"

namespace {

TEST(StuffedText, JudgedByEveryCommandAsAClientSplitsThem)
{
    const struct {
        const char* text;
        int kind;
        const char* command;
    } cases[] = {
        {"precache\n", STUFF_LEVEL, ""},
        {"precache 12345\n", STUFF_LEVEL, ""},
        {"changing\nreconnect\n", STUFF_LEVEL, ""},
        {"  \tchanging ; reconnect", STUFF_LEVEL, ""},
        {"", STUFF_LEVEL, ""},
        {"\n;;\n", STUFF_LEVEL, ""},
        {"\"reconnect\"\n", STUFF_LEVEL, ""},
        {"bind mouse1 quit\n", STUFF_REFUSED, "bind"},
        {"changing\nquit\n", STUFF_REFUSED, "quit"},
        {"reconnect;connect 10.0.0.1", STUFF_REFUSED, "connect"},
        {"reconnect\rquit", STUFF_REFUSED, "quit"},
        // A semicolon inside quotes does not end the command; after them it does.
        {"echo \"a;b\";quit", STUFF_REFUSED, "echo"},
        {"precache \"x;quit\"", STUFF_LEVEL, ""},
        {"precache \"x\";quit", STUFF_REFUSED, "quit"},
        // Only the exact words: a client would run PRECACHE too, but no server stuffs it.
        {"precachex\n", STUFF_REFUSED, "precachex"},
        {"PRECACHE\n", STUFF_REFUSED, "PRECACHE"},
        {"set joincode \"715\" u\n", STUFF_REFUSED, "set"},
        {"\x01\x02 x", STUFF_REFUSED, "x"},
        {"\xff\"q\x7f\n", STUFF_REFUSED, "??q?"},
        {"averyveryveryveryveryverylongcommandname", STUFF_REFUSED, "averyveryveryveryveryverylongco"},
    };
    for (const auto& c : cases) {
        const StuffVerdict v = Stuff_Judge(c.text);
        EXPECT_EQ(v.kind, c.kind) << c.text;
        EXPECT_STREQ(v.command, c.command) << c.text;
    }
    EXPECT_EQ(Stuff_Judge(nullptr).kind, STUFF_LEVEL);
}

TEST(StuffedText, RefusalsAreCountedAndSaidOncePerInterval)
{
    StuffLog log{};
    char line[160];
    const uint64_t t = 5000;
    ASSERT_TRUE(Stuff_Refused(&log, Stuff_Judge("bind x quit"), t, line, sizeof line));
    EXPECT_STREQ(line, "Recording stuffed \"bind\": not sent to spectators (1 dropped so far)\n");
    EXPECT_FALSE(Stuff_Refused(&log, Stuff_Judge("quit"), t + 1, line, sizeof line));
    EXPECT_FALSE(Stuff_Refused(&log, Stuff_Judge("stop"), t + STUFF_LOG_MS - 1, line, sizeof line));
    ASSERT_TRUE(Stuff_Refused(&log, Stuff_Judge("screenshot"), t + STUFF_LOG_MS, line, sizeof line));
    EXPECT_STREQ(line, "Recording stuffed \"screenshot\" and 2 more: not sent to spectators (4 dropped so far)\n");
    EXPECT_EQ(log.refused, 4u);
}

} // namespace
