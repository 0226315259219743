// The game module inside the test host, linked in rather than loaded: every
// input is a recording (header and frame blocks) that a game on base1 (or on
// backup or the sample's map, when the recording names one of them) plays to
// two spectators, one locked on the recorded player and one following nobody.
// Seeds: the base1 recordings, and fuzz_demo's small recordings that change
// level.
// Whatever the input, it is played or ends in the host's fatal error; the host
// must never see a write past its message buffer or anything else it would
// exit for, and the sanitizers see no bad access.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/game/host/host.h"
#include "tests/support/fixtures.h"

extern "C" game_export_t* GetGameAPI(game_import_t* import);

namespace {

std::string g_base;

void Check(const gamehost::Host& host)
{
    if (host.Faults().empty())
        return;
    for (const std::string& f : host.Faults())
        fprintf(stderr, "host fault: %s\n", f.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "fuzz-game-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        abort();
    g_base = tmpl;
    fs::create_directories(g_base + "/baseq2/maps");
    fs::create_directories(g_base + "/baseq2/demos");
    fs::create_symlink(cinetest::FixtureDir() + "/maps/base1.bsp", g_base + "/baseq2/maps/base1.bsp");
    // Seeds recorded on other maps hand the game over to them.
    fs::create_symlink(cinetest::SamplePath("maps/sample.bsp"), g_base + "/baseq2/maps/sample.bsp");
    fs::create_symlink(cinetest::FixtureDir() + "/maps/backup.bsp", g_base + "/baseq2/maps/backup.bsp");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_base, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static gamehost::Host* host = [] {
        auto* h = new gamehost::Host;
        h->UseEntryPoint(GetGameAPI);
        h->SetBasedir(g_base);
        h->Cvar("basedir", g_base.c_str(), CVAR_NOSET);
        h->Console("set demofile fuzz.dm2");
        h->Console("set demospeed 4");
        return h;
    }();
    {
        std::ofstream out(g_base + "/baseq2/demos/fuzz.dm2", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    // Started on the map the recording names, when it is one of the tree's
    // (the host keeps one map loaded; a recording of another map hands over
    // to it once).
    const std::string bytes(reinterpret_cast<const char*>(data), size < 8192 ? size : 8192);
    const char* map = bytes.find("maps/backup.bsp") != std::string::npos   ? "backup"
                      : bytes.find("maps/sample.bsp") != std::string::npos ? "sample"
                                                                            : "base1";
    host->Console(std::string("map ") + map);
    host->RunQueued();
    if (host->Running()) {
        const int locked = host->Connect("\\name\\locked\\ip\\127.0.0.1");
        const int free = host->Connect("\\name\\free\\ip\\127.0.0.2");
        if (locked >= 0)
            host->Begin(locked);
        if (free >= 0) {
            host->Begin(free);
            host->Command(free, "player 0");
            host->Command(free, "inven");
        }
        for (int i = 0; i < 24 && host->Running(); i++)
            host->Frame();
        host->Console("killserver");
    }
    Check(*host);
    if (host->LiveBlocks() != 0) {
        fprintf(stderr, "the module left %zu blocks behind\n", host->LiveBlocks());
        abort();
    }
    return 0;
}
