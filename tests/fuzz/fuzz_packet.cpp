// Feeds arbitrary datagrams to the server's packet routing, on a server with a
// real recording loaded and one client slot held at a chosen sign-on state.
// The first input byte chooses the setting: bits 0-2 the state the slot is
// brought to first (1 connected .. 5 in game), bit 3 whether the rest gets a
// valid sequenced header (next sequence number, this client's qport), bit 4
// whether it is also fed as a connectionless packet, bit 5 whether a demo frame
// is played first (so frames carry real entities), bit 6 whether the recording
// is a small relay recording (four players, one leaving, tagged layouts, prints
// and inventories, some for players it does not have) instead of a client
// demo, bit 7 whether an in-game slot follows a player and has the Players
// page open before the rest arrives. Then the send step runs.
// The only network traffic is between the server's socket and a loopback one.
// The remote console's password is "fuzzpw", so remote commands run too; an
// input naming "quit" (which would end the process) or "setmaster" (which
// would look names up) is skipped, and the settings a remote command may
// change are put back after every input.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/cmd.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/pack.h"
#include "common/zone.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/clients.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/playback.h"
#include "server/view/menus.h"
#include "server/view/send.h"
#include "server/view/view.h"
#include "tests/fuzz/loopback.h"
#include "tests/support/fixtures.h"

namespace {

constexpr uint16_t kQport = 1717;
std::string tree;
int peer = -1;
NetAddress peer_addr{};

void BuildTree()
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/fuzz_packet_XXXXXX";
    tree = mkdtemp(tmpl);
    fs::create_directories(tree + "/baseq2/maps");
    fs::create_directories(tree + "/baseq2/demos");
    if (cinetest::HaveFixtures({"maps/base1.bsp", "demos/base1-dm-2p-short.dm2"})) {
        fs::create_symlink(cinetest::FixtureDir() + "/maps/base1.bsp", tree + "/baseq2/maps/base1.bsp");
        fs::create_symlink(cinetest::FixtureDir() + "/demos/base1-dm-2p-short.dm2",
                           tree + "/baseq2/demos/short.dm2");
    } else { // without the real fixtures: the sample client recording on its map
        fs::create_symlink(cinetest::SamplePath("maps/sample.bsp"), tree + "/baseq2/maps/sample.bsp");
        fs::create_symlink(cinetest::SamplePath("demos/sample.dm2"), tree + "/baseq2/demos/short.dm2");
    }
    fs::create_symlink(cinetest::FixtureDir() + "/maps/backup.bsp", tree + "/baseq2/maps/backup.bsp");
    atexit([] { std::filesystem::remove_all(tree); });
}

// A relay recording on the small map, written once with the codec.
void WriteRelay()
{
    constexpr int kPlayers = 4;
    static DemoState rs;
    DM2_Init(&rs);
    rs.serverdata.protocol = 34;
    rs.serverdata.attract = DEMO_RELAY;
    rs.serverdata.relay_version = 1;
    rs.serverdata.playernum = -1;
    strcpy(rs.serverdata.levelname, "relay");
    strcpy(rs.configstrings[CS_MODELS + 1], "maps/backup.bsp");
    strcpy(rs.configstrings[CS_MAXCLIENTS], "4");
    strcpy(rs.configstrings[CS_STATUSBAR], "yb -24 xv 0 hnum");
    for (int i = 0; i < kPlayers; i++)
        snprintf(rs.configstrings[CS_PLAYERSKINS + i], CS_SIZE, "runner%d\\male/grunt", i);
    for (int n = 1; n <= 8; n++) {
        rs.baseline.entities[n].number = n;
        rs.baseline.entities[n].modelindex = n;
    }
    PackHandle* f = pfopen((tree + "/baseq2/demos/relay.rla").c_str(), "wb");
    if (!f || DM2_WritePreFrame(&rs.serverdata, rs.configstrings, &rs.baseline, f) <= 0)
        abort();
    static uint8_t storage[MAX_DEMO_BLOCK];
    static DemoFrame prev, cur;
    static int16_t inventory[MAX_ITEMS];
    prev = rs.baseline;
    PlayerState last[kPlayers]{};
    const PlayerState none{};
    for (int64_t fr = 1; fr <= 40; fr++) {
        Block b;
        BlockInit(&b, storage, sizeof storage);
        uint8_t connected[32] = {};
        for (int i = 0; i < kPlayers; i++)
            if (i != 2 || fr < 20)
                BitSet(connected, i);
        const uint8_t area[1] = {0xFF};
        WriteByte(&b, SVC_FRAME);
        DM2_WriteFrame(&b, &rs.serverdata, fr, fr == 1 ? -1 : fr - 1, 1, area, 32, connected);
        cur = prev;
        for (int i = 0; i < kPlayers; i++) {
            if (!BitTest(connected, i))
                continue;
            PlayerState ps = last[i];
            ps.origin[0] = int16_t((i * 64 + fr * 4) * 8);
            ps.origin[2] = 64 * 8;
            ps.viewangles[1] = float(i * 90);
            ps.fov = 90;
            ps.stats[1] = int16_t(100 + i);
            ps.stats[13] = int16_t(fr & 1);
            WriteByte(&b, SVC_PLAYERINFO | RELAY_FLAG);
            WriteByte(&b, i);
            DM2_WritePS(&b, &ps, fr == 1 ? &none : &last[i]);
            last[i] = ps;
        }
        for (int n = 1; n <= 8; n++) {
            EntityState& e = cur.entities[n];
            e.origin[0] = float(n * 48 + fr * 4);
            e.origin[2] = 64;
            e.sound = n == 5 ? 3 : 0;
            e.solid = n == 7 ? 31 : 0;
            if (n != 3 || fr % 10 < 5)
                BitSet(cur.present, n);
            else
                BitClear(cur.present, n);
        }
        WriteByte(&b, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&b, &cur, &prev, &rs.baseline);
        if (fr % 5 == 1) {
            // The last target is a player the recording does not have.
            for (int i : {0, 1, 2, 3, 200}) {
                WriteByte(&b, SVC_LAYOUT | RELAY_FLAG);
                WriteByte(&b, i);
                WriteString(&b, "xv 0 yv 0 string \"board\"");
                inventory[i % MAX_ITEMS] = int16_t(fr);
                WriteByte(&b, SVC_INVENTORY | RELAY_FLAG);
                WriteByte(&b, i);
                DM2_WriteInventory(&b, inventory);
            }
            WriteByte(&b, SVC_PRINT | RELAY_FLAG);
            WriteByte(&b, 3);
            DM2_WritePrint(&b, 2, "only for runner3\n");
            WriteByte(&b, SVC_MUZZLEFLASH | RELAY_FLAG);
            WriteByte(&b, 1);
            DM2_WriteMuzzleflash(&b, 2, 1);
        }
        if (WriteOverflow(&b) || DM2_WriteBlock(&b, f) != 0)
            abort();
        prev = cur;
    }
    const uint32_t end = 0xFFFFFFFFu;
    pfwrite(&end, 4, 1, f);
    pfclose(f);
}

void OpenPeer() { peer = OpenLoopbackPeer(&peer_addr); }

void Drain() { DrainSocket(peer); }

void Feed(const uint8_t* data, size_t size, const NetAddress* from)
{
    static uint8_t storage[MAX_DATAGRAM + 1];
    if (size > MAX_DATAGRAM)
        size = MAX_DATAGRAM;
    memcpy(storage, data, size);
    Block b;
    BlockInit(&b, storage, MAX_DATAGRAM);
    b.length = size;
    ProcessPacket(&b, from);
}

Client* Slot()
{
    for (int i = 0; i < server.maxclients; i++)
        if (server.clients[i].state != CS_FREE && Net_CompareAddress(&server.clients[i].chan.address, &peer_addr) == 0)
            return &server.clients[i];
    return nullptr;
}

// A sequenced packet from the peer that the channel will accept. Every other
// one also acknowledges the reliable packet in flight, as a client that got
// it would, so both waiting and flowing reliable data are reached.
void SendFromPeer(Client* cl, const uint8_t* body, size_t size)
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
    Feed(d.data(), d.size(), &peer_addr);
}

void StringCmd(Client* cl, const char* text)
{
    std::vector<uint8_t> body{uint8_t(CLC_STRINGCMD)};
    body.insert(body.end(), text, text + strlen(text) + 1);
    SendFromPeer(cl, body.data(), body.size());
}

void Connectionless(const std::string& text)
{
    std::string d = "\xFF\xFF\xFF\xFF" + text;
    Feed(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &peer_addr);
}

bool Setup()
{
    freopen("/dev/null", "w", stdout);
    BuildTree();
    WriteRelay();
    OpenPeer();
    Server_Init();
    Cvar_Force("basedir", tree.c_str());
    Cvar_Force("port", "0");
    Cvar_Force("maxclients", "4");
    Cvar_Force("rcon_password", "fuzzpw");
    return true;
}

// What a remote command may have changed, as Setup left it (latched values too).
void RestoreSettings()
{
    static const char* const kSettings[][2] = {
        {"basedir", nullptr}, {"port", "0"},        {"maxclients", "4"},          {"game", "baseq2"},
        {"password", ""},     {"public", "0"},      {"allow_download", "1"},      {"allow_download_maps", "1"},
        {"timescale", "1"},   {"rcon_password", "fuzzpw"},
    };
    for (const auto& kv : kSettings) {
        Cvar_Force(kv[0], kv[1] ? kv[1] : tree.c_str());
        if (Cvar* v = Cvar_Find(kv[0])) {
            Z_Free(v->latched);
            v->latched = nullptr;
        }
    }
}

bool Mentions(const uint8_t* data, size_t size, const char* word)
{
    const size_t n = strlen(word);
    for (size_t i = 0; i + n <= size; i++)
        if (memcmp(data + i, word, n) == 0)
            return true;
    return false;
}

// Brings the peer's slot to the wanted state through ordinary client traffic.
Client* Prepare(int want, bool relay)
{
    const bool is_relay = demostate.serverdata.attract == DEMO_RELAY;
    if (server.state != 1 || !server.demo || relay != is_relay)
        LoadDemo(relay ? "relay.rla" : "short.dm2"); // also after the recording has played to its end
    if (server.state != 1)
        abort();
    Client* cl = Slot();
    if (cl && cl->state > want) {
        DisconnectClient(cl);
        cl = nullptr;
    }
    if (!cl) {
        int challenge = GetChallenge(&peer_addr);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    if (size == 0 || Mentions(data, size, "quit") || Mentions(data, size, "setmaster"))
        return 0;
    int mode = data[0];
    data++;
    size--;
    int want = 1 + (mode & 7) % 5;
    Client* cl = Prepare(want, (mode & 0x40) != 0);
    if (cl && (mode & 0x80) && cl->state == CS_ACTIVE) {
        StringCmd(cl, "player 2");
        CloseAllMenus(cl); // one page deep whatever earlier inputs left open
        StringCmd(cl, "inven");
        StringCmd(cl, "invnext");
        StringCmd(cl, "invuse");
    }
    if ((mode & 0x20) && server.state == 1 && server.demo && Frame_Parse() >= 0 && server.state == 1)
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state == CS_ACTIVE)
                BuildClientFrame(&server.clients[i]);
    if (cl && (mode & 0x08))
        SendFromPeer(cl, data, size);
    else
        Feed(data, size, &peer_addr);
    if (mode & 0x10) {
        std::vector<uint8_t> d{0xFF, 0xFF, 0xFF, 0xFF};
        d.insert(d.end(), data, data + size);
        Feed(d.data(), d.size(), &peer_addr);
    }
    if (server.state == 1)
        SendClientMessages();
    // The slot array and counts must stay consistent whatever arrived.
    int occupied = 0;
    for (int i = 0; i < server.maxclients; i++)
        occupied += server.clients[i].state != CS_FREE;
    if (occupied != server.numclients)
        abort();
    RestoreSettings();
    Drain();
    return 0;
}
