// Plays arbitrary bytes as a recording through the server's own demo reader:
// the input is written as demos/fuzz.dm2 into a game tree holding the base1
// and backup maps, loaded with LoadDemo and played block by block with
// Frame_Parse while four spectators watch (one locked on the recorded player,
// one flying free, one following relay player 1, one still loading); every
// frame is built and sent as in the main loop. Spectators sent to reconnect
// by a level change inside the recording are put back as they were. Seeds:
// the base1 recordings, and small recordings on backup (seeds/fuzz_demo/)
// that go on to another level on the same map, on base1 (a map reload), on a
// map that is missing or broken, as a server's own recording or as a relay
// recording, or whose next level's header is cut short. Playback seeks back
// and forth at fixed turns of each run and once more after its end, so the
// key frames are built and restored over the same bytes. Each input is then
// played a second time as a live recording that grows: written in pieces
// whose sizes the input's own bytes choose (so a piece ends anywhere, in the
// header, a length field or a block), followed with `live 1` as it grows, and
// ended by the timeout once it is all written.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/block.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/clients.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/live.h"
#include "server/play/playback.h"
#include "server/play/seek.h"
#include "server/view/send.h"
#include "server/view/spectator.h"
#include "server/view/view.h"
#include "tests/fuzz/loopback.h"
#include "tests/support/fixtures.h"

namespace {

constexpr int kMaxBlocks = 4000;  // more than any seed holds; bounds a run
std::string tree;
int peer = -1;
NetAddress peer_addr{};

void BuildTree()
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/fuzz_demo_XXXXXX";
    tree = mkdtemp(tmpl);
    fs::create_directories(tree + "/baseq2/maps");
    fs::create_directories(tree + "/baseq2/demos");
    for (const char* map : {"base1.bsp", "backup.bsp"})
        fs::create_symlink(cinetest::FixtureDir() + "/maps/" + map, tree + "/baseq2/maps/" + map);
    // A map file that is not a map, for levels that name it.
    std::ofstream(tree + "/baseq2/maps/broken.bsp", std::ios::binary) << "IBSP\x26\0\0\0 not a map";
    atexit([] { std::filesystem::remove_all(tree); });
}

void OpenPeer() { peer = OpenLoopbackPeer(&peer_addr); }

void Drain() { DrainSocket(peer); }

bool Setup()
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    BuildTree();
    OpenPeer();
    Server_Init();
    Cvar_Force("basedir", tree.c_str());
    Cvar_Force("port", "0");
    Cvar_Force("maxclients", "4");
    return true;
}

// The four spectators, in slots that the sign-on would have brought them to.
void Attach()
{
    if (server.state != 1 || !server.clients || server.maxclients < 4)
        return;
    const float inside[3] = {-144.125f, 34.125f, 0};
    for (int i = 0; i < 4; i++) {
        Client* cl = &server.clients[i];
        ResetClient(cl);
        cl->state = i == 3 ? CS_SERVERDATA : CS_ACTIVE;
        cl->protocol = 34;
        cl->qport = uint16_t(i);
        cl->chan.address = peer_addr;
        cl->timeout = UINT64_MAX / 2;
        cl->ps.fov = 90;
        snprintf(cl->name, sizeof cl->name, "watcher%d", i);
        if (cl->state == CS_ACTIVE)
            Spectator_Begin(cl);
    }
    server.numclients = 4;
    Client* free_flyer = &server.clients[1];
    FollowPlayer(free_flyer, -1);
    memcpy(free_flyer->origin, inside, sizeof inside);
    FollowPlayer(&server.clients[2], 1);
}

// Turns of a run that seek, and where to: back to a third, ahead past a key
// frame, back to the start.
void SeekAt(int k)
{
    const int64_t at = Seek_Position();
    if (k == 30)
        Seek_ToBlock(at / 3);
    else if (k == 50)
        Seek_ToBlock(at + 150);
    else if (k == 80)
        Seek_ToBlock(0);
    if (server.state == 1 && Seek_Position() > Seek_Length())
        abort();
}

// The slot array and counts must stay consistent whatever was played.
void CheckSlots()
{
    if (server.state != 1)
        return;
    int occupied = 0;
    for (int i = 0; i < server.maxclients; i++)
        occupied += server.clients[i].state != CS_FREE;
    if (occupied != server.numclients)
        abort();
}

// One frame tick of the main loop, as far as playback goes; the spectators'
// frames are built when `build` is set.
void Tick(bool build = true)
{
    const int r = Frame_Parse();
    if (server.state != 1)
        return;
    if (server.numclients == 0)
        Attach();
    if (r > 0 && build)
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state == CS_ACTIVE)
                BuildClientFrame(&server.clients[i]);
    if (r >= 0)
        SendClientMessages();
    Drain();
}

void FollowGrowing(const uint8_t* data, size_t size)
{
    const std::string path = tree + "/baseq2/demos/growing.dm2";
    std::ofstream(path, std::ios::binary | std::ios::trunc);
    Cvar_Force("live", "1");
    Cvar_Force("live_timeout", "60");
    size_t written = 0;
    bool started = false;
    for (int step = 0; step < kMaxBlocks; step++) {
        if (written < size) {
            const size_t piece = 1 + (size_t(data[written]) * 61 + size_t(step)) % 3000;
            const size_t n = piece < size - written ? piece : size - written;
            std::ofstream(path, std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(data + written), std::streamsize(n));
            written += n;
        } else {
            Cvar_Force("live_timeout", "0"); // all written: the end is the end of the file
        }
        if (!started) {
            LoadDemo("growing.dm2"); // waits while the header is not whole
            started = server.demo != nullptr;
            Attach();
        }
        if (const char* retry = Live_Poll())
            LoadDemo(retry);
        if (started && (server.state != 1 || !server.demo))
            break;
        // The first pass built every frame; this one is about the growing
        // file, and builds one in eight.
        for (int k = 0; k < 8 && server.state == 1 && server.demo && Live_BlockDue(); k++)
            Tick((step + k) % 8 == 0);
        if (written == size && !started)
            break;
    }
    Live_Stop();
    Cvar_Force("live", "0");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    {
        std::ofstream out(tree + "/baseq2/demos/fuzz.dm2", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    LoadDemo("fuzz.dm2");
    Attach();
    for (int k = 0; k < kMaxBlocks && server.state == 1 && server.demo; k++) {
        SeekAt(k);
        if (server.numclients == 0)
            Attach();  // the seek crossed a level change
        if (server.state != 1 || !server.demo)
            break;
        Tick();        // a level change sends everyone to reconnect; Tick puts them back
    }
    // Played out (or stopped by a fault it will meet again): back into the middle.
    if (server.state == 1 && !server.demo && Seek_ToBlock(Seek_Length() / 2)) {
        if (server.numclients == 0)
            Attach();
        for (int k = 0; k < 5 && server.state == 1 && server.demo && Frame_Parse() >= 0; k++)
            SendClientMessages();
        Drain();
    }
    CheckSlots();
    FollowGrowing(data, size);
    CheckSlots();
    return 0;
}
