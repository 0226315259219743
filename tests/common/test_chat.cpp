// Chat texts made safe, the lines listeners get, and the flood limits.
#include <gtest/gtest.h>

#include <string>

#include "common/chat.h"

namespace {

TEST(Chat, SaidTextsAreCleanedBeforeTheyGoAnywhere)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"hello there", "hello there"},
        {"\"hello there\"", "hello there"},               // a stock client's chat prompt quotes the text
        {"\"only one quote", "\"only one quote"},
        {"  spaced out  ", "spaced out"},
        {"two\nlines", "twolines"},                      // no second line to pass for another speaker
        {"\x01green", "green"},                          // nor a colour switch
        {"bell\x07 and del\x7f", "bell and del"},
        {"high\x8a newline\x9b csi\xff", "high newline csi"}, // control characters of the high half too
        {"\xc8\xe9 coloured", "\xc8\xe9 coloured"},      // Quake's coloured letters stay
        {"", ""},
        {"\"\"", ""},
        {"\n\r\t", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[CHAT_TEXT + 1];
        EXPECT_EQ(Chat_Clean(c.in, out, sizeof out), int(strlen(c.out)));
        EXPECT_STREQ(out, c.out);
    }
    const std::string longer(400, 'x');
    char out[CHAT_TEXT + 1];
    EXPECT_EQ(Chat_Clean(longer.c_str(), out, sizeof out), CHAT_TEXT);
    char small[8];
    EXPECT_EQ(Chat_Clean(longer.c_str(), small, sizeof small), 7) << "never past the room given";
    EXPECT_EQ(Chat_Clean(nullptr, out, sizeof out), 0);

    char plain[64];
    Chat_Plain("\xc8\xe9 there\x01\n", plain, sizeof plain);
    EXPECT_STREQ(plain, "Hi there") << "the console gets plain letters and nothing else";
    char line[CHAT_LINE];
    Chat_Line(line, sizeof line, "Oni", "hi", false);
    EXPECT_STREQ(line, "Oni: hi\n");
    Chat_Line(line, sizeof line, "Oni", "hi", true);
    EXPECT_STREQ(line, "(Oni): hi\n");
}

TEST(Chat, FloodLimitsAsStockServersHaveThem)
{
    ChatFlood f;
    Chat_FloodReset(&f);
    int wait = 0;
    bool locked = false;
    const double t = 1000;
    // Four lines in four seconds pass; a fifth within them locks for ten.
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(Chat_Flood(&f, t + i * 0.5, 4, 4, 10, &wait, &locked)) << i;
    EXPECT_FALSE(Chat_Flood(&f, t + 2.0, 4, 4, 10, &wait, &locked));
    EXPECT_TRUE(locked);
    EXPECT_EQ(wait, 10);
    EXPECT_FALSE(Chat_Flood(&f, t + 6.5, 4, 4, 10, &wait, &locked));
    EXPECT_FALSE(locked) << "still locked, not locked again";
    EXPECT_EQ(wait, 6);
    EXPECT_TRUE(Chat_Flood(&f, t + 12.5, 4, 4, 10, &wait, &locked)) << "the lock is over";
    // A steady line a second goes on for ever.
    Chat_FloodReset(&f);
    for (int i = 0; i < 30; i++)
        EXPECT_TRUE(Chat_Flood(&f, t + i * 1.01, 4, 4, 10, &wait, &locked)) << i;
    // No limit.
    for (int i = 0; i < 30; i++)
        EXPECT_TRUE(Chat_Flood(&f, t, 0, 4, 10, &wait, &locked));
}

} // namespace
