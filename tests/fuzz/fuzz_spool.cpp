// Standard input as `map -` reads it: the input is the stream, written into
// a pipe on the server's standard input in pieces whose sizes its own bytes
// choose (so a piece ends anywhere: in the header, a length field, a block),
// while turns of the main loop (a millisecond a frame) take it into the spool
// on disk, wait for the header, follow the recording as it grows with a
// spectator in game, and end it once the pipe is closed. The first byte sets
// the broadcast delay (none, or a second) and whether the feed pauses long
// enough between pieces for several frames to play. Each input is a new
// stream on a new pipe: standard input is given up, the limits, challenges
// and slots are new.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "server/console.h"
#include "server/play/live.h"
#include "server/play/playlist.h"
#include "server/play/source.h"
#include "tests/fuzz/server_env.h"

namespace {

int feed = -1; // the pipe's writing end

// A new pipe on standard input, its writing end kept here.
void NewStream()
{
    int p[2];
    if (pipe(p) != 0 || dup2(p[0], 0) < 0)
        abort();
    close(p[0]);
    if (feed >= 0)
        close(feed);
    feed = p[1];
    fcntl(feed, F_SETFL, fcntl(feed, F_GETFL) | O_NONBLOCK);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzenv::StartServer("fuzz_spool");
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const int setup = data[0];
    data++;
    size--;
    Console_RunText("killserver");
    Source_ForgetStdin();
    NewStream();
    fuzzenv::RestoreSettings();
    Cvar_Force("timescale", "100");
    Cvar_Force("live_timeout", "1");
    Cvar_Force("delay", (setup & 1) ? "1" : "0");
    fuzzenv::ResetBetweenInputs();

    Console_RunText("map -");
    size_t written = 0;
    int after_end = 0;
    for (int turn = 0; turn < 600 && after_end < 40; turn++) {
        // Pieces a turn: a few, or one in eight turns for a slow feed.
        for (int k = 0; k < ((setup & 2) ? (turn % 8 == 0) : 4) && feed >= 0 && written < size; k++) {
            const size_t piece = 1 + (size_t(data[written]) * 61 + size_t(turn)) % 2048;
            const size_t n = piece < size - written ? piece : size - written;
            const ssize_t w = write(feed, data + written, n);
            if (w <= 0)
                break;
            written += size_t(w);
        }
        if (feed >= 0 && written == size) {
            close(feed); // the writer is done: the stream ends
            feed = -1;
        }
        if (feed < 0)
            after_end++;
        // Played to the end of the stream (or refused it): done.
        if (feed < 0 && after_end > 2 && (server.state != 1 || !server.demo))
            break;
        if (server.state == 1) {
            Server_Turn();
            fuzzenv::PrepareSlot(CS_ACTIVE);
        } else if (const char* retry = Live_Poll()) {
            // Waiting for the header (the loop would sleep 100 ms between
            // looks): what the turn does then, without the sleep.
            Playlist_Retry(retry);
        }
        DrainSocket(fuzzenv::The().peer);
    }
    fuzzenv::CheckSlots();
    return 0;
}
