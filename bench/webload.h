// Web load beside the spectators of the load generator: browsers polling
// /status.json and browsers holding /events open, over real TCP connections
// (libcurl), from many loopback addresses so that the server's per-address
// limit applies as it would to people. It runs on a thread of its own.
#pragma once
#include <cstdint>
#include <memory>

struct WebLoadOptions {
    int port = 0;             // the server's HTTP port
    int pollers = 0;          // clients polling /status.json
    int streams = 0;          // clients holding /events
    int poll_interval_ms = 100; // each poller asks again this long after its answer
    int per_address = 12;     // connections from one source address
};

struct WebLoadStats {
    uint64_t requests = 0, answered = 0, failed = 0;
    uint64_t stream_bytes = 0;
    int streams_open = 0;
    double max_ms = 0;        // the slowest answer to a poll
};

class WebLoad {
public:
    explicit WebLoad(const WebLoadOptions& o);
    ~WebLoad();
    void Start();
    void Stop();
    // Counts since the last call (the open streams as they are now).
    WebLoadStats Take();

private:
    struct State;
    std::unique_ptr<State> s_;
};
