// The game module's entry points that take a client's or an operator's text,
// inside the test host (the module linked in): each input starts a new game
// on the sample map (the module loaded afresh, so nothing of an earlier input
// is left) and is then a script of what clients and the operator do:
// connect with a user info, change it, send commands and moves, begin and
// leave, and type `sv` server commands (address filters among them), with
// host frames in between. The first byte picks the recording (the sample's
// client demo or relay recording, or a server's recording when the fixtures
// are there), fixed-player mode, a password, the meaning of the filters,
// whether the first chunk of the script is the map's entity text for the
// spawn, and a spectator password. Whatever the input, the host must never see anything it would exit
// for, the sanitizers no bad access, and the module must leave no block
// allocated once the server is killed.
//
// Script: a chunk is an op byte, a length byte and that many bytes.
//   0 connect (the bytes are the user info)    1 user info change (slot, text)
//   2 command (slot, text, tokenized as hosts do)  3 move (slot, a user command)
//   4 `sv` command (text)                       5 frames (count)
//   6 begin (slot)                              7 disconnect (slot)
//   8 the edict utilities the module exports (spawn, find, findradius,
//     movedir, free), with numbers from the bytes
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "game/g_local.h"
#include "tests/game/host/host.h"
#include "tests/support/fixtures.h"

extern "C" game_export_t* GetGameAPI(game_import_t* import);

namespace {

std::string g_base;
bool g_server_recording = false;

void Check(const gamehost::Host& host)
{
    if (host.Faults().empty())
        return;
    for (const std::string& f : host.Faults())
        fprintf(stderr, "host fault: %s\n", f.c_str());
    abort();
}

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The edict utilities a game module exports for the host's side, which the
// module's own entry points never reach.
void Utilities(const uint8_t* bytes, size_t len)
{
    float v[4] = {0, 0, 0, 0};
    memcpy(v, bytes, len < sizeof v ? len : sizeof v);
    for (float& f : v)
        if (!(f == f) || f > 1e6f || f < -1e6f)
            f = 0;
    edict_t* e = G_Spawn();
    G_Find(nullptr, offsetof(edict_t, classname), "noclass");
    G_Find(e, offsetof(edict_t, classname), "freed");
    for (edict_t* r = findradius(nullptr, v, v[3]); r; r = findradius(r, v, v[3])) {
    }
    float angles[3] = {v[0], v[1], v[2]}, dir[3];
    G_SetMovedir(angles, dir);
    float up[3] = {0, -1, 0}, down[3] = {0, -2, 0};
    G_SetMovedir(up, dir);
    G_SetMovedir(down, dir);
    if (len > 16 && (bytes[16] & 1))
        G_FreeEdict(e);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "fuzz-game-input-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        abort();
    g_base = tmpl;
    fs::create_directories(g_base + "/baseq2/maps");
    fs::create_directories(g_base + "/baseq2/demos");
    for (const char* f : {"maps/sample.bsp", "demos/sample.dm2", "demos/sample.rla"})
        fs::create_symlink(cinetest::SamplePath(f), g_base + "/baseq2/" + f);
    // A server's own recording plays on base1, when the fixtures have them.
    if (cinetest::HaveFixtures({"maps/base1.bsp", "demos/base1-dm-4p-server.dm2"})) {
        fs::create_symlink(cinetest::FixturePath("maps/base1.bsp"), g_base + "/baseq2/maps/base1.bsp");
        fs::create_symlink(cinetest::FixturePath("demos/base1-dm-4p-server.dm2"), g_base + "/baseq2/demos/server.dm2");
        g_server_recording = true;
    }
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
        h->Console("set maxclients 4");
        // `sv writeip` writes <game>/listip.cfg: into the tree.
        h->Console("set game " + g_base);
        return h;
    }();
    if (size == 0)
        return 0;
    const int setup = data[0];
    data++;
    size--;

    const char* demos[] = {"sample.dm2", "sample.rla", "server.dm2", "sample.dm2"};
    const int pick = setup & 3;
    const bool on_base1 = pick == 2 && g_server_recording;
    host->Console(std::string("set demofile ") + demos[pick == 2 && !g_server_recording ? 0 : pick]);
    host->Console(std::string("set player ") + ((setup & 4) ? "0" : "\"\""));
    host->Console(std::string("set password ") + ((setup & 8) ? "secret" : "\"\""));
    host->Console(std::string("set spectator_password ") + ((setup & 64) ? "watch" : "\"\""));
    host->Console(std::string("set filterban ") + ((setup & 16) ? "0" : "1"));
    host->Console("set demospeed 1");

    auto chunk = [&](size_t* at, int* op, const uint8_t** bytes, size_t* len) {
        if (*at + 2 > size)
            return false;
        *op = data[*at];
        *len = data[*at + 1];
        *bytes = data + *at + 2;
        if (*at + 2 + *len > size)
            *len = size - *at - 2;
        *at += 2 + *len;
        return true;
    };
    size_t at = 0;
    if (setup & 32) {
        int op;
        const uint8_t* bytes;
        size_t len;
        if (chunk(&at, &op, &bytes, &len))
            host->OverrideEntities(Text(bytes, len));
    }
    host->Console(std::string("map ") + (on_base1 ? "base1" : "sample"));
    host->RunQueued();

    int op;
    const uint8_t* bytes;
    size_t len;
    const int slots = host->MaxClients();
    for (int steps = 0; steps < 256 && host->Running() && chunk(&at, &op, &bytes, &len); steps++) {
        const int slot = len ? bytes[0] % slots : 0;
        const std::string rest = len > 1 ? Text(bytes + 1, len - 1) : "";
        switch (op % 9) {
        case 0: host->Connect(Text(bytes, len)); break;
        case 1: host->ChangeUserinfo(slot, rest); break;
        case 2: host->Command(slot, rest); break;
        case 3: {
            usercmd_t cmd{};
            memcpy(&cmd, rest.data(), rest.size() < sizeof cmd ? rest.size() : sizeof cmd);
            host->Think(slot, cmd);
            break;
        }
        case 4: host->Console("sv " + Text(bytes, len)); break;
        case 5: host->Frames(len ? bytes[0] % 8 : 1); break;
        case 6: host->Begin(slot); break;
        case 7: host->Disconnect(slot); break;
        case 8: {
            struct Args {
                const uint8_t* bytes;
                size_t len;
            } args{bytes, len};
            host->InModule([](void* a) { Utilities(static_cast<Args*>(a)->bytes, static_cast<Args*>(a)->len); }, &args);
            break;
        }
        }
        host->RunQueued();
    }
    host->Frames(2);
    host->Console("killserver");
    Check(*host);
    if (host->LiveBlocks() != 0) {
        fprintf(stderr, "the module left %zu blocks behind\n", host->LiveBlocks());
        abort();
    }
    host->UseMapEntities();
    host->ClearConsole();
    return 0;
}
