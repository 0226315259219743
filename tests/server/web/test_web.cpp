// The web side in-process: what a path may name and route to, byte ranges,
// the hand-over from the main loop (newest snapshot wins, events are never
// waited for), the pump's state after a quiet spell, and the frag log kept
// from two readers across seeks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/web/match.h"
#include "server/web/route.h"
#include "server/web/snapshot.h"
#include "server/web/state.h"

namespace {

TEST(WebRoute, PathsThatMayBeRouted)
{
    const std::string longest(WEB_MAX_PATH - 1, 'a');
    const struct {
        std::string path;
        int refused;
    } cases[] = {
        {"/", 0},
        {"/demos/a b.dm2", 0},
        {"/" + longest, 0},
        {"/" + longest + "a", 414},
        {"", 400},
        {"demos/a.dm2", 400},          // not absolute
        {"/demos/a\x01.dm2", 400},     // what a decoded NUL becomes
        {"/demos/a\n.dm2", 400},
        {"/demos/a\x7f.dm2", 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Route_CheckPath(c.path.c_str()), c.refused) << c.path.substr(0, 40);
    EXPECT_EQ(Route_CheckPath(nullptr), 400);

    const char* rest = nullptr;
    const WebRoute* exact = Route_Find("/demos/", &rest);
    const WebRoute* prefix = Route_Find("/demos/x.dm2", &rest);
    ASSERT_TRUE(exact && prefix);
    EXPECT_FALSE(exact->prefix);
    EXPECT_TRUE(prefix->prefix);
    EXPECT_STREQ(rest, "x.dm2");
    EXPECT_TRUE(Route_Find("/picture/a/b.dm2", &rest));
    EXPECT_STREQ(rest, "a/b.dm2");
    for (const char* none : {"/picture/", "/status.jsonx", "/status.json/", "/Status.json", "/events/x", "//"})
        EXPECT_EQ(Route_Find(none, &rest), nullptr) << none;
}

TEST(WebRoute, RecordingNamesFollowTheRuleOfMap)
{
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"match.dm2", true},
        {"finals/day 1/match.rla", true},
        {"MATCH.DM2", true},
        {"....dm2", true},             // dots, but no ".." part
        {"%2e%2e/x.dm2", true},        // decoded once already: a literal name no listing holds
        {"../x.dm2", false},
        {"a/../../x.dm2", false},
        {"a/..", false},
        {"..\\x.dm2", false},
        {"a\\..\\x.dm2", false},
        {"/etc/x.dm2", false},
        {"\\x.dm2", false},
        {"x.txt", false},
        {"x.dm2.txt", false},
        {".dm2", false},
        {"", false},
        {"x\x01.dm2", false},
        {std::string(200, 'a') + ".dm2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Route_RecordingName(c.name.c_str()), c.ok) << c.name.substr(0, 40);
    EXPECT_FALSE(Route_RecordingName(nullptr));
}

TEST(WebRoute, ByteRanges)
{
    const struct {
        const char* header;
        uint64_t size;
        RangeKind kind;
        uint64_t first, last;
    } cases[] = {
        {nullptr, 100, RANGE_NONE, 0, 0},
        {"bytes=0-9", 100, RANGE_PART, 0, 9},
        {"bytes=10-19", 100, RANGE_PART, 10, 19},
        {"bytes=90-", 100, RANGE_PART, 90, 99},
        {"bytes=90-500", 100, RANGE_PART, 90, 99},
        {"bytes=-10", 100, RANGE_PART, 90, 99},
        {"bytes=-500", 100, RANGE_PART, 0, 99},
        {"BYTES= 5-5", 100, RANGE_PART, 5, 5},
        {"bytes=100-", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=-0", 100, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=0-", 0, RANGE_UNSATISFIABLE, 0, 0},
        {"bytes=9-5", 100, RANGE_NONE, 0, 0},
        {"bytes=0-1,3-4", 100, RANGE_NONE, 0, 0},
        {"bytes=-", 100, RANGE_NONE, 0, 0},
        {"bytes=a-b", 100, RANGE_NONE, 0, 0},
        {"bytes=99999999999999999999999-", 100, RANGE_NONE, 0, 0},
        {"items=0-9", 100, RANGE_NONE, 0, 0},
    };
    for (const auto& c : cases) {
        uint64_t first = 7, last = 7;
        const RangeKind kind = Route_Range(c.header, c.size, &first, &last);
        EXPECT_EQ(kind, c.kind) << (c.header ? c.header : "(none)");
        if (kind == RANGE_PART) {
            EXPECT_EQ(first, c.first) << c.header;
            EXPECT_EQ(last, c.last) << c.header;
        }
    }
}

TEST(WebExchange, NewestSnapshotWinsAndEventsAreNeverWaitedFor)
{
    Exchange_Reset();
    EXPECT_EQ(Exchange_Latest(), nullptr);
    for (int i = 1; i <= 3; i++) {
        Exchange_Back()->position = i;
        Exchange_Publish();
    }
    const WebSnapshot* s = Exchange_Latest();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->position, 3) << "a reader that fell behind sees the newest";
    EXPECT_EQ(Exchange_Latest(), s) << "nothing newer: the same one";
    Exchange_Back()->position = 4;
    Exchange_Publish();
    EXPECT_EQ(Exchange_Latest()->position, 4);
    EXPECT_EQ(s->position, 3) << "the buffer the reader held was not written while it was newest";

    // The ring: full is full; the newest are dropped and counted, none waits.
    auto e = std::make_unique<WebEvent>();
    int accepted = 0;
    for (int i = 0; i < WEB_EVENT_RING + 50; i++) {
        e->at = i;
        accepted += Exchange_Post(*e);
    }
    EXPECT_EQ(accepted, WEB_EVENT_RING);
    EXPECT_EQ(Exchange_Dropped(), 50u);
    std::vector<WebEvent> out(WEB_EVENT_RING);
    const int n = Exchange_TakeEvents(out.data(), WEB_EVENT_RING);
    ASSERT_EQ(n, WEB_EVENT_RING);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(out[size_t(i)].at, i);
    EXPECT_TRUE(Exchange_Post(*e)) << "room again once read";
    Exchange_Reset();
}

// A demo state naming players A (slot 0) and B (slot 1), B placed.
struct Named {
    std::unique_ptr<DemoState> ds = std::make_unique<DemoState>();
    Named()
    {
        DM2_Init(ds.get());
        snprintf(ds->configstrings[CS_PLAYERSKINS + 0], CS_SIZE, "A\\male/grunt");
        snprintf(ds->configstrings[CS_PLAYERSKINS + 1], CS_SIZE, "B\\male/grunt");
    }
};

std::vector<MatchFrag> passed;
void Passed(const MatchFrag& f) { passed.push_back(f); }

TEST(WebState, ARequestAfterAQuietSpellGetsTheNewestSnapshot)
{
    // Nobody looks for a while: the pump makes no states meanwhile, and the
    // request that comes next must not be answered from an old one.
    Exchange_Reset();
    State_SetIdleAfter(100);
    State_Start();
    auto publish = [](int64_t position) {
        Exchange_Back()->position = position;
        Exchange_Publish();
    };
    publish(1);
    auto st = State_First(2000);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->snap.position, 1);
    for (int64_t p = 2; p <= 6; p++) {
        publish(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(p == 6 ? 0 : 60));
        if (p == 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // quiet
    }
    st = State_Current();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->snap.position, 6) << "an old state after a quiet spell";
    // A state is made at most every 20 ms; while someone looks, the next
    // snapshot shows up within a frame or so without waiting in the request.
    publish(7);
    bool seen = false;
    for (int i = 0; i < 100 && !seen; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = State_Current()->snap.position == 7;
    }
    EXPECT_TRUE(seen);
    State_Stop();
    State_SetIdleAfter(0);
    Exchange_Reset();
}

TEST(WebMatch, FragLogFromTwoReadersAcrossSeeksAndLevels)
{
    Named n;
    Match_Reset();
    // The key frame builder reads ahead: blocks up to 100.
    Match_Print(10, "A was railed by B\n", n.ds.get());
    Match_Print(10, "A was railed by B\n", n.ds.get()); // a relay's second copy in the block
    Match_Print(40, "B ate A's rocket\n", n.ds.get());
    Match_Print(70, "B cratered.\n", n.ds.get());
    Match_Print(70, "B entered the game\n", n.ds.get()); // no obituary
    Match_Read(100);
    // Playback reaches the same blocks: nothing twice.
    Match_Print(10, "A was railed by B\n", n.ds.get());
    Match_Read(10);
    EXPECT_EQ(Match_Logged(), 3);

    passed.clear();
    for (int64_t at = 1; at <= 45; at++) // playback, block by block
        Match_Advance(at, Passed);
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[0].at, 10);
    EXPECT_EQ(passed[0].ob.killer, 1);
    EXPECT_EQ(passed[1].ob.victim, 1);
    EXPECT_EQ(Match_Score()->frags[0], 1);
    EXPECT_EQ(Match_Score()->frags[1], 1);

    // A seek forward over a frag: counted, not told as an event.
    passed.clear();
    Match_Advance(90, Passed);
    EXPECT_TRUE(passed.empty());
    EXPECT_EQ(Match_Score()->frags[1], 0) << "B's fall";
    // And back: recounted.
    Match_Advance(20, Passed);
    EXPECT_TRUE(passed.empty());
    EXPECT_EQ(Match_Score()->frags[0], 0);
    EXPECT_EQ(Match_Score()->frags[1], 1);

    // Past what the builder has read, playback logs what it plays; a new
    // level starts the count over.
    Match_Print(120, "A was railed by B\n", n.ds.get());
    Match_Read(120);
    Match_Level(130);
    Match_Read(130);
    Match_Print(135, "B was railed by A\n", n.ds.get());
    Match_Read(135);
    Match_Advance(125, Passed);
    EXPECT_EQ(Match_Score()->frags[1], 1) << "recounted to 125: rail, rocket, fall, rail";
    passed.clear();
    for (int64_t at = 126; at <= 140; at++)
        Match_Advance(at, Passed);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(Match_Score()->frags[0], 1);
    EXPECT_EQ(Match_Score()->frags[1], 0);
    Match_Reset();
    EXPECT_EQ(Match_Logged(), 0);
}

} // namespace
