// Where the tests find data the repository does not hold, and what a test does
// when it is missing.
//
// - The real maps and recordings: the directory named by the environment
//   variable CINE_FIXTURES when it is set, else the one CMake was given
//   (-DCINE_FIXTURES=, by default ../shared/fixtures next to the source tree).
// - The stock Quake II programs: CINE_PEERS the same way (../shared/peers).
// - The sample tree the build writes with mksample (maps/sample.bsp,
//   demos/sample.dm2, demos/sample.rla): always there; use it wherever a test
//   needs some map or recording rather than a particular real one.
//
// A test that needs a real file starts with
//     CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2");
// (or CINE_NEED_PEERS("q2ded")) in its body or its fixture's SetUp(); when one
// is missing the test is skipped with a line saying which file, where it was
// looked for and how to point to it, and ctest lists it as not run (the
// macros use GoogleTest's GTEST_SKIP; the functions work anywhere).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace cinetest {

namespace fixtures_detail {

inline std::string FromEnv(const char* var, const char* configured)
{
    const char* v = std::getenv(var);
    return v && *v ? std::string(v) : std::string(configured);
}

inline std::string Missing(const std::string& dir, std::initializer_list<std::string_view> rels, const char* what,
                           const char* var)
{
    std::string gone;
    for (std::string_view rel : rels) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::path(dir) / rel, ec))
            gone += (gone.empty() ? "" : ", ") + std::string(rel);
    }
    if (gone.empty())
        return {};
    return std::string("needs ") + what + " " + gone + ", not found in " + dir + " (set " + var +
           "=DIR when running the tests, or configure with -D" + var + "=DIR)";
}

} // namespace fixtures_detail

#ifdef CINE_FIXTURES
inline std::string FixtureDir() { return fixtures_detail::FromEnv("CINE_FIXTURES", CINE_FIXTURES); }
// A real fixture file by its path under the fixture directory ("maps/base1.bsp").
inline std::string FixturePath(std::string_view rel) { return FixtureDir() + "/" + std::string(rel); }
// Empty when every file is there, else why a test that needs them cannot run.
inline std::string MissingFixtures(std::initializer_list<std::string_view> rels)
{
    return fixtures_detail::Missing(FixtureDir(), rels, "the real fixture", "CINE_FIXTURES");
}
inline bool HaveFixtures(std::initializer_list<std::string_view> rels) { return MissingFixtures(rels).empty(); }
#endif

#ifdef CINE_PEERS
inline std::string PeersDir() { return fixtures_detail::FromEnv("CINE_PEERS", CINE_PEERS); }
inline std::string PeerPath(std::string_view rel) { return PeersDir() + "/" + std::string(rel); }
inline std::string MissingPeers(std::initializer_list<std::string_view> rels)
{
    return fixtures_detail::Missing(PeersDir(), rels, "the stock Quake II peer", "CINE_PEERS");
}
#endif

#ifdef CINE_SAMPLE_DIR
// The basedir of the sample tree the build writes; SamplePath("demos/sample.rla").
inline std::string SampleDir() { return CINE_SAMPLE_DIR; }
inline std::string SamplePath(std::string_view rel) { return SampleDir() + "/baseq2/" + std::string(rel); }
#endif

} // namespace cinetest

#define CINE_NEED_FIXTURES(...)                                                            \
    do {                                                                                    \
        if (std::string cine_why_ = ::cinetest::MissingFixtures({__VA_ARGS__}); !cine_why_.empty()) \
            GTEST_SKIP() << cine_why_;                                                      \
    } while (0)

#define CINE_NEED_PEERS(...)                                                              \
    do {                                                                                    \
        if (std::string cine_why_ = ::cinetest::MissingPeers({__VA_ARGS__}); !cine_why_.empty()) \
            GTEST_SKIP() << cine_why_;                                                      \
    } while (0)
