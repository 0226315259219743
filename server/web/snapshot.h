// What the main loop hands the web side, and how. The web side runs threads
// of its own and touches nothing of the server's records: it reads only
// what is published here.
//
// - A snapshot of what plays and who watches, published once per server
//   frame into a triple buffer: the loop fills the back buffer and swaps it
//   in with one atomic exchange, so it never waits for a reader; a reader
//   that falls behind simply sees the newest.
// - Match events (frags, recording changes, pause, seek, chat) in a ring of
//   their own, so a skipped snapshot loses none; when the web side falls a
//   whole ring behind, new events are dropped and counted, never waited for.
// - Records that change seldom (the playlist, and where the search path
//   looks for recordings and maps) swapped in under a lock held only for a
//   pointer copy.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/obituary.h"
#include "server/core/server.h"
#include "server/play/demolist.h"

inline constexpr int WEB_NAME = 32;

struct WebPlayer {
    int16_t slot;          // client slot in the recorded game
    int16_t view;          // `player N` that follows this player, 0 when none does
    uint8_t connected;     // named by the recording now
    uint8_t placed;        // origin and yaw hold its place in the current frame
    int32_t frags, deaths;
    float origin[3];
    float yaw;
    char name[WEB_NAME];   // plain text
};

struct WebSpectator {
    char name[WEB_NAME];       // plain text
    char following[WEB_NAME];  // the followed player's name, "" for none
    uint8_t active;            // signed on and watching
    int32_t ping;              // ms
    int32_t seconds;           // since it connected (kept across level and recording changes)
};

struct WebSnapshot {
    uint64_t serial;           // counts publications; 0: nothing published yet
    int32_t running;           // a recording is loaded and the server is up
    int32_t port;              // the UDP port spectators connect to
    char hostname[64];
    char map[64];              // base name ("base1")
    char map_path[CS_SIZE];    // the world model ("maps/base1.bsp")
    char levelname[64];
    char demo[MAX_DEMO_NAME];
    int64_t position, duration; // blocks (ten a second)
    uint8_t paused, live;
    float timescale;
    int32_t maxclients;
    int64_t released;          // bytes of the followed recording let out so far; -1: no such limit
    uint64_t program;          // serial of the program record that goes with it
    int32_t num_players;
    WebPlayer players[MAX_MATCH_SLOTS];
    int32_t num_spectators;
    WebSpectator spectators[MAX_CLIENTS];
};

inline constexpr int WEB_EVENT_FIELDS = 12;
inline constexpr int WEB_EVENT_RING = 512;

enum class WebValue : uint8_t { Text, Number, Point, Bool, Null };

struct WebEventField {
    char key[16];
    WebValue type;
    double number[3];
    char text[160];            // plain text
};

struct WebEvent {
    char kind[16];
    int64_t at;                // playback position when it happened (blocks)
    int32_t count;
    WebEventField fields[WEB_EVENT_FIELDS];
};

// What plays, in order: published at each load.
struct WebProgram {
    uint64_t serial = 0;
    std::vector<std::string> playlist;
    int current = -1;
};

// A file the search path holds, where its bytes are.
struct WebFile {
    std::string name;          // under demos/ for recordings, the path ("maps/base1.bsp") for maps
    std::string path;          // the file holding it
    uint64_t offset = 0, length = 0;
    int64_t mtime_ns = 0;
    bool archived = false;
};

// Where the search path looks, as the main loop set it up for `map`: the
// members of its archives that are recordings (named below demos/) or maps
// ("maps/x.bsp"), in the order pfopen finds them, and its directories in
// order. The web side walks the directories itself (library.cpp).
struct WebSearch {
    uint64_t serial = 0;
    uint64_t made_ms = 0;
    std::vector<WebFile> demos, maps;
    std::vector<std::string> dirs;
};

// The recordings and maps the search path holds, each once, as pfopen would
// open it.
struct WebArchive {
    uint64_t built_ms = 0;
    std::vector<WebFile> demos;  // sorted by name
    std::vector<WebFile> maps;   // sorted by name
    const WebFile* Demo(const std::string& name) const;
    const WebFile* Map(const std::string& name) const;
};

// The main loop's side.
WebSnapshot* Exchange_Back();      // the buffer to fill; every field is the loop's to set
void Exchange_Publish();           // the filled buffer becomes the newest; the web side is woken
bool Exchange_Post(const WebEvent& e);  // false (counted) when the ring is full
void Exchange_SetProgram(std::shared_ptr<const WebProgram> p);
void Exchange_SetSearch(std::shared_ptr<const WebSearch> s);
// Whether a web thread asked for the search path to be looked at again since the last call.
bool Exchange_TakeSearchWish();

// The web side's. Latest and TakeEvents have one caller, the pump thread.
const WebSnapshot* Exchange_Latest();  // null before the first publication
int Exchange_TakeEvents(WebEvent* out, int max);
uint64_t Exchange_Dropped();
std::shared_ptr<const WebProgram> Exchange_Program();
std::shared_ptr<const WebSearch> Exchange_Search();
void Exchange_WishSearch();
// A descriptor that is readable after each publication or event (an eventfd).
int Exchange_WakeFd();
void Exchange_Wake();
// Forgets what was published (tests).
void Exchange_Reset();
