// Program entry and the main loop: console input, the datagrams of each turn
// routed to the handshake or to their client, frame ticks and the send step.
#include "server/main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/sys.h"
#include "server/config.h"
#include "server/console.h"
#include "server/core/cvar.h"
#include "server/core/settings.h"
#include "server/core/server.h"
#include "server/net/clients.h"
#include "server/net/download.h"
#include "server/net/master.h"
#include "server/net/net.h"
#include "server/net/query.h"
#include "server/net/signon.h"
#include "server/play/ahead.h"
#include "server/play/demo.h"
#include "server/play/live.h"
#include "server/play/playback.h"
#include "server/play/playlist.h"
#include "server/play/seek.h"
#include "server/play/source.h"
#include "server/play/timeline.h"
#include "server/rcon.h"
#include "server/view/chat.h"
#include "server/view/directed.h"
#include "server/view/menus.h"
#include "server/view/replay.h"
#include "server/view/send.h"
#include "server/view/spectator.h"
#include "server/view/view.h"
#include "server/web/web.h"

namespace {

constexpr uint64_t kIdleMs = 100;
constexpr uint64_t kMaxSleepMs = 1000;
constexpr size_t kConsoleLine = 1024; // read_line's buffer
// Requests answered per connectionless datagram. A client sends one; a 64 KB
// datagram of "getchallenge" lines would otherwise cost thousands of table
// lookups and replies (to an address that may be spoofed) in one turn.
constexpr int kRequestsPerDatagram = 8;

uint64_t next_frame;
// Playback waits for its first spectator: the last tick found nobody in the
// game. The first to enter starts it at once, with the frame it stands at.
bool waiting_for_spectator;

// A stop asked for by a signal (SIGTERM from a service manager, ^C, a
// hang-up): the handler only notes it and wakes the wait through a pipe;
// the loop ends the server as `quit` does.
volatile sig_atomic_t stop_signal;
int wake_pipe[2] = {-1, -1};

void OnStopSignal(int sig)
{
    stop_signal = sig;
    if (wake_pipe[1] >= 0) {
        const char c = 0;
        [[maybe_unused]] ssize_t n = write(wake_pipe[1], &c, 1);
    }
}

void CatchStopSignals()
{
    if (pipe(wake_pipe) == 0)
        for (int fd : wake_pipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // A console whose reader went away (a closed pipe) must not end the server.
    signal(SIGPIPE, SIG_IGN);
}

void StopOnSignal()
{
    const int sig = stop_signal;
    const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "a signal";
    Com_Printf("Server shutting down (%s)\n", name);
    ExitServer(0, "Server shutting down\n");
}
// Set while the tail of an over-long console line is still arriving.
bool discarding_line;
// Whether the wait watches standard input, whether it saw it readable, and
// whether it ended for datagrams alone while watching it (then the console
// has nothing to read and the next turn of the loop need not look).
bool console_watched = true;
bool console_ready;
bool console_quiet;
// When an unwatched standard input (at its end) is looked at again.
uint64_t next_console_look;
// Standard input was seen at its end (and no line came since).
bool console_ended;

// Work on the clock while the server runs, every `every` ms from the first
// turn: at the start of a turn (before the datagrams), or, for work that can
// wait for a quiet moment, when the loop is about to wait for input.
enum TaskTime { kTurnStart, kIdle };
struct Task {
    uint64_t every;
    TaskTime when;
    void (*run)();
    uint64_t next;
};
Task tasks[] = {
    {3000, kTurnStart, ExpireChallenges, 0},
    {10000, kIdle, Net_ReportDrops, 0},
    {0, kIdle, Seek_Idle, 0},
    {0, kIdle, Web_Idle, 0},
};

// Incoming datagrams are received here, several per call; the receive path
// never allocates.
constexpr int kReceiveBatch = 64;
// With many clients their datagrams are read in batches: after a read finds
// some, the next waits this long, so that a steady stream from thousands of
// clients wakes the loop some hundred times a second, not once a datagram.
// (A stock server reads its clients once a frame.) From a few hundred
// clients on the gap is longer: each wake-up costs about as much as reading
// a handful of datagrams.
constexpr uint64_t kReadGapMs = 2;
constexpr uint64_t kCrowdReadGapMs = 5;
constexpr int kBatchedReadClients = 32;
constexpr int kCrowdReadClients = 128;
uint64_t last_read;
uint8_t in_storage[kReceiveBatch][MAX_DATAGRAM + 1];

// Connectionless requests: the word, the argument counts accepted (the word
// included), the handler. A known word with another count is ignored; an
// unknown word is logged.
struct Request {
    const char* name;
    int min_argc, max_argc;
    void (*handler)(const NetAddress* from);
};
constexpr Request kRequests[] = {
    {"getchallenge", 1, 1, GetChallengeRequest},
    {"connect", 5, 5, ConnectRequest},
    {"status", 1, MAX_CMD_ARGS, StatusRequest},
    {"info", 1, MAX_CMD_ARGS, InfoRequest},
    {"ping", 1, MAX_CMD_ARGS, PingRequest},
    {"ack", 1, MAX_CMD_ARGS, AckRequest},
    {"rcon", 1, MAX_CMD_ARGS, RconRequest},
};

} // namespace

void HandleConnectionless(const NetAddress* from)
{
    const char* cmd = Cmd_Argv(0);
    for (const Request& r : kRequests)
        if (strcmp(cmd, r.name) == 0) {
            if (Cmd_Argc() >= r.min_argc && Cmd_Argc() <= r.max_argc)
                r.handler(from);
            return;
        }
    BadConnectionless(from);
}

uint64_t Server_FrameInterval()
{
    // Truncated to whole milliseconds, but never 0: a huge timescale must not turn
    // the loop into a spin.
    double ms = 100.0 / double(server.timescale ? server.timescale->value : 1.0f);
    if (!(ms >= 1.0))
        return 1;
    if (ms > 3600000.0)
        return 3600000;
    return uint64_t(ms);
}

// Console input of one turn. A line that does not end in a newline is either the
// first 1023 characters of a longer line or the last, unterminated line of the
// input; both are dropped whole, so no tail of a long line can run as a command.
static void ReadConsole()
{
    if (Live_StdinTaken()) {
        console_watched = console_ready = false; // standard input is a recording now
        return;
    }
    char* line = read_line();
    if (!line) {
        // Readable but no line: the end of the input (or a closed descriptor).
        // The loop stops waiting on it, but still looks now and then (every
        // 100 ms), so a descriptor that is replaced or a terminal that is
        // typed at again is still read.
        if (console_ready) {
            console_watched = false;
            console_ended = true;
        }
        console_ready = false;
        return;
    }
    console_ended = false;
    console_watched = true;
    console_ready = false;
    size_t len = strlen(line);
    if (len == 0 || line[len - 1] != '\n') {
        if (len >= kConsoleLine - 1) {
            if (!discarding_line)
                Com_Printf("Console line over %d characters discarded\n", int(kConsoleLine - 1));
            discarding_line = true;
        }
        return;
    }
    if (discarding_line) {
        discarding_line = false;
        return;
    }
    Cmd_AddText(&server.console_text, line);
    Console_Run();
}

// Waits up to ms for a console line or a datagram, whichever comes first.
static void WaitForInput(uint64_t ms)
{
    if (stop_signal)
        return;
    if (ms > kMaxSleepMs)
        ms = kMaxSleepMs;
    // Right after a read, with many clients, the socket is left out for a
    // moment: the turn after it reads what came meanwhile in one go, without
    // a wake-up for each datagram.
    const uint64_t now = mstime();
    const uint64_t gap_ms = server.numclients >= kCrowdReadClients ? kCrowdReadGapMs : kReadGapMs;
    const bool gap = server.socket >= 0 && server.numclients >= kBatchedReadClients && now < last_read + gap_ms;
    if (gap && last_read + gap_ms - now < ms)
        ms = last_read + gap_ms - now;
    pollfd fds[3 + SOURCE_MAX_FDS];
    nfds_t n = 0;
    if (console_watched)
        fds[n++] = pollfd{0, POLLIN, 0};
    if (server.socket >= 0 && !gap)
        fds[n++] = pollfd{server.socket, POLLIN, 0};
    if (wake_pipe[0] >= 0)
        fds[n++] = pollfd{wake_pipe[0], POLLIN, 0};
    // The recording's transfers (an HTTP source) wake the wait too.
    const nfds_t ours = n;
    n += nfds_t(Source_PollFds(fds + n, SOURCE_MAX_FDS));
    ms = Source_WaitMs(ms);
    int r = poll(fds, n, int(ms < kMaxSleepMs ? ms : kMaxSleepMs));
    if (r > 0)
        Source_Events(fds + ours, int(n - ours));
    console_quiet = false;
    if (console_watched && r > 0) {
        if (fds[0].revents) {
            console_ready = true;
            if (fds[0].revents & POLLNVAL)
                console_watched = false;
        } else {
            console_quiet = true;
        }
    }
}

static void RunTasks(TaskTime when, uint64_t now)
{
    for (Task& t : tasks)
        if (t.when == when && now >= t.next) {
            t.run();
            t.next = now + t.every;
        }
}

// Whether any spectator is in the game. Slots fill from the front, so this
// usually stops at the first.
static bool AnyoneWatching()
{
    for (int i = 0; i < server.maxclients && server.clients; i++)
        if (server.clients[i].state == CS_ACTIVE)
            return true;
    return false;
}

// Frame tick: one demo block of the shared timeline (unless it is paused) and
// of every other timeline that plays, and every active client's view, while
// anyone is in the game. False when the demo failed to play (the server may
// have stopped).
static bool FrameTick()
{
    // The recording advances once a spectator is in the game, not while one
    // only signs on: who joins an idle server sees it from where it stands.
    waiting_for_spectator = !AnyoneWatching() && !Live_Advances();
    if (waiting_for_spectator)
        return true;
    if (!Seek_Paused()) {
        if (Playlist_Frame())
            return true; // the next recording: its spectators are reconnecting
        if (server.demo && Live_BlockDue() && Playlist_Parse() < 0)
            return false;
        // Just ended: the next recording of the playlist starts on this tick.
        if (!server.demo && Playlist_Frame())
            return true;
    }
    if (server.state == 1)
        Timeline_Frame();
    if (server.state == 1)
        Ahead_Frame();
    if (server.state == 1)
        for (int i = 0; i < server.maxclients; i++) {
            if (i + 1 < server.maxclients)
                PrefetchClient(&server.clients[i + 1]);
            if (server.clients[i].state == CS_ACTIVE)
                BuildClientFrame(&server.clients[i]);
        }
    return true;
}

// One turn; the console is read at its start when look_at_console is set.
static void Turn(bool look_at_console)
{
    uint64_t t0 = mstime();
    if (look_at_console)
        ReadConsole();
    if (server.wait_until < t0)
        Console_Run();
    if (const char* retry = Live_Poll())
        Playlist_Retry(retry);

    if (server.state != 1) {
        Web_Publish();
        Web_Idle();
        WaitForInput(kIdleMs);
        return;
    }

    RunTasks(kTurnStart, mstime());
    ReadPackets();
    if (server.state != 1)
        return;
    Master_Frame(mstime());

    // Frames go out on each tick; with no ticks (timescale 0 or below) the
    // clients still get their packets, keep-alives and time-outs every 100 ms;
    // a pause stops the ticks the same way, unless other timelines play.
    const float timescale = server.timescale ? server.timescale->value : 1.0f;
    const bool ticking = timescale > 0.0f && (!Seek_Paused() || Timeline_Busy());
    const uint64_t interval = ticking ? Server_FrameInterval() : kIdleMs;
    uint64_t now = mstime();
    if (now >= next_frame) {
        const uint64_t due = next_frame;
        bool played = !ticking || FrameTick();
        now = mstime();
        // A frame after this one was due, so that the time a tick takes (many
        // clients) does not stretch every frame; a tick late by more than a
        // frame starts the count again.
        const uint64_t step = Live_Interval(interval);
        next_frame = due != 0 && now < due + step ? due + step : now + step;
        if (!played) {
            // A demo that keeps failing is retried at the frame pace, not in a spin.
            WaitForInput(interval);
            return;
        }
        if (server.state != 1)
            return;
        SendClientMessages();
        Web_Publish();
    }

    // Until the next frame is due, handle input as it arrives. The wait is
    // bounded by one interval, so a wall clock set backwards cannot stall the
    // loop, and by a second, so that at a very slow timescale the console and
    // the clients are still served and keep-alives still go out.
    now = mstime();
    if (server.state == 1 && next_frame > now) {
        RunTasks(kIdle, now);
        now = mstime();
        uint64_t wait = next_frame > now ? next_frame - now : 0;
        WaitForInput(wait < interval ? wait : interval);
    }
}

void Server_Turn() { Turn(true); }

// The qport of a sequenced datagram, 0 for a connectionless or short one.
static uint16_t SequencedQport(const Datagram& d)
{
    if (d.length < 10 || memcmp(d.data, "\xFF\xFF\xFF\xFF", 4) == 0)
        return 0;
    return uint16_t(d.data[8] | d.data[9] << 8);
}

void ReadPackets()
{
    static Datagram batch[kReceiveBatch];
    for (int i = 0; i < kReceiveBatch; i++)
        if (!batch[i].data)
            batch[i] = Datagram{in_storage[i], MAX_DATAGRAM, 0, {}};
    for (;;) {
        if (server.state != 1 || server.socket < 0)
            return;
        int n = Net_ReceiveBatch(server.socket, batch, kReceiveBatch);
        if (n < 0) {
            // The socket itself failed: nothing more can be heard on it.
            static constexpr char kText[] = "Error reading from socket\n";
            PrintText(kText);
            StopServer(kText);
            return;
        }
        if (n > 0)
            last_read = Net_Clock();
        // The senders' slots are looked up for the whole batch first, so that
        // their memory is on its way while the first datagram is handled.
        for (int i = 0; i < n; i++)
            if (uint16_t qport = SequencedQport(batch[i]))
                PrefetchSender(&batch[i].from, qport);
        // The replies to a batch leave together.
        Net_BeginBatch(server.socket);
        for (int i = 0; i < n && server.state == 1; i++) {
            Block b;
            BlockInit(&b, batch[i].data, MAX_DATAGRAM);
            b.length = batch[i].length;
            ProcessPacket(&b, &batch[i].from);
        }
        Net_EndBatch();
        // A short batch emptied the socket; what arrives later wakes the wait.
        if (n < kReceiveBatch)
            return;
    }
}

void ProcessPacket(Block* msg, const NetAddress* from)
{
    BlockRewindRead(msg);
    uint32_t w1 = ReadULong(msg);
    if (ReadOverflow(msg))
        return;
    if (w1 == 0xFFFFFFFFu) {
        // Lines end at a newline or a NUL; a tail without either is ignored. Each
        // line is copied out so the text can be terminated without touching the datagram.
        static char line[MAX_DATAGRAM + 1];
        uint64_t start = msg->readpos;
        int requests = 0;
        for (uint64_t i = start; i < msg->length && requests < kRequestsPerDatagram; i++) {
            uint8_t c = msg->data[i];
            if (c != '\n' && c != 0)
                continue;
            uint64_t len = i - start;
            if (len) {
                memcpy(line, msg->data + start, len);
                line[len] = 0;
                Cmd_TokenizeString(line);
                if (Cmd_Argc() > 0) {
                    requests++;
                    HandleConnectionless(from);
                }
                // Handling may have stopped the server (a send error path never does,
                // but the request handlers are free to).
                if (server.state != 1)
                    return;
            }
            start = i + 1;
        }
        return;
    }
    uint32_t w2 = ReadULong(msg);
    uint16_t qport = ReadShort(msg);
    if (ReadOverflow(msg))
        return;
    if (Client* cl = FindClient(from, qport)) {
        const bool was_in = cl->state == CS_ACTIVE;
        ParseClientPacket(msg, cl, w1, w2);
        if (!was_in && cl->state == CS_ACTIVE) {
            // In the game: playback that waited for a spectator starts now;
            // otherwise the frame it stands at goes out at once, with the
            // rest of the sign-on, rather than at the next tick.
            if (waiting_for_spectator) {
                next_frame = 0;
            } else {
                SendClientPackets(cl, true);
                return;
            }
        }
        // An acknowledgement may have freed the way for more reliable data (the
        // next chunk of a download among it), a sign-on command may have queued
        // a reply: either goes out now.
        Download_Write(cl);
        SendReliableUnit(cl);
    }
}

void Server_Main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Config_Options(argc, argv);
    CatchStopSignals();
    Com_Printf("cinehall %s\n", CINEHALL_VERSION);
    server.socket = -1;
    srand(unsigned(time(nullptr)));
    if (Net_Init() < 0)
        Sys_Error("Error: Unable to initialize sockets\n");
    Server_Init();
    Config_Start(argc, argv);
    for (;;) {
        if (stop_signal)
            StopOnSignal();
        // Standard input is read when the wait saw it readable or could not
        // tell; once at its end, it is looked at every 100 ms.
        uint64_t now = mstime();
        bool look = !console_quiet && (console_watched || console_ready || now >= next_console_look);
        if (look && !console_watched)
            next_console_look = now + kIdleMs;
        Web_Frame();
        Turn(look);
        if (stop_signal)
            StopOnSignal();
        // Stopped, with no socket for rcon and standard input at its end (or
        // taken by `map -`): nothing can ever reach this process again.
        if (server.state != 1 && (Live_StdinTaken() || console_ended)) {
            Com_Printf("No socket and no console: nothing can reach this server any more; exiting\n");
            ExitServer(1);
        }
    }
}

void Server_Init()
{
    // Every variable comes from the table of settings, which also checks
    // what is assigned to them.
    Settings_Register();
    Live_RegisterCvars();
    Playlist_RegisterCvars();
    Timeline_RegisterCvars();
    Ahead_RegisterCvars();
    Directed_RegisterCvars();
    Chat_RegisterCvars();
    Web_Init();
    // Loading tells the timeline, the director's read-ahead, the web side and
    // the playlist, which sit above it.
    demo_events.loaded = [] {
        Seek_Loaded();
        Ahead_Loaded();
        Web_Loaded();
    };
    demo_events.error = Playlist_Skip;
    Live_SetParser(Frame_Parse);
    // The connection hands the spectator side what its clients do.
    client_events = {ClientMove, SpectatorCommand, Spectator_Begin, SendReliableUnit};
    replay_available = Timeline_Available;
    Menus_SetPlaylist(Playlist_Menu());
}
