// The web side as a browser or a hostile client meets it: arbitrary bytes
// sent as they are over a TCP connection on loopback to the real HTTP server
// (libmicrohttpd and our request handler, routes and their header and query
// readers: Host, Range, If-Range, If-None-Match, If-Modified-Since,
// Last-Event-ID, radar=), the sending side then half-closed and the reply
// read while this thread does the main loop's part (the snapshot each turn,
// the listing when the web side asks). The server plays a recording of the
// sample's game tree (a real one when the fixtures are there), which also
// holds an archive (pak0.pak) with a recording and a map in it. What follows
// a line "~~" in the input is written as the recording demos/fuzz.dm2
// first, so the listing, the information and the match picture read
// hostile recordings too.
//
// Each input gets an HTTP side started afresh and stopped after it, so no
// connection, event stream, per-address count or cached listing of one input
// is seen by the next (stopping it lets go of the listing and pictures held).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/sys.h"
#include "server/web/http.h"
#include "server/web/library.h"
#include "server/web/publish.h"
#include "server/web/state.h"
#include "server/web/web.h"
#include "tests/fuzz/server_env.h"

namespace {

// How long one input may take: a reply that has begun and then goes quiet
// this long (an event stream) is taken as whole.
constexpr int kQuietMs = 10;
constexpr uint64_t kMaxMs = 1500;

uint16_t FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        abort();
    close(s);
    return ntohs(a.sin_port);
}

HttpConfig config{};

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// baseq2/pak0.pak: the sample's recording and map as archive members.
void WriteArchive()
{
    struct Member {
        const char* name;
        std::string bytes;
    };
    const std::vector<Member> members = {{"demos/packed.dm2", Slurp(cinetest::SamplePath("demos/sample.dm2"))},
                                         {"maps/packed.bsp", Slurp(cinetest::SamplePath("maps/sample.bsp"))}};
    std::string body;
    std::string dir;
    for (const Member& m : members) {
        char entry[64] = {};
        snprintf(entry, 56, "%s", m.name);
        const int32_t offset = int32_t(12 + body.size()), length = int32_t(m.bytes.size());
        memcpy(entry + 56, &offset, 4);
        memcpy(entry + 60, &length, 4);
        dir.append(entry, 64);
        body += m.bytes;
    }
    const int32_t dir_offset = int32_t(12 + body.size()), dir_length = int32_t(dir.size());
    std::string pak = "PACK";
    pak.append(reinterpret_cast<const char*>(&dir_offset), 4);
    pak.append(reinterpret_cast<const char*>(&dir_length), 4);
    pak += body + dir;
    std::ofstream(fuzzenv::The().tree + "/baseq2/pak0.pak", std::ios::binary) << pak;
}

void Turn()
{
    Web_Publish();
    Web_Idle();
}

// Sends the bytes, half-closes and reads until the server closes, the reply
// goes quiet or the time is up; the main loop's part runs meanwhile.
void Exchange(const uint8_t* data, size_t size)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(config.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0)
        abort();
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const uint64_t start = mstime();
    size_t sent = 0;
    bool got = false, shut = false;
    uint64_t last = start;
    char buf[16384];
    while (mstime() - start < kMaxMs) {
        pollfd p{s, short(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        poll(&p, 1, 2);
        Turn();
        if (sent < size && (p.revents & POLLOUT)) {
            const ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            else if (n < 0 && errno != EAGAIN)
                break;
        }
        if (sent >= size && !shut) {
            shutdown(s, SHUT_WR);
            shut = true;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0 && !(n < 0 && errno == EAGAIN))
                break;
            if (n > 0) {
                got = true;
                last = mstime();
            }
        }
        if (got && mstime() - last >= uint64_t(kQuietMs))
            break;
    }
    close(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        fuzzenv::StartServer("fuzz_web_http");
        WriteArchive();
        // The loop starts nothing here: each input starts its own.
        Cvar_Force("http_port", "0");
        config = HttpConfig{FreePort(), htonl(INADDR_LOOPBACK), 64, 64, 2};
        return true;
    }();
    (void)ready;
    fuzzenv::ResetBetweenInputs();
    if (server.state != 1 || !server.demo || strcmp(server.demoname->string, "short.dm2") != 0)
        LoadDemo("short.dm2");
    // The request, and the recording after a "~~" line.
    static const char kCut[] = "\n~~\n";
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find(kCut);
    const std::string recording = fuzzenv::The().tree + "/baseq2/demos/fuzz.dm2";
    if (cut != std::string::npos) {
        std::ofstream(recording, std::ios::binary | std::ios::trunc) << all.substr(cut + sizeof kCut - 1);
        size = cut;
    }
    // The port is let go between inputs; should another process take it, another one.
    std::string error;
    for (int tries = 0; !Http_Start(config, &error); tries++) {
        if (tries == 8)
            abort();
        config.port = FreePort();
    }
    Publish_Program();
    Publish_Frame();
    // As on a server that has been up a while: the web side holds a state.
    if (!State_First(2000))
        abort();
    Exchange(data, size);
    Http_Stop();
    unlink(recording.c_str());
    return 0;
}
