// A recording played from an HTTP origin, as `map http://...` does: the
// input is the recording, served by an origin of this target on loopback (a
// thread that answers each request as a web server holding the file would:
// 200 with all of it, or 206 from the byte a Range asks for, 416 past its
// end), while the main loop runs on this thread with a spectator in game:
// the fetch into the spool, the wait for the header, playback from the
// spool. Odd-sized inputs are followed with `live 1` as a recording still
// being written: the origin holds a little more at every request (its ETag
// and date move with it), so the follow's scan, the delay and the catch-up
// meet blocks as they arrive; even-sized ones are fetched whole. Each input
// is a new load on a stopped server (limits, challenges and slots new) and
// runs for a bounded number of turns.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <ctime>

#include "tests/fuzz/loopback.h"
#include "common/pack.h"
#include "common/sys.h"
#include "server/console.h"
#include "server/play/fetch.h"
#include "server/play/live.h"
#include "tests/fuzz/server_env.h"

namespace {

constexpr uint64_t kRunMs = 300; // a run that has not settled by then is cut

int listener = -1;
uint16_t port;

// What the origin serves; set before each load, read on its thread.
std::mutex held_lock;
std::string recording;
bool growing;
size_t available;   // of a growing one: what it holds now
size_t step;        // and how much more at each request
int requests;       // answered for this input: a growing one's date moves on with each

void Answer(int fd)
{
    std::string request;
    char buf[4096];
    const uint64_t start = mstime();
    while (request.find("\r\n\r\n") == std::string::npos && mstime() - start < 500) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        request.append(buf, size_t(n));
    }
    size_t from = 0;
    bool ranged = false;
    if (const size_t r = request.find("\r\nRange: bytes="); r != std::string::npos) {
        from = size_t(strtoull(request.c_str() + r + 15, nullptr, 10));
        ranged = true;
    }
    std::string head, body;
    {
        std::lock_guard<std::mutex> hold(held_lock);
        size_t have = recording.size();
        if (growing) {
            available = available + step < have ? available + step : have;
            have = available;
        }
        const std::string tag = "\"" + std::to_string(have) + "\"";
        const time_t t = time_t(1798884000) + (growing ? requests : 0);
        requests++;
        tm g{};
        gmtime_r(&t, &g);
        char date[64];
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
        const std::string common = "ETag: " + tag + "\r\nLast-Modified: " + std::string(date) + "\r\nAccept-Ranges: bytes\r\n";
        if (ranged && from >= have) {
            head = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(have) +
                   "\r\nContent-Length: 0\r\n" + common;
        } else if (ranged) {
            body = recording.substr(from, have - from);
            head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                   std::to_string(have - 1) + "/" + (growing ? std::string("*") : std::to_string(have)) +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + common;
        } else {
            body = recording.substr(0, have);
            head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + common;
        }
    }
    const std::string all = head + "\r\n" + body;
    for (size_t sent = 0; sent < all.size();) {
        const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += size_t(n);
    }
}

void Origin()
{
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Answer(fd);
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}

bool Setup()
{
    fuzzenv::StartServer("fuzz_server_live");
    listener = OpenLoopbackListener(SOCK_CLOEXEC, &port);
    fetch_timing.interval_ms = 5;
    fetch_timing.retry_first_ms = 1;
    fetch_timing.retry_last_ms = 2;
    fetch_timing.connect_timeout_ms = 500;
    fetch_timing.stall_seconds = 1;
    std::thread(Origin).detach();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    Console_RunText("killserver");
    fuzzenv::RestoreSettings();
    Cvar_Force("timescale", "100");
    Cvar_Force("live_timeout", "1");
    fuzzenv::ResetBetweenInputs();
    {
        std::lock_guard<std::mutex> hold(held_lock);
        recording.assign(reinterpret_cast<const char*>(data), size);
        growing = size & 1;
        step = size / 6 > 64 ? size / 6 : 64;
        available = 0;
        requests = 0;
    }
    Cvar_Force("live", growing ? "1" : "0");
    Console_RunText(("map http://127.0.0.1:" + std::to_string(port) + "/match.dm2").c_str());
    const uint64_t start = mstime();
    while (mstime() - start < kRunMs) {
        Server_Turn();
        if (server.state == 1)
            fuzzenv::PrepareSlot(CS_ACTIVE);
        DrainSocket(fuzzenv::The().peer);
        // Played to its end (or refused): done.
        if ((server.state != 1 || !server.demo) && !Live_Waiting() && mstime() - start > 20)
            break;
    }
    fuzzenv::CheckSlots();
    Console_RunText("killserver");
    return 0;
}
