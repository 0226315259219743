// A small relay recording on base1, written with the codec: four recorded
// players walking side by side, one of whom leaves half-way, each with a
// layout of its own, and a print addressed to one of them; players may die
// and lie where they fell until they respawn.
#pragma once
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "tests/e2e/playback_ref.h"

namespace e2e {

// Player `player` dead (the stock game's dead movement type, lying still
// where it fell) from frame `from`, back at its place in the line at frame
// `back` (never when past the last frame).
struct RelayDeath {
    int player;
    int from;
    int back;
};

struct RelayPlan {
    int players = 4;
    int frames = 300;
    int leaver = 2;      // index of the player who disconnects
    int leave_at = 150;  // first frame without it
    int print_every = 5;  // frames between prints addressed to player index 3
    int crowd = 0;        // entities besides the players, all moving every frame
    int layout_pad = 0;   // characters added to each player's layout
    std::vector<std::string> names; // the players' names in order; past its end RelayName(i)
    // Obituaries told to everyone (medium-level prints without a player), by frame.
    std::vector<std::pair<int, std::string>> obituaries;
    std::vector<RelayDeath> deaths;
};

// Whether player i is dead in frame f, and from which frame.
inline bool RelayDead(const RelayPlan& plan, int i, int64_t f, int* since = nullptr)
{
    for (const RelayDeath& d : plan.deaths)
        if (d.player == i && f >= d.from && f < d.back) {
            if (since)
                *since = d.from;
            return true;
        }
    return false;
}

inline constexpr int kCrowdFirst = 100; // entity number of the first of the crowd

inline std::string RelayName(int i) { return "runner" + std::to_string(i); }

// Where recorded player i stands in frame f (1/8 units), from a base point.
inline void RelayOrigin(const int16_t base[3], int i, int64_t f, int16_t out[3])
{
    out[0] = int16_t(base[0] + i * 48 * 8 + (f % 64) * 8);
    out[1] = base[1];
    out[2] = base[2];
}

// The recording, as the bytes of a file (none when `real` could not be read).
// The header is that of a real base1 recording with the relay type and the
// four players' names.
inline std::vector<uint8_t> BuildRelay(const RefDemo& real, const RelayPlan& plan, const int16_t base[3])
{
    std::vector<uint8_t> out;
    if (real.first < 0)
        return out; // the recording could not be read: nothing to build on
    std::vector<uint8_t> storage(MAX_DEMO_BLOCK);
    Block b;
    BlockInit(&b, storage.data(), storage.size());
    auto flush = [&] {
        uint32_t len = uint32_t(b.length);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&len);
        out.insert(out.end(), p, p + 4);
        out.insert(out.end(), b.data, b.data + b.length);
        BlockRewind(&b);
    };

    auto name = [&plan](int i) { return i < int(plan.names.size()) ? plan.names[size_t(i)] : RelayName(i); };
    Serverdata sd = real.ds->serverdata;
    sd.attract = DEMO_RELAY;
    sd.relay_version = 1;
    sd.playernum = -1;
    static char cs[MAX_CONFIGSTRINGS][CS_SIZE];
    memcpy(cs, real.ds->configstrings, sizeof cs);
    snprintf(cs[CS_MAXCLIENTS], CS_SIZE, "%d", plan.players);
    for (int i = 0; i < plan.players; i++)
        snprintf(cs[CS_PLAYERSKINS + i], CS_SIZE, "%s\\male/grunt", name(i).c_str());
    WriteByte(&b, SVC_SERVERDATA);
    DM2_WriteServerdata(&b, &sd);
    for (int i = DM2_WriteConfigstrings(&b, cs, 0, 1000); i != MAX_CONFIGSTRINGS; i = DM2_WriteConfigstrings(&b, cs, i, 1000))
        flush();
    for (int n = DM2_WriteBaselines(&b, &real.ds->baseline, 1, 1000); n != MAX_EDICTS;
         n = DM2_WriteBaselines(&b, &real.ds->baseline, n, 1000))
        flush();
    WriteByte(&b, SVC_STUFFTEXT);
    WriteString(&b, "precache\n");
    flush();

    static DemoFrame prev, cur;
    prev = real.ds->baseline;
    memset(prev.present, 0, sizeof prev.present);
    std::vector<PlayerState> last(size_t(plan.players));
    const PlayerState none{};
    for (int64_t f = 1; f <= plan.frames; f++) {
        uint8_t connected[32] = {};
        for (int i = 0; i < plan.players; i++)
            if (i != plan.leaver || f < plan.leave_at)
                BitSet(connected, i);
        const uint8_t area[1] = {0xFF};
        WriteByte(&b, SVC_FRAME);
        DM2_WriteFrame(&b, &sd, f, f == 1 ? -1 : f - 1, 1, area, 32, connected);
        cur = prev;
        memset(cur.present, 0, sizeof cur.present);
        for (int i = 0; i < plan.players; i++) {
            if (!BitTest(connected, i))
                continue;
            PlayerState ps = last[size_t(i)];
            int since = 0;
            const bool dead = RelayDead(plan, i, f, &since);
            RelayOrigin(base, i, dead ? since : f, ps.origin);
            ps.pm_type = dead ? 2 : 0;
            ps.viewangles[1] = float(i * 90);
            ps.fov = 90;
            ps.stats[1] = int16_t(100 + i);  // health, as the status bar shows it
            WriteByte(&b, SVC_PLAYERINFO | RELAY_FLAG);
            WriteByte(&b, i);
            DM2_WritePS(&b, &ps, f == 1 ? &none : &last[size_t(i)]);
            last[size_t(i)] = ps;
            EntityState& e = cur.entities[i + 1];
            e.number = i + 1;
            e.modelindex = 255;
            for (int k = 0; k < 3; k++)
                e.origin[k] = ps.origin[k] * 0.125f;
            BitSet(cur.present, i + 1);
        }
        for (int k = 0; k < plan.crowd; k++) {
            EntityState& e = cur.entities[kCrowdFirst + k];
            e.number = kCrowdFirst + k;
            e.modelindex = 255;
            e.origin[0] = base[0] * 0.125f + float(k % 16) * 8 + float(f % 8);
            e.origin[1] = base[1] * 0.125f + float(k / 16) * 8 + float(f % 8);
            e.origin[2] = base[2] * 0.125f + float(f % 4);
            BitSet(cur.present, kCrowdFirst + k);
        }
        WriteByte(&b, SVC_PACKETENTITIES);
        DM2_WritePacketEntities(&b, &cur, &prev, &real.ds->baseline);
        if (f % 10 == 1)
            for (int i = 0; i < plan.players; i++) {
                WriteByte(&b, SVC_LAYOUT | RELAY_FLAG);
                WriteByte(&b, i);
                WriteString(&b, ("xv 0 yv 0 string \"board of " + name(i) + std::string(size_t(plan.layout_pad), '.') +
                                 "\"")
                                    .c_str());
            }
        for (const auto& [at, text] : plan.obituaries)
            if (at == f) {
                WriteByte(&b, SVC_PRINT);
                DM2_WritePrint(&b, 1, text.c_str());
            }
        if (f % plan.print_every == 0) {
            WriteByte(&b, SVC_PRINT | RELAY_FLAG);
            WriteByte(&b, 3);
            DM2_WritePrint(&b, 2, "only for runner3\n");
        }
        flush();
        prev = cur;
    }
    const uint8_t end[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    out.insert(out.end(), end, end + 4);
    return out;
}

} // namespace e2e
