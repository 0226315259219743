// Serves arbitrary bytes as the answers of an HTTP origin to the server's
// own fetch of a URL: a loopback listener of this target answers each
// request libcurl sends with the next piece of the input as it is (status
// line, headers and body, whatever they hold), then closes the connection.
// The input's first byte picks a recording followed with `live` or fetched
// once; the pieces are split at "\n~~\n". The fetch runs through the same
// calls the main loop makes (its descriptors and timer in a poll, its turn),
// so every status, range, identity and body the pieces make up goes through
// the answer's judgement and into the spool. Checked throughout: the spool
// never holds more than the answers brought, and it only grows, except when
// the fetch says the recording was replaced.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fuzz/loopback.h"
#include "common/sys.h"
#include "server/play/fetch.h"
#include "server/play/spool.h"

namespace {

constexpr int kMaxAnswers = 8;
constexpr uint64_t kRunMs = 400; // a run that has not settled by then is cut

int listener = -1;
uint16_t port;

bool Setup()
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    listener = OpenLoopbackListener(SOCK_NONBLOCK | SOCK_CLOEXEC, &port);
    fetch_timing.interval_ms = 0;
    fetch_timing.retry_first_ms = 1;
    fetch_timing.retry_last_ms = 2;
    fetch_timing.connect_timeout_ms = 500;
    fetch_timing.stall_seconds = 1;
    return true;
}

// One connection of the origin: the request as it arrives, then one answer.
struct Peer {
    int fd = -1;
    std::string request;
    size_t answer = 0; // which piece, once the request is whole
    size_t sent = 0;
    bool answering = false;
};

std::vector<std::string> Split(const uint8_t* data, size_t size)
{
    static const std::string kCut = "\n~~\n";
    std::vector<std::string> out;
    const std::string all(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (out.size() + 1 < size_t(kMaxAnswers)) {
        const size_t cut = all.find(kCut, at);
        if (cut == std::string::npos)
            break;
        out.push_back(all.substr(at, cut - at));
        at = cut + kCut.size();
    }
    out.push_back(all.substr(at));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = Setup();
    (void)ready;
    if (size < 1)
        return 0;
    const bool growing = data[0] & 1;
    const std::vector<std::string> answers = Split(data + 1, size - 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/match.dm2";
    Fetch* f = Fetch_Start(url.c_str(), growing);
    if (!f)
        abort();

    std::vector<Peer> peers;
    size_t next_answer = 0;
    bool refused = false; // asked again after the last answer: the answers are all taken in
    uint64_t held = 0, brought = 0;
    const uint64_t start = mstime();
    while (mstime() - start < kRunMs) {
        for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            peers.push_back(Peer{fd, {}, 0, 0, false});
        // Requests in, answers out; a connection closes after its answer.
        for (Peer& p : peers) {
            if (p.fd < 0)
                continue;
            char buf[4096];
            for (ssize_t n; (n = recv(p.fd, buf, sizeof buf, 0)) > 0;)
                p.request.append(buf, size_t(n));
            if (!p.answering && p.request.find("\r\n\r\n") != std::string::npos) {
                if (next_answer >= answers.size()) {
                    close(p.fd);
                    p.fd = -1;
                    refused = true;
                    continue;
                }
                p.answering = true;
                p.answer = next_answer++;
                brought += answers[p.answer].size();
            }
            if (p.answering) {
                const std::string& a = answers[p.answer];
                while (p.sent < a.size()) {
                    const ssize_t n = send(p.fd, a.data() + p.sent, a.size() - p.sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    p.sent += size_t(n);
                }
                if (p.sent >= a.size()) {
                    shutdown(p.fd, SHUT_WR);
                    close(p.fd);
                    p.fd = -1;
                }
            }
        }
        // The main loop's wait and turn, as far as the fetch goes; the wait
        // also ends when the origin's side has something to do.
        pollfd fds[8 + 1 + kMaxAnswers * 2];
        const int n = Fetch_PollFds(fds, 8);
        int m = n;
        fds[m++] = pollfd{listener, POLLIN, 0};
        for (const Peer& p : peers)
            if (p.fd >= 0 && m < int(sizeof fds / sizeof fds[0]))
                fds[m++] = pollfd{p.fd, short(p.answering ? POLLOUT : POLLIN), 0};
        poll(fds, nfds_t(m), int(Fetch_WaitMs(1)));
        Fetch_Events(fds, n);
        Fetch_Turn();

        const Spool* s = Fetch_Spool(f);
        if (Fetch_TakeRestart(f))
            held = 0;
        if (s->size < held || s->size > brought || s->size > s->limit)
            abort();
        held = s->size;
        // Nothing more is asked once it is complete.
        if (Fetch_Complete(f) || (next_answer >= answers.size() && refused))
            break;
    }
    for (Peer& p : peers)
        if (p.fd >= 0)
            close(p.fd);
    Fetch_Close(f);
    return 0;
}
