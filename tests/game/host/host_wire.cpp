// What each client's packet would hold on a stock server's wire, frame by
// frame: the frame message (frame header, the player state and the entities
// of its view, delta-coded against the client's last frame, or against the
// baselines taken at the spawn), then the unreliable messages the module sent
// it for that frame, with the reliable ones in front when they go out. The
// limits are the stock server's: it stops listing entities once the message
// passes 1250 bytes (the client never gets the rest, while the server thinks
// it did), drops the whole frame when it and the unreliable messages pass
// 1400 bytes, and drops the unreliable part of a packet that the reliable
// part leaves no room for.
#include <algorithm>
#include <cstring>

#include "common/block.h"
#include "common/bsp.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "tests/game/host/host.h"

namespace gamehost {

namespace {

constexpr size_t kMsgLen = 1400;       // a server message, and a packet
constexpr size_t kEntityCut = 1250;    // no entity is started past this much of a frame message
constexpr size_t kPacketHeader = 8;    // sequence numbers
constexpr int kRfBeam = 128;

// An entity's delta as the stock server writes it: a new one (from its
// baseline) always carries its old origin, a beam always, anything else never.
size_t EntitySize(const EntityState& to, const EntityState& from, bool is_new)
{
    EntityState t = to;
    if (is_new || (t.renderfx & kRfBeam)) {
        memcpy(t.old_origin, from.origin, sizeof t.old_origin);
        t.old_origin[0] += 1; // differs from the origin it is coded against: the codec writes it
    } else {
        memcpy(t.old_origin, from.origin, sizeof t.old_origin);
    }
    uint8_t buf[64];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    const int n = DM2_WriteEntity(&b, &t, &from, 1, is_new ? 0 : 1);
    return n > 0 ? size_t(n) : 0;
}

} // namespace

void Host::TakeBaselines()
{
    baselines_.assign(MAX_EDICTS, EntityState{});
    for (int e = 0; ge_ && e < ge_->num_edicts && e < MAX_EDICTS; e++) {
        baselines_[size_t(e)].number = e;
        const edict_t* ent = Entity(e);
        if (e == 0 || !ent->inuse || (!ent->s.modelindex && !ent->s.sound && !ent->s.effects))
            continue;
        EntityState s = ent->s;
        s.number = e;
        memcpy(s.old_origin, s.origin, sizeof s.old_origin);
        baselines_[size_t(e)] = s;
    }
}

void Host::SendPacket(int slot)
{
    HostClient& c = clients_[size_t(slot)];
    WireStats& w = c.wire;
    const ClientView& view = c.view;
    const ClientView* old = c.acked ? &c.last_sent : nullptr;

    // The frame message: header and area bits, the player state, the entities.
    const int areas = world_->counts[LUMP_AREAS];
    size_t frame = 1 + 4 + 4 + 1 + 1 + size_t(areas > 0 ? (areas + 7) / 8 : 1);
    {
        uint8_t buf[256];
        Block b;
        BlockInit(&b, buf, sizeof buf);
        static const PlayerState none{};
        DM2_WritePS(&b, &view.ps, old ? &old->ps : &none);
        frame += 1 + b.length;
    }
    frame += 1; // the entity list's id
    bool cut = false;
    auto from_old = old ? old->entities.begin() : view.entities.end();
    auto old_end = old ? old->entities.end() : view.entities.end();
    auto now = view.entities.begin();
    while (now != view.entities.end() || from_old != old_end) {
        if (frame > kEntityCut) {
            cut = true;
            break;
        }
        const int n_now = now != view.entities.end() ? now->first : 1 << 30;
        const int n_old = from_old != old_end ? from_old->first : 1 << 30;
        if (n_old < n_now) {
            frame += n_old >= 256 ? 4 : 2; // removed
            ++from_old;
        } else if (n_now < n_old) {
            const EntityState& base = baselines_.empty() || n_now >= int(baselines_.size()) ? EntityState{} : baselines_[size_t(n_now)];
            frame += EntitySize(now->second, base, true);
            ++now;
        } else {
            frame += EntitySize(now->second, from_old->second, false);
            ++now;
            ++from_old;
        }
    }
    frame += 2; // end of the list

    // What the module sent this client for this frame (a test may have
    // cleared the messages since the last one).
    if (c.wired > c.messages.size())
        c.wired = 0;
    size_t unreliable = 0;
    for (size_t i = c.wired; i < c.messages.size(); i++) {
        const Message& m = c.messages[i];
        if (m.reliable)
            c.reliable_waiting += m.bytes.size();
        else
            unreliable += m.bytes.size();
    }
    c.wired = c.messages.size();

    w.packets++;
    w.max_frame = std::max(w.max_frame, frame);
    w.max_unreliable = std::max(w.max_unreliable, unreliable);
    if (cut)
        w.cut++;
    size_t datagram = frame + unreliable;
    bool frame_lost = false;
    if (datagram > kMsgLen) {
        w.overflowed++; // "WARNING: msg overflowed": the frame is not sent
        datagram = 0;
        frame_lost = true;
    }
    // The reliable messages waiting go out when the last ones were acknowledged
    // (on loopback, by the next frame).
    size_t reliable = 0;
    if (c.reliable_waiting) {
        if (c.reliable_waiting > kMsgLen - 16)
            w.reliable_overflowed++;
        reliable = c.reliable_waiting;
        c.reliable_waiting = 0;
    }
    if (kPacketHeader + reliable + datagram > kMsgLen) {
        w.dumped++; // "Netchan_Transmit: dumped unreliable"
        frame_lost = true;
    }
    w.max_packet = std::max(w.max_packet, kPacketHeader + reliable + (frame_lost ? 0 : datagram));
    // The client acknowledges what it got; the server deltas from what it
    // sent last, and a frame it cut is what it believes the client holds.
    if (!frame_lost) {
        c.last_sent = view;
        c.acked = true;
    }
}

} // namespace gamehost
