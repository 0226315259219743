// The shared set-up of the module's tests: the built cinegame.so in the test
// host over a temporary game tree of the shared maps and recordings.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/block.h"
#include "tests/game/host/host.h"
#include "tests/support/gametree.h"

namespace gametest {

// Runs the built module inside the test host and gives tests short ways to act as clients and read
// what came back. Each test gets a new host over its own game tree; Start must succeed before Join
// can get a slot. The helpers decode the messages the host recorded for a slot, and TearDown fails
// the test if the host noted a fault.
inline constexpr const char* kShort = "base1-dm-2p-short.dm2";     // client demo, playernum 1, 202 frames
inline constexpr const char* kRanger = "base1-dm-4p-60s-Ranger.dm2"; // client demo, playernum 0, 638 frames
inline constexpr const char* kServer = "base1-dm-4p-server.dm2";   // server recording, 587 frames

inline std::string Userinfo(const std::string& name, const std::string& more = "")
{
    return "\\name\\" + name + "\\skin\\male/grunt\\fov\\90\\ip\\127.0.0.1:27901" + more;
}

// Here yaw is in 16-bit angle units, 65536 to a full turn, so 16384 turns the view by 90 degrees;
// msec must stay within 0 to 255 to survive the cast.
inline usercmd_t Cmd(int msec, int forward, int side = 0, int up = 0, int yaw = 0)
{
    usercmd_t c{};
    c.msec = uint8_t(msec);
    c.forwardmove = int16_t(forward);
    c.sidemove = int16_t(side);
    c.upmove = int16_t(up);
    c.angles[1] = int16_t(yaw);
    return c;
}

struct ParsedConfigstring {
    int index;
    std::string text;
};

inline std::vector<ParsedConfigstring> Configstrings(const std::vector<gamehost::Message>& ms)
{
    std::vector<ParsedConfigstring> out;
    for (const auto& m : ms) {
        if (m.id() != SVC_CONFIGSTRING || m.bytes.size() < 4)
            continue;
        // The index is sent low byte first: bytes 0x20, 0x05 give 1312.
        ParsedConfigstring c{m.bytes[1] | m.bytes[2] << 8, ""};
        for (size_t i = 3; i < m.bytes.size() && m.bytes[i]; i++)
            c.text += char(m.bytes[i]);
        out.push_back(c);
    }
    return out;
}

// The pointers lead into ms, so they hold only until that vector changes, for instance through
// ClearMessages or another frame.
inline std::vector<const gamehost::Message*> OfId(const std::vector<gamehost::Message>& ms, int id)
{
    std::vector<const gamehost::Message*> out;
    for (const auto& m : ms)
        if (m.id() == id)
            out.push_back(&m);
    return out;
}

// A host running cinegame.so on base1 with one recording. Suites that set up
// more in SetUp() return when this one skipped (IsSkipped()).
class GameTest : public ::testing::Test {
protected:
    cinetest::GameTree tree;
    std::unique_ptr<gamehost::Host> host;

    void SetUp() override
    {
        CINE_NEED_FIXTURES("maps/base1.bsp", "demos/base1-dm-2p-short.dm2", "demos/base1-dm-4p-60s-Ranger.dm2",
                           "demos/base1-dm-4p-server.dm2");
        NewHost();
    }
    void TearDown() override
    {
        if (host) {
            EXPECT_TRUE(host->Faults().empty()) << Faults();
        }
    }

    void NewHost()
    {
        // The old host must go first: its destructor shuts the module down, and the import table
        // forwards to the current host, which would otherwise already be the new one.
        host.reset();
        host = std::make_unique<gamehost::Host>();
        host->UseLibrary(CINEGAME_SO);
        host->SetBasedir(tree.Basedir());
        host->Cvar("basedir", tree.Basedir().c_str(), CVAR_NOSET);
    }

    std::string Faults() const
    {
        std::string s;
        for (const auto& f : host->Faults())
            s += f + "\n";
        return s;
    }

    // Sets the variables and starts the map; true when the game runs.
    bool Start(const std::string& demo, const std::vector<std::pair<std::string, std::string>>& vars = {},
               const std::string& map = "base1")
    {
        // Values go through the console's word splitting, so one with blanks needs quotes;
        // otherwise only its first word is stored.
        host->Console("set demofile " + demo);
        for (const auto& [k, v] : vars)
            host->Console("set " + k + " " + v);
        host->Console("map " + map);
        host->RunQueued();
        return host->Running();
    }

    // Connects and begins a spectator; its slot.
    int Join(const std::string& name = "Watcher", const std::string& more = "")
    {
        int slot = host->Connect(Userinfo(name, more));
        if (slot >= 0)
            host->Begin(slot);
        return slot;
    }

    edict_t* Ent(int n) { return host->Entity(n); }
    int MaxClients() { return host->MaxClients(); }

    std::vector<gamehost::Print> PrintsTo(int slot, int id = SVC_PRINT)
    {
        return gamehost::Prints(host->Client(slot).messages, id);
    }
    void ClearMessages(int slot) { host->Client(slot).messages.clear(); }

    std::string Layout(int slot)
    {
        auto ms = OfId(host->Client(slot).messages, SVC_LAYOUT);
        if (ms.empty())
            return "";
        // The latest layout counts; the id byte in front and the closing zero are cut off.
        const auto& b = ms.back()->bytes;
        return std::string(b.begin() + 1, b.end() - 1);
    }
};

} // namespace gametest
