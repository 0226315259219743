// Polling and streaming browsers on one libcurl multi handle.
#include "bench/webload.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One simulated browser with a reusable curl handle. busy holds from the time the handle joins the
// multi handle until it is removed, and next matters only while busy is false.
struct Browser {
    CURL* easy = nullptr;
    bool stream = false;
    bool busy = false;
    Clock::time_point next{}, sent{};
    std::string source;
    uint64_t bytes = 0;
};

// Discards the body and counts its size. Returning a smaller number would make libcurl abort the
// transfer. It runs inside curl_multi_perform on the Run thread, so bytes needs no lock.
size_t Count(char*, size_t s, size_t n, void* user)
{
    static_cast<Browser*>(user)->bytes += s * n;
    return s * n;
}

} // namespace

// The lock guards stats, which Take reads from another thread. Between Start and Stop the browsers
// and the multi handle belong to the Run thread.
struct WebLoad::State {
    WebLoadOptions o;
    CURLM* multi = nullptr;
    std::vector<Browser> browsers;
    std::atomic<bool> run{false};
    std::thread thread;
    std::mutex lock;
    WebLoadStats stats;

    void Send(Browser& b, const std::string& url)
    {
        curl_easy_setopt(b.easy, CURLOPT_URL, url.c_str());
        curl_multi_add_handle(multi, b.easy);
        b.busy = true;
        b.sent = Clock::now();
        if (!b.stream) {
            std::lock_guard<std::mutex> hold(lock);
            stats.requests++;
        }
    }

    void Run()
    {
        const std::string base = "http://127.0.0.1:" + std::to_string(o.port);
        while (run) {
            const auto now = Clock::now();
            int open = 0;
            for (Browser& b : browsers) {
                // A stream counts as open while its transfer is under way, answered or not. One
                // sent in this pass is counted from the next.
                open += b.stream && b.busy;
                if (!b.busy && now >= b.next)
                    Send(b, base + (b.stream ? "/events" : "/status.json"));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            while (CURLMsg* m = curl_multi_info_read(multi, &running)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                Browser* b = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &b);
                long status = 0;
                curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                // libcurl reports success for an HTTP error page as well, so the status is checked
                // too.
                const bool ok = m->data.result == CURLE_OK && status == 200;
                // A finished handle must be removed before Send can add it again. The message may
                // not outlive the removal, so its result is read first.
                curl_multi_remove_handle(multi, m->easy_handle);
                b->busy = false;
                // The wait runs from the end of the reply, so a slow server is polled less often:
                // with a 2000 ms interval and a 300 ms reply, requests start about 2300 ms apart.
                const auto done = Clock::now();
                // A stream that ended comes back a second later, as a browser's would.
                b->next = done + std::chrono::milliseconds(b->stream ? 1000 : o.poll_interval_ms);
                std::lock_guard<std::mutex> hold(lock);
                if (!b->stream) {
                    (ok ? stats.answered : stats.failed)++;
                    stats.max_ms =
                        std::max(stats.max_ms, std::chrono::duration<double, std::milli>(done - b->sent).count());
                } else {
                    // A stream is meant to stay open, so its end is a failure even with status
                    // 200.
                    stats.failed++;
                }
            }
            uint64_t bytes = 0;
            for (Browser& b : browsers) {
                if (b.stream)
                    bytes += b.bytes;
                // Cleared for pollers as well, though only stream bytes are reported.
                b.bytes = 0;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                stats.stream_bytes += bytes;
                stats.streams_open = open;
            }
            int ready = 0;
            // Waits at most 10 ms, so due requests and a cleared run flag are noticed soon even
            // when no data arrives.
            curl_multi_poll(multi, nullptr, 0, 10, &ready);
        }
    }
};

WebLoad::WebLoad(const WebLoadOptions& o) : s_(std::make_unique<State>())
{
    s_->o = o;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    s_->multi = curl_multi_init();
    const int total = o.pollers + o.streams;
    // Sized once, before curl is given pointers to the elements; growing the vector later would
    // leave those pointers dangling.
    s_->browsers.resize(size_t(total));
    const auto start = Clock::now();
    for (int i = 0; i < total; i++) {
        Browser& b = s_->browsers[size_t(i)];
        b.stream = i >= o.pollers;
        b.easy = curl_easy_init();
        // Groups of per_address browsers share a loopback source. With 4 per address, browser 1003
        // gets address 250, whose last two octets are 21 and 1; the last octet stays within 1 to
        // 250.
        const int address = i / std::max(1, o.per_address);
        b.source = "127.0." + std::to_string(20 + address / 250) + "." + std::to_string(1 + address % 250);
        curl_easy_setopt(b.easy, CURLOPT_INTERFACE, b.source.c_str());
        curl_easy_setopt(b.easy, CURLOPT_PRIVATE, &b);
        curl_easy_setopt(b.easy, CURLOPT_WRITEFUNCTION, Count);
        curl_easy_setopt(b.easy, CURLOPT_WRITEDATA, &b);
        // Keeps libcurl from using signals for timeouts, which do not suit transfers run on a
        // worker thread.
        curl_easy_setopt(b.easy, CURLOPT_NOSIGNAL, 1L);
        // Streams get no time limit, since one would cut them off after ten seconds.
        if (!b.stream)
            curl_easy_setopt(b.easy, CURLOPT_TIMEOUT_MS, 10000L);
        // Spread over the first poll interval, as people arrive.
        b.next = start + std::chrono::microseconds(int64_t(o.poll_interval_ms) * 1000 * i / std::max(1, total));
    }
}

// The thread has to end before its handles are touched; unfinished transfers are then detached,
// and the multi handle goes last.
WebLoad::~WebLoad()
{
    Stop();
    for (Browser& b : s_->browsers) {
        if (b.busy)
            curl_multi_remove_handle(s_->multi, b.easy);
        curl_easy_cleanup(b.easy);
    }
    curl_multi_cleanup(s_->multi);
}

void WebLoad::Start()
{
    if (s_->browsers.empty())
        return;
    // Set before the thread exists, or Run could see false and return at once. Call Stop before
    // starting again, because assigning over a joinable thread ends the program.
    s_->run = true;
    s_->thread = std::thread([this] { s_->Run(); });
}

// Can be called repeatedly or without Start, as it joins only a thread that is there.
void WebLoad::Stop()
{
    s_->run = false;
    if (s_->thread.joinable())
        s_->thread.join();
}

WebLoadStats WebLoad::Take()
{
    std::lock_guard<std::mutex> hold(s_->lock);
    WebLoadStats out = s_->stats;
    s_->stats = WebLoadStats{};
    // The counts and the maximum start over with each Take, but the number of open streams is a
    // current level and carries on.
    s_->stats.streams_open = out.streams_open;
    return out;
}
