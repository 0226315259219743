// The web side against hostile clients: connections beyond the limits,
// clients that never finish a request, thousands of connections and a
// request flood. Each gets a status or a closed connection; memory stays
// bounded, the server stays up, and its spectators keep getting frames.
#include <fcntl.h>
#include <poll.h>

#include <cstdio>
#include <fstream>

#include "tests/e2e/web.h"

namespace e2e {
namespace {

// A TCP connection to the web side from a chosen loopback address.
int Open(uint16_t port, const char* source, bool blocking = true)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (s < 0)
        return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(s);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(s);
        return -1;
    }
    return s;
}

// Whether the server has closed the connection (read gives the end or an
// error), waiting up to ms for it.
bool ClosedWithin(int s, int ms)
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c[256];
    const ssize_t n = recv(s, c, sizeof c, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
}

long ResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

TEST(WebHostile, LimitsSlowClientsThousandsOfConnectionsAndFloods)
{
    CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-4p-60s-Ranger.dm2");
    WebServed w;
    ASSERT_TRUE(w.Start(kLongDemo, {"+set", "http_maxconn", "40", "+set", "http_maxperaddr", "8", "+set",
                                    "http_timeout", "2", "+set", "loop", "1"}))
        << w.s.proc.Output();
    Audience crowd(w.s.port, {"dave"});
    ASSERT_TRUE(crowd.SignOn());
    crowd.Start();
    const long rss_before = ResidentKb(w.s.proc.Pid());

    // One address holding many connections it never uses: past the
    // per-address limit they are closed at once; the address's own request
    // waits its turn, another address is served meanwhile.
    std::vector<int> idle;
    for (int i = 0; i < 30; i++)
        idle.push_back(Open(w.http, "127.0.0.1"));
    int closed = 0;
    for (int s : idle)
        closed += ClosedWithin(s, 300);
    EXPECT_GE(closed, 30 - 8) << "connections past the per-address limit";
    HttpOptions other;
    other.source = "127.0.0.2";
    EXPECT_EQ(HttpWith(w.http, "/status.json", other).status, 200);

    // Idle and unfinished requests are closed after the timeout.
    const int slow = Open(w.http, "127.0.0.3");
    const char* partial = "GET /status.json HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    ASSERT_EQ(send(slow, partial, strlen(partial), 0), ssize_t(strlen(partial)));
    int still_open = 0;
    for (int s : idle)
        still_open += !ClosedWithin(s, 6000);
    EXPECT_EQ(still_open, 0) << "idle connections outlive the timeout";
    EXPECT_TRUE(ClosedWithin(slow, 6000)) << "a request never finished holds its connection";
    close(slow);
    for (int s : idle)
        close(s);

    // Over a thousand connections at once from many addresses: the server keeps at
    // most its limit and closes the rest.
    std::vector<int> crowd_of;
    for (int i = 0; i < 1500; i++) {
        char source[32];
        snprintf(source, sizeof source, "127.0.%d.%d", 10 + i / 200, 1 + i % 200);
        const int s = Open(w.http, source, false);
        if (s >= 0)
            crowd_of.push_back(s);
    }
    ASSERT_GT(crowd_of.size(), 1200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int open_now = 0;
    for (int s : crowd_of)
        open_now += !ClosedWithin(s, 0);
    EXPECT_LE(open_now, 40 + 1024) << "no more than the limit (and the listen queue) held";
    for (int s : crowd_of)
        close(s);
    // Served again once the server has seen them go.
    bool back = false;
    for (int i = 0; i < 200 && !back; i++) {
        back = Http(w.http, "/status.json").status == 200;
        if (!back)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back);

    // A flood of requests on a few kept-alive connections: every one answered.
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 6; t++)
        flood.emplace_back([&, t] {
            CURL* c = curl_easy_init();
            std::string body;
            char source[32];
            snprintf(source, sizeof source, "127.0.1.%d", t + 1);
            const std::string url = "http://127.0.0.1:" + std::to_string(w.http) + "/status.json";
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            curl_easy_setopt(c, CURLOPT_INTERFACE, source);
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepBody);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
            for (int i = 0; i < 250; i++) {
                body.clear();
                long status = 0;
                const CURLcode e = curl_easy_perform(c);
                if (e == CURLE_OK)
                    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
                if (status != 200)
                    fprintf(stderr, "flood: request %d from %s: %s, status %ld\n", i, source, curl_easy_strerror(e),
                            status);
                (status == 200 ? ok : failed)++;
            }
            curl_easy_cleanup(c);
        });
    for (std::thread& t : flood)
        t.join();
    EXPECT_EQ(ok.load(), 1500);
    EXPECT_EQ(failed.load(), 0);

    // Spectators were not dropped and still get frames; memory is bounded.
    const size_t frames = crowd.Frames(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (crowd.Frames(0) <= frames && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(crowd.Frames(0), frames);
    EXPECT_TRUE(w.s.proc.Running());
    const long rss_after = ResidentKb(w.s.proc.Pid());
    EXPECT_LT(rss_after - rss_before, 64 * 1024) << rss_before << " kB before, " << rss_after << " kB after";
    EXPECT_EQ(Http(w.http, "/status.json").status, 200);
    crowd.Stop();
}

} // namespace
} // namespace e2e
