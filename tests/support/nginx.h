// A real nginx as the HTTP origin of a test: its own configuration, files,
// logs and temporary paths in a temporary directory, run in the foreground on
// loopback as one ordinary process (no master and workers, so that the test
// can stop it, start it again on the same port, and never leave it behind).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cinetest {

// A TCP port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeTcpPort();

// One request as the access log has it.
struct AccessLine {
    std::string uri;      // path and query
    int status = 0;
    std::string range;    // the Range header, "" none
    uint64_t bytes = 0;   // body bytes sent
    uint64_t connection = 0;
    std::string agent;
    uint16_t port = 0;    // the server port that took it
};

class Nginx {
public:
    Nginx();
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    static bool Available();
    // Where the files it serves go (the root of the default server).
    const std::string& Root() const { return root_; }
    const std::string& Dir() const { return dir_; }
    uint16_t Port() const { return port_; }
    uint16_t Port2() const { return port2_; } // for a second server block
    std::string Url(const std::string& path) const;

    // Writes the configuration: `server_blocks` go inside http { } (the
    // access log format and temporary paths are set there already); "" is
    // one server on Port() serving Root(). @ROOT@, @PORT@, @PORT2@ and
    // @DIR@ are replaced.
    void Configure(const std::string& server_blocks = "");
    // Starts it and waits until it answers on Port(); false when it did not.
    bool Start();
    // Stops it (and waits for it to end).
    void Stop();
    bool Running() const { return pid_ > 0; }

    // Every request logged so far.
    std::vector<AccessLine> Access() const;
    std::string ErrorLog() const;

private:
    std::string dir_, root_;
    uint16_t port_ = 0, port2_ = 0;
    pid_t pid_ = -1;
};

} // namespace cinetest
