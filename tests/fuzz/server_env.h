// What the fuzz targets that drive cinehall in-process share: a game tree of
// the sample's map and recordings (and the real ones when the fixtures are
// there), the server started on it with a known remote console password, a
// loopback peer whose datagrams go straight to the packet routing, a slot of
// that peer brought to a sign-on state through ordinary client traffic, and
// the reset of everything that outlives a datagram, so that each input plays
// on the same server and a finding reproduces on its own.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/settings.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/clients.h"
#include "server/net/limits.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/seek.h"
#include "server/view/chat.h"
#include "server/view/keep.h"
#include "server/view/send.h"
#include "tests/fuzz/loopback.h"
#include "tests/support/fixtures.h"

namespace fuzzenv {

inline constexpr const char* kRconPassword = "fuzzpw";
inline constexpr uint16_t kQport = 1717;

struct Env {
    std::string tree;
    int peer = -1;
    NetAddress peer_addr{};
};

inline Env& The()
{
    static Env env;
    return env;
}

// basedir/baseq2/{maps,demos}: the sample's map and recordings as sample.*
// (and as short.dm2), the real base1 recordings and maps when present.
inline void BuildTree(const char* tag)
{
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        abort();
    Env& e = The();
    e.tree = tmpl;
    fs::create_directories(e.tree + "/baseq2/maps");
    fs::create_directories(e.tree + "/baseq2/demos");
    for (const char* f : {"maps/sample.bsp", "demos/sample.dm2", "demos/sample.rla"})
        fs::create_symlink(cinetest::SamplePath(f), e.tree + "/baseq2/" + f);
    for (const char* f : {"maps/base1.bsp", "maps/backup.bsp", "demos/base1-dm-2p-short.dm2",
                          "demos/base1-dm-4p-server.dm2"})
        if (cinetest::HaveFixtures({f}))
            fs::create_symlink(cinetest::FixturePath(f), e.tree + "/baseq2/" + f);
    // The client recording the targets play: a real one when there is one.
    fs::create_symlink(cinetest::HaveFixtures({"maps/base1.bsp", "demos/base1-dm-2p-short.dm2"})
                           ? cinetest::FixturePath("demos/base1-dm-2p-short.dm2")
                           : cinetest::SamplePath("demos/sample.dm2"),
                       e.tree + "/baseq2/demos/short.dm2");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(The().tree, ec);
    });
}

// Start-up as the program does it, on the tree.
inline void StartServer(const char* tag)
{
    // Console output is dropped; the loop's console reads no standard input.
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "r", stdin))
        abort();
    BuildTree(tag);
    Env& e = The();
    e.peer = OpenLoopbackPeer(&e.peer_addr);
    Server_Init();
    Cvar_Force("basedir", e.tree.c_str());
    Cvar_Force("port", "0");
    Cvar_Force("maxclients", "4");
    Cvar_Force("rcon_password", kRconPassword);
}

// What a console command may have changed, as StartServer left it: every
// setting of the table at its default (latched values dropped, the console
// log closed), then the tree, the port, the slots and the password.
inline void RestoreSettings()
{
    Settings_Reset();
    size_t count = 0;
    const Setting* table = Settings_Table(&count);
    for (size_t i = 0; i < count; i++)
        if (Cvar* v = Cvar_Find(table[i].name)) {
            Z_Free(v->latched);
            v->latched = nullptr;
        }
    Cvar_Force("basedir", The().tree.c_str());
    Cvar_Force("port", "0");
    Cvar_Force("maxclients", "4");
    Cvar_Force("rcon_password", kRconPassword);
}

// Everything that outlives a datagram, as a fresh server has it: the query
// and remote console limits, the challenges (and the numbers they are drawn
// from), every client slot (and what
// chat and a restart keep for its address), and the playback position.
inline void ResetBetweenInputs()
{
    // Challenges come from rand(): the same numbers in the same order for
    // every input, so an input can answer them.
    srand(1);
    Limit_Reset();
    ClearChallenges();
    Chat_Reset();
    Keep_Clear();
    if (server.state == 1 && server.clients)
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state != CS_FREE)
                DisconnectClient(&server.clients[i]);
    if (server.state == 1 && server.demo && Seek_Position() != 0)
        Seek_ToBlock(0);
    DrainSocket(The().peer);
}

inline bool Mentions(const uint8_t* data, size_t size, const char* word)
{
    const size_t n = strlen(word);
    for (size_t i = 0; i + n <= size; i++)
        if (memcmp(data + i, word, n) == 0)
            return true;
    return false;
}

// Inputs a console command in them could turn against the machine running
// the fuzzer: "quit" ends the process, "setmaster" looks names up, "logfile"
// appends to any file whose name ends in .log.
inline bool Unsafe(const uint8_t* data, size_t size)
{
    return Mentions(data, size, "quit") || Mentions(data, size, "setmaster") || Mentions(data, size, "logfile");
}

// A datagram from the peer, handed to the routing as the receive loop does.
inline void Feed(const uint8_t* data, size_t size, const NetAddress* from = nullptr)
{
    static uint8_t storage[MAX_DATAGRAM + 1];
    if (size > MAX_DATAGRAM)
        size = MAX_DATAGRAM;
    memcpy(storage, data, size);
    Block b;
    BlockInit(&b, storage, MAX_DATAGRAM);
    b.length = size;
    ProcessPacket(&b, from ? from : &The().peer_addr);
}

inline void Connectionless(const std::string& text)
{
    const std::string d = "\xFF\xFF\xFF\xFF" + text;
    Feed(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

// The peer's slot, if it has one.
inline Client* Slot()
{
    for (int i = 0; server.clients && i < server.maxclients; i++)
        if (server.clients[i].state != CS_FREE &&
            Net_CompareAddress(&server.clients[i].chan.address, &The().peer_addr) == 0)
            return &server.clients[i];
    return nullptr;
}

// A sequenced packet from the peer that the channel will accept. Every other
// one also acknowledges the reliable packet in flight, as a client that got
// it would, so both waiting and flowing reliable data are reached.
inline std::vector<uint8_t> Sequenced(const Client* cl, const uint8_t* body, size_t size)
{
    std::vector<uint8_t> d(10);
    uint32_t w1 = uint32_t(cl->chan.incoming_sequence + 1) & 0x7FFFFFFF;
    uint32_t ack = uint32_t(cl->chan.ack_bit);
    if (cl->chan.reliable_pending != 0 && (w1 & 1))
        ack ^= 0x80000000u;
    uint32_t w2 = uint32_t(cl->chan.outgoing_sequence - 1) | ack;
    uint16_t q = cl->qport;
    memcpy(&d[0], &w1, 4);
    memcpy(&d[4], &w2, 4);
    memcpy(&d[8], &q, 2);
    d.insert(d.end(), body, body + size);
    return d;
}

inline void SendFromPeer(Client* cl, const uint8_t* body, size_t size)
{
    const std::vector<uint8_t> d = Sequenced(cl, body, size);
    Feed(d.data(), d.size());
}

inline void StringCmd(Client* cl, const char* text)
{
    std::vector<uint8_t> body{uint8_t(CLC_STRINGCMD)};
    body.insert(body.end(), text, text + strlen(text) + 1);
    SendFromPeer(cl, body.data(), body.size());
}

// Brings the peer's slot to sign-on state `want` (CS_CONNECTED .. CS_ACTIVE)
// through ordinary client traffic, on whatever the server plays.
inline Client* PrepareSlot(int want)
{
    if (server.state != 1)
        return nullptr;
    Client* cl = Slot();
    if (cl && cl->state > want) {
        DisconnectClient(cl);
        cl = nullptr;
    }
    if (!cl) {
        // Its challenge is the first number drawn, whatever loading drew before.
        srand(1);
        const int challenge = GetChallenge(&The().peer_addr);
        Connectionless("connect 34 " + std::to_string(kQport) + " " + std::to_string(challenge) +
                       " \"\\name\\fuzz\\fov\\95\"\n");
        cl = Slot();
        if (!cl)
            return nullptr;
    }
    if (cl->state < want && cl->state == CS_CONNECTED)
        StringCmd(cl, "new");
    if (cl->state < want && cl->state == CS_SERVERDATA)
        StringCmd(cl, "configstrings 2070");
    if (cl->state < want && cl->state == CS_CONFIGSTRINGS)
        StringCmd(cl, "baselines 1000");
    if (cl->state < want && cl->state == CS_BASELINES)
        StringCmd(cl, "begin");
    SendClientMessages();
    return cl;
}

// The same with the recording `demo` playing (loaded again when another one
// plays, or none).
inline Client* Prepare(int want, const char* demo)
{
    if (server.state != 1 || !server.demo || strcmp(server.demoname->string, demo) != 0)
        LoadDemo(demo); // also after the recording has played to its end
    if (server.state != 1)
        abort();
    return PrepareSlot(want);
}

// The slot array and its count agree, whatever arrived.
inline void CheckSlots()
{
    int occupied = 0;
    for (int i = 0; server.clients && i < server.maxclients; i++)
        occupied += server.clients[i].state != CS_FREE;
    if (server.clients && occupied != server.numclients)
        abort();
}

} // namespace fuzzenv
