/*
 * Exercises text helpers: info strings made of backslash-separated keys and values, the COM_Parse
 * tokenizer, file name helpers, formatting into bounded buffers, player names and case-insensitive
 * comparison. Many tests are tables of input and expected result, with limits tried on both sides.
 * Refusals and overflows show up as printed messages, which the test hooks capture. The fixture
 * clears that output before each test, and a test clears it again before checking for a further
 * message.
 */
#include "common/info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hooks.h"

namespace {

// An info buffer with guard bytes after its 512 bytes, to catch any write past it.
struct InfoBuf {
    // guard follows s directly, since char arrays need no padding between them, so the first byte
    // written past s lands in guard.
    char s[MAX_INFO_STRING];
    char guard[32];
    // text must be shorter than MAX_INFO_STRING, because strcpy does not check.
    explicit InfoBuf(const char* text)
    {
        memset(guard, 0x7E, sizeof guard);
        strcpy(s, text);
    }
    bool GuardIntact() const
    {
        for (char c : guard)
            if (c != 0x7E)
                return false;
        return true;
    }
};

class InfoTest : public ::testing::Test {
protected:
    void SetUp() override { ClearOutput(); }
};

TEST_F(InfoTest, ValueForKeyLookups)
{
    // A lookup walks key and value in turn, so "badinfo", which stands in a value position, finds
    // nothing. The answer "" means either a missing key or an empty value.
    const char* ui = "\\name\\badinfo\\skin\\male/grunt";
    struct Case {
        const char* info;
        const char* key;
        const char* value;
    } cases[] = {
        {ui, "skin", "male/grunt"},
        {ui, "name", "badinfo"},
        {ui, "nam", ""},
        {ui, "Skin", ""}, // keys are case-sensitive
        {ui, "badinfo", ""}, // a value is not a key
        {"name\\x\\rate\\25000", "rate", "25000"}, // no leading backslash
        {"\\a\\", "a", ""},
        {"\\a", "a", ""},  // key without value
        {"", "a", ""},
        {"\\\\v", "", "v"}, // empty key
        {"\\k\\v1\\k\\v2", "k", "v1"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(Info_ValueForKey(c.info, c.key), c.value) << c.info << " / " << c.key;
}

TEST_F(InfoTest, TwoResultsHeldAtOnce)
{
    const char* ui = "\\name\\badinfo\\skin\\male/grunt";
    // The first result must survive the second lookup, so that a caller can compare two values;
    // hence both are checked only after both calls.
    const char* a = Info_ValueForKey(ui, "name");
    const char* b = Info_ValueForKey(ui, "skin");
    EXPECT_STREQ(a, "badinfo");
    EXPECT_STREQ(b, "male/grunt");
}

TEST_F(InfoTest, ValueForKeyCutsOverlongValuesAndNeverMatchesCutKeys)
{
    std::string longval(2000, 'v');
    std::string info = "\\k\\" + longval + "\\next\\1";
    // The value is cut to 511 characters, but the walk must pass all 2000, or "next" would not be
    // found.
    const char* v = Info_ValueForKey(info.c_str(), "k");
    EXPECT_EQ(strlen(v), size_t(MAX_INFO_STRING - 1));
    EXPECT_STREQ(Info_ValueForKey(info.c_str(), "next"), "1");

    // A key longer than any buffer matches only the whole key, not its first 511 characters.
    std::string longkey(700, 'k');
    std::string info2 = "\\" + longkey + "\\val";
    EXPECT_STREQ(Info_ValueForKey(info2.c_str(), longkey.substr(0, 511).c_str()), "");
    EXPECT_STREQ(Info_ValueForKey(info2.c_str(), longkey.c_str()), "val");
}

TEST_F(InfoTest, RemoveKey)
{
    // Removal takes the key with its leading backslash and its value, and the following pair keeps
    // its own backslash, so the rest stays a well-formed list.
    struct Case {
        const char* before;
        const char* key;
        const char* after;
    } cases[] = {
        {"\\a\\1\\b\\2\\c\\3", "b", "\\a\\1\\c\\3"},
        {"\\a\\1\\b\\2\\c\\3", "a", "\\b\\2\\c\\3"},
        {"\\a\\1\\b\\2\\c\\3", "c", "\\a\\1\\b\\2"},
        {"a\\1\\b\\2", "a", "\\b\\2"},
        {"\\a\\1\\a\\2", "a", "\\a\\2"}, // only the first
        {"\\a\\1\\b\\2", "x", "\\a\\1\\b\\2"},
        {"\\a\\1\\b", "b", "\\a\\1\\b"}, // a key with no value ends the walk
        {"\\a\\1", "1", "\\a\\1"},
        {"", "a", ""},
    };
    for (const auto& c : cases) {
        InfoBuf b(c.before);
        Info_RemoveKey(b.s, c.key);
        EXPECT_STREQ(b.s, c.after) << c.before << " - " << c.key;
    }
    EXPECT_EQ(TestOutput(), "");
}

TEST_F(InfoTest, RemoveKeyRefusesBackslash)
{
    InfoBuf b("\\a\\1");
    Info_RemoveKey(b.s, "a\\1");
    EXPECT_STREQ(b.s, "\\a\\1");
    EXPECT_EQ(TestOutput(), "Can't use a key with a \\\n");
}

TEST_F(InfoTest, SetValueRefusals)
{
    // 64 characters is the first refused length and 63 the last accepted one. The checks run
    // backslash, semicolon, quote, length, which decides the message when a value breaks two
    // rules.
    std::string k64(64, 'k'), k63(63, 'k');
    struct Case {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"na\\me", "x", "Can't use keys or values with a \\\n"},
        {"name", "x\\y", "Can't use keys or values with a \\\n"},
        {"name", "a;b", "Can't use keys or values with a semicolon\n"},
        {"na;me", "x", "Can't use keys or values with a semicolon\n"},
        {"name", "a\"b", "Can't use keys or values with a \"\n"},
        {"name", ";\\", "Can't use keys or values with a \\\n"}, // checked in order
        {"name", ";\"", "Can't use keys or values with a semicolon\n"},
        {k64.c_str(), "x", "Keys and values must be < 64 characters.\n"},
        {"name", k64.c_str(), "Keys and values must be < 64 characters.\n"},
    };
    for (const auto& c : cases) {
        ClearOutput();
        InfoBuf b("\\name\\old");
        Info_SetValueForKey(b.s, c.key, c.value);
        // A refused call must leave the old pair in place, so the checks have to come before the
        // removal.
        EXPECT_STREQ(b.s, "\\name\\old") << c.key << "=" << c.value;
        EXPECT_EQ(TestOutput(), c.message) << c.key << "=" << c.value;
    }
    ClearOutput();
    InfoBuf b("");
    Info_SetValueForKey(b.s, k63.c_str(), k63.c_str());
    EXPECT_EQ(TestOutput(), "");
    // Two backslashes plus 63 + 63 characters.
    EXPECT_EQ(strlen(b.s), 128u);
}

TEST_F(InfoTest, SetValueReplacesRemovesAndCleans)
{
    InfoBuf b("\\name\\a\\skin\\male");
    // Setting a key removes the old pair and appends the new one, so a changed key loses its
    // position. An empty or null value stops after the removal.
    Info_SetValueForKey(b.s, "name", "bob");
    EXPECT_STREQ(b.s, "\\skin\\male\\name\\bob"); // moved to the end
    Info_SetValueForKey(b.s, "skin", "");
    EXPECT_STREQ(b.s, "\\name\\bob");
    Info_SetValueForKey(b.s, "name", nullptr);
    EXPECT_STREQ(b.s, "");
    Info_SetValueForKey(b.s, "rate", "25000");
    EXPECT_STREQ(b.s, "\\rate\\25000");
    // Bit 7 is cleared, then control characters and DEL are left out.
    const char odd[] = {'a', '\t', char(0xC1), char(0x7F), char(0x8A), 'z', 0};
    // 0xC1 becomes 0x41, 'A', and stays. 0x8A becomes 0x0A, a newline, and is left out along with
    // the tab and 0x7F.
    Info_SetValueForKey(b.s, "k", odd);
    EXPECT_STREQ(b.s, "\\rate\\25000\\k\\aAz");
    EXPECT_EQ(TestOutput(), "");
}

TEST_F(InfoTest, SetValueHighBitCannotSmuggleSeparators)
{
    // 0xDC, 0xBB and 0xA2 become a backslash, a semicolon and a double quote once
    // bit 7 is cleared; they must not turn into a forged pair or a command break.
    InfoBuf b("\\name\\x");
    const char value[] = {'e', char(0xDC), 'r', 'a', 't', 'e', char(0xDC), '1', char(0xBB), char(0xA2), 0};
    // In the raw bytes 0xDC is not a backslash, so the call is accepted, and the separators have
    // to be dropped after bit 7 is cleared.
    Info_SetValueForKey(b.s, "name", value);
    EXPECT_STREQ(b.s, "\\name\\erate1");
    // Had the backslashes been kept, the string would read as name with value e, then rate with
    // value 1.
    EXPECT_STREQ(Info_ValueForKey(b.s, "rate"), "");
    const char key[] = {'k', char(0xDC), 0};
    Info_SetValueForKey(b.s, key, "v");
    EXPECT_STREQ(b.s, "\\name\\erate1\\k\\v");
}

TEST_F(InfoTest, SetValueLengthExceededDropsOldPair)
{
    // Builds 500 characters of distinct pairs. The last pair starts at 488, so the cut leaves its
    // key and six v's, and the string still ends inside a value.
    std::string big;
    while (big.size() < 500)
        big += "\\k" + std::to_string(big.size()) + "\\vvvvvvvvvv";
    big.resize(500);
    big.back() = 'v';
    InfoBuf b(big.c_str());
    strcat(b.s, "\\old\\1"); // 506 characters
    // The length is judged after the old pair is removed: 506 - 6 = 500, and the new pair adds 1 +
    // 3 + 1 + 7 = 12, one more than fits beside the NUL.
    Info_SetValueForKey(b.s, "old", "1234567"); // 500 + 12 > 511
    EXPECT_EQ(TestOutput(), "Info string length exceeded\n");
    EXPECT_STREQ(b.s, big.c_str()); // the old pair is gone, the new one not added
    EXPECT_TRUE(b.GuardIntact());

    // Exactly 511 characters still fits.
    ClearOutput();
    InfoBuf c(std::string(500, 'x').c_str());
    // The pair adds 1 + 2 + 1 + 7 = 11 characters to the 500.
    Info_SetValueForKey(c.s, "ab", "1234567");
    EXPECT_EQ(strlen(c.s), 511u);
    EXPECT_EQ(TestOutput(), "");
    EXPECT_TRUE(c.GuardIntact());
}

TEST_F(InfoTest, Validate)
{
    EXPECT_EQ(Info_Validate("\\name\\bob"), 1);
    EXPECT_EQ(Info_Validate(""), 1);
    EXPECT_EQ(Info_Validate("\\name\\b\"ob"), 0);
    EXPECT_EQ(Info_Validate("\\name\\b;ob"), 0);
}

// Collects tokens until COM_Parse sets the cursor to null. The cursor marks the end, not the
// returned text, because a quoted empty string is a token in its own right.
std::vector<std::string> ParseAll(const char* text, const char** end_cursor = nullptr)
{
    std::vector<std::string> out;
    const char* cursor = text;
    // The limit ends the loop should the cursor ever stop advancing.
    for (int guard = 0; cursor && guard < 1000; guard++) {
        const char* t = COM_Parse(&cursor);
        if (cursor) {
            out.push_back(t);
        } else {
            EXPECT_STREQ(t, "");
        }
    }
    if (end_cursor)
        *end_cursor = cursor;
    return out;
}

TEST_F(InfoTest, ParseTokens)
{
    using V = std::vector<std::string>;
    // A closing quote ends its token even with no space after it, so "a b"c is two tokens.
    // Trailing blanks or a trailing comment give no extra token.
    struct Case {
        const char* text;
        V tokens;
    } cases[] = {
        {"{ \"classname\" \"worldspawn\" }", {"{", "classname", "worldspawn", "}"}},
        {"a\tb\nc  ", {"a", "b", "c"}},
        {"a // comment\nb", {"a", "b"}},
        {"// only\n", {}},
        {"a//b c", {"a//b", "c"}}, // a comment only starts a token
        {"\"unterminated", {"unterminated"}},
        {"\"\" x", {"", "x"}},
        {"\"a b\"c", {"a b", "c"}},
        {"x\xC1y", {"x", "y"}}, // bytes 128-255 separate
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseAll(c.text), c.tokens) << c.text;
    EXPECT_EQ(TestOutput(), "");
}

TEST_F(InfoTest, ParseCursorPositions)
{
    // The closing quote is at 3, so the cursor rests at 4; cd covers 5 and 6, so it then rests at
    // 7. Only the next call, which finds nothing but blanks, sets it to null.
    const char* text = "\"ab\" cd ";
    const char* cursor = text;
    COM_Parse(&cursor);
    EXPECT_EQ(cursor, text + 4); // past the closing quote
    COM_Parse(&cursor);
    EXPECT_EQ(cursor, text + 7); // on the separator
    EXPECT_STREQ(COM_Parse(&cursor), "");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(COM_Parse(&cursor), ""); // a null cursor stays null
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(COM_Parse(nullptr), "");

    // Text that ends inside a quote still gives its token with a live cursor; it takes one more
    // call to report the end.
    const char* open = "\"abc";
    cursor = open;
    EXPECT_STREQ(COM_Parse(&cursor), "abc");
    EXPECT_EQ(cursor, open + 4); // stays on the NUL
}

TEST_F(InfoTest, ParseLongTokens)
{
    // An overlong bare word is consumed whole and yields "" with a live cursor, so only the
    // message tells it from an empty quoted token.
    std::string word200(200, 'w');
    const char* cursor = word200.c_str();
    EXPECT_STREQ(COM_Parse(&cursor), "");
    EXPECT_EQ(TestOutput(), "Token exceeded 128 chars, discarded.\n");
    EXPECT_EQ(cursor, word200.c_str() + 200);

    ClearOutput();
    std::string word128(128, 'w');
    cursor = word128.c_str();
    EXPECT_STREQ(COM_Parse(&cursor), "");
    EXPECT_EQ(TestOutput(), "Token exceeded 128 chars, discarded.\n");

    ClearOutput();
    // 127 characters is the longest bare word that is returned.
    std::string word127(127, 'w');
    cursor = word127.c_str();
    EXPECT_EQ(std::string(COM_Parse(&cursor)), word127);
    EXPECT_EQ(TestOutput(), "");

    // A quoted token keeps its first 128 bytes.
    std::string quoted = std::string(1, '"').append(300, 'q').append("\" next");
    // The other 172 quoted bytes are passed over without a message, so the next token is still
    // found whole.
    cursor = quoted.c_str();
    EXPECT_EQ(std::string(COM_Parse(&cursor)), std::string(128, 'q'));
    EXPECT_STREQ(COM_Parse(&cursor), "next");
    EXPECT_EQ(TestOutput(), "");
}

TEST_F(InfoTest, FileBase)
{
    // The base name runs from the last slash to the last dot after it. Without such a dot the
    // result is empty, and a dot in a directory name does not count.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"maps/q2dm1.bsp", "q2dm1"},
        {"a/b/demo.x.dm2", "demo.x"},
        {"maps/.bsp", ""},
        {"q2dm1.bsp", "q2dm1"}, // no directory: the whole name without its extension
        {"/q2dm1.bsp", "q2dm1"},
        {"maps/q2dm1", ""}, // no extension
        {"dir.d/name", ""},
        {".bsp", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The output is always shorter than the input: a buffer of the input's length suffices.
        std::vector<char> out(std::max<size_t>(strlen(c.in), 1), '#');
        // The '#' fill exposes a missing terminator, and empty input still gets one byte for its
        // NUL.
        COM_FileBase(c.in, out.data());
        EXPECT_STREQ(out.data(), c.out) << c.in;
    }
}

TEST_F(InfoTest, DefaultExtension)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"demo", "demo.rla"},
        {"demo.dm2", "demo.dm2"},
        {"dir.d/demo", "dir.d/demo.rla"},
        {"a/b.c/d.e", "a/b.c/d.e"},
        {".hidden", ".hidden.rla"}, // a dot at index 0 is not an extension
        {"", ".rla"},
    };
    for (const auto& c : cases) {
        char path[64];
        strcpy(path, c.in);
        COM_DefaultExtension(path, ".rla");
        EXPECT_STREQ(path, c.out) << c.in;
        // The first call may have changed path, so restore it before trying the overload that
        // takes a size.
        strcpy(path, c.in);
        COM_DefaultExtension(path, sizeof path, ".rla");
        EXPECT_STREQ(path, c.out) << c.in;
    }
    // 4 + 4 characters and the NUL make 9 bytes. When they do not fit, the path is left as it was
    // instead of getting part of the extension.
    char small[8] = "abcd";
    COM_DefaultExtension(small, sizeof small, ".rla"); // needs 9 bytes
    EXPECT_STREQ(small, "abcd");
    char fits[9] = "abcd";
    COM_DefaultExtension(fits, sizeof fits, ".rla");
    EXPECT_STREQ(fits, "abcd.rla");
}

TEST_F(InfoTest, VaFormatsIntoOneStaticBuffer)
{
    const char* a = va("%d-%s", 7, "x");
    EXPECT_STREQ(a, "7-x");
    // This call overwrites the text a points to, so a result must be used or copied before the
    // next va.
    const char* b = va("%s", std::string(3000, 'z').c_str());
    EXPECT_EQ(a, b);
    EXPECT_EQ(strlen(b), 1023u);
}

TEST_F(InfoTest, ComSprintf)
{
    char dest[10];
    memset(dest, '#', sizeof dest);
    // The 20 letters are cut to nine plus the NUL, and the message gives the full length, not the
    // length kept.
    Com_sprintf(dest, sizeof dest, "%s", "abcdefghijklmnopqrst");
    EXPECT_STREQ(dest, "abcdefghi");
    EXPECT_EQ(TestOutput(), "Com_sprintf: overflow of 20 in 10\n");

    ClearOutput();
    Com_sprintf(dest, sizeof dest, "%d", 123456789);
    EXPECT_STREQ(dest, "123456789");
    EXPECT_EQ(TestOutput(), "");

    // The destination may be one of the arguments.
    Com_sprintf(dest, sizeof dest, "<%s>", dest);
    // The full text "<123456789>" has 11 characters and is cut to 9. It must be built elsewhere
    // first, or writing "<" into dest would spoil the argument.
    EXPECT_STREQ(dest, "<12345678");

    char guard[4] = {'g', 'g', 'g', 'g'};
    // Size 0 leaves no room even for a NUL, so nothing may be written.
    Com_sprintf(guard, 0, "x");
    EXPECT_EQ(guard[0], 'g');

    // Text longer than the scratch buffer is cut, never overrun.
    ClearOutput();
    std::vector<char> huge(100000);
    std::string big(70000, 'b');
    Com_sprintf(huge.data(), huge.size(), "%s", big.c_str());
    EXPECT_EQ(strlen(huge.data()), 65535u);
}

TEST_F(InfoTest, Strcatf)
{
    char dest[16] = "ab";
    EXPECT_EQ(strcatf(dest, sizeof dest, "%d%s", 12, "cd"), dest);
    EXPECT_STREQ(dest, "ab12cd");
    strcatf(dest, sizeof dest, "%s", "123456789"); // 6 + 9 = 15 < 16
    EXPECT_STREQ(dest, "ab12cd123456789");
    EXPECT_EQ(TestOutput(), "");
    // Unlike Com_sprintf, which cuts, an append that does not fit is refused whole: 15 + 1 = 16
    // leaves no byte for the NUL.
    strcatf(dest, sizeof dest, "x");
    EXPECT_STREQ(dest, "ab12cd123456789");
    EXPECT_EQ(TestOutput(), "strcatf: overflow of 16 in 16\n");

    // A destination with no terminator inside its size is treated as full.
    ClearOutput();
    char raw[4] = {'a', 'b', 'c', 'd'};
    // The existing length is taken as 4, the size, so even empty text overflows.
    strcatf(raw, sizeof raw, "%s", "");
    EXPECT_EQ(memcmp(raw, "abcd", 4), 0);
    EXPECT_EQ(TestOutput(), "strcatf: overflow of 4 in 4\n");
}

TEST_F(InfoTest, PlayerName)
{
    // The name ends at the first backslash or after 16 characters, whichever comes first; text
    // without a backslash is all name.
    EXPECT_STREQ(PlayerName("Ninecharz\\male/grunt"), "Ninecharz");
    EXPECT_STREQ(PlayerName("Al\\female/athena"), "Al");
    EXPECT_STREQ(PlayerName("nobackslash"), "nobackslash");
    EXPECT_STREQ(PlayerName("abcdefghijklmnopqrstuvwxyz\\x"), "abcdefghijklmnop");
    EXPECT_STREQ(PlayerName(""), "");
    EXPECT_STREQ(PlayerName("\\skin"), "");
}

TEST_F(InfoTest, CaseInsensitiveComparisons)
{
    // Q_stricmp gives an order through its sign, and null compares equal to an empty string.
    // Q_strncasecmp answers only 0 for equal or -1 for different, so it cannot be used for
    // sorting.
    EXPECT_EQ(Q_stricmp("Q2DM1", "q2dm1"), 0);
    EXPECT_LT(Q_stricmp("a", "B"), 0);
    EXPECT_GT(Q_stricmp("c", "B"), 0);
    EXPECT_EQ(Q_stricmp(nullptr, ""), 0);
    EXPECT_EQ(Q_strncasecmp(nullptr, "a", 1), -1);

    // "[" and "{" are 0x20 apart, just like the two cases of a letter, so folding must first check
    // that it has a letter. 0xE9 and 0xC9 are the same distance apart and also stay different.
    struct Case {
        const char* a;
        const char* b;
        int n;
        int result;
    } cases[] = {
        {"HELLO", "hello", 5, 0},
        {"hello", "help", 3, 0},
        {"hello", "help", 4, -1},
        {"abc", "abd", 3, -1},
        {"abd", "abc", 3, -1}, // never tells the order
        {"ab", "ab", 10, 0},   // equal up to the NUL
        {"ab", "abc", 10, -1},
        {"x", "y", 0, 0},
        {"[", "{", 1, -1},     // only letters fold
        {"\xE9", "\xC9", 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Q_strncasecmp(c.a, c.b, c.n), c.result) << c.a << " " << c.b << " " << c.n;
}

} // namespace
