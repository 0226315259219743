// Playlist files and the recordings listing over files of any content: the
// input is a set of files written under the game tree beside the sample's
// recordings (playlist .txt files, recordings .dm2 and .rla, some in a
// subdirectory, and a pak0.pak), then the listing reads every recording's
// header (`demos`, with and without a pattern), `map` takes the first
// playlist (or the subdirectory, or everything), and the playlist is played
// for a while with a spectator in game: recordings end or fail and the next
// one starts, with `next`, `prev` and the loop between. Each input starts
// from the same server: the files of the last one removed, the listing's
// cache emptied, the playlist cleared, the limits, challenges and slots new.
//
// Input: chunks of a kind byte, a two-byte length and that many bytes.
//   0 playlist (demos/listN.txt)   1 recording (demos/rN.dm2)   2 relay (demos/rN.rla)
//   3 recording in demos/sub/      4 demos/pak0.pak's place: baseq2/pak0.pak
//   5 console text run after the files are written (loop, next, prev, map ...)
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/cmd.h"
#include "common/pack.h"
#include "server/console.h"
#include "server/play/demolist.h"
#include "server/play/playback.h"
#include "server/play/playlist.h"
#include "server/view/view.h"
#include "tests/fuzz/server_env.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> written;

std::string Base() { return fuzzenv::The().tree + "/baseq2/"; }

void Write(const std::string& rel, const uint8_t* data, size_t size)
{
    fs::create_directories(fs::path(Base() + rel).parent_path());
    std::ofstream(Base() + rel, std::ios::binary).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    written.push_back(rel);
}

void Clean()
{
    std::error_code ec;
    for (const std::string& rel : written)
        fs::remove(Base() + rel, ec);
    fs::remove_all(Base() + "demos/sub", ec);
    written.clear();
}

// One frame tick of the main loop, with the peer signing on again whenever
// a new recording sends it to reconnect.
void Tick()
{
    if (server.state != 1)
        return;
    if (!Playlist_Frame() && server.demo && Playlist_Parse() >= 0 && server.state == 1)
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state == CS_ACTIVE)
                BuildClientFrame(&server.clients[i]);
    if (server.state == 1) {
        SendClientMessages();
        fuzzenv::PrepareSlot(CS_ACTIVE);
    }
    DrainSocket(fuzzenv::The().peer);
}

// The listing reads every recording the tree holds: only short ones stay,
// the sample's two recordings cut to their first blocks.
void ShortRecordings()
{
    std::error_code ec;
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(Base() + "demos", ec))
        paths.push_back(entry.path().string());
    for (const std::string& path : paths) {
        if (path.find("/sample.") == std::string::npos) {
            fs::remove(path, ec);
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at = 0;
        for (int block = 0; block < 40 && at + 4 <= bytes.size(); block++) {
            uint32_t len;
            memcpy(&len, bytes.data() + at, 4);
            if (len == 0xFFFFFFFFu || at + 4 + len > bytes.size())
                break;
            at += 4 + len;
        }
        fs::remove(path, ec);
        std::ofstream(path, std::ios::binary) << bytes.substr(0, at) << std::string("\xFF\xFF\xFF\xFF", 4);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzenv::StartServer("fuzz_playlist");
        ShortRecordings();
        return true;
    }();
    (void)ready;
    if (fuzzenv::Unsafe(data, size))
        return 0;
    Console_RunText("killserver");
    Clean();
    Playlist_Clear();
    DemoList_ClearCache();
    fuzzenv::RestoreSettings();
    fuzzenv::ResetBetweenInputs();

    int lists = 0, recordings = 0;
    std::string commands;
    for (size_t at = 0; at + 3 <= size;) {
        const int kind = data[at] % 6;
        size_t len = size_t(data[at + 1] | data[at + 2] << 8);
        at += 3;
        if (len > size - at)
            len = size - at;
        const uint8_t* bytes = data + at;
        at += len;
        const std::string n = std::to_string(kind == 0 ? lists++ : recordings++);
        switch (kind) {
        case 0: Write("demos/list" + n + ".txt", bytes, len); break;
        case 1: Write("demos/r" + n + ".dm2", bytes, len); break;
        case 2: Write("demos/r" + n + ".rla", bytes, len); break;
        case 3: Write("demos/sub/s" + n + ".dm2", bytes, len); break;
        case 4: Write("pak0.pak", bytes, len); break;
        case 5: commands.append(reinterpret_cast<const char*>(bytes), len).append("\n"); break;
        }
    }
    Console_RunText("demos");
    Console_RunText("demos r*");
    Console_RunText("demos sub");
    Console_RunText(lists ? "map list0.txt" : recordings ? "map sub/ r0.dm2 r0.rla" : "map sample.dm2 sub/");
    fuzzenv::PrepareSlot(CS_ACTIVE);
    if (!commands.empty())
        Console_RunText(commands.substr(0, 4096).c_str());
    for (int i = 0; i < 30; i++) {
        Tick();
        if (i == 8)
            Console_RunText("next");
        if (i == 16)
            Console_RunText("prev");
        if (i == 20)
            Console_RunText("set loop 1");
    }
    fuzzenv::CheckSlots();
    return 0;
}
