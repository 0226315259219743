// A running cinehall on a free port over a temporary game tree, for
// integration tests and benchmarks.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "common/dm2.h"
#include "tests/support/gametree.h"
#include "tests/support/proc.h"

namespace cinetest {

struct Served {
    GameTree tree;
    ServerProcess proc;
    uint16_t port = 0;

    // cinehall +set basedir <tree> +set port <free> [extra...] +map <demo>, then
    // waits until its console answers (the command line has run by then). A port
    // taken in between is retried with another. False when it never came up.
    bool Start(const std::string& demo, const std::vector<std::string>& extra = {}, int timeout_ms = 30000);
    // Sends a console line and waits until the console has run it.
    bool Console(const std::string& line, int timeout_ms = 15000);
    // Output lines printed between the marker echoes around one console line.
    std::vector<std::string> ConsoleOutput(const std::string& line, int timeout_ms = 15000);
};

// A demo's header as the codec reads it (configstrings filled like the server's).
struct DemoHeader {
    std::unique_ptr<DemoState> state;
    int blocks = -1;
};
DemoHeader ReadDemoHeader(const std::string& path);

} // namespace cinetest
