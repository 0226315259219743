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

// What a spectator's eye sees, for the entities it is sent: as for a player
// standing there, the clusters of every leaf a small box around the eye
// touches (VIEW_BOX units each way), their visible sets joined; and the eye's
// own cluster and hearable set; in the map of its timeline's level. Eyes
// whose boxes touch the same clusters share one joined row.
inline constexpr float VIEW_BOX = 8.0f;
inline constexpr int VIEW_CLUSTERS = 8; // clusters of a box that a view is told apart by
struct EyeView {
    uint64_t key[2];     // the clusters the box touches, sorted; key[0] ~0 when not told apart
    int cluster;         // the eye's own cluster, -1 outside the map
    const uint8_t* pvs;  // the joined visible set; null: sees nothing (outside the map)
    const uint8_t* phs;  // the eye cluster's hearable set; null: hears nothing
    const BspMap* map;   // null: none, every place sees every other
    const Timeline* timeline;
};
// The spectator's eye: its origin raised by the view offset of its player
// state (the followed player's, locked in its view).
void Cull_EyeOf(const Client* cl, float eye[3]);
EyeView Cull_ClientView(const Client* cl);

// The entities of the frame a viewer with this view is sent: present ones
// (never entity 0) except the removed body (an entity whose number is
// own_body; -1 removes none), brush models always, others when their clusters
// are seen or, with a sound, heard. Spectators with the same view and body
// share one culling pass per frame; the set stays valid until the next call.
const uint8_t* Cull_VisibleSet(const DemoFrame* frame, const EyeView& v, int own_body);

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
