// Server commands: the address filters and listip.cfg.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/game/game_env.h"

namespace gametest {
namespace {

// Runs "sv" commands through the host's console and checks them two ways: by the exact text they
// print, and by whether a client from a given address can still connect. Filters pile up on the
// one host a test uses, so the expected listings depend on the order of the calls before them.
class ServerCommands : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check Start
        // would still run.
        if (IsSkipped())
            return;
        ASSERT_TRUE(Start(kRanger));
    }
    std::string Sv(const std::string& cmd)
    {
        // Dropping earlier output leaves just this command's text to compare.
        host->ClearConsole();
        host->Console("sv " + cmd);
        return host->ConsoleText();
    }
    // A negative slot means the connection was refused. An admitted client leaves at once, so
    // repeated probes don't use up the slots.
    bool Admitted(const std::string& ip)
    {
        int slot = host->Connect("\\name\\x\\ip\\" + ip);
        if (slot >= 0)
            host->Disconnect(slot);
        return slot >= 0;
    }
};

TEST_F(ServerCommands, AddListAndRemove)
{
    EXPECT_EQ(Sv("addip"), "Usage:  addip <ip-mask>\n");
    EXPECT_EQ(Sv("removeip"), "Usage:  sv removeip <ip-mask>\n");
    EXPECT_EQ(Sv("addip 192.168"), "");
    EXPECT_EQ(Sv("listip"), "Filter list:\n192.168.  0.  0\n");
    EXPECT_FALSE(Admitted("192.168.7.9:27901"));
    EXPECT_TRUE(Admitted("192.169.7.9:27901"));
    // A part of 256 is 0 modulo 256: that byte matches anything.
    EXPECT_EQ(Sv("addip 256.1.2.3"), "");
    EXPECT_FALSE(Admitted("77.1.2.3"));
    // A bad part leaves a free slot that the next addip takes.
    EXPECT_EQ(Sv("addip 10.x"), "Bad filter address: x\n");
    EXPECT_EQ(Sv("listip"), "Filter list:\n192.168.  0.  0\n  0.  1.  2.  3\n255.255.255.255\n");
    EXPECT_EQ(Sv("addip 10.0.0.5"), "");
    EXPECT_EQ(Sv("listip"), "Filter list:\n192.168.  0.  0\n  0.  1.  2.  3\n 10.  0.  0.  5\n");
    EXPECT_FALSE(Admitted("10.0.0.5:1234")) << "the port is not part of the address";
    // Twice added, once removed.
    Sv("addip 10.0.0.5");
    EXPECT_EQ(Sv("removeip 10.0.0.5"), "Removed.\n");
    EXPECT_FALSE(Admitted("10.0.0.5"));
    EXPECT_EQ(Sv("removeip 10.0.0.5"), "Removed.\n");
    EXPECT_TRUE(Admitted("10.0.0.5"));
    EXPECT_EQ(Sv("removeip 10.0.0.5"), "Didn't find 10.0.0.5.\n");
    EXPECT_EQ(Sv("removeip 1.y"), "Bad filter address: y\n");
    EXPECT_EQ(Sv("test"), "Svcmd_Test_f()\n");
    EXPECT_EQ(Sv("frobnicate"), "Unknown server command \"frobnicate\"\n");
    EXPECT_EQ(Sv("LISTIP"), "Filter list:\n192.168.  0.  0\n  0.  1.  2.  3\n");
}

TEST_F(ServerCommands, LongDigitRunsAreReadWithoutABuffer)
{
    // 300 digits: the part is its value modulo 256.
    const std::string digits = std::string(299, '7') + "3";
    int v = 0;
    for (char c : digits)
        v = (v * 10 + (c - '0')) % 256;
    EXPECT_EQ(Sv("addip " + digits + ".2"), "");
    char line[64];
    snprintf(line, sizeof line, "Filter list:\n%3i.  2.  0.  0\n", v);
    EXPECT_EQ(Sv("listip"), line);
    EXPECT_FALSE(Admitted(std::to_string(v) + ".2.3.4"));
    EXPECT_TRUE(Admitted(std::to_string(v + 1) + ".2.3.4"));
}

TEST_F(ServerCommands, FullTable)
{
    // The last part runs from 1 to 250 and then repeats, so duplicates must take entries of their
    // own for 1024 calls to fill the table.
    for (int i = 0; i < 1024; i++)
        Sv("addip 1.2.3." + std::to_string(i % 250 + 1));
    EXPECT_EQ(Sv("addip 9.9.9.9"), "IP filter list is full\n");
}

TEST_F(ServerCommands, WriteipSavesCommandsTheHostCanRun)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The module's file and the paths below are relative to the working directory, which is put
    // back at the end.
    ASSERT_EQ(chdir(tree.Basedir().c_str()), 0);
    Sv("addip 10.1");
    Sv("addip 10.x");
    // The directory doesn't exist yet: writeip announces the file before opening it and doesn't
    // create the directory.
    EXPECT_EQ(Sv("writeip"), "Writing cinegame/listip.cfg.\nCouldn't open cinegame/listip.cfg\n");
    mkdir("cinegame", 0755);
    EXPECT_EQ(Sv("writeip"), "Writing cinegame/listip.cfg.\n");
    std::ifstream in("cinegame/listip.cfg");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "set filterban 1\nsv addip 10.1.0.0\nsv addip 255.255.255.255\n");
    // The game directory names the file.
    NewHost();
    host->Console("set game mymod");
    ASSERT_TRUE(Start(kRanger));
    mkdir("mymod", 0755);
    EXPECT_EQ(Sv("writeip"), "Writing mymod/listip.cfg.\n");
    ASSERT_EQ(chdir(cwd), 0);
}

} // namespace
} // namespace gametest
