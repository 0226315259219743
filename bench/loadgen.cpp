// Load generator: N spectators over real UDP sockets on loopback, in one
// process, against a running server (cinehall, or a stock dedicated server
// playing a demo). Each client signs on as a stock client does (getchallenge,
// connect, new, the stuffed commands, begin), then sends a move at --rate Hz
// acknowledging the newest packet and frame it got. The clients start spread
// over --join ms; after all have started and --warmup s have passed, --seconds
// s are measured. Reported: how many got in and stayed, frames/s, bytes/s and
// the longest gap between frames per client, datagrams of 1400 bytes or more,
// kernel drops on the server's and the clients' sockets, the server's CPU per
// datagram sent to a client (/proc/<pid>), and the generator's own CPU.
//
// --web-port P with --web-poll N and --web-events M adds browsers beside the
// spectators (bench/webload.h): N polling /status.json every --web-interval
// ms, M holding /events; their answers are reported with the rest.
//
// --timelines T spreads the spectators over T timelines: halfway through the
// warmup, right after a frame arrived, client i sends "back" by (i mod T)
// tenths of a second (0: it stays on the shared timeline), all in one burst,
// so those of one group land on the same moment and share a timeline. The
// number of distinct frames the clients last got is reported, and how long
// after its command each client got the first frame of its new moment.
//
// --baseline SIZE instead measures the bare cost the server's figure compares
// with: a child process sends N datagrams of SIZE bytes every 100 ms to N
// sockets this process reads; its CPU per datagram over --seconds s after
// --warmup s is reported. --sender-cpu C keeps that process on processor C
// (the one the server was kept on, when it was).
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/q2wire.h"
#include "bench/webload.h"

namespace {

struct Options {
    int port = 27910;
    int clients = 16;
    int join_ms = 500;
    double seconds = 10;
    double warmup = 2;
    int rate = 10;
    int server_pid = 0;
    int baseline_size = 0;
    const char* chktbl = nullptr;
    int sender_cpu = -1;
    int web_port = 0, web_poll = 0, web_events = 0, web_interval = 100;
    int timelines = 1;
};

uint64_t NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

double SelfCpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

void ProcessUserSys(int pid, double* user, double* sys);

// CPU seconds of a process so far, from the scheduler's nanosecond count of
// every thread (falls back to the clock-tick figures of /proc/<pid>/stat).
double ProcessCpu(int pid)
{
    if (pid <= 0)
        return 0;
    double total = 0;
    bool any = false;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (FILE* p = popen(("ls " + dir + " 2>/dev/null").c_str(), "r")) {
        char tid[32];
        while (fscanf(p, "%31s", tid) == 1) {
            FILE* f = fopen((dir + "/" + tid + "/schedstat").c_str(), "r");
            unsigned long long ns = 0;
            if (f && fscanf(f, "%llu", &ns) == 1) {
                total += double(ns) * 1e-9;
                any = true;
            }
            if (f)
                fclose(f);
        }
        pclose(p);
    }
    if (any)
        return total;
    double user, sys;
    ProcessUserSys(pid, &user, &sys);
    return user + sys;
}

// CPU seconds of a process's main thread alone (the loop that serves the
// spectators; the web side runs on threads of its own).
double MainThreadCpu(int pid)
{
    if (pid <= 0)
        return 0;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat").c_str(), "r");
    unsigned long long ns = 0;
    if (f && fscanf(f, "%llu", &ns) != 1)
        ns = 0;
    if (f)
        fclose(f);
    return double(ns) * 1e-9;
}

// User and system CPU seconds of a process so far (clock ticks of /proc/<pid>/stat).
void ProcessUserSys(int pid, double* user, double* sys)
{
    *user = *sys = 0;
    FILE* f = pid > 0 ? fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r") : nullptr;
    if (!f)
        return;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2) {
        *user = double(ut) / double(sysconf(_SC_CLK_TCK));
        *sys = double(st) / double(sysconf(_SC_CLK_TCK));
    }
}

// Times the process went to sleep (waiting for input) and was taken off a
// processor, so far: voluntary and involuntary context switches of /proc/<pid>/status.
void ProcessSwitches(int pid, unsigned long long* voluntary, unsigned long long* involuntary)
{
    *voluntary = *involuntary = 0;
    FILE* f = pid > 0 ? fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r") : nullptr;
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        sscanf(line, "voluntary_ctxt_switches: %llu", voluntary);
        sscanf(line, "nonvoluntary_ctxt_switches: %llu", involuntary);
    }
    fclose(f);
}

unsigned long long TableDrops(FILE* f, const std::vector<uint16_t>& ports);

// Drops counted by the kernel on UDP sockets bound to these ports, IPv4 and
// IPv6 (a dual-stack socket takes IPv4 datagrams too): the hex local port and
// the drops at the end of each line of /proc/net/udp and udp6.
unsigned long long SocketDrops(const std::vector<uint16_t>& ports)
{
    unsigned long long total = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        FILE* f = fopen(table, "r");
        if (!f)
            continue;
        char line[512];
        if (fgets(line, sizeof line, f))
            total += TableDrops(f, ports);
        fclose(f);
    }
    return total;
}

unsigned long long TableDrops(FILE* f, const std::vector<uint16_t>& ports)
{
    char line[512];
    unsigned long long total = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned port = 0;
        const char* colon = strchr(line, ':');
        colon = colon ? strchr(colon + 1, ':') : nullptr;
        if (!colon || sscanf(colon + 1, "%x", &port) != 1)
            continue;
        if (std::find(ports.begin(), ports.end(), uint16_t(port)) == ports.end())
            continue;
        // The drops are the last field; lines may end in spaces.
        char* end = line + strlen(line);
        while (end > line && (end[-1] == ' ' || end[-1] == '\n'))
            *--end = 0;
        const char* last = strrchr(line, ' ');
        if (last)
            total += strtoull(last + 1, nullptr, 10);
    }
    return total;
}

// Udp RcvbufErrors and InErrors of the whole system, from /proc/net/snmp.
void SnmpErrors(unsigned long long* rcvbuf, unsigned long long* inerr)
{
    *rcvbuf = *inerr = 0;
    FILE* f = fopen("/proc/net/snmp", "r");
    if (!f)
        return;
    char names[1024], values[1024];
    while (fgets(names, sizeof names, f) && fgets(values, sizeof values, f)) {
        if (strncmp(names, "Udp:", 4) != 0)
            continue;
        unsigned long long v[9] = {};
        sscanf(values, "Udp: %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4]);
        *inerr = v[2];
        *rcvbuf = v[4];
        break;
    }
    fclose(f);
}

int OpenClientSocket(uint16_t* port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

struct Summary {
    double min_fps = 1e9, avg_fps = 0, max_gap_ms = 0, avg_bytes = 0, avg_size = 0;
    int got_in = 0, stayed = 0, full_rate = 0;
    unsigned long long datagrams = 0, frames = 0, oversize = 0, parse_errors = 0, late_gaps = 0;
};

Summary Summarize(const std::vector<q2wire::Client>& cl, double window, uint64_t end_us)
{
    Summary s;
    unsigned long long bytes = 0;
    for (const q2wire::Client& c : cl) {
        s.oversize += c.oversize;
        s.parse_errors += c.parse_errors;
        if (c.first_frame_us == 0)
            continue;
        s.got_in++;
        const bool alive = !c.dropped && c.last_frame_us + 1000000 > end_us;
        s.stayed += alive;
        const double fps = double(c.win_frames) / window;
        s.min_fps = std::min(s.min_fps, fps);
        s.avg_fps += fps;
        s.full_rate += fps >= 9.9 - 1e-9;
        s.max_gap_ms = std::max(s.max_gap_ms, double(c.max_gap_us) / 1000.0);
        s.late_gaps += c.late_gaps;
        bytes += c.win_bytes;
        s.datagrams += c.win_datagrams;
        s.frames += c.win_frames;
    }
    if (s.got_in) {
        s.avg_fps /= s.got_in;
        s.avg_bytes = double(bytes) / window / s.got_in;
    } else {
        s.min_fps = 0;
    }
    s.avg_size = s.datagrams ? double(bytes) / double(s.datagrams) : 0;
    return s;
}

int RunLoad(const Options& o)
{
    std::vector<uint8_t> chktbl;
    if (o.chktbl) {
        FILE* f = fopen(o.chktbl, "rb");
        chktbl.resize(1024);
        if (!f || fread(chktbl.data(), 1, 1024, f) != 1024) {
            fprintf(stderr, "cannot read %s\n", o.chktbl);
            return 2;
        }
        fclose(f);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(uint16_t(o.port));

    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<q2wire::Client> cl(size_t(o.clients));
    std::vector<uint16_t> ports;
    const uint64_t t0 = NowUs();
    for (int i = 0; i < o.clients; i++) {
        q2wire::Client& c = cl[size_t(i)];
        c.fd = OpenClientSocket(&c.port);
        if (c.fd < 0) {
            perror("socket");
            return 2;
        }
        c.server = server;
        c.qport = uint16_t(1000 + i);
        c.rate = o.rate;
        c.chktbl = chktbl.empty() ? nullptr : chktbl.data();
        c.start_us = t0 + uint64_t(o.join_ms) * 1000u * uint64_t(i) / uint64_t(o.clients);
        ports.push_back(c.port);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    const uint64_t win_start = t0 + uint64_t(o.join_ms) * 1000u + uint64_t(o.warmup * 1e6);
    const uint64_t win_end = win_start + uint64_t(o.seconds * 1e6);
    unsigned long long rcvbuf0, inerr0;
    SnmpErrors(&rcvbuf0, &inerr0);
    const std::vector<uint16_t> server_port{uint16_t(o.port)};
    const unsigned long long sdrop0 = SocketDrops(server_port), cdrop0 = SocketDrops(ports);
    double server_cpu0 = 0, self_cpu0 = 0, server_user0 = 0, server_sys0 = 0, main_cpu0 = 0;
    unsigned long long server_vol0 = 0, server_invol0 = 0;
    bool in_window = false;

    WebLoadOptions wo;
    wo.port = o.web_port;
    wo.pollers = o.web_port ? o.web_poll : 0;
    wo.streams = o.web_port ? o.web_events : 0;
    wo.poll_interval_ms = o.web_interval;
    WebLoad web(wo);
    web.Start();

    std::vector<epoll_event> events(size_t(o.clients));
    const uint64_t spread_at = t0 + uint64_t(o.join_ms) * 1000u + uint64_t(o.warmup * 0.5e6);
    bool spread = o.timelines <= 1;
    for (;;) {
        uint64_t now = NowUs();
        if (!in_window && now >= win_start) {
            in_window = true;
            web.Take();
            server_cpu0 = ProcessCpu(o.server_pid);
            main_cpu0 = MainThreadCpu(o.server_pid);
            ProcessUserSys(o.server_pid, &server_user0, &server_sys0);
            ProcessSwitches(o.server_pid, &server_vol0, &server_invol0);
            self_cpu0 = SelfCpu();
            for (q2wire::Client& c : cl)
                c.StartWindow();
        }
        if (now >= win_end)
            break;
        uint64_t next = win_end;
        for (q2wire::Client& c : cl)
            next = std::min(next, c.Tick(now, in_window));
        now = NowUs();
        int timeout = next > now ? int((next - now + 999) / 1000) : 0;
        int n = epoll_wait(ep, events.data(), int(events.size()), timeout);
        now = NowUs();
        bool first_got = false;
        for (int k = 0; k < n; k++) {
            cl[events[size_t(k)].data.u32].Receive(now, in_window && now < win_end);
            first_got |= events[size_t(k)].data.u32 == 0;
        }
        // Right after a frame: the burst reaches the server well before the next one.
        if (!spread && first_got && now >= spread_at) {
            spread = true;
            for (int i = 0; i < o.clients; i++)
                if (const int g = i % o.timelines; g > 0)
                    cl[size_t(i)].SendCommand("back " + std::to_string(g / 10) + "." + std::to_string(g % 10), now);
        }
    }
    const uint64_t end = NowUs();
    const WebLoadStats ws = web.Take();
    web.Stop();
    const double server_cpu = ProcessCpu(o.server_pid) - server_cpu0;
    const double main_cpu = MainThreadCpu(o.server_pid) - main_cpu0;
    // The frames the clients were last sent, taken between two ticks: after
    // the next frame reached client 0, once the rest of that tick's have come.
    std::vector<int64_t> last;
    if (o.timelines > 1) {
        uint64_t sample_at = UINT64_MAX;
        const int64_t before = cl[0].LastFrame();
        for (uint64_t now = NowUs(); now < end + 2000000 && now < sample_at; now = NowUs()) {
            const int n = epoll_wait(ep, events.data(), int(events.size()), 5);
            for (int k = 0; k < n; k++)
                cl[events[size_t(k)].data.u32].Receive(NowUs(), false);
            if (sample_at == UINT64_MAX && cl[0].LastFrame() != before)
                sample_at = NowUs() + 40000;
        }
        for (const q2wire::Client& c : cl)
            if (!c.dropped && c.LastFrame() >= 0)
                last.push_back(c.LastFrame());
        std::sort(last.begin(), last.end());
    }
    double server_user, server_sys;
    ProcessUserSys(o.server_pid, &server_user, &server_sys);
    unsigned long long server_vol, server_invol;
    ProcessSwitches(o.server_pid, &server_vol, &server_invol);
    server_user -= server_user0;
    server_sys -= server_sys0;
    const double self_cpu = SelfCpu() - self_cpu0;
    const double window = double(end - win_start) * 1e-6;
    unsigned long long rcvbuf1, inerr1;
    SnmpErrors(&rcvbuf1, &inerr1);
    const unsigned long long sdrop = SocketDrops(server_port) - sdrop0, cdrop = SocketDrops(ports) - cdrop0;

    Summary s = Summarize(cl, window, end);
    int never = 0;
    for (const q2wire::Client& c : cl)
        never += c.first_frame_us == 0;
    printf("clients %d join_ms %d rate_hz %d window_s %.1f\n", o.clients, o.join_ms, o.rate, window);
    printf("got_in %d stayed %d never_in %d full_rate %d\n", s.got_in, s.stayed, never, s.full_rate);
    printf("frames_per_s min %.2f avg %.2f  max_gap_ms %.0f  bytes_per_s %.0f  avg_datagram_B %.0f\n", s.min_fps,
           s.avg_fps, s.max_gap_ms, s.avg_bytes, s.avg_size);
    printf("oversize %llu parse_errors %llu\n", s.oversize, s.parse_errors);
    printf("gaps_over_105ms %llu of %llu frames\n", s.late_gaps, s.frames);
    if (o.timelines > 1) {
        printf("timelines_asked %d timelines_seen %d\n", o.timelines,
               int(std::unique(last.begin(), last.end()) - last.begin()));
        double total = 0, worst = 0;
        int shown = 0, asked = 0;
        for (const q2wire::Client& c : cl) {
            asked += c.asked_us != 0;
            if (!c.asked_us || !c.jumped_us)
                continue;
            const double ms = double(c.jumped_us - c.asked_us) / 1000.0;
            total += ms;
            worst = std::max(worst, ms);
            shown++;
        }
        printf("back_shown %d of %d  after_ms mean %.1f max %.1f\n", shown, asked, shown ? total / shown : 0.0, worst);
    }
    printf("kernel_drops server_socket %llu client_sockets %llu snmp_rcvbuf %llu snmp_inerrors %llu\n", sdrop, cdrop,
           rcvbuf1 - rcvbuf0, inerr1 - inerr0);
    if (o.server_pid > 0 && s.datagrams)
        printf("server_cpu_s %.3f  per_client_packet_us %.2f  (%llu datagrams to clients; user %.2f s, system %.2f s)\n",
               server_cpu, server_cpu * 1e6 / double(s.datagrams), s.datagrams, server_user, server_sys);
    if (o.server_pid > 0)
        printf("server_main_thread_cpu_s %.3f\n", main_cpu);
    if (o.server_pid > 0)
        printf("server_sleeps_per_s %.0f  preempted_per_s %.0f\n", double(server_vol - server_vol0) / window,
               double(server_invol - server_invol0) / window);
    if (wo.pollers || wo.streams)
        printf("web polls %llu answered %llu failed %llu per_s %.0f slowest_ms %.1f  streams_open %d/%d "
               "stream_kB_per_s %.0f\n",
               static_cast<unsigned long long>(ws.requests), static_cast<unsigned long long>(ws.answered),
               static_cast<unsigned long long>(ws.failed), double(ws.answered) / window, ws.max_ms, ws.streams_open,
               wo.streams, double(ws.stream_bytes) / 1024.0 / window);
    printf("loadgen_cpu_s %.3f  per_client_packet_us %.2f\n", self_cpu,
           s.datagrams ? self_cpu * 1e6 / double(s.datagrams) : 0.0);
    // Why clients were dropped, by the last print each got before the disconnect.
    std::vector<std::pair<std::string, int>> reasons;
    for (const q2wire::Client& c : cl) {
        if (!c.dropped)
            continue;
        std::string r = c.reason.empty() ? "(no message)" : c.reason;
        while (!r.empty() && r.back() == '\n')
            r.pop_back();
        auto it = std::find_if(reasons.begin(), reasons.end(), [&](const auto& p) { return p.first == r; });
        if (it == reasons.end())
            reasons.emplace_back(r, 1);
        else
            it->second++;
    }
    for (const auto& [r, n] : reasons)
        printf("dropped %d: last print \"%s\"\n", n, r.c_str());
    return 0;
}

// The bare cost of the server's sends: one socket, N datagrams of the given
// size to the N client sockets every 100 ms, in a child process; the parent
// drains the sockets as the load generator does. As for the server, the
// child's CPU is read from /proc over a window after --warmup s (its start
// and exit left out) and divided by the datagrams received in that window.
int RunBaseline(const Options& o)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    std::vector<sockaddr_in> to;
    for (int i = 0; i < o.clients; i++) {
        uint16_t port;
        int fd = OpenClientSocket(&port);
        fds.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        to.push_back(a);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = uint32_t(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    // The child goes on for a second past the window, so it is still sending
    // when the window closes.
    const int ticks = int((o.warmup + o.seconds + 1.0) * 10);
    pid_t child = fork();
    if (child == 0) {
        if (o.sender_cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(o.sender_cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        int size = 4 << 20;
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        std::vector<uint8_t> payload(size_t(o.baseline_size), 0x5A);
        uint64_t next = NowUs();
        for (int t = 0; t < ticks; t++) {
            for (const sockaddr_in& a : to)
                sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
            next += 100000;
            uint64_t now = NowUs();
            if (next > now)
                usleep(useconds_t(next - now));
        }
        _exit(0);
    }
    const uint64_t t0 = NowUs();
    const uint64_t win_start = t0 + uint64_t(o.warmup * 1e6);
    const uint64_t win_end = win_start + uint64_t(o.seconds * 1e6);
    unsigned long long got = 0, win_got = 0;
    double cpu0 = 0, cpu = 0;
    bool in_window = false, done = false;
    std::vector<epoll_event> events(size_t(o.clients));
    uint8_t buf[2048];
    for (;;) {
        const uint64_t now = NowUs();
        if (!in_window && !done && now >= win_start) {
            in_window = true;
            cpu0 = ProcessCpu(child);
        }
        if (in_window && now >= win_end) {
            in_window = false;
            done = true;
            cpu = ProcessCpu(child) - cpu0;
        }
        int st;
        if (waitpid(child, &st, WNOHANG) == child)
            break;
        int n = epoll_wait(ep, events.data(), int(events.size()), 20);
        for (int k = 0; k < n; k++)
            while (recv(fds[events[size_t(k)].data.u32], buf, sizeof buf, 0) > 0) {
                got++;
                win_got += in_window;
            }
    }
    printf("baseline clients %d size_B %d datagrams %.0f received %llu in_window %llu\n", o.clients,
           o.baseline_size, double(ticks) * o.clients, got, win_got);
    printf("sendto_cpu_s %.3f  per_datagram_us %.2f\n", cpu, win_got ? cpu * 1e6 / double(win_got) : 0.0);
    return 0;
}

void Usage()
{
    fprintf(stderr,
            "usage: cine_loadgen --port P --clients N [--join MS] [--seconds S] [--warmup S] [--rate HZ]\n"
            "                    [--pid SERVER_PID] [--chktbl FILE] [--timelines T]\n"
            "                    [--web-port P --web-poll N --web-events M [--web-interval MS]]\n"
            "       cine_loadgen --baseline SIZE --clients N [--seconds S] [--warmup S] [--sender-cpu C]\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            Usage();
            return 2;
        }
        if (a == "--port")
            o.port = atoi(v);
        else if (a == "--clients")
            o.clients = atoi(v);
        else if (a == "--join")
            o.join_ms = atoi(v);
        else if (a == "--seconds")
            o.seconds = atof(v);
        else if (a == "--warmup")
            o.warmup = atof(v);
        else if (a == "--rate")
            o.rate = atoi(v);
        else if (a == "--pid")
            o.server_pid = atoi(v);
        else if (a == "--chktbl")
            o.chktbl = v;
        else if (a == "--baseline")
            o.baseline_size = atoi(v);
        else if (a == "--sender-cpu")
            o.sender_cpu = atoi(v);
        else if (a == "--web-port")
            o.web_port = atoi(v);
        else if (a == "--web-poll")
            o.web_poll = atoi(v);
        else if (a == "--web-events")
            o.web_events = atoi(v);
        else if (a == "--web-interval")
            o.web_interval = atoi(v);
        else if (a == "--timelines")
            o.timelines = atoi(v);
        else {
            Usage();
            return 2;
        }
        i++;
    }
    if ((o.clients < 1 && !o.web_port) || o.rate < 1 || o.seconds <= 0) {
        Usage();
        return 2;
    }
    return o.baseline_size > 0 ? RunBaseline(o) : RunLoad(o);
}
