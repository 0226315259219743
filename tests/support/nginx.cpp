/*
 * Runs an nginx child process for a test, from choosing ports to parsing its logs. The constructor
 * makes the directories and picks two ports, Configure writes the configuration, Start forks and
 * polls until the port accepts, and Stop ends and reaps the child. pid_ is positive only while
 * there is a child left to reap. Ports and directory stay the same for the object's life, so a
 * restart serves the same URLs.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/proc.h"

namespace cinetest {

namespace {

namespace fs = std::filesystem;

const char* kBinary = "/usr/sbin/nginx";

std::string Replace(std::string s, const std::string& what, const std::string& with)
{
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not expanded again.
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// A completed TCP connect is enough; no request is sent.
bool Answers(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

} // namespace

uint16_t FreeTcpPort()
{
    static std::mt19937 rng(std::random_device{}() ^ uint32_t(getpid()) ^ 0x5eed);
    for (int tries = 0; tries < 200; ++tries) {
        // Ports run from 20000 to 49999: a remainder of 29999 gives 49999.
        const uint16_t port = uint16_t(20000 + rng() % 30000);
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return 0;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Binding is the test for a free port. The socket is closed again, so the port is not
        // reserved and another process could still take it.
        const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok)
            return port;
    }
    return 0;
}

bool Nginx::Available() { return access(kBinary, X_OK) == 0; }

Nginx::Nginx()
{
    dir_ = MakeTempDir("cine-nginx");
    root_ = dir_ + "/www";
    fs::create_directories(root_);
    fs::create_directories(dir_ + "/tmp");
    port_ = FreeTcpPort();
    // The first port was released after its probe, so a second call may return the same number.
    do
        port2_ = FreeTcpPort();
    while (port2_ == port_);
}

Nginx::~Nginx()
{
    // nginx must be gone before its directory is removed, since it keeps its logs and temporary
    // files there.
    Stop();
    std::error_code ec;
    if (!dir_.empty())
        fs::remove_all(dir_, ec);
}

std::string Nginx::Url(const std::string& path) const
{
    // The slash is added here, so the path is given without a leading one.
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

void Nginx::Configure(const std::string& server_blocks)
{
    std::string servers = server_blocks.empty() ? "server { listen 127.0.0.1:@PORT@; root @ROOT@; }\n" : server_blocks;
    // Access() splits lines by the order of the fields in log_format, so the two must change
    // together. A new configuration takes effect at the next Start(), as a running nginx is not
    // told to reload.
    std::string conf = "pid @DIR@/nginx.pid;\n"
                       "error_log @DIR@/error.log info;\n"
                       "events { worker_connections 1024; }\n"
                       "http {\n"
                       "  default_type application/octet-stream;\n"
                       "  log_format cine '$request_uri|$status|$http_range|$body_bytes_sent|$connection|"
                       "$http_user_agent|$server_port';\n"
                       "  access_log @DIR@/access.log cine;\n"
                       "  client_body_temp_path @DIR@/tmp/body;\n"
                       "  proxy_temp_path @DIR@/tmp/proxy;\n"
                       "  fastcgi_temp_path @DIR@/tmp/fastcgi;\n"
                       "  uwsgi_temp_path @DIR@/tmp/uwsgi;\n"
                       "  scgi_temp_path @DIR@/tmp/scgi;\n"
                       "  keepalive_requests 100000;\n" +
                       servers + "}\n";
    conf = Replace(Replace(Replace(conf, "@DIR@", dir_), "@ROOT@", root_), "@PORT2@", std::to_string(port2_));
    conf = Replace(conf, "@PORT@", std::to_string(port_));
    std::ofstream(dir_ + "/nginx.conf") << conf;
}

bool Nginx::Start()
{
    Stop();
    // A configuration written earlier is kept across restarts; the default is written only when
    // there is none.
    if (!fs::exists(dir_ + "/nginx.conf"))
        Configure();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // Linux sends this signal when the thread that forked ends, so Start() belongs on a thread
        // that outlives the server.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the signal would never come; a changed
        // parent id reveals that.
        if (getppid() != parent)
            _exit(127);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        const std::string conf = dir_ + "/nginx.conf", err = dir_ + "/error.log";
        // One process in the foreground: nothing outlives the test.
        execl(kBinary, kBinary, "-p", dir_.c_str(), "-c", conf.c_str(), "-e", err.c_str(), "-g",
              "daemon off; master_process off;", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 100; i++) {
        // Only port_ is probed, so custom server blocks must listen on @PORT@ or Start() gives up
        // after about two seconds (100 waits of 20 ms).
        if (Answers(port_))
            return true;
        int st;
        // nginx ended early, for example over a bad configuration. It is reaped here, so pid_ is
        // cleared to keep Stop() from signalling a process that reused the id.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void Nginx::Stop()
{
    // Also keeps kill() from being called with -1, which would signal every process the user may
    // signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After about two seconds of polling the child is forced to end, so the blocking wait that
    // follows can reap it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<AccessLine> Nginx::Access() const
{
    std::vector<AccessLine> lines;
    std::ifstream in(dir_ + "/access.log");
    std::string l;
    while (std::getline(in, l)) {
        std::vector<std::string> f;
        std::stringstream ss(l);
        for (std::string part; std::getline(ss, part, '|');)
            f.push_back(part);
        // A line such as "/a.bin|206|bytes=0-99|100|5|test|20001" gives seven fields: status 206,
        // 100 body bytes, connection 5, port 20001. Shorter lines are skipped.
        if (f.size() < 7)
            continue;
        AccessLine a;
        a.uri = f[0];
        a.status = std::atoi(f[1].c_str());
        // nginx logs "-" for a header the request did not carry.
        a.range = f[2] == "-" ? "" : f[2];
        a.bytes = std::strtoull(f[3].c_str(), nullptr, 10);
        a.connection = std::strtoull(f[4].c_str(), nullptr, 10);
        a.agent = f[5];
        a.port = uint16_t(std::atoi(f[6].c_str()));
        lines.push_back(a);
    }
    return lines;
}

std::string Nginx::ErrorLog() const
{
    std::ifstream in(dir_ + "/error.log");
    // A log that does not exist yet reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace cinetest
