// The front page in a real browser: Debian's chromium, headless, driven by
// playwright-core from tests/node (page_probe.mjs), loads "/" from a running
// cinehall playing a shared recording with spectators attached; what the
// page shows once its script has run must be the server's: the spectators
// and whom they follow, the recording's players, and the radar's points
// moving between two reads.
#include <sys/stat.h>

#include <set>

#include "common/match_trace.h"
#include "common/pack.h"
#include "tests/e2e/web.h"

namespace e2e {
namespace {

// Tries each PATH entry in order and returns the first path this process may execute. An empty
// result means not found, which the test turns into a skip.
std::string Which(const std::string& program)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The bound is <= because the last entry has no colon after it: for "/usr/bin:/bin" (13
    // characters) the entries start at 0 and 9, then `at` becomes 14 and the loop ends.
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

TEST(WebBrowser, ChromiumRendersSpectatorsPlayersAndAMovingRadar)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    const std::string node = Which("node"), browser = Which("chromium");
    const std::string node_dir = std::string(CINE_SOURCE_DIR) + "/tests/node";
    struct stat st;
    if (node.empty() || browser.empty())
        GTEST_SKIP() << "node or chromium not installed (scripts/deps.sh installs both)";
    if (stat((node_dir + "/node_modules/playwright-core").c_str(), &st) != 0)
        GTEST_SKIP() << "playwright-core not installed: run npm ci in " << node_dir;

    WebServed w;
    ASSERT_TRUE(w.Start(kLongDemo, {"+set", "hostname", "browser test"})) << w.s.proc.Output();
    Audience crowd(w.s.port, {"erin", "frank"});
    ASSERT_TRUE(crowd.SignOn());
    crowd.Command(1, "player 0");
    crowd.Start();
    // Both spectators must be in the server's own status before the browser loads the page, or a
    // missing row could be mere timing.
    ASSERT_TRUE(StatusWhen(w.http, [](const Json& j) { return j["spectators"].size() == 2; }).is_object());

    const std::string url = "http://127.0.0.1:" + std::to_string(w.http) + "/";
    const RunResult r = RunProgram({node, node_dir + "/page_probe.mjs", url, browser}, 90000);
    // Stopped only after the probe has returned, so the spectators are attached during both of its
    // reads.
    crowd.Stop();
    const size_t at = r.output.find("PROBE ");
    ASSERT_NE(at, std::string::npos) << r.output.substr(0, 2000);
    // The report is the rest of the line after the six characters of "PROBE ". With exceptions
    // turned off, malformed JSON gives a discarded value, which the next check reports along with
    // the output.
    const Json report = Json::parse(r.output.substr(at + 6, r.output.find('\n', at) - at - 6), nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.output.substr(0, 2000);
    // Checked before the exit status, whose ASSERT would end the test without showing the page's
    // own errors.
    EXPECT_TRUE(report["errors"].empty()) << report["errors"];
    ASSERT_EQ(r.status, 0) << r.output.substr(0, 2000);
    const Json& first = report["first"];
    const Json& second = report["second"];

    std::map<std::string, std::string> following;
    for (const Json& s : second["spectators"])
        following[s["name"]] = s["following"];
    ASSERT_EQ(following.size(), 2u) << second["spectators"];
    // The two expected values differ, so a page giving every row the same text fails.
    EXPECT_EQ(following["erin"], "Ranger");
    EXPECT_EQ(following["frank"], "\u2014") << "nobody";

    // The expected names are read straight from the recording, independently of the server. As
    // sets, they compare without regard to row order.
    MatchTrace trace;
    PackHandle* f = pfopen(FixturePath(std::string("demos/") + kLongDemo).c_str(), "rb");
    ASSERT_TRUE(f && MatchTrace_Read(f, &trace));
    pfclose(f);
    std::set<std::string> want, shown;
    for (const TracePlayer& p : trace.players)
        want.insert(p.name);
    for (const Json& p : second["players"])
        shown.insert(p["name"].get<std::string>());
    EXPECT_EQ(shown, want);

    // The radar: the players with places, moved by the script between reads.
    ASSERT_FALSE(first["radar"].empty());
    ASSERT_FALSE(second["radar"].empty());
    EXPECT_GT(second["updates"].get<int>(), first["updates"].get<int>() + 5) << "places keep coming";
    // Keyed by player number, so the order of points may change between reads; a player missing
    // from the first read is not counted as moved.
    std::map<int, Json> before;
    for (const Json& d : first["radar"])
        before[d["num"]] = d;
    int moved = 0;
    for (const Json& d : second["radar"]) {
        EXPECT_NE(d["transform"].get<std::string>().find("translate("), std::string::npos);
        auto it = before.find(d["num"]);
        if (it != before.end() && (it->second["x"] != d["x"] || it->second["y"] != d["y"]))
            moved++;
    }
    // One moved point is enough, as a player may stand still between the reads.
    EXPECT_GT(moved, 0) << first["radar"] << " then " << second["radar"];
    EXPECT_NE(first["clock"], second["clock"]) << "the position moves on";
    EXPECT_TRUE(second["copyShown"].get<bool>()) << "the copy button appears with the script";
}

} // namespace
} // namespace e2e
