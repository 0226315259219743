// The stock Quake II dedicated server and client of ../shared/peers, run by
// their own scripts: the server loading cinegame.so as the game of a mod
// directory, clients watching it headless, and what their logs and
// recordings say.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/proc.h"

namespace gametest {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct LogLine {
    double t;
    std::string text;
};

// A client log's lines with the seconds the script put in front of each.
inline std::vector<LogLine> ClientLines(const std::string& log)
{
    std::vector<LogLine> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        char* end = nullptr;
        double t = strtod(line.c_str(), &end);
        if (end == line.c_str())
            continue;
        std::string text(end);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        out.push_back({t, text});
    }
    return out;
}

inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// Why the peers cannot run here, or empty when they can.
inline std::string PeersMissing()
{
    if (CINE_SANITIZED)
        return "a stock server cannot load a module built with the sanitizers' runtime";
    return cinetest::MissingPeers({"q2ded/q2ded", "quake2/quake2", "quake2/ref_null.so", "run-q2ded.sh", "run-client.sh"});
}

// A temporary directory, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "cinegame-peers-XXXXXX").string();
        if (mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

// The stock server, started by the peers' script and stopped by its process id.
struct StockServer {
    fs::path work;
    pid_t pid = -1;
    int port = 0;

    // A server tree as the README has it: game.so in <work>/cinegame/, maps
    // and recordings under baseq2.
    explicit StockServer(const fs::path& dir) : work(dir)
    {
        fs::create_directories(work / "cinegame");
        fs::create_directories(work / "baseq2" / "maps");
        fs::create_directories(work / "baseq2" / "demos");
        fs::copy_file(CINEGAME_SO, work / "cinegame" / "game.so");
    }
    ~StockServer() { Stop(); }

    void Map(const fs::path& bsp) { fs::copy_file(bsp, work / "baseq2" / "maps" / bsp.filename()); }
    void Demo(const std::string& name, const std::string& bytes)
    {
        std::ofstream(work / "baseq2" / "demos" / name, std::ios::binary) << bytes;
    }

    // Starts it with these arguments after the mod and port settings; true
    // once the spawn on the recording's map has read the recording.
    bool Start(const std::string& args)
    {
        port = cinetest::FreeUdpPort();
        const std::string cmd = "bash " + (fs::path(cinetest::PeersDir()) / "run-q2ded.sh").string() + " " + work.string() +
                                " +set game cinegame +set port " + std::to_string(port) + " " + args;
        if (system(cmd.c_str()) != 0)
            return false;
        pid = pid_t(atoi(Slurp(work / "server.pid").c_str()));
        // Up once a spawn read the recording and did not hand over to its map
        // (seen twice in a row: the hand-off is printed just after the read).
        int seen = 0;
        for (int i = 0; i < 100 && pid > 0 && seen < 2; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::string log = Log();
            seen = Count(log, "Reading demo file") > Count(log, "Changing map from") ? seen + 1 : 0;
        }
        return seen >= 2;
    }

    void Stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 50 && kill(pid, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGKILL);
        pid = -1;
    }

    std::string Log() const { return Slurp(work / "server.log"); }
};

// One stock client: connects after `delay` seconds, stays `seconds`, types
// the timed commands ("3:record watch|8:player 2"), has these maps.
struct StockClient {
    fs::path work;
    double delay = 0;
    int seconds = 20;
    std::string commands;
    std::vector<fs::path> maps;
    std::string name = "Watcher";

    std::string Log() const { return Slurp(work / "client.log"); }
    // What it recorded with `record NAME`, as the bytes of the file.
    std::string Recording(const std::string& rec) const { return Slurp(work / "q2" / "cinegame" / "demos" / (rec + ".dm2")); }
};

// Runs the clients against the server, each in its own thread, to the end.
inline void RunClients(const StockServer& server, std::vector<StockClient>& clients)
{
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); i++) {
        // Each its own qport: clients started together would draw the same
        // one, and the server would take the second for the first reconnecting.
        const std::string qport = std::to_string(2000 + 37 * int(i));
        StockClient& c = clients[i];
        threads.emplace_back([&server, &c, qport] {
            std::this_thread::sleep_for(std::chrono::milliseconds(int(c.delay * 1000)));
            fs::create_directories(c.work / "q2" / "baseq2" / "maps");
            for (size_t i = 1; i < c.maps.size(); i++)
                fs::copy_file(c.maps[i], c.work / "q2" / "baseq2" / "maps" / c.maps[i].filename());
            const std::string run = "PEER_NAME=" + c.name + (c.maps.empty() ? "" : " PEER_MAP=" + c.maps[0].string()) +
                                    " PEER_CMDS='" + c.commands + "' timeout " + std::to_string(c.seconds * 2 + 60) +
                                    " bash " + (fs::path(cinetest::PeersDir()) / "run-client.sh").string() + " " +
                                    c.work.string() + " 127.0.0.1:" + std::to_string(server.port) + " " +
                                    std::to_string(c.seconds) +
                                    " +set qport " + qport +
                                    " +set game cinegame +set rnull_stats 1 +set rnull_screen 1 >/dev/null 2>&1";
            EXPECT_EQ(system(run.c_str()), 0) << c.name;
        });
    }
    for (std::thread& t : threads)
        t.join();
}

// What a stock client shows of a body right under its eye: the recording
// player's own model drawn around the camera, seen from inside (the view
// once a second, from the renderer's statistics).
inline int BodiesUnderTheEye(const std::string& log, int* stats)
{
    int under = 0;
    *stats = 0;
    for (const LogLine& l : ClientLines(log)) {
        if (l.text.rfind("ref_null: t=", 0) != 0)
            continue;
        (*stats)++;
        // "nearest=22.1 (players/male/tris.md2 d=-0,-0,-22)"
        const size_t n = l.text.find(" nearest=");
        const size_t d = l.text.find(" d=", n == std::string::npos ? 0 : n);
        if (n == std::string::npos || d == std::string::npos)
            continue;
        const double dist = atof(l.text.c_str() + n + 9);
        float dx = 0, dy = 0, dz = 0;
        if (sscanf(l.text.c_str() + d + 3, "%f,%f,%f", &dx, &dy, &dz) != 3)
            continue;
        under += dist < 32 && std::abs(dx) < 2 && std::abs(dy) < 2 && dz < -12;
    }
    return under;
}

} // namespace gametest
