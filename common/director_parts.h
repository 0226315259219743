// What the director's two halves share (director.cpp, playback's; and
// director_ahead.cpp, the read-ahead's): small geometry, who is a player,
// who can see whom, and the ring of events. Only they include it.
#pragma once
#include <cmath>
#include <cstdint>

#include "common/bsp.h"
#include "common/director.h"

namespace director_parts {

constexpr int64_t kLongAgo = INT64_MIN / 4;
constexpr float kTeleport = 300;  // a move this long in one block: a respawn or a teleporter

inline float Distance(const float a[3], const float b[3])
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

inline float Wrap180(float a)
{
    a = std::fmod(a, 360.0f);
    if (a > 180)
        a -= 360;
    else if (a < -180)
        a += 360;
    return a;
}

inline bool Named(const DemoState* ds, int slot) { return ds->configstrings[CS_PLAYERSKINS + slot][0] != 0; }

// Client slots the recorded server had (its maximum clients): only those can
// hold players, and each slot's name is a cache line of its own to look at.
inline int Slots(const DemoState* ds)
{
    int n = 0;
    for (int i = 0; i < 4 && ds->configstrings[CS_MAXCLIENTS][i] >= '0' && ds->configstrings[CS_MAXCLIENTS][i] <= '9'; i++)
        n = n * 10 + (ds->configstrings[CS_MAXCLIENTS][i] - '0');
    return n <= 0 || n > MAX_MATCH_SLOTS ? MAX_MATCH_SLOTS : n;
}

// Whether a player at `a` (in cluster ca) can see one at `b` (cb); an
// unknown place (outside the map, no way to tell) is taken to be in sight.
inline bool Sees(const Director* d, const float a[3], int ca, const float b[3], int cb)
{
    if (!d->map)
        return !d->sees || d->sees(a, b) != 0;
    if (ca < 0 || cb < 0)
        return true;
    return BSP_ClusterVisible(d->map, ca, cb, VIS_PVS) != 0;
}

inline int Cluster(const Director* d, const float origin[3]) { return d->map ? BSP_PointCluster(d->map, origin) : -1; }

inline DirectorEvent* Push(Director* d, uint8_t kind, int actor, int subject, int64_t block)
{
    if (d->next_event - d->first_event == DIRECTOR_EVENTS) {
        if (d->applied == d->first_event)
            d->applied++;
        d->first_event++;
    }
    DirectorEvent* e = &d->events[d->next_event % DIRECTOR_EVENTS];
    d->next_event++;
    *e = DirectorEvent{block, int16_t(actor), int16_t(subject), kind, 0, 0};
    return e;
}

inline DirectorEvent* EventAt(Director* d, int64_t i)
{
    return i >= d->first_event && i < d->next_event ? &d->events[i % DIRECTOR_EVENTS] : nullptr;
}

// The read-ahead's view of the players starts over.
void ForgetAhead(Director* d);

} // namespace director_parts
