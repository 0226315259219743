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
// input naming "quit" (which would end the process), "setmaster" (which
// would look names up) or "logfile" (which would write a file) is skipped. Each input starts from the same server:
// the limits, challenges and slots as new, playback at its first frame, and
// the settings a remote command may change put back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_events.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/pack.h"
#include "server/play/playback.h"
#include "server/view/menus.h"
#include "server/view/view.h"
#include "tests/fuzz/server_env.h"

namespace {

using fuzzenv::Feed;
using fuzzenv::Prepare;
using fuzzenv::SendFromPeer;
using fuzzenv::StringCmd;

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
    strcpy(rs.configstrings[CS_MODELS + 1], "maps/sample.bsp");
    strcpy(rs.configstrings[CS_MAXCLIENTS], "4");
    strcpy(rs.configstrings[CS_STATUSBAR], "yb -24 xv 0 hnum");
    for (int i = 0; i < kPlayers; i++)
        snprintf(rs.configstrings[CS_PLAYERSKINS + i], CS_SIZE, "runner%d\\male/grunt", i);
    for (int n = 1; n <= 8; n++) {
        rs.baseline.entities[n].number = n;
        rs.baseline.entities[n].modelindex = n;
    }
    PackHandle* f = pfopen((fuzzenv::The().tree + "/baseq2/demos/relay.rla").c_str(), "wb");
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzenv::StartServer("fuzz_packet");
        WriteRelay();
        return true;
    }();
    (void)ready;
    if (size == 0 || fuzzenv::Unsafe(data, size))
        return 0;
    fuzzenv::ResetBetweenInputs();
    int mode = data[0];
    data++;
    size--;
    int want = 1 + (mode & 7) % 5;
    Client* cl = Prepare(want, (mode & 0x40) ? "relay.rla" : "short.dm2");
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
        Feed(data, size);
    if (mode & 0x10) {
        std::vector<uint8_t> d{0xFF, 0xFF, 0xFF, 0xFF};
        d.insert(d.end(), data, data + size);
        Feed(d.data(), d.size());
    }
    if (server.state == 1)
        SendClientMessages();
    fuzzenv::CheckSlots();
    fuzzenv::RestoreSettings();
    DrainSocket(fuzzenv::The().peer);
    return 0;
}
