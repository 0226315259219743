// The console command parser and every console command, on a server playing
// a recording with a spectator in game: the input is console text, run (by
// its first byte) as the operator's console runs it (the command buffer,
// lines, `;`, quotes and comments, aliases and waits), line by line through
// the remote console with the right password as a client's rcon datagrams
// arrive, as a file of commands run with `exec` (which may exec files
// itself), as the program's command line (its words one a line: `+` groups,
// and `set basedir` and `set game` taken first), or as the text commands an
// in-game spectator's client sends, one a line. An input naming "quit" (which would end the process), "setmaster"
// (which would look names up) or "logfile" (which would write a file) is
// skipped. A few turns of the main loop may follow. Each
// input starts from the same server: the recording playing from its first
// frame with one spectator in game, the settings and aliases as at start-up,
// the limits, challenges and slots new.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/cmd.h"
#include "common/zone.h"
#include "server/config.h"
#include "server/console.h"
#include "server/play/playlist.h"
#include "tests/fuzz/server_env.h"

namespace {

constexpr const char* kDemo = "short.dm2";

// Back to the start-up state: the recording loaded and playing, nothing
// queued; a master on loopback (by number: no lookup) and the console logged
// to a file in the tree, both set here since inputs may not name them.
void Baseline()
{
    fuzzenv::RestoreSettings();
    const std::string log = fuzzenv::The().tree + "/fuzz.log";
    remove(log.c_str());
    Console_RunText(("set logfile " + log).c_str());
    Console_RunText("setmaster 127.0.0.1:27999");
    Alias_FreeAll();
    Z_Free(server.console_text);
    server.console_text = nullptr;
    server.wait_until = 0;
    if (server.state != 1 || !server.demo || Playlist_Count() != 1 || Seek_Paused() ||
        strcmp(server.demoname->string, kDemo) != 0)
        LoadDemo(kDemo);
    if (server.state != 1)
        abort();
    fuzzenv::ResetBetweenInputs();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzenv::StartServer("fuzz_console");
        return true;
    }();
    (void)ready;
    if (size == 0 || fuzzenv::Unsafe(data, size))
        return 0;
    Baseline();
    Client* cl = fuzzenv::Prepare(CS_ACTIVE, kDemo);
    const int how = (data[0] & 0x7F) % 5;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto lines = [&text] {
        std::vector<std::string> out;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            out.push_back(text.substr(start, std::min<size_t>(end - start, MAX_DATAGRAM - 32)));
            start = end + 1;
        }
        return out;
    };
    if (how == 4) {
        for (const std::string& l : lines())
            if ((cl = fuzzenv::Slot()) && cl->state == CS_ACTIVE)
                fuzzenv::StringCmd(cl, l.c_str());
    } else if (how == 3) {
        std::vector<std::string> words = lines();
        std::vector<char*> argv{const_cast<char*>("cinehall")};
        for (std::string& w : words)
            argv.push_back(w.data());
        Config_Start(int(argv.size()), argv.data());
    } else if (how == 2) {
        std::ofstream(fuzzenv::The().tree + "/baseq2/fuzz.cfg", std::ios::binary | std::ios::trunc) << text;
        Cmd_AddText(&server.console_text, "exec fuzz.cfg\n");
        Console_Run();
        server.wait_until = 0;
        Console_Run();
    } else if (how == 1) {
        // One rcon request per line, as a client sends them (ended by a
        // newline: the server drops an unended tail).
        for (const std::string& l : lines())
            fuzzenv::Connectionless(std::string("rcon ") + fuzzenv::kRconPassword + " " + l + "\n");
    } else {
        // As typed on standard input: into the console's buffer, which runs
        // until a wait (what the wait leaves is run once more, as the next
        // turn of the loop would).
        Cmd_AddText(&server.console_text, text.c_str());
        Cmd_AddText(&server.console_text, "\n");
        Console_Run();
        server.wait_until = 0;
        Console_Run();
    }
    // Then, when the first byte's top bit says so, a few turns of the main
    // loop (a millisecond a frame, playing), so that what the commands
    // started (replays, the director, a new recording) runs too.
    Cvar_Force("timescale", "100");
    if ((data[0] & 0x80) && server.state == 1 && Seek_Paused())
        Console_RunText("unpause");
    for (int i = 0; (data[0] & 0x80) && i < 8 && server.state == 1; i++) {
        Server_Turn();
        fuzzenv::PrepareSlot(CS_ACTIVE);
    }
    fuzzenv::CheckSlots();
    DrainSocket(fuzzenv::The().peer);
    return 0;
}
