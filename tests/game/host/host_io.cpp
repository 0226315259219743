// What the test host keeps for the module: configstrings, the message buffer
// and what each client receives, tagged memory, console variables, command
// words, and the spectator's move.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bsp.h"
#include "common/vecmath.h"
#include "tests/game/host/host.h"

namespace gamehost {

namespace {

char* Dup(const char* s)
{
    size_t n = strlen(s);
    char* d = static_cast<char*>(malloc(n + 1));
    memcpy(d, s, n + 1);
    return d;
}

} // namespace

// Stores the text and, outside a load, sends it reliably to every slot in use. Bytes still in the
// write buffer are reported and dropped.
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
    // Index 27 gives (29 - 27) * 64 - 1 = 127 characters, so its text may run on through slot 28
    // and still leave room for the terminator.
    if (strlen(t) > limit) {
        Print("configstring " + std::to_string(index) + " too long: ignored\n");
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

// Finds the name or stores it in the first empty slot, so slots must be filled without gaps: a
// name past a hole would get a second index. Index 0 means no model. Unlike in Configstring, a new
// name is neither logged in cs_calls_ nor sent to clients.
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
    // An inline model such as "*3" takes its bounds from the map, and they are in place before
    // LinkEntity runs. Number 0 is refused, which also catches text atoi cannot read.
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
    // All or nothing: a write that does not fit leaves the buffer unchanged, one that fills it
    // exactly is accepted.
    if (write_len_ + n > sizeof write_buf_) {
        Fault("message buffer overflow (a real host exits: SZ_GetSpace: overflow)");
        return;
    }
    memcpy(write_buf_ + write_len_, data, n);
    write_len_ += n;
}

// The bytes are copied into the client's record, so callers may empty write_buf_ straight after.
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
        // The bytes stay pending, so a following Write appends to them and a Configstring or
        // ModelIndex call reports them.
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
    // Kinds 3 to 5 are 0 to 2 sent reliably: 4 gives kind 1, the PHS test, and a reliable message.
    // The origin is not read for kind 0.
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
    // The tag recorded here is how FreeTags finds the block, and the entry itself is how TagFree
    // recognises it.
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

// For an existing variable the value is ignored and flags are only added, so a repeated call
// cannot reset its text.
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
    // push_back on a deque leaves existing elements in place, so cvar_t pointers already handed
    // out and the next links stay valid.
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
        Print(std::string(name) + " is write protected.\n");
        return &v->c;
    }
    // While a map loads or runs, a latched variable keeps its string and value; the new text waits
    // in latched_string, replacing any already there.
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
        // A size of 1 is the lone terminator, so this runs once, at the second word. Quotes stay
        // in: say "a b" c gives the words say, a b and c, and the argument text "a b" c.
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
    // Pointers are taken after all words are stored, since a growing vector moves its strings.
    for (std::string& w : argv_storage_)
        argv_.push_back(w.data());
}

// Spectators fly through everything; a frozen view does not move.
void Host::Pmove(pmove_t* pm)
{
    pm->numtouch = 0;
    // 65536 steps make a full turn, so a sum of 16384 is 90 degrees. This comes before the freeze
    // test, so a frozen player's angles are still filled in.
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
    // The command's speeds are the velocity itself, with no acceleration or friction, and upmove
    // acts along the world's z whichever way the view points.
    for (int k = 0; k < 3; k++)
        vel[k] = forward[k] * pm->cmd.forwardmove + right[k] * pm->cmd.sidemove;
    vel[2] += pm->cmd.upmove;
    const float dt = pm->cmd.msec / 1000.0f;
    for (int k = 0; k < 3; k++) {
        const float origin = pm->s.origin[k] * 0.125f + vel[k] * dt;
        // Position and velocity are stored in eighths of a unit. At 300 units a second for 100 ms
        // the move is 30 units, adding 240 to origin.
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
        // Only a print has a level byte ahead of its text: SVC_PRINT, 2, 'h', 'i', 0 gives level 2
        // and "hi".
        if (id == SVC_PRINT)
            p.level = m.bytes[from++];
        for (size_t i = from; i < m.bytes.size() && m.bytes[i]; i++)
            p.text += char(m.bytes[i]);
        out.push_back(p);
    }
    return out;
}


} // namespace gamehost
