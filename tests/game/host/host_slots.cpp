// The 44 host operations as the import table hands them to the module: each
// forwards to the running test host; the ones a module must never use record
// a fault.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/block.h"
#include "tests/game/host/host.h"

namespace gamehost {

namespace {

// Gives the module plain C-style function pointers, which carry no context, so each slot reaches
// its host through this one shared pointer. SetCurrentHost must run before the module calls a
// slot, since the slots use the pointer without testing it. ImportTable does not read it, so a
// table can be built earlier, and changing the pointer redirects tables already handed out. Print
// slots render their arguments to text first, and the Write slots reduce values to bytes, low byte
// first, for Host::Write.
Host* g_host;

// Text beyond 4095 characters is cut. The caller still owns ap and must call va_end itself.
std::string Format(const char* fmt, va_list ap)
{
    char text[4096];
    // A negative result means formatting failed and the buffer may hold anything, so it is made an
    // empty string.
    if (vsnprintf(text, sizeof text, fmt, ap) < 0)
        text[0] = 0;
    return text;
}

void S_bprintf(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Formatted once and kept, because the argument list cannot be walked again for each receiver.
    std::string text = Format(fmt, ap);
    va_end(ap);
    g_host->Print(text);
    // The console has had the text by now; clients not yet spawned get nothing.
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
    // A null entity means the server console.
    if (!ent) {
        g_host->Print(text);
        return;
    }
    // Records are edict_size bytes apart, which may be more than sizeof(edict_t), so the index
    // comes from byte distance. With a size of 312, a pointer 624 bytes in is entity 2, which is
    // client slot 1.
    const int n = int((reinterpret_cast<uint8_t*>(ent) - reinterpret_cast<uint8_t*>(g_host->Exports()->edicts)) /
                      g_host->Exports()->edict_size);
    // Entity 0 is the world; clients hold entities 1 to MaxClients().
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
    // The list is closed before Host::Error, so that holds even if the call does not come back
    // here.
    va_end(ap);
    g_host->Error(text);
}

int S_modelindex(const char* name) { return g_host->ModelIndex(name); }
int S_soundindex(const char*) { g_host->Fault("soundindex called"); return 0; }
int S_imageindex(const char*) { g_host->Fault("imageindex called"); return 0; }
void S_setmodel(edict_t* ent, const char* name) { g_host->SetModel(ent, name); }

// The box and the entity to ignore are dropped: Host::Trace follows a bare line through the map
// tree and hits no entities.
trace_t S_trace(const float* start, const float*, const float*, const float* end, edict_t*, int mask)
{
    return g_host->Trace(start, end, mask);
}

int S_pointcontents(const float* p) { return g_host->PointContents(p); }
qboolean S_inPVS(const float* a, const float* b) { return g_host->InPVS(a, b) ? 1 : 0; }
qboolean S_inPHS(const float* a, const float* b) { return g_host->InPHS(a, b) ? 1 : 0; }
void S_SetAreaPortalState(int portal, qboolean open) { g_host->SetPortal(portal, open); }
// Only the module's use is a fault; the host's own view and visibility code calls
// Host::AreasConnected directly.
qboolean S_AreasConnected(int, int) { g_host->Fault("AreasConnected called"); return 1; }
void S_linkentity(edict_t* ent) { g_host->LinkEntity(ent); }
void S_unlinkentity(edict_t* ent) { g_host->UnlinkEntity(ent); }
int S_BoxEdicts(const float*, const float*, edict_t**, int, int) { g_host->Fault("BoxEdicts called"); return 0; }
void S_Pmove(pmove_t* pm) { g_host->Pmove(pm); }
void S_multicast(const float* origin, int to) { g_host->Multicast(origin, to); }
void S_unicast(edict_t* ent, qboolean reliable) { g_host->Unicast(ent, reliable); }

void S_WriteChar(int c)
{
    // Keeps the low eight bits, so -1 and 255 give the same byte.
    uint8_t b = uint8_t(c);
    g_host->Write(&b, 1);
}
void S_WriteByte(int c) { S_WriteChar(c); }
void S_WriteShort(int c)
{
    // 0x1234 goes out as 34 12; higher bits are lost.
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
    // Copies the bit pattern rather than converting the value: 1.0f becomes 0x3F800000 and is sent
    // as 00 00 80 3F.
    memcpy(&c, &f, 4);
    S_WriteLong(c);
}
void S_WriteString(const char* s)
{
    const char* t = s ? s : "";
    // The extra byte is the terminating zero, so a null or empty string still sends one byte.
    g_host->Write(t, strlen(t) + 1);
}
void S_WritePosition(const float* p)
{
    // Coordinates travel as eighths of a unit, cut toward zero: 10.3 becomes 82, which reads back
    // as 10.25. The short holds values from -4096 to just under 4096.
    for (int k = 0; k < 3; k++)
        S_WriteShort(int(p[k] * 8));
}
void S_WriteDir(const float* dir) { S_WriteByte(dir ? DirToByte(dir) : 0); }
// A full turn is 256 steps and the mask wraps the rest: 90 gives 64, -90 gives 192 and 360 gives
// 0.
void S_WriteAngle(float f) { S_WriteByte(int(f * 256 / 360) & 255); }

void* S_TagMalloc(int size, int tag) { return g_host->TagMalloc(size, tag); }
void S_TagFree(void* p) { g_host->TagFree(p); }
void S_FreeTags(int tag) { g_host->FreeTags(tag); }
cvar_t* S_cvar(const char* name, const char* value, int flags) { return g_host->Cvar(name, value, flags); }
cvar_t* S_cvar_set(const char* name, const char* value) { return g_host->CvarSet(name, value, false); }
// Differs from S_cvar_set only in the last argument, which asks for the forced set.
cvar_t* S_cvar_forceset(const char* name, const char* value) { return g_host->CvarSet(name, value, true); }
int S_argc() { return g_host->Argc(); }
char* S_argv(int n) { return g_host->Argv(n); }
char* S_args() { return g_host->Args(); }
void S_AddCommandString(const char* text) { g_host->AddCommand(text); }
void S_DebugGraph(float, int) { g_host->Fault("DebugGraph called: dedicated servers never set it"); }

} // namespace

// Keeps the pointer only; the caller's host must outlive its use here.
void SetCurrentHost(Host* host) { g_host = host; }
Host* CurrentHost() { return g_host; }

game_import_t ImportTable()
{
    // Zeroed first, so a slot without an assignment below would be null.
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

} // namespace gamehost
