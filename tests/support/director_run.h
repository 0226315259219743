// The director run over a whole recording held in memory, as playback runs
// it: one walk plays the recording block by block, a second walks ahead of it
// (the read-ahead), and the director picks a player after every block. Beside
// it the two baselines it is measured against (the frag leader; a random
// player every hold), and the figures: the share of frags at which the pick
// is the killer or the victim, the holds and the cuts per minute.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/director.h"

struct BspMap;

namespace cinetest {

// A frag at the block playback has played when it is told (blocks from the
// recording's first frame block); killer -1 for the world, == victim for a suicide.
struct Frag {
    int64_t block;
    int killer;
    int victim;
};

struct DirectorRunOptions {
    DirectorSettings settings = Director_DefaultSettings();
    int lookahead = 60;            // blocks the read-ahead walks ahead of playback
    const BspMap* map = nullptr;
};

struct DirectorRun {
    std::vector<int> picks;                 // slot shown after each block played (index: blocks played - 1), -1 none
    std::vector<uint64_t> present;          // players present after each block, as bits of slots 0..63
    std::vector<uint64_t> dead;             // those of them dead (below), the same way
    std::vector<uint64_t> thought_dead;     // those the director takes for dead, the same way
    std::vector<int64_t> frame_of_block;    // server frame number after each block (-1 none)
    std::vector<Frag> obituaries;           // frags the recording's own prints tell
    std::vector<Frag> heard;                // frags as the director counted them
    std::vector<std::string> lines;         // the reason of each cut, in order
    std::vector<std::string> names;         // player configstrings of slots 0..255 at the end
    // Time spent in the director itself: its frames, and what the read-ahead handed it.
    double frame_ns = 0, ahead_ns = 0;
};

DirectorRun RunDirector(const std::vector<uint8_t>& file, const DirectorRunOptions& options);

// Follows the frag leader of `truth` (the first to reach the lead keeps it in a
// tie), cutting only when the lead changed hands and the pick is held `hold` blocks.
std::vector<int> LeaderPicks(const DirectorRun& run, const std::vector<Frag>& truth, int hold);
// Another present player at random every `hold` blocks.
std::vector<int> RandomPicks(const DirectorRun& run, int hold, unsigned seed);

// The most frags any schedule of picks held `hold` blocks or more can show,
// knowing the whole match: the ceiling the others are measured under. With
// `corpse` > 0 a schedule may stay on a dead player at most `corpse` blocks
// (then it leaves it, held or not) and never cuts to one dead longer.
std::vector<int> BestPicks(const DirectorRun& run, const std::vector<Frag>& truth, int hold, int corpse = 0);

struct DirectorFigures {
    int frags = 0;
    int shown = 0;         // the pick was the killer or the victim when the frag was told
    int killer_shown = 0;
    double shortest_hold = 0, median_hold = 0;  // seconds, of holds that ended in a cut
    double cuts_per_minute = 0;
    double Share() const { return frags ? 100.0 * shown / frags : 0; }
    double KillerShare() const { return frags ? 100.0 * killer_shown / frags : 0; }
};
DirectorFigures Measure(const std::vector<int>& picks, const std::vector<Frag>& truth);
// The random baseline's figures averaged over `runs` seeds (holds from the first).
DirectorFigures MeasureRandom(const DirectorRun& run, const std::vector<Frag>& truth, int hold, int runs = 20);

// Whether the player of `slot` is dead in the state's current frame, judged
// apart from the director: by its recorded state's movement type, else by its
// body as a stock server sends a dead one (a model, but not solid: a corpse
// or a gibbed head is no longer shot at).
bool DeadInFrame(const DemoState* ds, int slot);

// How long a schedule of picks leaves the spectator on a dead player.
struct DeadFigures {
    double longest = 0;       // seconds on one dead player at a stretch, at most
    double total = 0;         // seconds on dead players in all
    int early_cuts = 0;       // holds shorter than `hold` that ended on a dead player
    double shortest_early = 0, longest_early = 0;  // seconds, of those
    double shortest_other = 0;  // the shortest of the other holds that ended in a cut
};
DeadFigures MeasureDead(const std::vector<int>& picks, const DirectorRun& run, int hold);
// Of the frags Measure counts as shown, those seen from a player dead for
// more than `corpse` blocks by then: from its corpse.
int FragsSeenFromCorpses(const std::vector<int>& picks, const DirectorRun& run, const std::vector<Frag>& truth, int corpse);

// Frags logged by the match generator (bench/matchbots.cpp: "frame<TAB>level<TAB>text"
// lines), at the blocks whose frame they came with; names as the recording has them.
std::vector<Frag> FragsFromLog(const std::string& log_text, const DirectorRun& run);
// Frags of a client recording of the same match (its obituaries), at the
// blocks of `run` that hold the same server frames.
std::vector<Frag> FragsFromRecording(const std::vector<uint8_t>& other, const DirectorRun& run);

} // namespace cinetest
