// The director: whom a spectator who does not choose is shown. It scores every
// player of the recording once per server frame (per player, never per
// spectator) and picks one, holding each pick for a while.
//
// The scores are those of a plan a few seconds long: showing a player earns,
// step by step, its frags (most for the killer, more still when the cut came
// a second before), its fights (shots aimed at or from it, pain), its
// powerups, drawing near an opponent in sight, a little for the frag leader;
// each cut costs, and no pick may end before it has been held. The director
// takes the first step of the best plan.
//
// It is fed from two places. A read-ahead cursor walks the recording ahead
// of playback and hands it every message and every block it decodes
// (Director_AheadMessage, Director_AheadBlock): frags (obituaries, or deaths
// heard in a recording without prints, their killer taken from who was
// shooting at the victim), shots and who they were aimed at, pain. Playback
// then calls Director_Frame with its own state once a frame: where each player
// is, whom it can see (the map's visibility), its powerups, the frag count so
// far. A frag a few seconds ahead weighs most, so the director is on the
// killer before the frag lands; then fights, players closing in on each
// other, powerups, and the frag leader as the tie-break.
//
// A player is dead from its death (its obituary, its death heard, its
// recorded state) until it respawns (the teleport of a respawn on its body,
// its recorded state, a shot or pain of its own, coming back after being
// away). A death is worth showing for a moment, the frag landing and the
// killer; after that a corpse earns nothing and is never cut to, and a pick
// left on one ends at once, inside its hold or not, best for its killer.
//
// Pure: no printing, no allocation, no globals; one Director per timeline.
#pragma once
#include <cstdint>

#include "common/dm2_walk.h"
#include "common/obituary.h"

struct BspMap;

inline constexpr int DIRECTOR_EVENTS = 2048;  // events kept, from a little behind playback to the read-ahead
inline constexpr int DIRECTOR_TRAIL = 16;     // blocks of each player's path kept
inline constexpr int DIRECTOR_LINE = 96;      // the reason line, its terminator included
inline constexpr int DIRECTOR_STEP = 5;       // blocks of one step of the plan
inline constexpr int DIRECTOR_STEPS = 25;     // steps planned ahead at most
inline constexpr int DIRECTOR_HOLD_STEPS = 20; // a hold longer than this many steps is planned as this long
inline constexpr int DIRECTOR_DEATH_SHOWN = 15; // blocks a death is worth showing (1.5 s); a corpse after that

struct DirectorSettings {
    int32_t hold;     // blocks each pick is held at least
    int32_t horizon;  // blocks ahead of playback the scores look at
    // Before the hold is over a pick gives way only to a plan worth this much
    // more (about one frag shown is 1; 0: never).
    float early_margin;
};
// A hold of 3 s, a look six seconds ahead, and a pick given up early only
// for a plan that shows two and a half frags more.
DirectorSettings Director_DefaultSettings();

// DIRECTOR_DIED and DIRECTOR_RESPAWN mark when a player (the subject) is
// dead; a frag is counted from DIRECTOR_FRAG alone.
enum : uint8_t { DIRECTOR_FRAG = 1, DIRECTOR_SHOT = 2, DIRECTOR_HURT = 3, DIRECTOR_DIED = 4, DIRECTOR_RESPAWN = 5 };

struct DirectorEvent {
    int64_t block;    // when it happens, in blocks from the recording's first frame block
    int16_t actor;    // killer, shooter, attacker: a client slot, -1 when none is known (the world)
    int16_t subject;  // victim, the player aimed at, the one hurt; -1 none
    uint8_t kind;     // DIRECTOR_*
    uint8_t exact;    // a frag read from an obituary (else heard as a death)
    int16_t mod;      // means of death of an exact frag
};

// The read-ahead's view of one player.
struct DirectorAheadPlayer {
    float origin[3];
    float yaw;
    float facing[2];       // unit vector of the yaw
    int16_t cluster;
    uint8_t present;
    int16_t attacker;      // the last player seen shooting at it, -1 none
    int64_t attacked_at;
    int64_t obituary_at;   // its last death read from an obituary
    int64_t death_at;      // its last death heard
    int64_t death_event;   // the event of that death
    int64_t launched_at;   // its last rocket or grenade: when, from where, which way
    float launch_origin[3];
    float launch_yaw;
    uint8_t dead;          // dead since `died_at` (no respawn seen since)
    int64_t died_at;
    int64_t respawned_at;  // its last respawn, and the event that told it
    int64_t respawn_event;
};

// Playback's view of one player, and its score this frame.
struct DirectorPlayer {
    uint8_t present;
    int16_t cluster;
    float origin[3];
    int32_t effects;
    float trail[DIRECTOR_TRAIL][3];  // where it was, by block & (DIRECTOR_TRAIL - 1)
    int64_t trail_since;             // first block of the trail that is filled
    float score;                     // the worth of showing it from now on (the plan's value)
    float rival_weight;
    int16_t rival;                   // the player its score is most about, -1 none
    int16_t seen;                    // the nearest opponent in sight, -1 none
    float seen_distance;
    uint8_t closing;                 // that opponent and it are drawing nearer
    // Its life as playback stands: dead since `died_at`, killed by `killer`
    // (-1 the world or unknown); the last player it fragged, and when.
    uint8_t dead;
    int64_t died_at;
    int16_t killer;
    int16_t fragged;
    int64_t fragged_at;
};

// What a player is at a step of the plan: alive (the block it dies in
// included: its death is what is shown), dead for less than
// DIRECTOR_DEATH_SHOWN (its death still worth showing), or a corpse.
enum : uint8_t { DIRECTOR_ALIVE = 0, DIRECTOR_DYING = 1, DIRECTOR_CORPSE = 2 };

struct Director {
    DirectorSettings settings;
    // Whether one place can see another: the map's visibility, else the
    // host's own test of two points, else every player may see every other.
    const BspMap* map;
    int (*sees)(const float a[3], const float b[3]);

    // read-ahead side
    int64_t ahead_block;  // blocks the read-ahead has decoded
    DirectorAheadPlayer ahead[MAX_MATCH_SLOTS];
    int16_t ahead_present[MAX_MATCH_SLOTS];  // slots the read-ahead's last frame holds
    int32_t ahead_count;
    DirectorEvent events[DIRECTOR_EVENTS];
    int64_t first_event, next_event;  // the ring holds [first_event, next_event)

    // playback side
    int64_t now;
    int64_t applied;  // events before this are counted in `score`
    MatchScore score;
    DirectorPlayer players[MAX_MATCH_SLOTS];
    int16_t present[MAX_MATCH_SLOTS];
    int32_t present_count;
    int32_t pick;         // slot shown, -1 none
    int64_t pick_since;   // block of the cut to it
    int32_t cuts;
    char line[DIRECTOR_LINE];  // why the pick was made: "Director: Viper - closing in on Oni"

    // The plan's room: what showing each present player earns in each step
    // ahead, and the best that can follow.
    float reward[DIRECTOR_STEPS][MAX_MATCH_SLOTS];
    float kills[DIRECTOR_STEPS][MAX_MATCH_SLOTS];
    uint8_t life[DIRECTOR_STEPS][MAX_MATCH_SLOTS];  // DIRECTOR_ALIVE, _DYING, _CORPSE at each step's start
    int16_t killer[DIRECTOR_STEPS][MAX_MATCH_SLOTS]; // of the dead: who killed it (an index of `present`), -1 none
    // Whom a cut may go to at each step: the living, and the dead who are
    // back before their death is past showing (a respawn known ahead).
    uint8_t open[DIRECTOR_STEPS][MAX_MATCH_SLOTS];
    float value[2][MAX_MATCH_SLOTS][DIRECTOR_HOLD_STEPS + 1];
};

// A director for a recording whose read-ahead and playback both stand at
// block `block`; map may be null.
void Director_Init(Director* d, const DirectorSettings* settings, const BspMap* map, int64_t block);
// Playback jumped (a seek) or went to another level: what was read ahead is
// forgotten and both sides stand at `block`; the frag count is kept unless
// `new_level`.
void Director_Restart(Director* d, int64_t block, bool new_level);

// A message the read-ahead decoded into ds (the state as it left it), in the
// block after the `ahead_block` it has decoded so far.
void Director_AheadMessage(Director* d, const DemoState* ds, const DM2Message* m);
// The read-ahead finished `blocks` more blocks (one, or a level's header
// whole): ds holds the last one's frame.
void Director_AheadBlock(Director* d, const DemoState* ds, int blocks = 1);
// Blocks the read-ahead has decoded.
inline int64_t Director_AheadBlocks(const Director* d) { return d->ahead_block; }

// Playback has played `block` blocks and ds holds the last one's frame:
// scores every player and returns the slot to show (-1 for nobody), which
// differs from the last answer only at a cut; d->line says why.
int Director_Frame(Director* d, const DemoState* ds, int64_t block);
