/*
 * Runs a server as a child process with pipes on its input and output, and turns the output into
 * lines that tests can wait for. Nothing reads in the background: ReadAvailable moves bytes from
 * the pipe into partial_ and lines_, and it runs inside the waiting calls. ReadLine hands out each
 * line once by advancing taken_, while Saw and Output search the whole record. Start ends an
 * earlier child and begins a new record. RunProgram is separate and runs one command to its end
 * under a time limit.
 */
#include "tests/support/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace cinetest {

namespace {

uint64_t NowMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Tests a port by binding it and letting go again, so the answer holds only for that moment and
// another process may still take the port.
bool PortFree(uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

} // namespace

uint16_t FreeUdpPort()
{
    // Random ports rather than the kernel's next ephemeral one, so test
    // processes running side by side rarely pick the same.
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()));
    for (int tries = 0; tries < 200; ++tries) {
        // Gives 20000 to 49999. After 200 taken ports the function returns 0.
        uint16_t port = uint16_t(20000 + rng() % 30000);
        if (PortFree(port))
            return port;
    }
    return 0;
}

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::Start(const std::vector<std::string>& args, const std::string& binary)
{
    Kill();
    // Writing to a server that has exited then fails with an error, where the signal would end the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    std::string bin = binary.empty() ? std::string(CINE_BIN_DIR) + "/cinehall" : binary;
    int inpipe[2], outpipe[2];
    // Close-on-exec keeps the pipe ends out of the new program; the copies that dup2 makes on 0
    // and 1 lack the flag and stay open.
    if (pipe2(inpipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(outpipe, O_CLOEXEC) != 0) {
        close(inpipe[0]), close(inpipe[1]);
        return false;
    }
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(inpipe[0]), close(inpipe[1]), close(outpipe[0]), close(outpipe[1]);
        return false;
    }
    if (pid == 0) {
        // The server must not outlive a test binary that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. If it died between
        // fork and prctl, the parent id has already changed.
        if (getppid() != parent)
            _exit(127);
        dup2(inpipe[0], 0);
        dup2(outpipe[1], 1);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    close(inpipe[0]);
    // While the parent held this end open, reading out_ would never report the end of the output.
    close(outpipe[1]);
    in_ = inpipe[1];
    out_ = outpipe[0];
    // ReadAvailable reads until nothing is left, and a blocking pipe would make it hang at that
    // point.
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    status_ = -1;
    partial_.clear();
    lines_.clear();
    taken_ = 0;
    return true;
}

bool ServerProcess::Running()
{
    if (pid_ <= 0)
        return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        pid_ = -1;
        // The child may have printed just before it exited, so the rest is taken from the pipe
        // now.
        ReadAvailable(0);
        return false;
    }
    return true;
}

void ServerProcess::Send(const std::string& line)
{
    if (in_ < 0)
        return;
    std::string l = line + "\n";
    ssize_t n = write(in_, l.data(), l.size());
    (void)n;
}

bool ServerProcess::SendBytes(const std::string& bytes)
{
    // A pipe may accept only part of the bytes, so the loop goes on from where the last write
    // stopped.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = in_ < 0 ? -1 : write(in_, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void ServerProcess::CloseInput()
{
    if (in_ >= 0)
        close(in_);
    in_ = -1;
}

void ServerProcess::ReadAvailable(int timeout_ms)
{
    if (out_ < 0)
        return;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0) { // end of output: keep what is left as a last line
                if (!partial_.empty())
                    lines_.push_back(partial_), partial_.clear();
                close(out_);
                out_ = -1;
            }
            return;
        }
        partial_.append(buf, size_t(n));
        size_t nl;
        // One read can hold several lines or half of one: "a\nb" adds the line "a" and leaves "b"
        // in partial_ for the next read.
        while ((nl = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, nl));
            partial_.erase(0, nl + 1);
        }
    }
}

bool ServerProcess::ReadLine(std::string* line, int timeout_ms)
{
    const uint64_t deadline = NowMs() + uint64_t(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        // Stored lines come before the checks on time and pipe, so they are still delivered with a
        // timeout of 0 or after the server has closed its output.
        if (taken_ < lines_.size()) {
            if (line)
                *line = lines_[taken_];
            ++taken_;
            return true;
        }
        uint64_t now = NowMs();
        if (now >= deadline || out_ < 0)
            return false;
        ReadAvailable(int(std::min<uint64_t>(deadline - now, 50)));
    }
}

bool ServerProcess::WaitForMatch(const std::function<bool(const std::string&)>& pred, int timeout_ms,
                                 std::string* line)
{
    const uint64_t deadline = NowMs() + uint64_t(timeout_ms);
    std::string l;
    for (;;) {
        uint64_t now = NowMs();
        // Once time is up, 0 still lets lines that were already read be checked before giving up.
        int left = now >= deadline ? 0 : int(deadline - now);
        if (!ReadLine(&l, left))
            return false;
        if (pred(l)) {
            if (line)
                *line = l;
            return true;
        }
    }
}

bool ServerProcess::WaitFor(const std::string& text, int timeout_ms, std::string* line)
{
    return WaitForMatch([&](const std::string& l) { return l.find(text) != std::string::npos; }, timeout_ms, line);
}

void ServerProcess::Drain(int ms)
{
    const uint64_t deadline = NowMs() + uint64_t(ms < 0 ? 0 : ms);
    ReadAvailable(0);
    for (uint64_t now = NowMs(); now < deadline && out_ >= 0; now = NowMs())
        ReadAvailable(int(deadline - now));
}

bool ServerProcess::Saw(const std::string& text) const
{
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos)
            return true;
    return partial_.find(text) != std::string::npos;
}

std::string ServerProcess::Output() const
{
    std::string s;
    for (const auto& l : lines_)
        s += l + "\n";
    return s + partial_;
}

int ServerProcess::WaitExit(int timeout_ms)
{
    const uint64_t deadline = NowMs() + uint64_t(timeout_ms);
    while (Running()) {
        if (NowMs() >= deadline)
            return -1;
        // Reading on while waiting matters: a server blocked on a full output pipe would never get
        // to exit.
        ReadAvailable(10);
    }
    return status_;
}

int ServerProcess::Quit(int timeout_ms)
{
    if (pid_ <= 0)
        return status_;
    Send("quit");
    int st = WaitExit(timeout_ms);
    // pid_ is cleared when the exit is collected, so a value above 0 means the server did not quit
    // in time.
    if (pid_ > 0) {
        Kill();
        return -1;
    }
    return st;
}

void ServerProcess::Kill()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int st = 0;
        // Collects the killed child, which would otherwise remain as a zombie.
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    if (in_ >= 0)
        close(in_), in_ = -1;
    if (out_ >= 0) {
        ReadAvailable(0);
        // Checked again because ReadAvailable closes out_ itself when it meets the end of the
        // output.
        if (out_ >= 0)
            close(out_), out_ = -1;
    }
}

RunResult RunProgram(const std::vector<std::string>& args, int limit_ms)
{
    RunResult r;
    int out[2];
    if (pipe(out) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    bool killed = false;
    for (;;) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            // Remembered so that status keeps its initial value for a program that ran out of
            // time.
            killed = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.output.append(buf, size_t(n));
    }
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!killed && WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    return r;
}

std::string MakeTempDir(const std::string& prefix)
{
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    const char* d = mkdtemp(tmpl.data());
    return d ? d : "";
}


} // namespace cinetest
