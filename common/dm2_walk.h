// The one decoder of demo blocks into a DemoState, one message at a time, the
// way playback reads a demo; both deliverables, the tools, tests and
// benchmarks share it. Pure: no printing, no allocation, no globals.
#pragma once
#include "common/dm2_events.h"

// One decoded message. Only the fields of its id are meaningful; pointers
// point into the block or the demo state and stay valid until the next
// message.
struct DM2Message {
    int id;           // message id (relay flag removed)
    int player;       // relay target 0..255, or -1 when the message has none
    uint64_t offset;  // offset of the id byte in the block
    uint64_t body;    // offset of the body
    uint64_t end;     // offset just past the body

    int64_t frame;         // SVC_FRAME: frame number
    int64_t delta;         // SVC_FRAME: delta frame number (-1 when not delta-coded or a server recording)
    int areabits_len;      // SVC_FRAME, as read (0..255)
    int connected_len;     // SVC_FRAME of a relay recording, as read (0..255)

    int entity_count;                // SVC_PACKETENTITIES: entries in the list
    uint16_t entities[MAX_EDICTS];   // SVC_PACKETENTITIES: their numbers, in order

    int index;         // SVC_CONFIGSTRING: index; SVC_SPAWNBASELINE: entity number
    int level;         // SVC_PRINT: print level
    const char* text;  // SVC_PRINT, SVC_CENTERPRINT, SVC_STUFFTEXT, SVC_LAYOUT, SVC_CONFIGSTRING

    TempEntity te;     // SVC_TEMP_ENTITY

    int sound;         // SVC_SOUND: sound index
    int entity;        // SVC_SOUND / SVC_MUZZLEFLASH(2): entity number
    int channel;       // SVC_SOUND
    int has_pos;       // SVC_SOUND
    float pos[3];      // SVC_SOUND, when has_pos
    float volume, attenuation, time_offset; // SVC_SOUND
    int flash;         // SVC_MUZZLEFLASH(2): flash code

    const Serverdata* serverdata; // SVC_SERVERDATA: the decoded record (in the demo state)
};

// Called after each decoded message, with the demo state as that message left
// it; a non-zero result stops the walk.
using DM2MessageFn = int (*)(const DM2Message* m, void* user);

// What DM2_WalkBlock keeps between messages and blocks. Zero it (or call
// DM2_WalkInit) before the first frame block of a demo; to walk a file from
// its first block, set `header` as well.
struct DM2Walk {
    DemoState* ds;
    DM2Message msg;
    PlayerState scratch_ps;     // player states of players the state has no record for
    const char* error;          // after -1: what failed (below)
    uint64_t error_offset;      // after -1: offset in the block of the failing message's id byte
    // Non-zero while a level's header is being read: from its server data to
    // the end of the block holding its "precache" command (a server's own
    // recording: the block holding the server data). Only ids 11 to 14
    // without a relay target are accepted there, by the header reader's rules.
    int header;
};

void DM2_WalkInit(DM2Walk* w, DemoState* ds);

// `to` becomes a copy of `from` that keeps player records of its own (made,
// or made again when the count changes, with Z_Malloc), so a second reader
// can walk on from where `from` stands.
void DM2_CopyState(DemoState* to, const DemoState* from);

// Decodes every message of one block (b positioned at its start) into the
// demo state:
// - SVC_FRAME starts a new frame slot: the delta frame's entities (only those
//   present are copied), with their events cleared and old_origin = origin;
//   a frame not delta-coded, and every frame of a server's own recording,
//   starts with no entities. Each recorded player's state is carried over
//   from the delta frame, its stat 15 cleared.
// - SVC_PLAYERINFO goes into the relay target's player state (player 0
//   without target), SVC_PACKETENTITIES into the current frame slot, layouts
//   and inventories into the player record.
// - SVC_CONFIGSTRING without a relay target is kept in the table, cut at the
//   table's end (an index outside the table is not kept).
// - SVC_SERVERDATA starts a new level: configstrings, baselines, frames and
//   the player records' contents are cleared and the header is read on.
// Returns 0 when the block was used up, 1 when fn stopped the walk, -1 on a
// fault with w->error naming it: "message id" (the id or relay byte is cut
// short), "bad message id" (0, 16, 19, above 20), "header message" (inside a
// header: any other id, or a relay target), "header configstring" (one the
// header reader refuses), or the message's name ("SVC_FRAME",
// "SVC_MUZZLEFLASH" for both flashes, ...) when its body does not decode.
int DM2_WalkBlock(DM2Walk* w, Block* b, DM2MessageFn fn, void* user);

// The demo state's current frame slot: the baseline before the first frame.
DemoFrame* DM2_CurrentFrame(DemoState* ds);
const DemoFrame* DM2_CurrentFrame(const DemoState* ds);

// Where entity n is as of the current frame: its origin there when the frame
// holds it, else where a frame last listed it. Null for a number outside 0..1023.
const float* DM2_EntityOrigin(const DemoState* ds, int n);
