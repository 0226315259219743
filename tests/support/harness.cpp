/*
 * Drives a server process through its console and reads demo headers directly through the codec.
 * Console calls are synchronised by echoing a unique marker after the command and reading output
 * until it shows up, and start-up waits the same way.
 */
#include "tests/support/harness.h"

#include <unistd.h>

#include <atomic>

#include "common/dm2_header.h"
#include "common/pack.h"

namespace cinetest {

namespace {

std::string Marker()
{
    // The process id and the counter make each marker differ, so one call does not wait on the
    // text of another.
    static std::atomic<int> n{0};
    return "cinetest-mark-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

} // namespace

bool Served::Start(const std::string& demo, const std::vector<std::string>& extra, int timeout_ms)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = FreeUdpPort();
        std::vector<std::string> args{"+set", "basedir", tree.Basedir(), "+set", "port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!demo.empty()) {
            args.push_back("+map");
            args.push_back(demo);
        }
        if (!proc.Start(args, binary))
            return false;
        if (!Console("", timeout_ms))
            return false;
        // Checked only after the marker came back: by then a failed bind has been printed and is
        // among the lines searched.
        if (!proc.Saw("Unable to open socket"))
            return true;
        proc.Kill();
    }
    return false;
}

bool Served::Console(const std::string& line, int timeout_ms)
{
    std::string mark = Marker();
    if (!line.empty())
        proc.Send(line);
    proc.Send("echo " + mark);
    return proc.WaitFor(mark, timeout_ms);
}

std::vector<std::string> Served::ConsoleOutput(const std::string& line, int timeout_ms)
{
    std::string begin = Marker(), end = Marker();
    proc.Send("echo " + begin);
    proc.Send(line);
    proc.Send("echo " + end);
    std::vector<std::string> out;
    // Takes and discards whatever was printed before the begin marker.
    if (!proc.WaitFor(begin, timeout_ms))
        return out;
    std::string l;
    // The timeout applies to each line, so the whole call may last longer; when it expires, the
    // lines gathered so far are returned.
    while (proc.ReadLine(&l, timeout_ms)) {
        if (l.find(end) != std::string::npos)
            break;
        out.push_back(l);
    }
    return out;
}

DemoHeader ReadDemoHeader(const std::string& path)
{
    DemoHeader h;
    h.state = std::make_unique<DemoState>();
    DM2_Init(h.state.get());
    PackHandle* f = pfopen(path.c_str(), "rb");
    if (!f)
        return h;
    h.blocks = DM2_ReadPreFrame(&h.state->serverdata, h.state->configstrings, &h.state->baseline, f);
    pfclose(f);
    // A file that cannot be opened leaves blocks at -1, and a negative count from the reader skips
    // this step too.
    if (h.blocks >= 0)
        DM2_FillConfigstrings(h.state->configstrings);
    return h;
}

} // namespace cinetest
