#include "tests/game/host/host.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/block.h"
#include "common/vecmath.h"
#include "server/bsp.h"

namespace gamehost {

namespace {

Host* g_host;

// The host's part of a client record.
struct ClientPrefix {
    player_state_t ps;
    int32_t ping;
};

std::string Format(const char* fmt, va_list ap)
{
    char text[4096];
    if (vsnprintf(text, sizeof text, fmt, ap) < 0)
        text[0] = 0;
    return text;
}

void S_bprintf(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = Format(fmt, ap);
    va_end(ap);
    g_host->Print(text);
    for (int i = 0; i < g_host->MaxClients(); i++)
        if (g_host->Client(i).state == SLOT_SPAWNED)
            g_host->PrintTo(i, level, text.c_str());
}

void S_dprintf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_host->Print(Format(fmt, ap));
    va_end(ap);
}

void S_cprintf(edict_t* ent, int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string text = Format(fmt, ap);
    va_end(ap);
    if (!ent) {
        g_host->Print(text);
        return;
    }
    const int n = int((reinterpret_cast<uint8_t*>(ent) - reinterpret_cast<uint8_t*>(g_host->Exports()->edicts)) /
                      g_host->Exports()->edict_size);
    if (n < 1 || n > g_host->MaxClients())
        g_host->Error("cprintf to a non-client");
    g_host->PrintTo(n - 1, level, text.c_str());
}

void S_centerprintf(edict_t*, const char*, ...) { g_host->Fault("centerprintf called"); }
void S_sound(edict_t*, int, int, float, float, float) { g_host->Fault("sound called"); }
void S_positioned_sound(const float*, edict_t*, int, int, float, float, float) { g_host->Fault("positioned_sound called"); }
void S_configstring(int index, const char* text) { g_host->Configstring(index, text); }

void S_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[4096];
    if (vsnprintf(text, sizeof text, fmt, ap) < 0)
        text[0] = 0;
    va_end(ap);
    g_host->Error(text);
}

int S_modelindex(const char* name) { return g_host->ModelIndex(name); }
int S_soundindex(const char*) { g_host->Fault("soundindex called"); return 0; }
int S_imageindex(const char*) { g_host->Fault("imageindex called"); return 0; }
void S_setmodel(edict_t* ent, const char* name) { g_host->SetModel(ent, name); }

trace_t S_trace(const float* start, const float*, const float*, const float* end, edict_t*, int mask)
{
    return g_host->Trace(start, end, mask);
}

int S_pointcontents(const float* p) { return g_host->PointContents(p); }
qboolean S_inPVS(const float* a, const float* b) { return g_host->InPVS(a, b) ? 1 : 0; }
qboolean S_inPHS(const float* a, const float* b) { return g_host->InPHS(a, b) ? 1 : 0; }
void S_SetAreaPortalState(int portal, qboolean open) { g_host->SetPortal(portal, open); }
qboolean S_AreasConnected(int, int) { g_host->Fault("AreasConnected called"); return 1; }
void S_linkentity(edict_t* ent) { g_host->LinkEntity(ent); }
void S_unlinkentity(edict_t* ent) { g_host->UnlinkEntity(ent); }
int S_BoxEdicts(const float*, const float*, edict_t**, int, int) { g_host->Fault("BoxEdicts called"); return 0; }
void S_Pmove(pmove_t* pm) { g_host->Pmove(pm); }
void S_multicast(const float* origin, int to) { g_host->Multicast(origin, to); }
void S_unicast(edict_t* ent, qboolean reliable) { g_host->Unicast(ent, reliable); }

void S_WriteChar(int c)
{
    uint8_t b = uint8_t(c);
    g_host->Write(&b, 1);
}
void S_WriteByte(int c) { S_WriteChar(c); }
void S_WriteShort(int c)
{
    uint8_t b[2] = {uint8_t(c), uint8_t(c >> 8)};
    g_host->Write(b, 2);
}
void S_WriteLong(int c)
{
    uint8_t b[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    g_host->Write(b, 4);
}
void S_WriteFloat(float f)
{
    int32_t c;
    memcpy(&c, &f, 4);
    S_WriteLong(c);
}
void S_WriteString(const char* s)
{
    const char* t = s ? s : "";
    g_host->Write(t, strlen(t) + 1);
}
void S_WritePosition(const float* p)
{
    for (int k = 0; k < 3; k++)
        S_WriteShort(int(p[k] * 8));
}
void S_WriteDir(const float* dir) { S_WriteByte(dir ? DirToByte(dir) : 0); }
void S_WriteAngle(float f) { S_WriteByte(int(f * 256 / 360) & 255); }

void* S_TagMalloc(int size, int tag) { return g_host->TagMalloc(size, tag); }
void S_TagFree(void* p) { g_host->TagFree(p); }
void S_FreeTags(int tag) { g_host->FreeTags(tag); }
cvar_t* S_cvar(const char* name, const char* value, int flags) { return g_host->Cvar(name, value, flags); }
cvar_t* S_cvar_set(const char* name, const char* value) { return g_host->CvarSet(name, value, false); }
cvar_t* S_cvar_forceset(const char* name, const char* value) { return g_host->CvarSet(name, value, true); }
int S_argc() { return g_host->Argc(); }
char* S_argv(int n) { return g_host->Argv(n); }
char* S_args() { return g_host->Args(); }
void S_AddCommandString(const char* text) { g_host->AddCommand(text); }
void S_DebugGraph(float, int) { g_host->Fault("DebugGraph called: dedicated servers never set it"); }

// Every slot filled; those the module must never use record a fault.
game_import_t ImportTable()
{
    game_import_t gi{};
    gi.bprintf = S_bprintf;
    gi.dprintf = S_dprintf;
    gi.cprintf = S_cprintf;
    gi.centerprintf = S_centerprintf;
    gi.sound = S_sound;
    gi.positioned_sound = S_positioned_sound;
    gi.configstring = S_configstring;
    gi.error = S_error;
    gi.modelindex = S_modelindex;
    gi.soundindex = S_soundindex;
    gi.imageindex = S_imageindex;
    gi.setmodel = S_setmodel;
    gi.trace = S_trace;
    gi.pointcontents = S_pointcontents;
    gi.inPVS = S_inPVS;
    gi.inPHS = S_inPHS;
    gi.SetAreaPortalState = S_SetAreaPortalState;
    gi.AreasConnected = S_AreasConnected;
    gi.linkentity = S_linkentity;
    gi.unlinkentity = S_unlinkentity;
    gi.BoxEdicts = S_BoxEdicts;
    gi.Pmove = S_Pmove;
    gi.multicast = S_multicast;
    gi.unicast = S_unicast;
    gi.WriteChar = S_WriteChar;
    gi.WriteByte = S_WriteByte;
    gi.WriteShort = S_WriteShort;
    gi.WriteLong = S_WriteLong;
    gi.WriteFloat = S_WriteFloat;
    gi.WriteString = S_WriteString;
    gi.WritePosition = S_WritePosition;
    gi.WriteDir = S_WriteDir;
    gi.WriteAngle = S_WriteAngle;
    gi.TagMalloc = S_TagMalloc;
    gi.TagFree = S_TagFree;
    gi.FreeTags = S_FreeTags;
    gi.cvar = S_cvar;
    gi.cvar_set = S_cvar_set;
    gi.cvar_forceset = S_cvar_forceset;
    gi.argc = S_argc;
    gi.argv = S_argv;
    gi.args = S_args;
    gi.AddCommandString = S_AddCommandString;
    gi.DebugGraph = S_DebugGraph;
    return gi;
}

char* Dup(const char* s)
{
    size_t n = strlen(s);
    char* d = static_cast<char*>(malloc(n + 1));
    memcpy(d, s, n + 1);
    return d;
}

} // namespace

Host::Host() : world_(new BspMap)
{
    memset(world_->counts, 0, sizeof world_->counts);
    g_host = this;
    Cvar("maxclients", "4", CVAR_SERVERINFO | CVAR_LATCH);
    Cvar("game", "", CVAR_SERVERINFO | CVAR_LATCH);
}

Host::~Host()
{
    if (ge_) {
        jmp_buf here;
        jmp_buf* prev = jump_;
        jump_ = &here;
        if (setjmp(here) == 0)
            UnloadModule();
        jump_ = prev;
    }
    for (auto& [p, tag] : blocks_)
        free(p);
    for (HostCvar& v : cvars_) {
        free(v.c.name);
        free(v.c.string);
        free(v.c.latched_string);
        free(v.default_string);
    }
    delete world_;
    if (g_host == this)
        g_host = nullptr;
}

// Every call into the module runs under a jump point: the module's fatal error
// unwinds to here with a long jump, past the module's frames, as real hosts do.
template <class F>
bool Host::Call(F f)
{
    if (!ge_)
        return false;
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

void Host::Error(const char* text)
{
    last_error_ = text;
    console_.push_back(std::string("Game Error: ") + text);
    if (in_shutdown_) {
        Fault(std::string("error inside Shutdown (a real host exits): ") + text);
    } else {
        // The host drops the game: clients go, the module is shut down and unloaded.
        for (HostClient& c : clients_)
            c.state = SLOT_FREE;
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

bool Host::LoadModule()
{
    GetGameApiFn api = entry_;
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
    clients_.assign(size_t(maxclients_), HostClient{});
    pending_moves_.assign(size_t(maxclients_), {});
    pending_commands_.assign(size_t(maxclients_), {});
    views_.assign(size_t(maxclients_), {});
    if (!Call([](game_export_t* g) { g->Init(); }))
        return false;
    for (int i = 0; i < maxclients_; i++)
        Entity(i + 1)->s.number = i + 1;
    return true;
}

void Host::UnloadModule()
{
    if (!ge_)
        return;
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
    for (HostClient& c : clients_)
        c.state = SLOT_FREE;
    UnloadModule();
    running_ = false;
}

bool Host::SpawnServer(const std::string& map, bool reload)
{
    // Clients of a running game reconnect to a new one; with gamemap they only begin again.
    std::vector<std::string> reconnect;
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
        console_.push_back(last_error_ + "\n");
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
    for (int i = 1; i < world_->counts[LUMP_MODELS] && CS_MODELS + 1 + i < CS_MODELS + 256; i++)
        snprintf(configstrings_[CS_MODELS + 1 + i], CS_SIZE, "*%i", i);
    cs_calls_.clear();
    std::string entities(world_->entities, strnlen(world_->entities, sizeof world_->entities));
    if (override_entities_)
        entities = entities_override_;
    std::vector<char> writable(entities.begin(), entities.end());
    writable.push_back(0);
    if (!Call([&](game_export_t* g) { g->SpawnEntities(map.c_str(), writable.data(), ""); }))
        return false;
    for (int i = 0; i < 2; i++) {
        ClearEvents();
        if (!Call([](game_export_t* g) { g->RunFrame(); }))
            return false;
    }
    loading_ = false;
    if (strtol(configstrings_[CS_MAPCHECKSUM], nullptr, 10) != checksum_) {
        jmp_buf here;
        jmp_buf* prev = jump_;
        jump_ = &here;
        if (setjmp(here) == 0)
            Error("Game DLL corrupted server configstrings");
        jump_ = prev;
        return false;
    }
    running_ = true;
    for (const std::string& info : reconnect) {
        int slot = Connect(info);
        if (slot >= 0)
            Begin(slot);
    }
    for (int slot : rebegin)
        Begin(slot);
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
    for (int i = 0; build_views_ && i < maxclients_; i++)
        if (clients_[size_t(i)].state == SLOT_SPAWNED)
            BuildView(i);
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
    c = HostClient{};
    snprintf(c.userinfo, sizeof c.userinfo, "%s", userinfo.c_str());
    edict_t* ent = Entity(slot + 1);
    qboolean ok = 0;
    if (!Call([&](game_export_t* g) { ok = g->ClientConnect(ent, c.userinfo); }))
        return -1;
    if (!ok) {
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
    return reinterpret_cast<edict_t*>(reinterpret_cast<uint8_t*>(ge_->edicts) + size_t(n) * size_t(ge_->edict_size));
}

int Host::SlotOf(const edict_t* ent) const
{
    const auto d = reinterpret_cast<const uint8_t*>(ent) - reinterpret_cast<const uint8_t*>(ge_->edicts);
    return int(d / ge_->edict_size) - 1;
}

void Host::Configstring(int index, const char* text)
{
    if (index < 0 || index >= MAX_CONFIGSTRINGS)
        Error("configstring: bad index");
    if (write_len_)
        Fault("configstring set between Write* calls and their send");
    write_len_ = 0;
    cs_calls_.push_back(index);
    const char* t = text ? text : "";
    // The status bar may run over the slots up to CS_AIRACCEL; others hold 63 characters.
    const size_t limit = index >= CS_STATUSBAR && index < 29 ? size_t(29 - index) * CS_SIZE - 1 : CS_SIZE - 1;
    if (strlen(t) > limit) {
        console_.push_back("configstring " + std::to_string(index) + " too long: ignored\n");
        return;
    }
    memcpy(configstrings_[index], t, strlen(t) + 1);
    if (loading_)
        return;
    std::vector<uint8_t> msg = {uint8_t(SVC_CONFIGSTRING), uint8_t(index), uint8_t(index >> 8)};
    msg.insert(msg.end(), t, t + strlen(t) + 1);
    for (int i = 0; i < maxclients_; i++)
        if (clients_[size_t(i)].state != SLOT_FREE)
            SendToClient(i, msg.data(), msg.size(), 1);
}

int Host::ModelIndex(const char* name)
{
    if (write_len_)
        Fault("modelindex between Write* calls and their send");
    if (!name || !name[0])
        return 0;
    for (int i = 1; i < 256; i++) {
        char* cs = configstrings_[CS_MODELS + i];
        if (!cs[0]) {
            snprintf(cs, CS_SIZE, "%s", name);
            return i;
        }
        if (strcmp(cs, name) == 0)
            return i;
    }
    Error("*Index: overflow");
}

void Host::SetModel(edict_t* ent, const char* name)
{
    if (!name)
        Error("PF_setmodel: NULL");
    ent->s.modelindex = ModelIndex(name);
    if (name[0] == '*') {
        int n = atoi(name + 1);
        if (n < 1 || n >= world_->counts[LUMP_MODELS])
            Error("CM_InlineModel: bad number");
        memcpy(ent->mins, world_->models[n].mins, sizeof ent->mins);
        memcpy(ent->maxs, world_->models[n].maxs, sizeof ent->maxs);
        LinkEntity(ent);
    }
}

void Host::Write(const void* data, size_t n)
{
    if (write_len_ + n > sizeof write_buf_) {
        Fault("message buffer overflow (a real host exits: SZ_GetSpace: overflow)");
        return;
    }
    memcpy(write_buf_ + write_len_, data, n);
    write_len_ += n;
}

void Host::SendToClient(int slot, const uint8_t* data, size_t n, int reliable)
{
    HostClient& c = clients_[size_t(slot)];
    if (c.state == SLOT_FREE)
        return;
    Message m;
    m.bytes.assign(data, data + n);
    m.reliable = reliable;
    m.frame = framenum_;
    c.messages.push_back(std::move(m));
}

void Host::PrintTo(int slot, int level, const char* text)
{
    std::vector<uint8_t> msg = {uint8_t(SVC_PRINT), uint8_t(level)};
    msg.insert(msg.end(), text, text + strlen(text) + 1);
    SendToClient(slot, msg.data(), msg.size(), 1);
}

void Host::Unicast(edict_t* ent, int reliable)
{
    const int slot = SlotOf(ent);
    // A real host returns here without clearing the buffer.
    if (slot < 0 || slot >= maxclients_) {
        Fault("unicast to a non-client");
        return;
    }
    SendToClient(slot, write_buf_, write_len_, reliable);
    write_len_ = 0;
}

void Host::Multicast(const float* origin, int to)
{
    if (to < 0 || to > 5) {
        Fault("bad multicast kind (a real host exits)");
        write_len_ = 0;
        return;
    }
    const int kind = to % 3;
    for (int i = 0; i < maxclients_; i++) {
        if (clients_[size_t(i)].state != SLOT_SPAWNED)
            continue;
        const float* at = Entity(i + 1)->s.origin;
        if (kind == 1 && !InPHS(origin, at))
            continue;
        if (kind == 2 && !InPVS(origin, at))
            continue;
        SendToClient(i, write_buf_, write_len_, to >= 3);
    }
    write_len_ = 0;
}

void* Host::TagMalloc(int size, int tag)
{
    if (size <= 0) {
        Fault("TagMalloc of size <= 0 (a real host exits)");
        return nullptr;
    }
    void* p = calloc(1, size_t(size));
    blocks_[p] = tag;
    return p;
}

void Host::TagFree(void* p)
{
    if (!p)
        return;
    auto it = blocks_.find(p);
    if (it == blocks_.end()) {
        Fault("TagFree of a block the host never gave (a real host exits)");
        return;
    }
    blocks_.erase(it);
    free(p);
}

void Host::FreeTags(int tag)
{
    if (tag <= 0) {
        Fault("FreeTags with a tag <= 0");
        return;
    }
    for (auto it = blocks_.begin(); it != blocks_.end();) {
        if (it->second == tag) {
            free(it->first);
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
}

cvar_t* Host::Cvar(const char* name, const char* value, int flags)
{
    // Real hosts answer a null default with null, even for a variable that exists.
    if (!value)
        return nullptr;
    if (HostCvar* v = FindCvar(name)) {
        v->c.flags |= flags;
        return &v->c;
    }
    HostCvar v{};
    v.c.name = Dup(name);
    v.c.string = Dup(value);
    v.c.flags = flags;
    v.c.modified = 1;
    v.c.value = float(atof(value));
    v.default_string = Dup(value);
    if (!cvars_.empty())
        cvars_.back().c.next = nullptr;
    cvars_.push_back(v);
    if (cvars_.size() > 1)
        cvars_[cvars_.size() - 2].c.next = &cvars_.back().c;
    return &cvars_.back().c;
}

cvar_t* Host::CvarSet(const char* name, const char* value, bool force)
{
    HostCvar* v = FindCvar(name);
    if (!v)
        return Cvar(name, value, 0);
    if (!force && (v->c.flags & CVAR_NOSET)) {
        console_.push_back(std::string(name) + " is write protected.\n");
        return &v->c;
    }
    if (!force && (v->c.flags & CVAR_LATCH) && (running_ || loading_)) {
        free(v->c.latched_string);
        v->c.latched_string = Dup(value);
        return &v->c;
    }
    free(v->c.string);
    v->c.string = Dup(value);
    v->c.value = float(atof(value));
    v->c.modified = 1;
    return &v->c;
}

char* Host::Argv(int n)
{
    static char empty[1] = {0};
    return n >= 0 && n < Argc() ? argv_[size_t(n)] : empty;
}

// Words separated by blanks, quoted words kept whole; the text after the first
// word (blanks trimmed) is the argument text.
void Host::Tokenize(const std::string& text)
{
    argv_storage_.clear();
    argv_.clear();
    args_.assign(1, 0);
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        while (i < text.size() && uint8_t(text[i]) <= ' ')
            i++;
        if (i >= text.size())
            break;
        if (!first && args_.size() == 1) {
            std::string rest = text.substr(i);
            while (!rest.empty() && uint8_t(rest.back()) <= ' ')
                rest.pop_back();
            args_.assign(rest.begin(), rest.end());
            args_.push_back(0);
        }
        std::string word;
        if (text[i] == '"') {
            i++;
            while (i < text.size() && text[i] != '"')
                word += text[i++];
            i++;
        } else {
            while (i < text.size() && uint8_t(text[i]) > ' ')
                word += text[i++];
        }
        argv_storage_.push_back(word);
        first = false;
    }
    for (std::string& w : argv_storage_)
        argv_.push_back(w.data());
}

// Spectators fly through everything; a frozen view does not move.
void Host::Pmove(pmove_t* pm)
{
    pm->numtouch = 0;
    for (int k = 0; k < 3; k++)
        pm->viewangles[k] = float((pm->cmd.angles[k] + pm->s.delta_angles[k]) * (360.0 / 65536));
    if (pm->s.pm_type == PM_FREEZE)
        return;
    if (pm->s.pm_type != PM_SPECTATOR) {
        Fault("Pmove of a type the test host does not move");
        return;
    }
    float forward[3], right[3], up[3];
    AngleVectors(pm->viewangles, forward, right, up);
    float vel[3];
    for (int k = 0; k < 3; k++)
        vel[k] = forward[k] * pm->cmd.forwardmove + right[k] * pm->cmd.sidemove;
    vel[2] += pm->cmd.upmove;
    const float dt = pm->cmd.msec / 1000.0f;
    for (int k = 0; k < 3; k++) {
        const float origin = pm->s.origin[k] * 0.125f + vel[k] * dt;
        pm->s.origin[k] = int16_t(lrintf(origin * 8));
        pm->s.velocity[k] = int16_t(lrintf(vel[k] * 8));
    }
}

std::vector<Print> Prints(const std::vector<Message>& messages, int id)
{
    std::vector<Print> out;
    for (const Message& m : messages) {
        if (m.id() != id || m.bytes.size() < 2)
            continue;
        Print p;
        size_t from = 1;
        if (id == SVC_PRINT)
            p.level = m.bytes[from++];
        for (size_t i = from; i < m.bytes.size() && m.bytes[i]; i++)
            p.text += char(m.bytes[i]);
        out.push_back(p);
    }
    return out;
}

} // namespace gamehost
