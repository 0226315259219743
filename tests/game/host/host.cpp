// The test host's life cycle: loading and unloading the module, map starts,
// console commands, frames and client slots.
#include "tests/game/host/host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "common/bsp.h"

namespace gamehost {

// With its lump counts at zero the world is empty until a map is loaded. The two variables exist
// before any module does, because LoadModule reads maxclients to size the slots.
Host::Host() : world_(new BspMap)
{
    memset(world_->counts, 0, sizeof world_->counts);
    SetCurrentHost(this);
    Cvar("maxclients", "4", CVAR_SERVERINFO | CVAR_LATCH);
    Cvar("game", "", CVAR_SERVERINFO | CVAR_LATCH);
}

Host::~Host()
{
    // UnloadModule calls Shutdown directly, so a jump point is set by hand: an error raised in
    // there ends in Error, which jumps to jump_ and aborts when there is none.
    if (ge_) {
        jmp_buf here;
        jmp_buf* prev = jump_;
        jump_ = &here;
        if (setjmp(here) == 0)
            UnloadModule();
        jump_ = prev;
    }
    // Freed only after the unload, since Shutdown may still use the module's blocks and variables.
    for (auto& [p, tag] : blocks_)
        free(p);
    for (HostCvar& v : cvars_) {
        free(v.c.name);
        free(v.c.string);
        free(v.c.latched_string);
        free(v.default_string);
    }
    delete world_;
    if (CurrentHost() == this)
        SetCurrentHost(nullptr);
}

// Every call into the module runs under a jump point: the module's fatal error
// unwinds to here with a long jump, past the module's frames, as real hosts do.
template <class F>
bool Host::Call(F f)
{
    if (!ge_)
        return false;
    // Jump points nest. Each call keeps the previous one on its own stack and restores it on both
    // ways out, so an error unwinds to the innermost call. A false return means that no module was
    // loaded or that f did not finish; ge_ may be null by then.
    jmp_buf here;
    jmp_buf* prev = jump_;
    jump_ = &here;
    if (setjmp(here) == 0) {
        f(ge_);
        jump_ = prev;
        return true;
    }
    jump_ = prev;
    return false;
}

bool Host::InModule(void (*fn)(void*), void* arg)
{
    return Call([fn, arg](game_export_t*) { fn(arg); });
}

void Host::Error(const char* text)
{
    // Copied before anything else because the text may lie in the module, which the unload below
    // takes away.
    last_error_ = text;
    Print(std::string("Game Error: ") + text);
    if (in_shutdown_) {
        Fault(std::string("error inside Shutdown (a real host exits): ") + text);
    } else {
        // The host drops the game: clients go, the module is shut down and unloaded.
        for (HostClient& c : clients_)
            c.state = SLOT_FREE;
        // The module's own frames may still be on the stack when its library is closed here. That
        // works only because Error never returns to them: it ends in a long jump or an abort. If
        // this Shutdown raises an error too, Error is entered again with in_shutdown_ set and
        // takes the first branch, so the unload does not recurse.
        UnloadModule();
        running_ = false;
        loading_ = false;
    }
    if (!jump_) {
        Fault("fatal error outside any call into the module");
        abort();
    }
    longjmp(*jump_, 1);
}

void Host::Fault(const std::string& what) { faults_.push_back(what); }

void Host::Print(const std::string& text)
{
    constexpr size_t kKept = 20000;
    // At 20000 entries the oldest 10000 go at once, so the text is cut rarely and the latest
    // output is kept.
    if (console_.size() >= kKept)
        console_.erase(console_.begin(), console_.begin() + long(kKept / 2));
    console_.push_back(text);
}

bool Host::LoadModule()
{
    GetGameApiFn api = entry_;
    // With an entry point set, no library is opened; handle_ stays null and UnloadModule has
    // nothing to close.
    if (!api) {
        handle_ = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            Fault(std::string("failed to load game DLL: ") + dlerror());
            return false;
        }
        api = reinterpret_cast<GetGameApiFn>(dlsym(handle_, "GetGameAPI"));
        if (!api) {
            Fault("failed to load game DLL: no GetGameAPI");
            dlclose(handle_);
            handle_ = nullptr;
            return false;
        }
    }
    HostCvar* mc = FindCvar("maxclients");
    // A missing variable or a value below 1 gives one slot; a fraction is cut, so 2.7 gives 2.
    maxclients_ = mc && mc->c.value >= 1 ? int(mc->c.value) : 1;
    // The table is a local of this call, and is scribbled over afterwards: a
    // module must have copied it.
    game_import_t table = ImportTable();
    ge_ = api(&table);
    memset(&table, 0xA5, sizeof table);
    if (!ge_ || ge_->apiversion != GAME_API_VERSION) {
        Fault("game is not version 3");
        ge_ = nullptr;
        return false;
    }
    loads_++;
    // The per-slot arrays get their size before Init, as the module can already call back into the
    // host from there.
    clients_.assign(size_t(maxclients_), HostClient{});
    pending_moves_.assign(size_t(maxclients_), {});
    pending_commands_.assign(size_t(maxclients_), {});
    views_.assign(size_t(maxclients_), {});
    if (!Call([](game_export_t* g) { g->Init(); }))
        return false;
    // Slot i belongs to entity i + 1, since entity 0 is the world. This has to follow Init,
    // because the entity array is the module's.
    for (int i = 0; i < maxclients_; i++)
        Entity(i + 1)->s.number = i + 1;
    return true;
}

void Host::UnloadModule()
{
    if (!ge_)
        return;
    // Tells Error that a failure comes from Shutdown itself, so that it does not start a second
    // unload.
    in_shutdown_ = true;
    ge_->Shutdown();
    in_shutdown_ = false;
    ge_ = nullptr;
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
    running_ = false;
}

void Host::KillServer()
{
    // The slots are freed without any ClientDisconnect; Shutdown is all the module hears.
    for (HostClient& c : clients_)
        c.state = SLOT_FREE;
    UnloadModule();
    running_ = false;
}

bool Host::SpawnServer(const std::string& map, bool reload)
{
    // Clients of a running game reconnect to a new one; with gamemap they only begin again.
    std::vector<std::string> reconnect;
    // The userinfo is saved as a copy because LoadModule replaces clients_. Connect then fills the
    // first free slots, so clients in slots 0 and 2 come back in 0 and 1. Without a reload, slots
    // keep their numbers, and one that is connected but not spawned is left as it is.
    std::vector<int> rebegin;
    for (int i = 0; i < int(clients_.size()); i++) {
        if (clients_[size_t(i)].state == SLOT_FREE)
            continue;
        if (reload || !ge_)
            reconnect.push_back(clients_[size_t(i)].userinfo);
        else if (clients_[size_t(i)].state == SLOT_SPAWNED)
            rebegin.push_back(i);
    }
    if (reload || !ge_) {
        UnloadModule();
        // Latched values take effect here, between two modules and before LoadModule reads them:
        // with "4" in use and "8" latched, maxclients becomes 8 and eight slots are made. The
        // string changes owner and is not copied, hence the null.
        for (HostCvar& v : cvars_) {
            if (v.c.latched_string) {
                free(v.c.string);
                v.c.string = v.c.latched_string;
                v.c.latched_string = nullptr;
                v.c.value = float(atof(v.c.string));
                v.c.modified = 1;
            }
        }
        if (!LoadModule())
            return false;
    } else if (running_) {
        Call([](game_export_t* g) { g->WriteLevel("save/current/game.ssv"); });
        // A fatal error in WriteLevel has already unloaded the module, which shows as a null ge_.
        if (!ge_)
            return false;
        for (int i = 1; i <= maxclients_; i++)
            Entity(i)->inuse = 0;
    }
    running_ = false;
    loading_ = true;
    ClearWorld();
    if (!LoadMap(map)) {
        // A real host drops the game over a map it cannot load.
        last_error_ = "Couldn't load maps/" + map + ".bsp";
        Print(last_error_ + "\n");
        for (HostClient& c : clients_)
            c.state = SLOT_FREE;
        UnloadModule();
        loading_ = false;
        return false;
    }
    map_ = map;
    framenum_ = 0;
    memset(configstrings_, 0, sizeof configstrings_);
    snprintf(configstrings_[CS_MODELS + 1], CS_SIZE, "maps/%s.bsp", map.c_str());
    snprintf(configstrings_[CS_MAPCHECKSUM], CS_SIZE, "%i", checksum_);
    // Model 1 is the map itself, so inline model i goes to index i + 1: "*1" is at CS_MODELS + 2.
    // The second condition stops the loop at the end of the 256 model strings.
    for (int i = 1; i < world_->counts[LUMP_MODELS] && CS_MODELS + 1 + i < CS_MODELS + 256; i++)
        snprintf(configstrings_[CS_MODELS + 1 + i], CS_SIZE, "*%i", i);
    cs_calls_.clear();
    std::string entities(world_->entities, strnlen(world_->entities, sizeof world_->entities));
    if (override_entities_)
        entities = entities_override_;
    // SpawnEntities gets a writable pointer, so it works on a terminated copy and the world's own
    // text stays intact.
    std::vector<char> writable(entities.begin(), entities.end());
    writable.push_back(0);
    if (!Call([&](game_export_t* g) { g->SpawnEntities(map.c_str(), writable.data(), ""); }))
        return false;
    // Two frames run before the baselines are taken, so that these record the entities after their
    // first thinking, not as they were just spawned.
    for (int i = 0; i < 2; i++) {
        ClearEvents();
        if (!Call([](game_export_t* g) { g->RunFrame(); }))
            return false;
    }
    TakeBaselines();
    loading_ = false;
    // The module could have overwritten the checksum string set above. Error is raised from the
    // host here, outside Call, so it needs a jump point of its own to come back to.
    if (strtol(configstrings_[CS_MAPCHECKSUM], nullptr, 10) != checksum_) {
        jmp_buf here;
        jmp_buf* prev = jump_;
        jump_ = &here;
        if (setjmp(here) == 0)
            Error("Game DLL corrupted server configstrings");
        jump_ = prev;
        return false;
    }
    // Must come before the loops below, because Connect refuses clients while the game is not
    // running.
    running_ = true;
    for (const std::string& info : reconnect) {
        int slot = Connect(info);
        if (slot >= 0)
            Begin(slot);
    }
    for (int slot : rebegin)
        Begin(slot);
    // Not simply true: a fatal error while the clients enter drops the game again.
    return running_;
}

void Host::Console(const std::string& line)
{
    executed_.push_back(line);
    Tokenize(line);
    if (argv_.empty())
        return;
    const std::string cmd = argv_[0];
    const std::string arg1 = Argc() > 1 ? argv_[1] : "";
    if (cmd == "map") {
        SpawnServer(arg1, true);
    } else if (cmd == "gamemap") {
        SpawnServer(arg1, false);
    } else if (cmd == "killserver") {
        KillServer();
    } else if (cmd == "set" && Argc() >= 3) {
        CvarSet(argv_[1], argv_[2], false);
    } else if (cmd == "sv") {
        Call([](game_export_t* g) { g->ServerCommand(); });
    }
}

void Host::RunQueued()
{
    // Each line leaves the queue before it runs, so whatever it queues is kept and still runs in
    // this call. A last line without a newline is run as well.
    while (!queue_.empty()) {
        size_t end = queue_.find('\n');
        std::string line = queue_.substr(0, end);
        queue_.erase(0, end == std::string::npos ? queue_.size() : end + 1);
        if (!line.empty())
            Console(line);
    }
}

void Host::Frame()
{
    RunQueued();
    if (!running_ || !ge_)
        return;
    framenum_++;
    ClearEvents();
    if (!Call([](game_export_t* g) { g->RunFrame(); }))
        return;
    for (int i = 0; build_views_ && i < maxclients_; i++) {
        if (clients_[size_t(i)].state != SLOT_SPAWNED)
            continue;
        BuildView(i);
        SendPacket(i);
    }
}

void Host::Frames(int n)
{
    for (int i = 0; i < n; i++)
        Frame();
}

int Host::Connect(const std::string& userinfo)
{
    if (!running_)
        return -1;
    int slot = -1;
    for (int i = 0; i < maxclients_ && slot < 0; i++)
        if (clients_[size_t(i)].state == SLOT_FREE)
            slot = i;
    if (slot < 0)
        return -1;
    HostClient& c = clients_[size_t(slot)];
    // Clears whatever the slot's previous client left behind.
    c = HostClient{};
    snprintf(c.userinfo, sizeof c.userinfo, "%s", userinfo.c_str());
    edict_t* ent = Entity(slot + 1);
    qboolean ok = 0;
    if (!Call([&](game_export_t* g) { ok = g->ClientConnect(ent, c.userinfo); }))
        return -1;
    if (!ok) {
        // A refusing module may put its reason in the userinfo. The key is 8 characters long and
        // the value ends at the next backslash: "\rejmsg\Full\name\x" gives "Full".
        const char* key = strstr(c.userinfo, "\\rejmsg\\");
        reject_ = key ? std::string(key + 8).substr(0, std::string(key + 8).find('\\')) : "";
        c.state = SLOT_FREE;
        return -1;
    }
    if (!ent->client)
        Fault("ClientConnect accepted without a client record");
    c.state = SLOT_CONNECTED;
    Call([&](game_export_t* g) { g->ClientUserinfoChanged(ent, c.userinfo); });
    return slot;
}

void Host::Begin(int slot)
{
    HostClient& c = clients_[size_t(slot)];
    if (c.state == SLOT_FREE)
        return;
    edict_t* ent = Entity(slot + 1);
    // A client entering a level has no frame to delta from.
    c.acked = false;
    // Set only when the call came back; after a fatal error the slot has been freed and must stay
    // so.
    if (Call([&](game_export_t* g) { g->ClientBegin(ent); }))
        c.state = SLOT_SPAWNED;
}

void Host::Think(int slot, const usercmd_t& cmd)
{
    if (clients_[size_t(slot)].state != SLOT_SPAWNED)
        return;
    usercmd_t copy = cmd;
    edict_t* ent = Entity(slot + 1);
    Call([&](game_export_t* g) { g->ClientThink(ent, &copy); });
}

void Host::Command(int slot, const std::string& text)
{
    if (clients_[size_t(slot)].state == SLOT_FREE)
        return;
    // ClientCommand is handed only the entity, so the words have to be split before the call for
    // the module to ask for them.
    Tokenize(text);
    edict_t* ent = Entity(slot + 1);
    Call([&](game_export_t* g) { g->ClientCommand(ent); });
}

void Host::ChangeUserinfo(int slot, const std::string& userinfo)
{
    HostClient& c = clients_[size_t(slot)];
    if (c.state == SLOT_FREE)
        return;
    snprintf(c.userinfo, sizeof c.userinfo, "%s", userinfo.c_str());
    edict_t* ent = Entity(slot + 1);
    Call([&](game_export_t* g) { g->ClientUserinfoChanged(ent, c.userinfo); });
}

void Host::Disconnect(int slot)
{
    HostClient& c = clients_[size_t(slot)];
    // The module hears only of clients that had begun; a slot that is merely connected is just
    // freed.
    if (c.state == SLOT_SPAWNED) {
        edict_t* ent = Entity(slot + 1);
        Call([&](game_export_t* g) { g->ClientDisconnect(ent); });
    }
    c.state = SLOT_FREE;
}

std::string Host::ConsoleText() const
{
    std::string all;
    for (const std::string& s : console_)
        all += s;
    return all;
}

HostCvar* Host::FindCvar(const std::string& name)
{
    for (HostCvar& v : cvars_)
        if (name == v.c.name)
            return &v;
    return nullptr;
}

std::string Host::CvarString(const std::string& name)
{
    // A variable that does not exist reads the same as an empty one.
    HostCvar* v = FindCvar(name);
    return v ? v->c.string : "";
}

size_t Host::LiveBlocks(int tag) const
{
    size_t n = 0;
    for (const auto& [p, t] : blocks_)
        n += t == tag;
    return n;
}

edict_t* Host::Entity(int n)
{
    // The step is the module's edict_size, not sizeof(edict_t), because a module may keep private
    // fields behind the shared part. With a size of 900, entity 2 starts 1800 bytes in. A module
    // must be loaded, and n is not checked.
    return reinterpret_cast<edict_t*>(reinterpret_cast<uint8_t*>(ge_->edicts) + size_t(n) * size_t(ge_->edict_size));
}

int Host::SlotOf(const edict_t* ent) const
{
    // The reverse of Entity(slot + 1): entity 1 gives slot 0, and the world gives -1.
    const auto d = reinterpret_cast<const uint8_t*>(ent) - reinterpret_cast<const uint8_t*>(ge_->edicts);
    return int(d / ge_->edict_size) - 1;
}

} // namespace gamehost
