/*
 * Turns typed commands and choices on the Replay page into requests stored on the client. Both
 * routes end in Replay_Move, Replay_Hold and Replay_GoLive, which write only replay_move,
 * replay_hold and replay_live and leave the timeline itself alone. What the page and the status
 * text show is read back from the timeline, so it follows a request only once that has been
 * carried out.
 */
#include "server/view/replay.h"

#include <climits>
#include <cstring>

#include "common/cmd.h"
#include "common/info.h"
#include "common/menu.h"
#include "common/menu_pages.h"
#include "common/zone.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/view/menus.h"

bool (*replay_available)();

namespace {

constexpr int64_t kBlocksPerSecond = 10;

bool Available() { return replay_available && replay_available(); }

// A queued move stays within what a frame can reach either way.
void AddMove(Client* cl, int64_t blocks)
{
    // Summed in 64 bits so that the addition cannot overflow before the clamp; the limit, 3600 *
    // 10 * 4 = 144000 blocks, fits the 32-bit field again.
    int64_t move = int64_t(cl->replay_move) + blocks;
    const int64_t limit = int64_t(REPLAY_MAX_SECONDS) * kBlocksPerSecond * 4;
    move = move < -limit ? -limit : move > limit ? limit : move;
    cl->replay_move = int32_t(move);
}

void Usage(Client* cl, const char* cmd)
{
    BlockPrintf(&cl->datagram, 2, "Usage: %s [seconds]: %d when none, 0.1 to %d, or m:ss\n", cmd,
                REPLAY_DEFAULT_SECONDS, REPLAY_MAX_SECONDS);
}

// The page items pass blocks, not seconds: 100 blocks are 10 seconds.
void SelectBack10(Menu* m, MenuItem*, int, MenuItem*) { Replay_Move(static_cast<Client*>(m->owner), -100); }
void SelectBack30(Menu* m, MenuItem*, int, MenuItem*) { Replay_Move(static_cast<Client*>(m->owner), -300); }
void SelectAhead10(Menu* m, MenuItem*, int, MenuItem*) { Replay_Move(static_cast<Client*>(m->owner), 100); }
void SelectHold(Menu* m, MenuItem*, int, MenuItem*) { Replay_Hold(static_cast<Client*>(m->owner)); }
void SelectLive(Menu* m, MenuItem*, int, MenuItem*) { Replay_GoLive(static_cast<Client*>(m->owner)); }

} // namespace

int64_t Replay_ParseSeconds(const char* text)
{
    // Digits, at most one colon between minutes and seconds, and a fraction
    // of a second at the end; no sign.
    const char* p = text;
    double seconds = 0;
    // One pass per part, each shifting the earlier one up by 60: "1:30" gives 1, then 1 * 60 + 30
    // = 90 seconds, so 900 blocks. An empty part, as in "1:", fails the digit test.
    for (int parts = 1;; parts++) {
        if (*p < '0' || *p > '9' || parts > 2)
            return -1;
        double v = 0;
        // The cap stops a long run of digits from growing past what the later cast to int64_t can
        // hold.
        for (; *p >= '0' && *p <= '9'; p++)
            if ((v = v * 10 + (*p - '0')) > 1e6)
                return -1;
        // Seconds after a colon stay below 60, so "1:75" is refused while a plain "75" is
        // accepted.
        if (parts > 1 && v >= 60)
            return -1;
        if (*p == '.') {
            double scale = 0.1;
            if (*++p < '0' || *p > '9')
                return -1;
            for (; *p >= '0' && *p <= '9'; p++, scale /= 10)
                v += (*p - '0') * scale;
            // A fraction must end the text: "1.5:30" is refused.
            if (*p)
                return -1;
        }
        seconds = seconds * 60 + v;
        if (!*p)
            break;
        if (*p++ != ':')
            return -1;
    }
    // Rounds to the nearest block: "2.46" becomes 25, while "0.04" becomes 0 and is refused below.
    const int64_t blocks = int64_t(seconds * kBlocksPerSecond + 0.5);
    if (blocks < 1 || blocks > int64_t(REPLAY_MAX_SECONDS) * kBlocksPerSecond)
        return -1;
    return blocks;
}

bool Replay_Command(Client* cl)
{
    const char* cmd = Cmd_Argv(0);
    const bool back = Q_stricmp(cmd, "back") == 0, ahead = Q_stricmp(cmd, "ahead") == 0;
    const bool hold = Q_stricmp(cmd, "hold") == 0, live = Q_stricmp(cmd, "golive") == 0;
    if (!back && !ahead && !hold && !live)
        return false;
    // Still true: the word was one of the four, even though nothing is done with it yet.
    if (cl->state != CS_ACTIVE)
        return true;
    if (!Available()) {
        BlockPrintf(&cl->datagram, 2, "This recording cannot be replayed\n");
        return true;
    }
    if (hold) {
        Replay_Hold(cl);
    } else if (live) {
        Replay_GoLive(cl);
    } else {
        int64_t blocks = int64_t(REPLAY_DEFAULT_SECONDS) * kBlocksPerSecond;
        // Without an argument the default stays in blocks; a failed parse leaves -1 there, but the
        // usage line returns before it could be used as a move.
        if (Cmd_Argc() > 2 || (Cmd_Argc() == 2 && (blocks = Replay_ParseSeconds(Cmd_Argv(1))) < 0)) {
            Usage(cl, back ? "back" : "ahead");
            return true;
        }
        Replay_Move(cl, back ? -blocks : blocks);
    }
    return true;
}

// State and availability are checked here too, because the page items call this without passing
// through Replay_Command.
void Replay_Move(Client* cl, int32_t blocks)
{
    if (cl->state == CS_ACTIVE && Available())
        AddMove(cl, blocks);
}

// A toggle: two calls before the request is taken up cancel each other.
void Replay_Hold(Client* cl)
{
    if (cl->state == CS_ACTIVE && Available())
        cl->replay_hold ^= 1;
}

void Replay_GoLive(Client* cl)
{
    if (cl->state != CS_ACTIVE)
        return;
    cl->replay_live = 1;
    cl->replay_move = 0;
    cl->replay_hold = 0;
}

const char* Replay_Where(const Client* cl) { return OnSharedTimeline(cl) ? "live" : TimelineOf(cl)->shown; }

void Replay_Changed(Client* cl)
{
    // The whole stack is searched, since the Replay page may lie beneath another one.
    for (Menu* m = cl->menu; m; m = m->next)
        if (m->id == MENU_EXTRA) {
            Menu_Update(&cl->menu, cl->layout, MAX_LAYOUT, MENU_EXTRA);
            UpdateLayout(cl);
            return;
        }
}

bool Replay_Offered() { return Available(); }

void ReplayMenu_Show(Menu* menu)
{
    const Client* cl = static_cast<const Client*>(menu->owner);
    if (!menu->title)
        menu->title = Z_Strdup("Replay");
    // Replay_Changed finds the page by this id.
    if (menu->id == 0)
        menu->id = MENU_EXTRA;
    Menu_Start(menu);
    Menu_AddItem(va("Watching:  %s", Replay_Where(cl)), "");
    Menu_AddItem("Back 10 seconds", "S", SelectBack10);
    Menu_AddItem("Back 30 seconds", "S", SelectBack30);
    Menu_AddItem("Ahead 10 seconds", "S", SelectAhead10);
    // The label follows the timeline's held state, not the queued replay_hold.
    Menu_AddItem(TimelineOf(cl)->held ? "Play on" : "Hold", "S", SelectHold);
    Menu_AddItem("Go live", "S", SelectLive);
    Menu_AddItem("", "");
    Menu_AddItem("Or bind keys: back, ahead,", "");
    Menu_AddItem("hold, golive", "");
    Menu_Finish(menu);
}
