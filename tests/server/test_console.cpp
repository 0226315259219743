// Console variables and console commands, driven through the console buffer.
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::Console;

namespace {

// Feeds console text to the server's command interpreter and compares the exact printed output and
// the resulting variable fields. Most tests go through Run, which captures what one piece of text
// prints, and then read the shared server struct or a Cvar pointer directly. Because that struct
// is global, it is reset before and after each test of this class. Text that a wait holds back
// stays in server.console_text and runs ahead of what the next Run brings. The last two tests use
// plain TEST and get no such reset, so the one that changes timescale cleans up after itself.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { fixture::ResetServer(); }
    void TearDown() override { fixture::ResetServer(); }
    std::string Run(const char* text)
    {
        Capture c;
        Console(text);
        return c.Stop();
    }
};

TEST_F(ConsoleTest, LookupKeepsAnExistingVariableUntouched)
{
    // The default "other" and CVAR_USER apply only when the name is new. For an existing variable
    // the call is a pure lookup, so neither the value nor the flags change.
    Cvar* v = Cvar_Lookup("hostname", "other", CVAR_USER);
    EXPECT_EQ(v, server.hostname);
    EXPECT_STREQ(v->string, "unnamed cinehall");
    EXPECT_EQ(v->flags, CVAR_SERVER);
}

TEST_F(ConsoleTest, AssigningAnUnknownNameCreatesIt)
{
    Run("set newvar 5\n");
    Cvar* v = Cvar_Find("newvar");
    ASSERT_NE(v, nullptr);
    EXPECT_FLOAT_EQ(v->value, 5.0f);
    EXPECT_EQ(v->flags, 0);
    EXPECT_EQ(Run("newvar\n"), "\"newvar\" is \"5\"\n");
    // In this short form the first word becomes the value and the rest is dropped. The set command
    // differs: it reads a third word as a flag.
    Run("newvar 7 ignored\n");
    EXPECT_STREQ(v->string, "7");
    // Typing a bare name does not create a variable; only set does. A name that matches nothing is
    // reported as a command.
    EXPECT_EQ(Run("unheardof\n"), "Unknown command \"unheardof\"\n");
}

TEST_F(ConsoleTest, ReadOnlyVariablesRefuseTheConsoleWithALine)
{
    // Three lines go in as one text, which shows that a refusal does not stop the lines after it.
    // The trailing s on the mapname line must not cost the variable its CVAR_READONLY flag, which
    // is checked below.
    EXPECT_EQ(Run("set protocol 35\nprotocol 36\nset mapname x s\n"),
              "protocol is read-only\nprotocol is read-only\nmapname is read-only\n");
    EXPECT_STREQ(server.protocol->string, "34");
    EXPECT_EQ(server.mapname->flags, CVAR_SERVER | CVAR_READONLY);
    // Cvar_Force passes over the read-only check, which is how server code can still change such a
    // variable.
    Cvar_Force("mapname", "forced");
    EXPECT_STREQ(server.mapname->string, "forced");
}

TEST_F(ConsoleTest, LatchedVariablesWaitForTheServerToStop)
{
    server.state = 1; // running as far as the variables are concerned
    EXPECT_EQ(Run("set port 27999\n"), "cvar will be changed for next game\n");
    // Only the newest pending value is kept: 8 replaces 4 in latched, while string still reads 16.
    Run("set maxclients 4\nset maxclients 8\n");
    EXPECT_STREQ(server.port->string, "0");
    EXPECT_STREQ(server.maxclients_var->string, "16");
    EXPECT_STREQ(server.maxclients_var->latched, "8");
    // Not latched: takes effect at once even while running.
    Run("timescale 2\n");
    EXPECT_FLOAT_EQ(server.timescale->value, 2.0f);
    // Unlatching moves each pending value into string and value and clears latched. It works here
    // while state is still 1, so the caller chooses the moment.
    Cvar_Unlatch();
    server.state = 0;
    EXPECT_STREQ(server.port->string, "27999");
    EXPECT_FLOAT_EQ(server.port->value, 27999.0f);
    EXPECT_STREQ(server.maxclients_var->string, "8");
    EXPECT_EQ(server.maxclients_var->latched, nullptr);
    // Stopped: at once.
    EXPECT_EQ(Run("set port 1\n"), "");
    EXPECT_STREQ(server.port->string, "1");
}

// Every setting takes only the values it can use; anything else is refused
// with a line naming what it takes, and the value stays as it was, whether
// the variable is latched or not, whether the server runs or not.
TEST_F(ConsoleTest, SettingsRefuseValuesOutsideTheirRange)
{
    const std::string max = std::to_string(MAX_CLIENTS);
    const std::string missing = "/nonexistent-" + std::to_string(getpid());
    // One row holds the typed line, the full expected output (empty when the value is accepted),
    // the variable to read and the text it must hold afterwards. For a refused row that text is
    // the value the reset gave it: port stays "0" after 99999, although 0 itself lies outside the
    // range the console takes.
    const struct {
        std::string line, said, name, value;
    } cases[] = {
        {"set port 99999", "port: \"99999\" refused (a whole number from 1 to 65535)\n", "port", "0"},
        {"set port -1", "port: \"-1\" refused (a whole number from 1 to 65535)\n", "port", "0"},
        {"port abc", "port: \"abc\" refused (a whole number from 1 to 65535)\n", "port", "0"},
        {"set port 27911.5", "port: \"27911.5\" refused (a whole number from 1 to 65535)\n", "port", "0"},
        {"set port 27911", "", "port", "27911"},
        {"set maxclients -1", "maxclients: \"-1\" refused (a whole number from 1 to " + max + ")\n", "maxclients", "16"},
        {"set maxclients " + std::to_string(MAX_CLIENTS + 1),
         "maxclients: \"" + std::to_string(MAX_CLIENTS + 1) + "\" refused (a whole number from 1 to " + max + ")\n",
         "maxclients", "16"},
        {"set maxclients 0", "maxclients: \"0\" refused (a whole number from 1 to " + max + ")\n", "maxclients", "16"},
        {"set maxclients " + max, "", "maxclients", max},
        {"timescale abc", "timescale: \"abc\" refused (a number above 0, at most 100)\n", "timescale", "1"},
        {"timescale -1", "timescale: \"-1\" refused (a number above 0, at most 100)\n", "timescale", "1"},
        {"timescale 0", "timescale: \"0\" refused (a number above 0, at most 100)\n", "timescale", "1"},
        {"timescale 101", "timescale: \"101\" refused (a number above 0, at most 100)\n", "timescale", "1"},
        {"timescale nan", "timescale: \"nan\" refused (a number above 0, at most 100)\n", "timescale", "1"},
        {"timescale 0.25", "", "timescale", "0.25"},
        {"set delay -5", "delay: \"-5\" refused (a number from 0 to 3600)\n", "delay", "0"},
        {"set live_timeout 1e9", "live_timeout: \"1e9\" refused (a number from 0 to 86400)\n", "live_timeout", "60"},
        {"set public 2", "public: \"2\" refused (0 or 1)\n", "public", "0"},
        {"set loop yes", "loop: \"yes\" refused (0 or 1)\n", "loop", "0"},
        {"set ip 1.2.3", "ip: \"1.2.3\" refused (an IPv4 address a.b.c.d, or empty)\n", "ip", ""},
        {"set ip 127.0.0.1", "", "ip", "127.0.0.1"},
        {"set basedir " + missing, "basedir: \"" + missing + "\" refused (no such directory)\n", "basedir", "."},
        {"set basedir /etc/passwd", "basedir: \"/etc/passwd\" refused (not a directory)\n", "basedir", "."},
        {"set game ../etc", "game: \"../etc\" refused (a directory name, without / and not ..)\n", "game", "baseq2"},
        {"set game ..", "game: \"..\" refused (a directory name, without / and not ..)\n", "game", "baseq2"},
        {"set logfile notes.txt", "logfile: \"notes.txt\" refused (a log file's name ends in .log)\n", "logfile", ""},
        {"set logfile " + missing + "/x.log",
         "logfile: \"" + missing + "/x.log\" refused (cannot open " + missing + "/x.log: No such file or directory)\n",
         "logfile", ""},
    };
    for (int running : {0, 1}) {
        for (const auto& c : cases) {
            // Each row needs a fresh start, or an accepted value would leak: "set port 27911" in
            // the stopped pass would spoil the "0" expected by the port rows of the running pass.
            fixture::ResetServer();
            server.state = running; // latched or not, a refusal is a refusal
            // An accepted value prints nothing, except for a latched variable on a running server.
            // So "set port 27911" is silent with state 0 and gives the next-game line with state
            // 1, while "timescale 0.25" is silent both times.
            EXPECT_EQ(Run((c.line + "\n").c_str()),
                      running && !c.said.size() && (Cvar_Find(c.name.c_str())->flags & CVAR_LATCHED)
                          ? "cvar will be changed for next game\n"
                          : c.said)
                << c.line;
            const Cvar* v = Cvar_Find(c.name.c_str());
            ASSERT_NE(v, nullptr);
            // An accepted value for a latched variable sits in latched while the server runs, and
            // string still has the old one. After a refusal latched is null, so string is
            // compared.
            EXPECT_STREQ(running && v->latched ? v->latched : v->string, c.value.c_str()) << c.line;
            // A refused value must not be left pending either, or it would take effect at the next
            // unlatch.
            if (!c.said.empty()) {
                EXPECT_EQ(v->latched, nullptr) << c.line;
            }
            // State was only set by hand, so it goes back to 0 before the reset at the top of the
            // loop meets a server marked as running that nothing started.
            server.state = 0;
        }
    }
}

TEST_F(ConsoleTest, CvarlistShowsFlagsNewestFirst)
{
    Run("set zz 1 u\n");
    std::string out = Run("cvarlist\n");
    // Searching backwards from position 0 can match only at the very start, so zz has to be the
    // first line. In the flag columns U comes second, S third, and the fourth shows - for
    // read-only or L for latched.
    EXPECT_EQ(out.rfind(" U   zz \"1\"\n", 0), 0u) << out;
    EXPECT_NE(out.find("   - protocol \"34\"\n"), std::string::npos);
    EXPECT_NE(out.find("  SL maxclients \"16\"\n"), std::string::npos);
    EXPECT_NE(out.find("  S- demoname \"\"\n"), std::string::npos);
    EXPECT_NE(out.find("   L basedir \".\"\n"), std::string::npos);
    // The count line closes the list and counts every line before it.
    size_t lines = size_t(std::count(out.begin(), out.end(), '\n'));
    // The newline in front of the number makes the whole count match; without it a count of 132
    // would pass for 32.
    EXPECT_NE(out.find("\n" + std::to_string(lines - 1) + " cvars\n"), std::string::npos) << out;
    // basedir was registered first, so it is listed last.
    EXPECT_LT(out.find("protocol"), out.find("basedir"));
}

TEST_F(ConsoleTest, SetArgumentsAndFlags)
{
    const char* usage = "Usage: set <variable> <value> [u / s]\n";
    EXPECT_EQ(Run("set\n"), usage);
    EXPECT_EQ(Run("set a\n"), usage);
    EXPECT_EQ(Run("set a b c d\n"), usage);
    // A bad flag is reported, but the value before it is still assigned: hostname becomes x and
    // keeps its old flags.
    EXPECT_EQ(Run("set hostname x q\n"), "flags can only be 'u' or 's'\n");
    EXPECT_STREQ(server.hostname->string, "x");
    EXPECT_EQ(server.hostname->flags, CVAR_SERVER);
    // The flag u replaces CVAR_SERVER instead of being added to it.
    Run("set hostname y u\n");
    EXPECT_EQ(server.hostname->flags, CVAR_USER);
    Run("set port 5 s\n"); // the latched flag stays
    EXPECT_EQ(server.port->flags, CVAR_LATCHED | CVAR_SERVER);
}

TEST_F(ConsoleTest, CmdlistNamesTheCommands)
{
    // The list is alphabetical and compared whole, so adding or renaming a command means changing
    // this text, and the count with it when the number changes.
    EXPECT_EQ(Run("cmdlist\n"),
              "alias\ncmdlist\ncvarlist\ndemos\necho\nexec\nheartbeat\nhelp\nkick\nkillserver\nmap\nmute\nnext\npause\n"
              "prev\nquit\nsay\nseek\nset\nsetmaster\nstatus\nunmute\nunpause\nwait\nwaitfor\n25 commands\n");
}

// `help` gives every command one line with its arguments; `help NAME` one
// command, or a variable with what it takes.
TEST_F(ConsoleTest, HelpListsEveryCommandAndExplainsVariables)
{
    const std::string all = Run("help\n");
    const std::string names = Run("cmdlist\n");
    size_t lines = 0;
    // Walks the cmdlist output line by line: end is the next newline and at moves one past it. The
    // count line is told apart by its space, since command names have none.
    for (size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string name = names.substr(at, end - at);
        if (name.find(' ') != std::string::npos)
            continue; // the count
        lines++;
        // The newline before and the space after make the name match as a whole word at a line
        // start; otherwise "wait" would be satisfied by the line for "waitfor".
        EXPECT_NE(all.find("\n" + name + " "), std::string::npos) << name << "\n" << all;
    }
    // One line more than there are commands, 26 for 25. As each name was found after a newline,
    // the extra line has to be the first.
    EXPECT_EQ(size_t(std::count(all.begin(), all.end(), '\n')), lines + 1) << all;
    EXPECT_EQ(Run("help map\n").rfind("map <recording | directory | list.txt> ...", 0), 0u);
    EXPECT_EQ(Run("help port\n"), "port: UDP port spectators and browsers use.\n"
                                   "  takes a whole number from 1 to 65535; default \"27910\"; now \"0\"; changes at "
                                   "the next start\n");
    EXPECT_EQ(Run("help nosuch\n"), "help: no command or variable nosuch\n");
}

TEST_F(ConsoleTest, EchoWritesEachWordWithASpace)
{
    EXPECT_EQ(Run("echo a b\n"), "a b \n");
    EXPECT_EQ(Run("echo\n"), "\n");
    // Quotes keep the semicolon from splitting the command and are themselves removed before echo
    // prints.
    EXPECT_EQ(Run("echo \"x;y\" z\n"), "x;y z \n");
}

TEST_F(ConsoleTest, AliasesRunTheirTextAndAreListedNewestFirst)
{
    EXPECT_EQ(Run("alias hi echo hello there\nhi\n"), "hello there \n");
    Run("alias nothing\nalias hi echo replaced\n");
    EXPECT_EQ(Run("nothing\n"), "");
    // Giving hi a new text keeps its place in the list, so "nothing", created later, still comes
    // first. Alias text is stored with its newline, which is why a blank line follows each entry.
    EXPECT_EQ(Run("alias\n"), "Current alias commands:\nnothing : \n\nhi : echo replaced\n\n");
    // The alias's own arguments are ignored; the text runs before what follows it.
    EXPECT_EQ(Run("hi extra;echo after\n"), "replaced \nafter \n");
    // A built-in command always wins over an alias of its name.
    Run("alias echo status\n");
    EXPECT_EQ(Run("echo x\n"), "x \n");
}

TEST_F(ConsoleTest, AliasTextOverTheLimitIsRefused)
{
    std::string word(600, 'w');
    // The limit applies to the joined text, here 600 + 1 + 600 = 1201 characters. An alias that is
    // too long is not created at all rather than cut, as the next check shows.
    std::string out = Run(("alias big " + word + " " + word + "\n").c_str());
    EXPECT_NE(out.find("alias not set"), std::string::npos) << out;
    EXPECT_EQ(Run("big\n"), "Unknown command \"big\"\n");
    // 1022 characters plus the newline still fit.
    std::string fits(1022, 'e');
    EXPECT_EQ(Run(("alias ok " + fits + "\n").c_str()), "");
}

TEST_F(ConsoleTest, SelfCallingAliasIsBoundedAndTheConsoleGoesOn)
{
    // The quotes put the semicolon inside the alias. Each call places its text ahead of "echo
    // never", so that line is not reached, and it goes away with the rest when the buffer is
    // dropped.
    std::string out = Run("alias loop \"echo x;loop\"\nloop\necho never\n");
    EXPECT_NE(out.find("console buffer dropped"), std::string::npos);
    EXPECT_EQ(out.find("never"), std::string::npos);
    EXPECT_EQ(server.console_text, nullptr);
    // A later console line runs normally.
    EXPECT_EQ(Run("echo later\n"), "later \n");
    // Two aliases calling each other are caught the same way.
    out = Run("alias ping pong\nalias pong ping\nping\n");
    EXPECT_NE(out.find("console buffer dropped"), std::string::npos);
}

TEST_F(ConsoleTest, AliasLoopWithAWaitRunsOneRoundPerRun)
{
    std::string out = Run("alias tick \"echo t;wait;tick\"\ntick\n");
    // The wait ends this run after one round and leaves the final tick in server.console_text for
    // the next.
    EXPECT_EQ(out, "t \n");
    ASSERT_NE(server.console_text, nullptr);
    Capture c;
    for (int i = 0; i < 300; i++)
        Console_Run();
    std::string more = c.Stop();
    EXPECT_EQ(more.find("dropped"), std::string::npos);
    EXPECT_EQ(std::count(more.begin(), more.end(), 't'), 300);
    // This loop always leaves text behind. The pointer is cleared together with the block, so
    // later code finds an empty buffer and not freed memory.
    Z_Free(server.console_text);
    server.console_text = nullptr;
}

TEST_F(ConsoleTest, WaitforHoldsTheRestOfTheBuffer)
{
    EXPECT_EQ(Run("waitfor\n"), "Usage: waitfor <msecs>\n");
    // Taken before the command runs, so wait_until cannot be less than this time plus 2000.
    uint64_t before = mstime();
    EXPECT_EQ(Run("waitfor 2000;echo held\n"), "");
    EXPECT_GE(server.wait_until, before + 2000);
    ASSERT_NE(server.console_text, nullptr);
    // A new console line runs the held command first, then itself.
    EXPECT_EQ(Run("echo new\n"), "held \nnew \n");
    EXPECT_EQ(Run("wait;echo next\n"), "");
    // Empty text adds no command but still gives the buffer a turn, in which the part after wait
    // runs.
    EXPECT_EQ(Run(""), "next \n");
}

TEST_F(ConsoleTest, KickArgumentsAndUnknownIds)
{
    EXPECT_EQ(Run("kick\n"), "usage: kick <userid>\n");
    EXPECT_EQ(Run("kick a b\n"), "usage: kick <userid>\n");
    EXPECT_EQ(Run("kick 3\n"), "3 is not a valid userid\n");
    EXPECT_EQ(Run("kick nobody\n"), "nobody is not a valid userid\n");
}

TEST_F(ConsoleTest, StatusAndKillserverWhileStopped)
{
    EXPECT_EQ(Run("status\n"), "No server running.\n");
    EXPECT_EQ(Run("killserver\nstatus\n"), "No server running.\n");
    EXPECT_EQ(Run("map\n"), "Usage: map <recording | directory | playlist.txt> ...\n");
}

TEST_F(ConsoleTest, CommandLineGroupsRunInOrder)
{
    const char* argv[] = {"cinehall", "+set", "port", "27999", "stray", "+alias", "go", "echo", "went", "+go"};
    Capture c;
    // The words are string literals behind a const_cast, so the parser must not write to them.
    // Each word starting with + opens a new group, which gives three commands here.
    Cmd_ParseCommandLine(int(std::size(argv)), const_cast<char**>(argv), ConsoleCommand);
    EXPECT_STREQ(server.port->string, "27999"); // "stray" is an ignored extra argument
    // The alias text waits in the console buffer for the loop's first turn.
    Console_Run();
    // The capture covers both calls, so this exact text also shows that "stray" drew no flag
    // message from set.
    EXPECT_EQ(c.Stop(), "went \n");
}

TEST(PrintTest, ComPrintfCutsAtTheBuffer)
{
    std::string big(5000, 'p');
    Capture c;
    Com_Printf("%s", big.c_str());
    // 4095 characters are a 4096-byte buffer less its terminator; the rest is dropped without a
    // notice.
    EXPECT_EQ(c.Stop(), std::string(4095, 'p'));
}

TEST(FrameIntervalTest, FollowsTimescale)
{
    fixture::ResetServer();
    // The interval is 100 ms divided by timescale with the fraction dropped, so 3 gives 33. It
    // does not go below 1: 1000 would give 0.1, and inf would give 0.
    struct { const char* ts; uint64_t ms; } cases[] = {
        {"1", 100}, {"2", 50}, {"0.5", 200}, {"3", 33}, {"1000", 1}, {"1e30", 1}, {"inf", 1},
    };
    for (auto& c : cases) {
        // Forced, because the console refuses values above 100.
        Cvar_Force("timescale", c.ts);
        EXPECT_EQ(Server_FrameInterval(), c.ms) << c.ts;
    }
    Cvar_Force("timescale", "1");
}

} // namespace
