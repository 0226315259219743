// The module as a host loads it: one entry point, the export table, the
// variables it registers, the slots it never calls, and a clean unload.
#include <dlfcn.h>

#include "tests/game/game_env.h"

namespace gametest {
namespace {

// Checks the module from outside: this test opens the shared object directly, and the Abi tests
// run it inside the test host with a recording started, then inspect the export table, cvars,
// console text and live memory blocks. RTLD_NOW makes an unresolved function fail at the open
// rather than at a later call.
TEST(ModuleFile, ExportsOnlyItsEntryPoint)
{
    void* h = dlopen(CINEGAME_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "GetGameAPI"), nullptr);
    // Nothing of the common library or the module's globals is visible to the host.
    for (const char* name : {"Com_Printf", "Sys_Error", "gi", "globals", "dm2in", "_Z8Z_Mallocm", "_Z9BlockInitP5BlockPvm"})
        EXPECT_EQ(dlsym(h, name), nullptr) << name;
    dlclose(h);
}

class Abi : public GameTest {};

TEST_F(Abi, ExportTableAndRegisteredVariables)
{
    ASSERT_TRUE(Start(kRanger));
    game_export_t* ge = host->Exports();
    EXPECT_EQ(ge->apiversion, 3);
    EXPECT_EQ(ge->edict_size, 312) << "280 bytes of the host's, then the module's own fields";
    EXPECT_EQ(ge->num_edicts, 1024);
    EXPECT_EQ(ge->max_edicts, 1024);
    EXPECT_NE(ge->edicts, nullptr);
    // The casts give pointers of different function types one common type, so a single loop can
    // check them.
    for (auto fn : {(void*)ge->Init, (void*)ge->Shutdown, (void*)ge->SpawnEntities, (void*)ge->WriteGame,
                    (void*)ge->ReadGame, (void*)ge->WriteLevel, (void*)ge->ReadLevel, (void*)ge->ClientConnect,
                    (void*)ge->ClientBegin, (void*)ge->ClientUserinfoChanged, (void*)ge->ClientDisconnect,
                    (void*)ge->ClientCommand, (void*)ge->ClientThink, (void*)ge->RunFrame, (void*)ge->ServerCommand})
        EXPECT_NE(fn, nullptr);

    // flags holds the bits that must be present; extra bits are allowed. A 20 needs both 16 and 4,
    // while 0 accepts anything.
    struct Want {
        const char* name;
        const char* value;
        int flags;
    } wants[] = {
        {"dedicated", "0", 8},        {"maxclients", "4", 20},     {"maxspectators", "4", 4},
        {"password", "", 2},          {"spectator_password", "", 2}, {"needpass", "0", 4},
        {"filterban", "1", 0},        {"flood_msgs", "4", 0},      {"flood_persecond", "4", 0},
        {"flood_waitdelay", "10", 0}, {"demospeed", "1", 0},       {"player", "", 16},
        {"relayflags", "0", 16},      {"demofile", kRanger, 0},    {"game", "", 20},
    };
    for (const Want& w : wants) {
        gamehost::HostCvar* v = host->FindCvar(w.name);
        // Must stop the test, since the next lines read through v.
        ASSERT_NE(v, nullptr) << w.name;
        EXPECT_STREQ(v->c.string, w.value) << w.name;
        EXPECT_EQ(v->c.flags & w.flags, w.flags) << w.name;
    }
    EXPECT_NE(host->ConsoleText().find("==== InitGame ====\n"), std::string::npos);
    EXPECT_NE(host->ConsoleText().find("=== SpawnEntities ===\n"), std::string::npos);
    EXPECT_NE(host->ConsoleText().find("Reading demo file: demos/" + std::string(kRanger) + "\n"), std::string::npos);
}

TEST_F(Abi, SaveAndLoadCallsOnlyPrint)
{
    ASSERT_TRUE(Start(kRanger));
    // Drops the start-up text, so the exact comparison below covers only these four calls, in this
    // order.
    host->ClearConsole();
    game_export_t* ge = host->Exports();
    ge->WriteGame("x", 0);
    ge->ReadGame("x");
    ge->WriteLevel("x");
    ge->ReadLevel("x");
    EXPECT_EQ(host->ConsoleText(), "=== WriteGame ===\n=== ReadGame ===\n=== WriteLevel ===\n=== ReadLevel ===\n");
}

TEST_F(Abi, ShutdownFreesEverythingItTook)
{
    ASSERT_TRUE(Start(kRanger));
    Join();
    host->Frames(20);
    // Both tags must hold blocks first, or the zero after shutdown would prove nothing.
    EXPECT_GT(host->LiveBlocks(TAG_GAME), 0u);
    EXPECT_GT(host->LiveBlocks(TAG_LEVEL), 0u);
    host->Console("killserver");
    EXPECT_FALSE(host->Loaded());
    // The host does the counting, so the total can still be read after the module is unloaded.
    EXPECT_EQ(host->LiveBlocks(), 0u) << "both tags freed at shutdown";
    EXPECT_NE(host->ConsoleText().find("==== ShutdownGame ====\n"), std::string::npos);
}

} // namespace
} // namespace gametest
