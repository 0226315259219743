// Shared set-up for the in-process server tests: console capture, a temporary
// game tree over the real fixtures, a loaded demo and a loopback test peer.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/cmd.h"
#include "common/hooks.h"
#include "common/sys.h"
#include "common/zone.h"
#include "server/console.h"
#include "server/core/cvar.h"
#include "server/core/settings.h"
#include "server/core/server.h"
#include "server/main.h"
#include "server/net/clients.h"
#include "server/net/limits.h"
#include "server/net/master.h"
#include "server/net/net.h"
#include "server/net/signon.h"
#include "server/play/demo.h"
#include "server/play/playlist.h"
#include "server/view/send.h"
#include "tests/support/fixtures.h"

namespace fixture {

// Everything written to standard output while it lives.
class Capture {
public:
    Capture()
    {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~Capture() { Stop(); }
    std::string Stop()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            long n = ftell(file_);
            text_.assign(size_t(n > 0 ? n : 0), '\0');
            rewind(file_);
            if (n > 0 && fread(text_.data(), 1, size_t(n), file_) != size_t(n))
                text_.clear();
            fclose(file_);
        }
        return text_;
    }
    const std::string& Text() { Stop(); return text_; }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

inline std::string Fixture(const char* rel) { return cinetest::FixturePath(rel); }

// A game directory tree under /tmp whose baseq2 holds the sample map and
// recordings and links to the real base1 map and demos when they are there.
class GameTree {
public:
    GameTree()
    {
        char tmpl[] = "/tmp/cine_srv_XXXXXX";
        root_ = mkdtemp(tmpl);
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(root_ + "/baseq2/maps");
        fs::create_directories(root_ + "/baseq2/demos");
        for (const char* rel : {"maps/sample.bsp", "demos/sample.dm2", "demos/sample.rla"})
            fs::copy_file(cinetest::SamplePath(rel), root_ + "/baseq2/" + rel, ec); // copies: tests may write them
        if (cinetest::HaveFixtures({"maps/base1.bsp"}))
            fs::create_symlink(Fixture("maps/base1.bsp"), root_ + "/baseq2/maps/base1.bsp", ec);
        for (auto& e : fs::directory_iterator(Fixture("demos"), ec))
            fs::create_symlink(e.path(), root_ + "/baseq2/demos/" + e.path().filename().string(), ec);
    }
    ~GameTree() { std::filesystem::remove_all(root_); }
    const std::string& Root() const { return root_; }
    std::string Demos() const { return root_ + "/baseq2/demos"; }

private:
    std::string root_;
};

// Runs console text to completion, as the console would.
inline void Console(const char* text)
{
    Cmd_AddText(&server.console_text, text);
    Console_Run();
}

// Back to a stopped server with the default variables and no aliases.
inline void ResetServer()
{
    Capture quiet;
    if (server.state != 0 || server.clients)
        StopServer("test reset\n");
    Server_Init();
    Z_Free(server.console_text);
    server.console_text = nullptr;
    server.wait_until = 0;
    Alias_FreeAll();
    for (Cvar* v = server.cvars; v; v = v->next) {
        Z_Free(v->latched);
        v->latched = nullptr;
    }
    // Values and flags as registered ("set NAME VALUE u|s" changes the flags),
    // so no test sees what an earlier one left; any free port.
    Settings_Reset();
    Cvar_Force("port", "0");
    Master_Clear();
    Limit_Reset();
    Playlist_Clear();
}

// Loads a demo from the tree into a running server; true when it runs.
inline bool StartWithDemo(const GameTree& tree, const char* demo)
{
    ResetServer();
    Cvar_Force("basedir", tree.Root().c_str());
    Capture quiet;
    LoadDemo(demo);
    return server.state == 1;
}

// Why a test that plays this recording of the tree cannot run: empty for the
// sample, else the real demo (and base1 for a base1 recording) must be there.
inline std::string MissingDemo(const std::string& demo)
{
    if (demo.rfind("sample.", 0) == 0)
        return {};
    if (demo.rfind("base1", 0) == 0)
        return cinetest::MissingFixtures({"demos/" + demo, "maps/base1.bsp"});
    return cinetest::MissingFixtures({"demos/" + demo});
}

// Suites that want a running server with a recording before every test (the
// sample client recording unless Demo() names another); the game tree lives
// as long as the suite.
class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tree = new GameTree; }
    static void TearDownTestSuite()
    {
        ResetServer();
        delete tree;
        tree = nullptr;
    }
    virtual const char* Demo() const { return "sample.dm2"; }
    void SetUp() override
    {
        if (std::string why = MissingDemo(Demo()); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(StartWithDemo(*tree, Demo()));
    }
    static inline GameTree* tree = nullptr;
};

// A UDP peer on 127.0.0.1 that speaks to the server in-process: its datagrams go
// straight to ProcessPacket, the server's replies arrive on its socket.
class Peer {
public:
    explicit Peer(uint16_t qport = 4242) : qport_(qport)
    {
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr_;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&addr_), &len);
    }
    ~Peer() { close(sock_); }
    const NetAddress& Address() const { return addr_; }
    uint16_t QPort() const { return qport_; }

    void Raw(const std::vector<uint8_t>& bytes)
    {
        std::vector<uint8_t> storage(bytes);
        storage.resize(bytes.size() + 1);
        Block b;
        BlockInit(&b, storage.data(), bytes.size());
        b.length = bytes.size();
        ProcessPacket(&b, &addr_);
    }
    // A real datagram to the running server's socket (read by ReadPackets).
    void SendToServer(const std::vector<uint8_t>& bytes)
    {
        sockaddr_in to{};
        socklen_t len = sizeof to;
        getsockname(server.socket, reinterpret_cast<sockaddr*>(&to), &len);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(sock_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void Connectionless(const std::string& text)
    {
        std::vector<uint8_t> d{0xFF, 0xFF, 0xFF, 0xFF};
        d.insert(d.end(), text.begin(), text.end());
        Raw(d);
    }
    // A sequenced packet with the given header words and messages.
    void Sequenced(uint32_t w1, uint32_t w2, const std::vector<uint8_t>& body)
    {
        std::vector<uint8_t> d(10);
        memcpy(&d[0], &w1, 4);
        memcpy(&d[4], &w2, 4);
        memcpy(&d[8], &qport_, 2);
        d.insert(d.end(), body.begin(), body.end());
        Raw(d);
    }
    // Next sequenced packet; reliable sets bit 31. Acknowledges what we got.
    void Send(const std::vector<uint8_t>& body, bool reliable = false)
    {
        uint32_t w1 = seq_++ | (reliable ? 0x80000000u : 0);
        Sequenced(w1, incoming_ | relbit_, body);
    }
    void StringCmd(const std::string& cmd, bool reliable = true)
    {
        std::vector<uint8_t> body{uint8_t(CLC_STRINGCMD)};
        body.insert(body.end(), cmd.begin(), cmd.end());
        body.push_back(0);
        Send(body, reliable);
    }
    // Next datagram from the server (empty when none arrives soon); tracks sequences.
    std::vector<uint8_t> Receive(int wait_ms = 500)
    {
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return {};
        std::vector<uint8_t> d(70000);
        ssize_t n = recv(sock_, d.data(), d.size(), 0);
        d.resize(n > 0 ? size_t(n) : 0);
        if (d.size() >= 8 && !(d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF && d[3] == 0xFF)) {
            uint32_t w1;
            memcpy(&w1, d.data(), 4);
            uint32_t s = w1 & 0x7FFFFFFF;
            if (s > incoming_) {
                incoming_ = s;
                if (w1 & 0x80000000u)
                    relbit_ ^= 0x80000000u;
            }
        }
        return d;
    }
    // Drains everything already waiting.
    std::vector<std::vector<uint8_t>> ReceiveAll()
    {
        std::vector<std::vector<uint8_t>> all;
        for (auto d = Receive(5); !d.empty(); d = Receive(5))
            all.push_back(d);
        return all;
    }
    std::string ConnectionlessReply(int wait_ms = 500)
    {
        auto d = Receive(wait_ms);
        if (d.size() < 4)
            return {};
        return std::string(d.begin() + 4, d.end());
    }
    // getchallenge + connect; the slot the server gave us, or null.
    Client* Connect(const std::string& userinfo = "\\name\\tester")
    {
        Connectionless("getchallenge\n");
        std::string ch = ConnectionlessReply();
        if (ch.rfind("challenge ", 0) != 0)
            return nullptr;
        int number = atoi(ch.c_str() + 10);
        Connectionless("connect 34 " + std::to_string(qport_) + " " + std::to_string(number) + " \"" +
                       userinfo + "\"\n");
        if (ConnectionlessReply() != "client_connect\n")
            return nullptr;
        for (int i = 0; i < server.maxclients; i++)
            if (server.clients[i].state != CS_FREE &&
                Net_CompareAddress(&server.clients[i].chan.address, &addr_) == 0)
                return &server.clients[i];
        return nullptr;
    }
    uint32_t seq_ = 1;
    uint32_t incoming_ = 0;
    uint32_t relbit_ = 0;

private:
    int sock_ = -1;
    uint16_t qport_;
    NetAddress addr_{};
};

inline std::vector<uint8_t> Bytes(const Block& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

} // namespace fixture
