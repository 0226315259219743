// A small Quake II server of our own that loads the built game module and
// drives it the way a stock dedicated server does: the 44 host operations,
// console variables, a tagged allocator, configstrings, a 1400-byte message
// buffer whose sends are recorded per client, the real map's visibility,
// traces and contents, a spectator fly move, the fatal error as a long jump
// back into the host loop, map starts (`map` reloads the module, `gamemap`
// keeps it), client slots, each client's view built from the host entities
// as a real server builds it, and the size of the packet a stock server
// would send it (host_wire.cpp).
#pragma once
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dm2.h"
#include "game/host.h"

struct BspMap;

namespace gamehost {

using GetGameApiFn = game_export_t* (*)(game_import_t*);

// One message as a client receives it: the id byte and the body.
struct Message {
    std::vector<uint8_t> bytes;
    int reliable = 0;
    int frame = 0; // host frame it was sent in
    int id() const { return bytes.empty() ? -1 : bytes[0]; }
};

// What a client is sent for one frame: its player state and the entities its
// view holds, by entity number.
struct ClientView {
    int frame = -1;
    PlayerState ps{};
    std::map<int, EntityState> entities;
};

enum ClientState : int { SLOT_FREE = 0, SLOT_CONNECTED = 1, SLOT_SPAWNED = 2 };

// The client's packets as a stock server would send them (host_wire.cpp).
struct WireStats {
    int packets = 0;
    size_t max_frame = 0;      // the frame message: header, player state, entities
    size_t max_unreliable = 0; // the module's unreliable messages of one frame
    size_t max_packet = 0;
    int cut = 0;               // frames whose entity list the server cut short
    int overflowed = 0;        // frames lost to frame + unreliable messages past 1400 bytes
    int dumped = 0;            // frames lost to the reliable messages leaving no room
    int reliable_overflowed = 0;
};

struct HostClient {
    int state = SLOT_FREE;
    char userinfo[512] = {};
    std::vector<Message> messages;
    ClientView view;
    WireStats wire;
    // The wire model's own: the last frame sent that the client got, the
    // messages already counted, the reliable bytes waiting to go out.
    bool acked = false;
    ClientView last_sent;
    size_t wired = 0;
    size_t reliable_waiting = 0;
};

// A console variable record: the host's layout, then a field of the host's own
// (as yquake2 has), so a module relying on the record's size would break here.
struct HostCvar {
    cvar_t c;
    char* default_string;
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The module to load: a file (dlopen, as real hosts do) or, for the fuzz
    // target, an entry point linked in.
    void UseLibrary(const std::string& path) { library_ = path; }
    void UseEntryPoint(GetGameApiFn fn) { entry_ = fn; }
    void SetBasedir(const std::string& dir) { basedir_ = dir; }
    // The entity text the next spawn hands the module instead of the map's.
    void OverrideEntities(const std::string& text) { entities_override_ = text; override_entities_ = true; }
    void UseMapEntities() { override_entities_ = false; }

    // Runs fn(arg) as a call into the module (a fatal error in it unwinds to
    // here); false when it did not return.
    bool InModule(void (*fn)(void*), void* arg);

    // Console commands as a host runs them: "map X" (module reloaded),
    // "gamemap X" (module kept), "killserver", "set NAME VALUE", "sv ...".
    void Console(const std::string& line);
    // Runs what the module queued on the console.
    void RunQueued();
    // One 100 ms server frame: queued commands, moves and commands that came
    // in, the module's frame, then every spawned client's view.
    void Frame();
    void Frames(int n);

    // Client slots. Connect returns the slot, or -1 with the refusal in RejectMessage.
    int Connect(const std::string& userinfo);
    void Begin(int slot);
    void Think(int slot, const usercmd_t& cmd);
    void Command(int slot, const std::string& text);
    void ChangeUserinfo(int slot, const std::string& userinfo);
    void Disconnect(int slot);
    HostClient& Client(int slot) { return clients_[size_t(slot)]; }
    std::string RejectMessage() const { return reject_; }

    // State for the tests.
    bool Running() const { return running_; }
    bool Loaded() const { return ge_ != nullptr; }
    int Loads() const { return loads_; }
    int FrameNum() const { return framenum_; }
    int MaxClients() const { return maxclients_; }
    const std::string& LastError() const { return last_error_; }
    const std::vector<std::string>& Faults() const { return faults_; }
    const std::vector<std::string>& ConsoleLines() const { return console_; }
    std::string ConsoleText() const;
    void ClearConsole() { console_.clear(); }
    const std::vector<std::string>& Executed() const { return executed_; }
    const char* Configstring(int index) const { return configstrings_[index]; }
    // Indexes the module set, in order, since the last spawn began.
    const std::vector<int>& ConfigstringCalls() const { return cs_calls_; }
    HostCvar* FindCvar(const std::string& name);
    std::string CvarString(const std::string& name);
    size_t LiveBlocks() const { return blocks_.size(); }
    size_t LiveBlocks(int tag) const;
    bool PortalOpen(int portal) const;
    int PortalCalls() const { return portal_calls_; }
    game_export_t* Exports() { return ge_; }
    edict_t* Entity(int n);
    const BspMap* World() const { return world_; }
    // Entity numbers whose records are in use and sent (no SVF_NOCLIENT, something to show).
    std::vector<int> SentEntities();
    // Views of every frame since the last call, for one client (when kept).
    void KeepViews(bool keep) { keep_views_ = keep; }
    // Benchmarks of the module leave the host's own frame building out.
    void BuildViews(bool build) { build_views_ = build; }
    std::vector<ClientView>& Views(int slot) { return views_[size_t(slot)]; }
    const WireStats& Wire(int slot) const { return clients_[size_t(slot)].wire; }

    // World queries, also used by the frame builder.
    int PointContents(const float* p) const;
    bool InPVS(const float* a, const float* b) const;
    bool InPHS(const float* a, const float* b) const;
    trace_t Trace(const float* start, const float* end, int mask) const;

    // The host operations (called through the import table).
    [[noreturn]] void Error(const char* text);
    void Fault(const std::string& what);
    // The console keeps its last lines only: a long run (a fuzz target's)
    // prints without end.
    void Print(const std::string& text);
    void Configstring(int index, const char* text);
    int ModelIndex(const char* name);
    void SetModel(edict_t* ent, const char* name);
    void LinkEntity(edict_t* ent);
    void UnlinkEntity(edict_t* ent);
    void SetPortal(int portal, int open);
    void Pmove(pmove_t* pm);
    void Write(const void* data, size_t n);
    void Unicast(edict_t* ent, int reliable);
    void Multicast(const float* origin, int to);
    void SendToClient(int slot, const uint8_t* data, size_t n, int reliable);
    void PrintTo(int slot, int level, const char* text);
    void* TagMalloc(int size, int tag);
    void TagFree(void* p);
    void FreeTags(int tag);
    cvar_t* Cvar(const char* name, const char* value, int flags);
    cvar_t* CvarSet(const char* name, const char* value, bool force);
    int Argc() const { return int(argv_.size()); }
    char* Argv(int n);
    char* Args() { return args_.data(); }
    void AddCommand(const char* text) { queue_ += text; }
    bool WriteUnsent() const { return write_len_ != 0; }

private:
    template <class F>
    bool Call(F f);
    bool LoadModule();
    void UnloadModule();
    bool SpawnServer(const std::string& map, bool reload);
    void KillServer();
    bool LoadMap(const std::string& map);
    void Tokenize(const std::string& text);
    void BuildView(int slot);
    void TakeBaselines();
    void SendPacket(int slot);
    void ClearEvents();
    int SlotOf(const edict_t* ent) const;
    void ClearWorld();
    void FloodAreas();
    bool AreasConnected(int a, int b) const;
    void BoxLeafs(const float* mins, const float* maxs, std::vector<int>* leafs) const;
    void FatPVS(const float* org, std::vector<uint8_t>* row, int* area) const;
    // A cluster's decompressed visibility row (VIS_PVS or VIS_PHS), decoded once.
    const std::vector<uint8_t>& Row(int cluster, int set) const;

    std::string library_;
    GetGameApiFn entry_ = nullptr;
    std::string basedir_ = ".";
    void* handle_ = nullptr;
    game_export_t* ge_ = nullptr;
    game_import_t import_{};
    jmp_buf* jump_ = nullptr;
    int loads_ = 0;
    bool running_ = false;
    bool loading_ = false;
    bool in_shutdown_ = false;
    std::string map_;
    std::string last_error_;
    std::string reject_;
    std::vector<std::string> faults_;
    std::vector<std::string> console_;
    std::vector<std::string> executed_;
    std::string queue_;
    int framenum_ = 0;
    int maxclients_ = 4;

    std::deque<HostCvar> cvars_;
    std::unordered_map<void*, int> blocks_; // live allocations and their tags
    char configstrings_[MAX_CONFIGSTRINGS][CS_SIZE] = {};
    int checksum_ = 0;
    std::vector<int> cs_calls_;
    std::string entities_override_;
    bool override_entities_ = false;
    uint8_t write_buf_[HOST_MSGLEN] = {};
    size_t write_len_ = 0;
    std::vector<std::string> argv_storage_;
    std::vector<char*> argv_;
    std::vector<char> args_;

    std::vector<HostClient> clients_;
    std::vector<std::vector<usercmd_t>> pending_moves_;
    std::vector<std::vector<std::string>> pending_commands_;
    bool keep_views_ = false;
    bool build_views_ = true;
    std::vector<std::vector<ClientView>> views_;
    std::vector<EntityState> baselines_;

    BspMap* world_ = nullptr;
    std::string world_path_;
    mutable std::vector<std::vector<uint8_t>> rows_[2];
    std::vector<uint8_t> portal_open_;
    std::vector<int> area_flood_;
    std::vector<uint8_t> linked_;
    int portal_calls_ = 0;
};

// The import table, every slot forwarding to the current host.
game_import_t ImportTable();
void SetCurrentHost(Host* host);
Host* CurrentHost();

// The client-side decoding of a message body, for the tests.
struct Print {
    int level = 0;
    std::string text;
};
std::vector<Print> Prints(const std::vector<Message>& messages, int id = SVC_PRINT);

} // namespace gamehost
