// The director against its two baselines on recordings of real matches: for
// each recording the share of frags at which the spectator follows the killer
// or the victim, the shortest and median hold and the cuts per minute, for
// the director, for following the frag leader and for a random player every
// hold.
//
//   cine_director_eval [--map BSP] [--hold S] [--lookahead BLOCKS] [--lines]
//                      RECORDING[,TRUTH] ...
//
// The frags counted are the recording's own obituaries, or those of TRUTH:
// the events log of bench/matchbots.cpp (*.events) or a client recording of
// the same match (*.dm2), for a server's own recording, which has no prints.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/bsp.h"
#include "tests/support/director_run.h"

namespace {

// Reads the whole file in binary mode, so no byte is translated. A file that cannot be opened
// gives an empty vector, just as an empty file does; callers get no separate error.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The length test has to come first: with a string shorter than the tail, the unsigned subtraction
// would wrap and compare would throw.
bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Prints one row of the table whose heading main writes, so the cells here must stay in the same
// number and order as there. The first five figures come from f, the remaining ones from dead.
void Row(const char* who, const cinetest::DirectorFigures& f, const cinetest::DeadFigures& dead)
{
    printf("| %-14s | %5.1f %% | %5.1f %% | %4.1f s | %4.1f s | %5.1f | %4.1f s | %5.1f s | %d", who, f.Share(),
           f.KillerShare(), f.shortest_hold, f.median_hold, f.cuts_per_minute, dead.longest, dead.total, dead.early_cuts);
    // The range goes inside the same cell, and only when at least one hold was cut short, since
    // otherwise there is no shortest or longest to show.
    if (dead.early_cuts)
        printf(" (%.1f-%.1f s)", dead.shortest_early, dead.longest_early);
    printf(" | %4.1f s |\n", dead.shortest_other);
}

} // namespace

int main(int argc, char** argv)
{
    cinetest::DirectorRunOptions options;
    std::vector<std::string> inputs;
    std::string map_path;
    bool lines = false;
    double hold = 3;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option that takes a value matches only when another argument follows it. Whatever
        // matches no branch, a trailing option name included, ends up in inputs as a recording.
        if (a == "--map" && i + 1 < argc) map_path = argv[++i];
        else if (a == "--hold" && i + 1 < argc) hold = atof(argv[++i]);
        else if (a == "--lookahead" && i + 1 < argc) options.lookahead = atoi(argv[++i]);
        else if (a == "--lines") lines = true;
        else if (a == "--horizon" && i + 1 < argc) options.settings.horizon = atoi(argv[++i]);
        else if (a == "--early" && i + 1 < argc) options.settings.early_margin = float(atof(argv[++i]));
        else inputs.push_back(a);
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: cine_director_eval [--map BSP] [--hold S] [--lookahead BLOCKS] [--lines] RECORDING[,TRUTH] ...\n");
        return 2;
    }
    // Seconds become blocks, ten to the second, and adding 0.5 rounds to the nearest: 3 gives 30,
    // and 2.96 gives 30.1, cut to 30.
    options.settings.hold = int(hold * 10 + 0.5);
    // options.map keeps a pointer to this for every run below, so it must outlive the loading
    // block; being static also keeps it off the stack.
    static BspMap map;
    if (!map_path.empty()) {
        std::vector<uint8_t> bytes = ReadFile(map_path);
        Block b;
        BlockInit(&b, bytes.data(), bytes.size());
        b.length = bytes.size();
        if (LoadBSP(&map, &b) != 0) {
            fprintf(stderr, "%s: not a map\n", map_path.c_str());
            return 1;
        }
        options.map = &map;
    }
    // Same order as f below: director, frag leader, random.
    cinetest::DirectorFigures total[3];
    for (const std::string& input : inputs) {
        // The first comma parts the recording from its TRUTH. Without one, find returns npos and
        // substr takes the whole argument as the path.
        const size_t comma = input.find(',');
        const std::string path = input.substr(0, comma);
        const std::vector<uint8_t> file = ReadFile(path);
        const cinetest::DirectorRun run = cinetest::RunDirector(file, options);
        // The recording's own obituaries stand unless a TRUTH is given, which replaces them
        // entirely rather than adding to them.
        std::vector<cinetest::Frag> truth = run.obituaries;
        if (comma != std::string::npos) {
            const std::string other = input.substr(comma + 1);
            if (EndsWith(other, ".dm2")) {
                truth = cinetest::FragsFromRecording(ReadFile(other), run);
            } else {
                std::ifstream in(other);
                std::stringstream text;
                text << in.rdbuf();
                truth = cinetest::FragsFromLog(text.str(), run);
            }
        }
        // All three are scored against the same frags, so their shares compare directly. The index
        // of each entry must match total, which is summed by position.
        const cinetest::DirectorFigures f[3] = {
            cinetest::Measure(run.picks, truth),
            cinetest::Measure(cinetest::LeaderPicks(run, truth, options.settings.hold), truth),
            cinetest::MeasureRandom(run, truth, options.settings.hold),
        };
        printf("\n%s: %zu blocks (%.0f s), %d frags\n\n", path.c_str(), run.picks.size(), run.picks.size() / 10.0,
               f[0].frags);
        // On dead players: the longest stretch and the time in all, the holds
        // cut short on a dead player (how many, how short) and the shortest
        // of the other holds.
        printf("| who            | shown   | killer  | shortest | median | cuts/min | dead, longest | dead, in all | cut short on the dead | other holds, shortest |\n");
        printf("|---|---|---|---|---|---|---|---|---|---|\n");
        // In blocks, as everywhere past the option parsing.
        const int h = options.settings.hold;
        // The leader and best picks are built from the frags being counted, while the random picks
        // take only the recording and the hold. This one random sequence supplies the dead-player
        // columns of the random row; its other columns come from MeasureRandom.
        const std::vector<int> leader = cinetest::LeaderPicks(run, truth, h), random = cinetest::RandomPicks(run, h, 1),
                               best = cinetest::BestPicks(run, truth, h);
        Row("director", f[0], cinetest::MeasureDead(run.picks, run, h));
        Row("frag leader", f[1], cinetest::MeasureDead(leader, run, h));
        Row("random (mean)", f[2], cinetest::MeasureDead(random, run, h));
        Row("best possible", cinetest::Measure(best, truth), cinetest::MeasureDead(best, run, h));
        const std::vector<int> best_alive = cinetest::BestPicks(run, truth, h, DIRECTOR_DEATH_SHOWN);
        Row("best, no corpse", cinetest::Measure(best_alive, truth), cinetest::MeasureDead(best_alive, run, h));
        printf("frags seen from a corpse (a player dead over %.1f s): director %d, frag leader %d, random %d, best %d\n",
               DIRECTOR_DEATH_SHOWN / 10.0, cinetest::FragsSeenFromCorpses(run.picks, run, truth, DIRECTOR_DEATH_SHOWN),
               cinetest::FragsSeenFromCorpses(leader, run, truth, DIRECTOR_DEATH_SHOWN),
               cinetest::FragsSeenFromCorpses(random, run, truth, DIRECTOR_DEATH_SHOWN),
               cinetest::FragsSeenFromCorpses(best, run, truth, DIRECTOR_DEATH_SHOWN));
        if (lines) {
            // Scores the same picks against the frags the director heard itself, so a gap to the
            // first row comes from the difference between the two frag lists, not from other
            // picks.
            Row("(own frags)", cinetest::Measure(run.picks, run.heard), cinetest::MeasureDead(run.picks, run, h));
            // How the frags the director heard match those counted.
            int matched = 0, same_killer = 0;
            // A heard frag matches a counted one with the same victim at most 3 blocks (0.3 s)
            // away on either side: for a frag counted at block 100, those heard from 97 to 103
            // qualify. The inner h hides the hold length of the same name.
            for (const cinetest::Frag& t : truth)
                for (const cinetest::Frag& h : run.heard)
                    if (h.victim == t.victim && h.block >= t.block - 3 && h.block <= t.block + 3) {
                        matched++;
                        same_killer += h.killer == t.killer;
                        if (h.killer != t.killer)
                            printf("  killer told %d heard %d (victim %d, block %lld)\n", t.killer, h.killer, t.victim,
                                   static_cast<long long>(t.block));
                        // The first match settles it, so matched grows by at most one per counted
                        // frag and cannot exceed truth.size().
                        break;
                    }
            printf("heard %zu frags, %d of the %zu counted (%d with their killer)\n", run.heard.size(), matched,
                   truth.size(), same_killer);
            // How the director's dead match the bodies' (player-blocks).
            long both = 0, only_bodies = 0, only_director = 0;
            // Each entry is a mask for one block with a bit per player. With bodies 0110 and
            // director 0011, one player is in both, one (0100) only in the bodies' mask and one
            // (0001) only in the director's. Both vectors are indexed together, so thought_dead
            // needs at least as many entries as dead.
            for (size_t i = 0; i < run.dead.size(); i++) {
                both += __builtin_popcountll(run.dead[i] & run.thought_dead[i]);
                only_bodies += __builtin_popcountll(run.dead[i] & ~run.thought_dead[i]);
                only_director += __builtin_popcountll(~run.dead[i] & run.thought_dead[i]);
            }
            printf("dead: %ld player-blocks both, %ld by the bodies only, %ld by the director only\n", both,
                   only_bodies, only_director);
        }
        // Only the counts are summed, so the closing line weighs every frag equally: 5 of 10 shown
        // and 81 of 90 give 86 %, not the 70 % that averaging the two shares would.
        for (int k = 0; k < 3; k++) {
            total[k].frags += f[k].frags;
            total[k].shown += f[k].shown;
            total[k].killer_shown += f[k].killer_shown;
        }
        if (lines) {
            for (const std::string& l : run.lines)
                printf("  %s\n", l.c_str());
            printf("  frags counted (block killer victim), and [heard by the director]:\n");
            for (const cinetest::Frag& t : truth)
                printf("  %5lld %3d %3d\n", static_cast<long long>(t.block), t.killer, t.victim);
            for (const cinetest::Frag& t : run.heard)
                printf("  [%5lld %3d %3d]\n", static_cast<long long>(t.block), t.killer, t.victim);
        }
    }
    // With a single recording this would only repeat its table.
    if (inputs.size() > 1)
        printf("\nall: director %.1f %%, frag leader %.1f %%, random %.1f %% of %d frags\n", total[0].Share(),
               total[1].Share(), total[2].Share(), total[0].frags);
    return 0;
}
