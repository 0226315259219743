/*
 * Exercises command text handling: splitting a line into the shared argument list, editing that
 * list, queueing text in a zone-allocated buffer and running it command by command, and turning
 * program arguments into commands. The argument list is global and is replaced for each command,
 * so a dispatcher must copy what it wants to keep. Record does so into seen, which the tests
 * inspect afterwards. The fixture compares zone block counts before and after each test to catch
 * leaks.
 */
#include "common/cmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zone.h"

namespace {

using Words = std::vector<std::string>;

// Copies the words into strings, because the originals go away when the next command replaces the
// list.
Words CurrentArgs()
{
    Words w;
    for (int i = 0; i < Cmd_Argc(); i++)
        w.push_back(Cmd_Argv(i));
    return w;
}

// What the dispatcher saw for each command it was called with.
struct Seen {
    Words args;
    std::string rest;
};
std::vector<Seen> seen;
int stop_after = -1; // dispatcher returns 0 after this many calls

int Record()
{
    seen.push_back({CurrentArgs(), Cmd_Args()});
    // Returning 0 tells Cmd_RunCommands to stop. With stop_after at -1 the call count can never
    // match, so the run continues to the end.
    return int(seen.size()) != stop_after;
}

class CmdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clear leftover words before taking the count; freeing them later would bring it below
        // base.
        Cmd_ResetArgs();
        seen.clear();
        stop_after = -1;
        base = Z_Count();
    }
    void TearDown() override
    {
        // Release what the test may still hold, so that any difference from base is a leak. buffer
        // is null here if nothing was queued or the queue ran dry.
        Cmd_ResetArgs();
        Z_Free(buffer);
        buffer = nullptr;
        EXPECT_EQ(Z_Count(), base) << "zone blocks leaked";
    }
    // Every slot at and above cmd_argc must be empty.
    static void ExpectTailEmpty()
    {
        // Reads cmd_argv directly, since Cmd_Argv gives "" past the end and would hide a stale
        // pointer.
        for (int i = Cmd_Argc(); i < MAX_CMD_ARGS; i++)
            EXPECT_EQ(cmd_argv[i], nullptr) << i;
    }
    char* buffer = nullptr;
    size_t base = 0;
};

TEST_F(CmdTest, TokenizeTable)
{
    // The result tells a separator from the end of the text. In "set a b;echo x" the semicolon is
    // at 7, so the result is offset 8; text without a separator gives null. A separator as the
    // last character gives a pointer to the NUL, not null. rest keeps quotes, inner spacing and
    // comments as typed, so "a //x" has argument text but only one word.
    struct Case {
        const char* text;
        Words args;
        const char* rest;      // expected Cmd_Args()
        bool has_args;         // cmd_args not null
        int next;              // offset of the result, -1 for null
    } cases[] = {
        {"set a b;echo x", {"set", "a", "b"}, "a b", true, 8},
        {"  \tset\t a  b  \n", {"set", "a", "b"}, "a  b  ", true, 15},
        {"say \"a; b\" c", {"say", "a; b", "c"}, "\"a; b\" c", true, -1},
        {"a b //note\nc", {"a", "b"}, "b //note", true, 11},
        {"//note only\nnext", {}, "", false, 12},
        {"a //x", {"a"}, "//x", true, -1},
        {"ab\"cd ef", {"ab\"cd", "ef"}, "ef", true, -1},
        {"\"ab\"cd", {"ab", "cd"}, "cd", true, -1},
        {"x \"\" y", {"x", "", "y"}, "\"\" y", true, -1},
        {"one", {"one"}, "", false, -1},
        {"", {}, "", false, -1},
        {";", {}, "", false, 1},
        {"\n", {}, "", false, 1},
        {"a/b c", {"a/b", "c"}, "c", true, -1},
        {"a\rb", {"a\rb"}, "", false, -1},
    };
    for (const auto& c : cases) {
        const char* next = Cmd_TokenizeString(c.text);
        EXPECT_EQ(CurrentArgs(), c.args) << c.text;
        EXPECT_STREQ(Cmd_Args(), c.rest) << c.text;
        EXPECT_EQ(cmd_args != nullptr, c.has_args) << c.text;
        const char* expect_next = c.next < 0 ? nullptr : c.text + c.next;
        EXPECT_EQ(next, expect_next) << c.text;
        ExpectTailEmpty();
    }
}

// An open quote discards the words before it as well as what follows: the newline falls inside the
// quote, so "next" is not offered as a command.
TEST_F(CmdTest, UnterminatedQuoteVoidsCommand)
{
    for (const char* text : {"say \"hello", "say \"hello\nnext", "a b \""}) {
        EXPECT_EQ(Cmd_TokenizeString(text), nullptr) << text;
        EXPECT_EQ(Cmd_Argc(), 0) << text;
        EXPECT_EQ(cmd_args, nullptr) << text;
        ExpectTailEmpty();
    }
}

TEST_F(CmdTest, ArgvOutOfRangeIsEmpty)
{
    Cmd_TokenizeString("a b c");
    EXPECT_STREQ(Cmd_Argv(5), "");
    EXPECT_STREQ(Cmd_Argv(3), "");
    EXPECT_STREQ(Cmd_Argv(-1), "");
    EXPECT_STREQ(Cmd_Argv(2), "c");
}

TEST_F(CmdTest, NullTextGivesNoArguments)
{
    // Leave two words behind, so that the count of 0 shows null text still clears the list.
    Cmd_TokenizeString("x y");
    EXPECT_EQ(Cmd_TokenizeString(nullptr), nullptr);
    EXPECT_EQ(Cmd_Argc(), 0);
}

TEST_F(CmdTest, MoreThanEightyWordsDropsTheExcess)
{
    std::string text = "cmd";
    for (int i = 1; i < 100; i++)
        text += " w" + std::to_string(i);
    // The ";" inside the quoted excess word must not end the command, so quotes have to be
    // respected even after the list is full.
    text += " \"quoted ; still excess\" tail;next";
    const char* next = Cmd_TokenizeString(text.c_str());
    ASSERT_EQ(Cmd_Argc(), MAX_CMD_ARGS);
    EXPECT_STREQ(Cmd_Argv(79), "w79");
    // The excess is consumed with the command: the next command is the one after ";".
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "next");
    // The argument text still has the dropped words: skip "cmd " (4) at the front and ";next" (5)
    // at the end.
    EXPECT_EQ(std::string(Cmd_Args()), text.substr(4, text.size() - 4 - 5));

    // Run through a buffer: exactly two commands, the second one "next".
    Cmd_AddText(&buffer, text.c_str());
    Cmd_RunCommands(&buffer, Record);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].args.size(), size_t(MAX_CMD_ARGS));
    EXPECT_EQ(seen[1].args, Words{"next"});
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(CmdTest, UnterminatedQuoteAmongExcessWordsStillVoidsTheCommand)
{
    std::string text;
    for (int i = 0; i < 90; i++)
        text += "w ";
    // The quote opens after 90 words, when the list is already full, and must still be noticed.
    text += "\"open\nnext";
    EXPECT_EQ(Cmd_TokenizeString(text.c_str()), nullptr);
    EXPECT_EQ(Cmd_Argc(), 0);
    ExpectTailEmpty();
}

TEST_F(CmdTest, SetArgReplacesAndFillsSkippedSlots)
{
    Cmd_TokenizeString("a b");
    Cmd_SetArg(1, "B");
    EXPECT_EQ(CurrentArgs(), (Words{"a", "B"}));
    // Setting slot 5 of a two-word list raises the count to 6, and slots 2 to 4 get real empty
    // strings instead of null.
    Cmd_SetArg(5, "f");
    EXPECT_EQ(Cmd_Argc(), 6);
    EXPECT_EQ(CurrentArgs(), (Words{"a", "B", "", "", "", "f"}));
    for (int i = 0; i < 6; i++)
        EXPECT_NE(cmd_argv[i], nullptr) << i;
    ExpectTailEmpty();
    // Indexes at or past the limit change nothing, and neither does ~0u, which would be -1 if
    // taken as signed.
    Cmd_SetArg(MAX_CMD_ARGS, "ignored");
    Cmd_SetArg(~0u, "ignored");
    EXPECT_EQ(Cmd_Argc(), 6);
    Cmd_SetArg(MAX_CMD_ARGS - 1, "last");
    EXPECT_EQ(Cmd_Argc(), MAX_CMD_ARGS);
    EXPECT_STREQ(Cmd_Argv(MAX_CMD_ARGS - 1), "last");
}

// The return value is the new count, so a refused word shows only as a count that did not move.
TEST_F(CmdTest, AddArgAppendsAndRefusesWhenFull)
{
    EXPECT_EQ(Cmd_AddArg("x"), 1);
    EXPECT_EQ(Cmd_AddArg("y"), 2);
    EXPECT_EQ(CurrentArgs(), (Words{"x", "y"}));
    for (int i = 2; i < MAX_CMD_ARGS; i++)
        Cmd_AddArg("w");
    EXPECT_EQ(Cmd_AddArg("over"), MAX_CMD_ARGS);
    EXPECT_EQ(Cmd_Argc(), MAX_CMD_ARGS);
    EXPECT_STREQ(Cmd_Argv(MAX_CMD_ARGS - 1), "w");
}

// Cmd_Args is the text as it was tokenised; a word appended later raises the count but does not
// appear there.
TEST_F(CmdTest, AddArgKeepsArgsText)
{
    Cmd_TokenizeString("say hello there");
    Cmd_AddArg("more");
    EXPECT_STREQ(Cmd_Args(), "hello there");
    EXPECT_EQ(Cmd_Argc(), 4);
}

TEST_F(CmdTest, RunCommandsLeavesTheRestQueued)
{
    Cmd_AddText(&buffer, "set a b;echo x\n");
    // Stop after one command: the buffer must then hold the tail, without the command already run.
    stop_after = 1;
    Cmd_RunCommands(&buffer, Record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, (Words{"set", "a", "b"}));
    EXPECT_EQ(seen[0].rest, "a b");
    ASSERT_NE(buffer, nullptr);
    EXPECT_STREQ(buffer, "echo x\n");

    stop_after = -1;
    Cmd_RunCommands(&buffer, Record);
    // "echo x", then the empty rest after the final newline, which frees the buffer.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].args, (Words{"echo", "x"}));
    EXPECT_TRUE(seen[2].args.empty());
    EXPECT_EQ(buffer, nullptr);
}

// The dispatcher is called once with no words, and the quit line, swallowed by the open quote,
// goes with the buffer.
TEST_F(CmdTest, UnterminatedQuoteDropsTheBuffer)
{
    Cmd_AddText(&buffer, "say \"oops\nquit\n");
    Cmd_RunCommands(&buffer, Record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].args.empty());
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(CmdTest, RunCommandsWithNothingQueued)
{
    EXPECT_EQ(Cmd_RunCommands(&buffer, Record), 0);
    EXPECT_TRUE(seen.empty());
    Cmd_AddText(&buffer, nullptr);
    Cmd_InsertText(&buffer, nullptr);
    EXPECT_EQ(buffer, nullptr);
}

// The dispatcher takes no arguments, so the test hands it the buffer through this global.
char** queue_target;
int QueueOnce()
{
    if (Cmd_Argc() && std::string(Cmd_Argv(0)) == "alias")
        Cmd_InsertText(queue_target, "inner\n");
    return Record();
}

// The running command must leave the buffer before its dispatcher is called. "inner" then goes in
// front of "last", and the loop must take its next command from the changed buffer.
TEST_F(CmdTest, DispatcherMayQueueIntoTheRunningBuffer)
{
    queue_target = &buffer;
    Cmd_AddText(&buffer, "alias\nlast");
    Cmd_RunCommands(&buffer, QueueOnce);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].args, Words{"alias"});
    EXPECT_EQ(seen[1].args, Words{"inner"});
    EXPECT_EQ(seen[2].args, Words{"last"});
    EXPECT_EQ(buffer, nullptr);
}

TEST_F(CmdTest, AddAndInsertText)
{
    Cmd_AddText(&buffer, "b\n");
    Cmd_AddText(&buffer, "c\n");
    Cmd_InsertText(&buffer, "a\n");
    EXPECT_STREQ(buffer, "a\nb\nc\n");
    EXPECT_EQ(Z_Count(), base + 1); // one allocation for the whole buffer
    Cmd_AddText(&buffer, "d");      // no separator added
    EXPECT_STREQ(buffer, "a\nb\nc\nd");
}

TEST_F(CmdTest, ParseCommandLineGroups)
{
    // Words before the first "+" are ignored, a lone "+" makes a command with an empty name, and
    // the null entry is skipped without ending the list.
    const char* argv[] = {"prog", "stray", "+set", "port", "27911", "+map", "demo one", "+", nullptr, "+quit"};
    Cmd_ParseCommandLine(10, const_cast<char**>(argv), Record);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].args, (Words{"set", "port", "27911"}));
    EXPECT_EQ(seen[0].rest, "");
    EXPECT_EQ(seen[1].args, (Words{"map", "demo one"})); // words are taken whole
    EXPECT_EQ(seen[2].args, Words{""});
    EXPECT_EQ(seen[3].args, Words{"quit"});
}

TEST_F(CmdTest, ParseCommandLineIgnoresProgramNameAndShortLists)
{
    // Entry 0 is the program name, so its "+" starts nothing, and a command needs a count of at
    // least 2.
    const char* argv[] = {"+prog", "+x"};
    Cmd_ParseCommandLine(1, const_cast<char**>(argv), Record);
    EXPECT_TRUE(seen.empty());
    Cmd_ParseCommandLine(0, nullptr, Record);
    EXPECT_TRUE(seen.empty());
    Cmd_ParseCommandLine(2, const_cast<char**>(argv), Record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args, Words{"x"});
}

TEST_F(CmdTest, ParseCommandLineKeepsEightyWords)
{
    std::vector<std::string> store = {"prog", "+cmd"};
    for (int i = 0; i < 120; i++)
        store.push_back(std::string("w").append(std::to_string(i)));
    store.push_back("+after");
    // Collect the pointers only after the last push_back: growing store may move its strings and
    // leave earlier pointers dangling.
    std::vector<char*> argv;
    for (auto& s : store)
        argv.push_back(s.data());
    Cmd_ParseCommandLine(int(argv.size()), argv.data(), Record);
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(seen[0].args.size(), size_t(MAX_CMD_ARGS));
    // "cmd" takes slot 0, so w0 to w78 fill slots 1 to 79. The other 41 words are dropped, and
    // "+after" still starts a new command.
    EXPECT_EQ(seen[0].args[79], "w78");
    EXPECT_EQ(seen[1].args, Words{"after"});
}

TEST_F(CmdTest, ResetArgsFreesEverything)
{
    Cmd_TokenizeString("a b c d");
    EXPECT_EQ(Z_Count(), base + 5); // four words and the args text
    Cmd_ResetArgs();
    EXPECT_EQ(Z_Count(), base);
    EXPECT_EQ(Cmd_Argc(), 0);
    EXPECT_EQ(cmd_args, nullptr);
}

} // namespace
