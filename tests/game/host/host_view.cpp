// Each client's frame as a stock server builds it from the host entities: the
// viewpoint is the client's player state, entities are culled by the
// viewpoint's potentially visible set and connected areas.
#include <cmath>
#include <cstring>

#include "common/bsp.h"
#include "tests/game/host/host.h"

namespace gamehost {

namespace {

constexpr int kRfBeam = 128;
constexpr float kSoundCull = 400;

// The start of the module's own client record, the part the host relies on: the cast in BuildView
// holds only while the module keeps these fields first.
struct ClientPrefix {
    player_state_t ps;
    int32_t ping;
};

bool SomethingToSend(const edict_t* e)
{
    return e->s.modelindex || e->s.effects || e->s.sound || e->s.event;
}

// One bit per cluster: 13 is bit 5 of byte 1. A negative cluster or one past the row's end counts
// as not visible, so an empty row hides everything.
bool RowHas(const std::vector<uint8_t>& row, int cluster)
{
    return cluster >= 0 && size_t(cluster >> 3) < row.size() && ((row[size_t(cluster >> 3)] >> (cluster & 7)) & 1);
}

} // namespace

void Host::ClearEvents()
{
    if (!ge_)
        return;
    for (int e = 0; e < ge_->num_edicts; e++)
        Entity(e)->s.event = 0;
}

std::vector<int> Host::SentEntities()
{
    std::vector<int> out;
    for (int e = 1; ge_ && e < ge_->num_edicts; e++) {
        const edict_t* ent = Entity(e);
        if (!(ent->svflags & SVF_NOCLIENT) && SomethingToSend(ent))
            out.push_back(e);
    }
    return out;
}

void Host::BuildView(int slot)
{
    edict_t* viewer = Entity(slot + 1);
    if (!viewer->client)
        return;
    const auto* cl = reinterpret_cast<const ClientPrefix*>(viewer->client);
    ClientView view;
    view.frame = framenum_;
    view.ps = cl->ps;
    const auto* pm = reinterpret_cast<const pmove_state_t*>(&cl->ps);
    float org[3];
    // The origin is in eighths of a unit: 800 with a view offset of 22 gives 122.
    for (int k = 0; k < 3; k++)
        org[k] = pm->origin[k] * 0.125f + cl->ps.viewoffset[k];
    std::vector<uint8_t> pvs;
    int area = 0;
    FatPVS(org, &pvs, &area);
    static const std::vector<uint8_t> kNone;
    const int cluster = BSP_PointCluster(world_, org);
    const std::vector<uint8_t>& phs = cluster >= 0 && cluster < world_->numclusters ? Row(cluster, VIS_PHS) : kNone;

    for (int e = 1; e < ge_->num_edicts; e++) {
        edict_t* ent = Entity(e);
        if ((ent->svflags & SVF_NOCLIENT) || !SomethingToSend(ent))
            continue;
        // The viewer skips the culling below, so its own entity is kept even where the viewpoint
        // is in no cluster.
        if (ent != viewer) {
            if (!AreasConnected(area, ent->areanum) && !(ent->areanum2 && AreasConnected(area, ent->areanum2)))
                continue;
            // A beam is tested by its first cluster alone, against the PHS row of the viewpoint's
            // cluster.
            if (ent->s.renderfx & kRfBeam) {
                if (!RowHas(phs, ent->clusternums[0]))
                    continue;
            } else if (ent->num_clusters != -1) {
                // A count of -1 skips this test and keeps the entity; a count of 0 drops it.
                bool seen = false;
                for (int i = 0; i < ent->num_clusters && !seen; i++)
                    seen = RowHas(pvs, ent->clusternums[i]);
                if (!seen)
                    continue;
            }
            // With no model there is only a sound, effect or event, dropped past 400 units: an
            // offset of (300, 300, 0) is about 424 away.
            if (!ent->s.modelindex) {
                float d = 0;
                for (int k = 0; k < 3; k++)
                    d += (org[k] - ent->s.origin[k]) * (org[k] - ent->s.origin[k]);
                if (std::sqrt(d) > kSoundCull)
                    continue;
            }
        }
        EntityState s = ent->s;
        s.number = e;
        if (ent->owner == viewer)
            s.solid = 0;
        // The map sorts by entity number, which SendPacket's merge of old and new lists relies on.
        view.entities[e] = s;
    }
    if (keep_views_)
        views_[size_t(slot)].push_back(view);
    clients_[size_t(slot)].view = std::move(view);
}

} // namespace gamehost
