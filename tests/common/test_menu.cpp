/*
 * Drives the menu code through its public calls and checks the item records, cursor and layout
 * text it leaves behind. A test opens a menu on the shared `stack`, fills it between Menu_Start
 * and Menu_Finish, directly or through a show function, then draws or navigates it. Callbacks
 * report through namespace-level variables, which SetUp resets for each fixture test. TearDown
 * closes whatever is still open and compares the zone block count with the one taken at the start,
 * so a leak in the menu code fails the test that caused it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/menu.h"
#include "common/zone.h"
#include "tests/support/hooks.h"

namespace {

// Compared byte for byte at the end of the exact layout test, so spacing counts, including the
// blank after the last quote.
constexpr const char* FOOTER =
    "yv 152 xv 0 string2 \"[ ] move cursor up/down\" "
    "yv 160 string2 \"Enter to select; ' to close\" "
    "yv 168 string2 \"F1 for help\" ";

int selected_key;
MenuItem* selected_item;
// Keeps the item's address, not a copy, so a test can compare it with a slot in the menu's
// `items`. A null `selected_item` afterwards means no callback ran.
void Pick(Menu*, MenuItem* item, int key, MenuItem*)
{
    selected_item = item;
    selected_key = key;
}

// Item list built by the show functions below: 's' = selectable, 'p' = plain.
std::string pattern;
int shows;
// Reads `pattern` when called, so changing it between Menu_Open and Menu_Update changes the
// rebuilt list. Names count from 0 but drawn numbers from 1: the first line of an unscrolled list
// reads "1 item0".
void ShowPattern(Menu* menu)
{
    shows++;
    Menu_Start(menu);
    for (size_t i = 0; i < pattern.size(); i++) {
        std::string text = "item" + std::to_string(i);
        if (pattern[i] == 's')
            Menu_AddItem(text.c_str(), "S", Pick);
        else
            Menu_AddItem(text.c_str(), "");
    }
    Menu_Finish(menu);
}

int closes;
void CountClose(Menu*) { closes++; }

class MenuTest : public ::testing::Test {
protected:
    // Top of the stack. Newer menus come first, and `next` leads to the older ones.
    Menu* stack = nullptr;
    size_t zone_before = 0;
    char text[MAX_LAYOUT];

    void SetUp() override
    {
        ClearOutput();
        // Must be read before the test opens a menu, or TearDown would compare against a count
        // that already includes menu blocks.
        zone_before = Z_Count();
        shows = closes = 0;
        selected_item = nullptr;
        selected_key = 0;
    }
    void TearDown() override
    {
        // Also runs after a failed ASSERT has left a test early, so menus it left open are not
        // mistaken for leaks.
        Menu_CloseAll(&stack);
        EXPECT_EQ(Z_Count(), zone_before) << "menus release all their zone blocks";
    }

    Menu* OpenPattern(const std::string& p)
    {
        // Set before Menu_Open, which already runs the show function once while opening.
        pattern = p;
        Menu_Open(nullptr, &stack, ShowPattern, "");
        return stack;
    }
    std::string Draw(Menu* m)
    {
        Menu_Display(m, text, sizeof text);
        return text;
    }
};

// Plain substring search, so callers include quotes or the "yv" prefix to keep a short text from
// matching elsewhere.
bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(MenuTest, ExactLayoutOfSmallMenu)
{
    Menu_Open(nullptr, &stack, nullptr, "T", "Demo");
    Menu* m = stack;
    // Menu_AddItem takes no menu argument: items go to the list begun by the latest Menu_Start
    // until Menu_Finish hands it over.
    Menu_Start(m);
    Menu_AddItem("Info", "S", Pick);
    Menu_AddItem("--", "A", 1);
    // Option letters take the extra arguments from left to right: 'S' takes Pick, then 'A' takes
    // 2.
    Menu_AddItem("Right", "SA", Pick, 2);
    Menu_AddItem("In", "SI", Pick, 8);
    Menu_Finish(m);
    // Lines start at 56 and step by 8. The plain "--" uses up a row but no number, so "Right" is
    // 2. The cursor line uses string2, the others string.
    EXPECT_EQ(Draw(m), std::string("yv 32 xv 128 string2 \"Demo\" "
                                   "yv 56 xv 0 string2 \"1 Info\" "
                                   "yv 64 xv 106 string \"--\" "
                                   "yv 72 xv 156 string \"2 Right\" "
                                   "yv 80 xv 8 string \"3 In\" ") +
                           FOOTER);
    EXPECT_EQ(m->cursor, 0);
    // The buffer still holds the previous layout here, so an empty result shows that a null menu
    // terminates it afresh.
    EXPECT_EQ(Draw(nullptr), "");
}

// At most ten lines are shown, and `top` moves just far enough to keep the cursor on the last of
// them: cursor 12 gives top 12 - 9 = 3, while cursors up to 9 leave it at 0. Four items end at 56
// + 3 * 8 = 80.
TEST_F(MenuTest, ScrollingTable)
{
    struct Case {
        int count, cursor;
        int top;
        bool up, down;
        int first_y, last_y;
    };
    const Case cases[] = {
        {25, 12, 3, true, true, 56, 128},
        {25, 24, 15, true, false, 56, 128},
        {25, 0, 0, false, true, 56, 128},
        {4, 3, 0, false, false, 56, 80},
        {10, 9, 0, false, false, 56, 128},
        {11, 10, 1, true, false, 56, 128},
    };
    for (const Case& c : cases) {
        Menu* m = OpenPattern(std::string(size_t(c.count), 's'));
        m->cursor = c.cursor;
        std::string s = Draw(m);
        // Labels a failure with both numbers: count 25 and cursor 12 print as 2512.
        SCOPED_TRACE(c.count * 100 + c.cursor);
        EXPECT_EQ(m->top, c.top);
        EXPECT_EQ(Has(s, "\"(Up)\""), c.up);
        EXPECT_EQ(Has(s, "\"(Down)\""), c.down);
        // The text stops at "string" so that it matches both a highlighted line (string2) and a
        // normal one.
        EXPECT_TRUE(Has(s, "yv " + std::to_string(c.first_y) + " xv 0 string"));
        EXPECT_TRUE(Has(s, "yv " + std::to_string(c.last_y) + " xv 0 string"));
        size_t lines = 0;
        for (size_t at = s.find(" item"); at != std::string::npos; at = s.find(" item", at + 1))
            lines++;
        EXPECT_EQ(lines, size_t((c.last_y - c.first_y) / 8 + 1));
        // Numbers follow the row on screen, not the item index: cursor 12 with top 3 is row 10,
        // and 10 % 10 prints "0 item12".
        EXPECT_TRUE(Has(s, "\"" + std::to_string((c.cursor - c.top + 1) % 10) + " item" +
                               std::to_string(c.cursor) + "\""));
        EXPECT_TRUE(Has(s, "string2 \"" + std::to_string((c.cursor - c.top + 1) % 10) + " item"))
            << "the cursor line is highlighted";
        Menu_Close(&stack);
    }
}

TEST_F(MenuTest, ShowsItemsThreeToTwelveAroundCursor)
{
    Menu* m = OpenPattern(std::string(25, 's'));
    m->cursor = 12;
    std::string s = Draw(m);
    EXPECT_TRUE(Has(s, "yv 56 xv 0 string \"1 item3\" "));
    EXPECT_TRUE(Has(s, "yv 128 xv 0 string2 \"0 item12\" ")) << "the tenth number is 0";
    EXPECT_FALSE(Has(s, "item2\""));
    EXPECT_FALSE(Has(s, "item13\""));
    // The scroll marks sit one row outside the list: 48 is above the first line at 56, 136 below
    // the last at 128.
    EXPECT_TRUE(Has(s, "yv 48 xv 0 string2 \"(Up)\" "));
    EXPECT_TRUE(Has(s, "yv 136 xv 0 string2 \"(Down)\" "));
}

// A cursor of -1 means no line is selected. From there "psp" reaches item 1 in both directions,
// while "ppp" has no line to land on and keeps -1.
TEST_F(MenuTest, NavigationWraps)
{
    struct Case {
        const char* items;
        int cursor;
        int after_next, after_prev;
    };
    const Case cases[] = {
        {"sss", 2, 0, 1},  // last wraps to first with Next
        {"sss", 0, 1, 2},  // first wraps to last with Prev
        {"spsp", 2, 0, 0}, // plain lines are skipped
        {"spp", 0, 0, 0},  // cursor at 0, nothing later: stays
        {"ppp", -1, -1, -1},
        {"psp", -1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items + std::to_string(c.cursor));
        Menu* m = OpenPattern(c.items);
        m->cursor = c.cursor;
        Menu_Next(m);
        EXPECT_EQ(m->cursor, c.after_next);
        // Put back so that Menu_Prev starts from the case's cursor and not from where Menu_Next
        // left it.
        m->cursor = c.cursor;
        Menu_Prev(m);
        EXPECT_EQ(m->cursor, c.after_prev);
        Menu_Close(&stack);
    }
    Menu_Next(nullptr);
    Menu_Prev(nullptr);
}

TEST_F(MenuTest, PlainLinesOnlyKeepNoCursor)
{
    Menu* m = OpenPattern("ppp");
    std::string s = Draw(m);
    EXPECT_EQ(m->cursor, -1);
    // Plain text starts at 16, two 8-wide characters in, which lines it up with the text after a
    // number and its blank.
    EXPECT_TRUE(Has(s, "yv 56 xv 16 string \"item0\" "));
    Menu_Select(m, 5);
    EXPECT_EQ(selected_item, nullptr);
}

TEST_F(MenuTest, SelectRunsHighlightedItem)
{
    Menu* m = OpenPattern("psp");
    Draw(m);
    EXPECT_EQ(m->cursor, 1);
    Menu_Select(m, 42);
    EXPECT_EQ(selected_item, &m->items[1]);
    EXPECT_EQ(selected_key, 42);
    // Index 7 lies beyond the three items. Menu_Select has to check the range before it touches
    // `items`, and the next draw repairs the cursor.
    m->cursor = 7; // stale index after a rebuild
    selected_item = nullptr;
    Menu_Select(m, 1);
    EXPECT_EQ(selected_item, nullptr);
    Draw(m);
    EXPECT_EQ(m->cursor, 1) << "an invalid cursor moves to the first selectable line shown";
}

TEST_F(MenuTest, TitlePositionAndOptions)
{
    int values_seen = 0;
    // 't' takes the title, 'i' the id 7, 'c' the close callback and '2' the two values 11 and 22.
    Menu_Open(&values_seen, &stack, nullptr, "tic2", "0123456789", 7, CountClose, 11, 22);
    Menu* m = stack;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->owner, &values_seen);
    EXPECT_STREQ(m->title, "0123456789");
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->close, CountClose);
    ASSERT_EQ(m->value_count, 2);
    EXPECT_EQ(m->values[0], 11);
    EXPECT_EQ(m->values[1], 22);
    EXPECT_EQ(m->cursor, -1);
    // Ten characters start at 104 and the four of "Demo" at 128: each character moves the start 4
    // to the left, which centres 8-wide text on 144.
    EXPECT_TRUE(Has(Draw(m), "yv 32 xv 104 string2 \"0123456789\" "));
    Menu_Close(&stack);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(stack, nullptr);

    // '1' stores 5; the unknown letters are reported in order and the menu still opens. '3' is
    // refused here although Menu_AddItem accepts it.
    Menu_Open(nullptr, &stack, nullptr, "1x3", 5);
    EXPECT_EQ(TestOutput(), "Menu_Open: unknown option 'x'\nMenu_Open: unknown option '3'\n");
    EXPECT_EQ(stack->value_count, 1);
    Menu_Close(&stack);

    ClearOutput();
    Menu_Start(nullptr);
    Menu_Open(nullptr, &stack, nullptr, "");
    Menu_Start(stack);
    EXPECT_EQ(Menu_AddItem("a", "s", Pick), 0);
    // 'a' takes 1, '2' takes 5 and 6, 'i' takes 4. Reordering the letters would require reordering
    // the arguments.
    EXPECT_EQ(Menu_AddItem("b", "a2i", 1, 5, 6, 4), 1);
    EXPECT_EQ(Menu_AddItem("c", "3q5", 10, 20, 30), 2);
    EXPECT_EQ(TestOutput(), "Menu_AddItem: unknown option 'q'\n");
    Menu_Finish(stack);
    ASSERT_EQ(stack->count, 3);
    EXPECT_EQ(stack->items[0].select, Pick) << "'s' works like 'S'";
    EXPECT_EQ(stack->items[1].align, 1);
    EXPECT_EQ(stack->items[1].indent, 4);
    ASSERT_EQ(stack->items[1].value_count, 2);
    EXPECT_EQ(stack->items[1].values[0], 5) << "values take the arguments in order of appearance";
    EXPECT_EQ(stack->items[1].values[1], 6);
    ASSERT_EQ(stack->items[2].value_count, 3);
    EXPECT_EQ(stack->items[2].values[2], 30);
}

TEST_F(MenuTest, BuilderRefusesItemsPastItsCapacity)
{
    Menu_Open(nullptr, &stack, nullptr, "");
    Menu_Start(stack);
    for (int i = 0; i < MAX_MENU_ITEMS; i++)
        ASSERT_EQ(Menu_AddItem("x", "S", Pick), i);
    EXPECT_EQ(Menu_AddItem("overflow", "S", Pick), -1);
    // Repeated to show that a refused item does not advance the count.
    EXPECT_EQ(Menu_AddItem("overflow", "S", Pick), -1);
    Menu_Finish(stack);
    EXPECT_EQ(stack->count, MAX_MENU_ITEMS);
    stack->cursor = MAX_MENU_ITEMS - 1;
    std::string s = Draw(stack);
    // The cursor is on the last item, so top is (MAX_MENU_ITEMS - 1) - 9.
    EXPECT_EQ(stack->top, MAX_MENU_ITEMS - 10);
    EXPECT_LT(s.size(), size_t(MAX_LAYOUT));
}

TEST_F(MenuTest, DisplayIsBoundedBySize)
{
    Menu* m = OpenPattern(std::string(12, 's'));
    char small[64];
    // The filler makes a missing terminator show up as a length of 40 or more, and byte 63 acts as
    // a guard.
    memset(small, 'Z', sizeof small);
    Menu_Display(m, small, 40);
    EXPECT_LT(strlen(small), 40u);
    EXPECT_EQ(small[63], 'Z') << "nothing written past size";
    EXPECT_TRUE(Has(TestOutput(), "strcatf: overflow"));
    small[0] = 'Z';
    Menu_Display(m, small, 0);
    EXPECT_EQ(small[0], 'Z') << "size 0 writes nothing";
}

TEST_F(MenuTest, UpdateRebuildsMatchingAndDrawsTop)
{
    pattern = "ss";
    Menu_Open(nullptr, &stack, ShowPattern, "I", 3);
    Menu_Open(nullptr, &stack, ShowPattern, "I", 4);
    EXPECT_EQ(shows, 2);
    pattern = "sss";
    // A marker that a draw would overwrite. The first update matches the lower menu by its id 3,
    // so the text has to stay "Q".
    text[0] = 'Q';
    text[1] = 0;
    Menu_Update(&stack, text, sizeof text, 3);
    EXPECT_EQ(shows, 3);
    EXPECT_EQ(stack->next->count, 3) << "menus below the top are rebuilt";
    EXPECT_STREQ(text, "Q") << "but not drawn";
    Menu_Update(&stack, text, sizeof text, 4);
    EXPECT_EQ(stack->count, 3);
    EXPECT_TRUE(Has(text, "\"3 item2\""));
}

// A show function receives just its menu, so the stack to close has to reach it this way.
Menu** closing_stack;
int close_mode; // 0 none, 1 close the top menu, 2 close them all
// Once the close call returns, `menu` may be gone, so nothing here or in the caller may use it
// afterwards. The mode has to be 0 during Menu_Open, which runs this function too.
void ShowThenClose(Menu* menu)
{
    ShowPattern(menu);
    if (close_mode == 1)
        Menu_Close(closing_stack);
    else if (close_mode == 2)
        Menu_CloseAll(closing_stack);
}

TEST_F(MenuTest, UpdateSurvivesShowClosingMenus)
{
    closing_stack = &stack;
    pattern = "s";
    close_mode = 0;
    Menu_Open(nullptr, &stack, ShowPattern, "I", 1);
    Menu* below = stack;
    // Both menus share id 1, so one update matches both and has to carry on from the stack as it
    // stands after the top menu has closed itself.
    Menu_Open(nullptr, &stack, ShowThenClose, "I", 1);
    close_mode = 1; // the top menu closes itself while being rebuilt
    Menu_Update(&stack, text, sizeof text, 1);
    EXPECT_EQ(stack, below);
    EXPECT_TRUE(Has(text, "\"1 item0\"")) << "the menu below, now on top, is drawn";

    close_mode = 0;
    Menu_Open(nullptr, &stack, ShowThenClose, "I", 1);
    close_mode = 2;
    Menu_Update(&stack, text, sizeof text, 1);
    EXPECT_EQ(stack, nullptr);
    close_mode = 0;
}

TEST_F(MenuTest, StartReleasesUnfinishedLists)
{
    Menu_Open(nullptr, &stack, nullptr, "");
    Menu_Start(stack);
    // Carries values as well, so TearDown's block count covers them along with the item.
    Menu_AddItem("lost", "2", 1, 2);
    Menu_Start(stack); // never finished: released
    Menu_AddItem("kept", "");
    Menu_Finish(stack);
    Menu_Finish(stack); // a second finish without items empties the list
    EXPECT_EQ(stack->count, 0);
    Menu_Start(stack);
    Menu_AddItem("kept", "");
    Menu_Finish(stack);
    EXPECT_EQ(stack->count, 1);
    Menu_CloseAll(nullptr);
    Menu_Close(nullptr);
}

} // namespace

// Texts come from recordings (player names); a double quote in one must not
// end the layout string early on the client.
TEST_F(MenuTest, QuotesInTextsCannotBreakTheLayout)
{
    // Title and item texts each have their double quotes turned into apostrophes. The searches
    // include the closing quote and the blank, which proves the string ends where it should.
    Menu_Open(nullptr, &stack, nullptr, "T", "a\"b");
    Menu* m = stack;
    Menu_Start(m);
    Menu_AddItem("say \"hi\"", "S", Pick);
    Menu_Finish(m);
    std::string layout = Draw(m);
    EXPECT_NE(layout.find("string2 \"a'b\" "), std::string::npos) << layout;
    EXPECT_NE(layout.find("\"1 say 'hi'\" "), std::string::npos) << layout;
}
