// The sample game tree that mksample writes (a map of its own and a client
// and a relay recording on it), for tests that need a second map with
// recordings made on it.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/proc.h"

namespace gametest {

// Its baseq2 directory, written once per test program and removed at exit;
// empty when the tool cannot be run.
inline const std::string& SampleTree()
{
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cinegame-sample-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            return std::string();
        static const std::string root = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        if (cinetest::RunProgram({CINE_BIN_DIR "/mksample", tmpl}, 30000).status != 0)
            return std::string();
        return tmpl + "/baseq2";
    }();
    return dir;
}

} // namespace gametest
