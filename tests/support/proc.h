// The real cinehall binary as a child process: console on its standard input,
// its standard output read line by line with timeouts. The child is always
// killed and reaped when the handle goes away.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cinetest {

// A UDP port on 127.0.0.1 that nothing is bound to right now.
uint16_t FreeUdpPort();

struct RunResult {
    int status = -1; // exit status, or -1 when killed or not started
    std::string output;
};
// Runs a program (args[0] is its path) with stdin from /dev/null, collecting
// stdout and stderr; killed once the time limit passes.
RunResult RunProgram(const std::vector<std::string>& args, int limit_ms);
// A new directory under /tmp ("" when it cannot be made).
std::string MakeTempDir(const std::string& prefix = "cine-tmp");

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `binary` (default CINE_BIN_DIR "/cinehall") with the arguments.
    bool Start(const std::vector<std::string>& args, const std::string& binary = "");
    bool Running();
    pid_t Pid() const { return pid_; }

    // One console line (a newline is added).
    void Send(const std::string& line);
    // Bytes on standard input as they are (a recording for `map -`), and its end.
    bool SendBytes(const std::string& bytes);
    void CloseInput();
    // Next output line not yet taken, within the time.
    bool ReadLine(std::string* line, int timeout_ms);
    // Takes lines until one contains `text`; true when found in time.
    bool WaitFor(const std::string& text, int timeout_ms, std::string* line = nullptr);
    bool WaitForMatch(const std::function<bool(const std::string&)>& pred, int timeout_ms,
                      std::string* line = nullptr);
    // Reads whatever output arrives within ms.
    void Drain(int ms);
    // Every line so far (taken or not), and whether any contains text.
    const std::vector<std::string>& Lines() const { return lines_; }
    bool Saw(const std::string& text) const;
    std::string Output() const;

    // "quit", then wait for the exit; the exit status, or -1 when it had to be killed.
    int Quit(int timeout_ms = 10000);
    // Waits for the process to end on its own; exit status, or -1 on timeout / signal.
    int WaitExit(int timeout_ms);
    void Kill();

private:
    void ReadAvailable(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
    int status_ = -1;
};

} // namespace cinetest
