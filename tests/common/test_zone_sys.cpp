#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "common/sys.h"
#include "common/zone.h"
#include "tests/support/hooks.h"

namespace {

const ZoneHeader* HeaderOf(const void* p) { return static_cast<const ZoneHeader*>(p) - 1; }

TEST(Zone, MallocSizeRuleAndHeader)
{
    struct Case {
        size_t asked;
        uint64_t whole;
    } cases[] = {{0, 32}, {1, 40}, {7, 40}, {8, 40}, {9, 48}, {16, 48}, {17, 56}, {1000, 1032}};
    for (const auto& c : cases) {
        void* p = Z_Malloc(c.asked);
        ASSERT_NE(p, nullptr);
        const ZoneHeader* z = HeaderOf(p);
        EXPECT_EQ(z->size, c.whole) << c.asked;
        EXPECT_EQ(z->tag, 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        memset(p, 0xAB, c.asked); // the whole asked range is usable
        Z_Free(p);
    }
}

TEST(Zone, StrdupSizeRule)
{
    struct Case {
        const char* text;
        uint64_t whole;
    } cases[] = {{"", 40}, {"1234567", 40}, {"12345678", 48}, {"123456789012345", 48}, {"1234567890123456", 56}};
    for (const auto& c : cases) {
        char* s = Z_Strdup(c.text);
        EXPECT_STREQ(s, c.text);
        EXPECT_EQ(HeaderOf(s)->size, c.whole) << c.text;
        EXPECT_GE(HeaderOf(s)->size - sizeof(ZoneHeader), strlen(c.text) + 1);
        Z_Free(s);
    }
}

TEST(Zone, NewBlocksGoToTheFront)
{
    size_t base = Z_Count();
    void* a = Z_Malloc(4);
    void* b = Z_Malloc(4);
    EXPECT_EQ(HeaderOf(b)->next, HeaderOf(a));
    EXPECT_EQ(HeaderOf(a)->prev, HeaderOf(b));
    EXPECT_EQ(HeaderOf(b)->prev, nullptr);
    EXPECT_EQ(Z_Count(), base + 2);
    Z_Free(a);
    Z_Free(b);
    EXPECT_EQ(Z_Count(), base);
}

TEST(Zone, FreeHeadMiddleEndKeepsTheRestLinked)
{
    // Blocks are taken in the order 0..4, so the list runs 4 3 2 1 0.
    struct Order {
        const char* name;
        std::vector<int> free_order;
    } orders[] = {
        {"head", {4}}, {"middle", {2}}, {"end", {0}}, {"head then end", {4, 0}}, {"all but one", {0, 1, 3, 4}},
    };
    for (const auto& o : orders) {
        size_t base = Z_Count();
        void* p[5];
        for (auto& q : p)
            q = Z_Malloc(24);
        bool freed[5] = {};
        for (int i : o.free_order) {
            Z_Free(p[i]);
            freed[i] = true;
        }
        EXPECT_EQ(Z_Count(), base + 5 - o.free_order.size()) << o.name;
        // Each remaining block links to the next remaining one, both ways.
        const ZoneHeader* expect_next = nullptr;
        for (int i = 0; i < 5; i++) {
            if (freed[i])
                continue;
            const ZoneHeader* z = HeaderOf(p[i]);
            if (expect_next) {
                EXPECT_EQ(z->next, expect_next) << o.name << " block " << i;
            }
            if (z->next) {
                EXPECT_EQ(z->next->prev, z) << o.name;
            }
            if (z->prev) {
                EXPECT_EQ(z->prev->next, z) << o.name;
            }
            expect_next = z;
        }
        for (int i = 0; i < 5; i++)
            if (!freed[i])
                Z_Free(p[i]);
        EXPECT_EQ(Z_Count(), base) << o.name;
    }
}

TEST(Zone, FreeNull)
{
    size_t base = Z_Count();
    Z_Free(nullptr);
    EXPECT_EQ(Z_Count(), base);
}

// Z_FreeAll releases memory other tests' globals may still point at, so it runs
// in a child process.
TEST(ZoneDeathTest, FreeAllReleasesEveryBlock)
{
    EXPECT_EXIT(
        {
            bool ok = true;
            for (int i = 0; i < 10; i++)
                Z_Malloc(size_t(i) * 100);
            Z_Strdup("text");
            void* mid = Z_Malloc(8);
            Z_Malloc(8);
            Z_Free(mid);
            Z_FreeAll();
            ok &= Z_Count() == 0;
            Z_FreeAll(); // an empty list is fine
            ok &= Z_Count() == 0;
            void* again = Z_Malloc(0); // the zone works after a full release
            ok &= HeaderOf(again)->size == 32 && HeaderOf(again)->prev == nullptr && HeaderOf(again)->next == nullptr;
            ok &= Z_Count() == 1;
            Z_FreeAll();
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Zone, HugeRequestIsFatal)
{
    try {
        Z_Malloc(SIZE_MAX - 8);
        FAIL() << "a size that wraps was allocated";
    } catch (const FatalError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Z_Malloc: failed on allocation of ", 0), 0u) << e.what();
    }
}

TEST(Clock, MstimeAdvancesAndSleepWaitsAtLeast)
{
    uint64_t t0 = mstime();
    EXPECT_GT(t0, 1500000000000ull); // wall clock in ms, well after 2017
    msleep(30);
    uint64_t t1 = mstime();
    EXPECT_GE(t1 - t0, 30u);
    msleep(0);
    EXPECT_GE(mstime(), t1);
}

// Puts a pipe on descriptor 0 for the duration of a test and restores the old one.
struct StdinPipe {
    int saved = -1;
    int write_end = -1;
    StdinPipe()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        write_end = fds[1];
        clearerr(stdin);
    }
    void Send(const char* text) const { EXPECT_EQ(write(write_end, text, strlen(text)), ssize_t(strlen(text))); }
    void Close()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
    ~StdinPipe()
    {
        Close();
        if (saved >= 0) {
            dup2(saved, 0);
            close(saved);
        }
        clearerr(stdin);
    }
};

TEST(ConsoleInput, ReadsWhatIsReadyAndNeverWaits)
{
    StdinPipe in;
    ASSERT_GE(in.write_end, 0);
    EXPECT_EQ(read_line(), nullptr); // nothing pending: returns at once

    in.Send("map demo1\n");
    char* line = read_line();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "map demo1\n");
    EXPECT_EQ(read_line(), nullptr);

    // Two lines arriving together are both delivered, not left in a stdio buffer
    // where the next poll cannot see them.
    in.Send("one\ntwo\n");
    line = read_line();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "one\n");
    line = read_line();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "two\n");
    EXPECT_EQ(read_line(), nullptr);

    // An overlong line comes in pieces of at most 1023 characters.
    std::string big(1500, 'x');
    big += "\n";
    in.Send(big.c_str());
    line = read_line();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(strlen(line), 1023u);
    line = read_line();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(strlen(line), 478u);

    // End of input gives null, without waiting.
    in.Close();
    EXPECT_EQ(read_line(), nullptr);
    EXPECT_EQ(read_line(), nullptr);
}

} // namespace
