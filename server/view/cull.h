// Visibility answers shared by frame parsing and frame building. A question
// "can viewer cluster v see or hear cluster c" is a bit test on the viewer's
// decompressed row; rows are decompressed at most once per spectator and demo
// frame, and entity clusters at most once per demo frame, into fixed arrays.
#pragma once
#include <cstdint>

#include "server/core/server.h"

struct BspMap;
struct Timeline;

// A new demo frame begins (or the map changed): every cached answer is stale.
void Cull_NewFrame();

// Clusters of a point and of the point moved by +0.125 on each axis, in the
// map of a timeline's level (null: the shared timeline).
void Cull_PointClusters(const float p[3], int* c1, int* c2, const Timeline* tl = nullptr);

struct EntityClusters {
    int16_t c1[MAX_EDICTS];  // cluster of the origin
    int16_t c2[MAX_EDICTS];  // cluster of the origin + 0.125 on each axis
};
// Clusters of every entity present in the frame of a timeline (entries of
// absent ones mean nothing).
const EntityClusters* Cull_FrameClusters(const DemoFrame* frame, const Timeline* tl = nullptr);

struct ViewRows {
    int cluster;         // the viewer's cluster, -1 outside the map
    const uint8_t* pvs;  // rows of that cluster, valid while cluster >= 0
    const uint8_t* phs;
    const BspMap* map;   // the map asked; null: none, every place sees every other
    const Timeline* timeline;
};
// Rows of the cluster that holds the client's origin right now, in the map of
// its timeline's level. Viewers in the same cluster share one decompressed
// pair of rows; the pointers stay valid until the next call.
ViewRows Cull_ClientRows(const Client* cl);

// The entities of the frame a viewer with these rows is sent: present ones
// (never entity 0) except the removed body (an entity whose number is
// own_body; -1 removes none), brush models always, others when their clusters
// are seen or, with a sound, heard. Spectators with the same cluster and body
// share one culling pass per frame; the set stays valid until the next call.
const uint8_t* Cull_VisibleSet(const DemoFrame* frame, const ViewRows& v, int own_body);

// No map (a recording whose map the server lacks): every place sees and hears
// every other, so every spectator gets every entity and event (the packet
// budget still bounds what goes out). Stays until it is set again.
void Cull_SetMapless(bool on);
bool Cull_Mapless();

// Off: nothing is shared or kept between questions, every answer is computed
// afresh (the reference the shared answers are checked against). On by default.
void Cull_SetSharing(bool on);
bool Cull_Sharing();
// Changes whenever every kept answer becomes stale (a new frame, a new map).
uint64_t Cull_Generation();

// The answer BSP_ClusterVisible gives for (viewer, c) in the row's set.
bool Cull_Sees(const ViewRows& v, const uint8_t* row, int c);

// Multicast's rule for an event at two clusters: kind 1 needs hearing, kind 2
// sight and hearing.
bool Cull_EventReaches(const ViewRows& v, int kind, int c1, int c2);
