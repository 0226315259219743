// Console variables: a list of named text values, newest first.
#include "server/core/cvar.h"

#include <cstdlib>
#include <cstring>

#include "common/hooks.h"
#include "common/zone.h"
#include "server/core/settings.h"

// Names are matched exactly, case included. A null name finds nothing.
Cvar* Cvar_Find(const char* name)
{
    if (!name)
        return nullptr;
    for (Cvar* v = server.cvars; v; v = v->next)
        if (strcmp(v->name, name) == 0)
            return v;
    return nullptr;
}

// Does not look for an existing entry: each caller must have searched first, or a second variable
// of that name would hide the older one, since new entries go to the head.
static Cvar* Create(const char* name, const char* value, int flags)
{
    Cvar* v = static_cast<Cvar*>(Z_Malloc(sizeof(Cvar)));
    v->name = Z_Strdup(name);
    v->string = Z_Strdup(value ? value : "");
    v->latched = nullptr;
    v->flags = flags;
    v->value = float(atof(v->string));
    v->next = server.cvars;
    // Null when the name has no row in the settings table; Setting_Accepts then takes any text for
    // it.
    v->setting = Settings_Find(name);
    server.cvars = v;
    return v;
}

static void SetString(Cvar* v, const char* text)
{
    // Copied before the old string is freed, since `text` may point into that very string.
    char* copy = Z_Strdup(text ? text : "");
    Z_Free(v->string);
    v->string = copy;
    v->value = float(atof(copy));
}

// `value` and `flags` count only when the variable is created; an existing one comes back with its
// own value and flags untouched.
Cvar* Cvar_Lookup(const char* name, const char* value, int flags)
{
    if (Cvar* v = Cvar_Find(name))
        return v;
    return Create(name, value, flags);
}

void Cvar_Assign(const char* name, const char* text)
{
    Cvar* v = Cvar_Find(name);
    if (!v) {
        Create(name, text, 0);
        return;
    }
    if (v->flags & CVAR_READONLY) {
        Com_Printf("%s is read-only\n", v->name);
        return;
    }
    char why[256];
    // Checked before latching, so a waiting value has already passed. For a log file setting the
    // check itself opens the file.
    if (!Setting_Accepts(v->setting, text, why, sizeof why)) {
        Com_Printf("%s: \"%s\" refused (%s)\n", v->name, text ? text : "", why);
        return;
    }
    if ((v->flags & CVAR_LATCHED) && server.state == 1) {
        char* copy = Z_Strdup(text ? text : "");
        Z_Free(v->latched);
        v->latched = copy;
        Com_Printf("cvar will be changed for next game\n");
        return;
    }
    SetString(v, text);
}

void Cvar_Force(const char* name, const char* text)
{
    if (Cvar* v = Cvar_Find(name))
        SetString(v, text);
    else
        Create(name, text, 0);
}

void Cvar_Unlatch()
{
    for (Cvar* v = server.cvars; v; v = v->next) {
        if (!v->latched)
            continue;
        Z_Free(v->string);
        // The waiting string changes owner instead of being copied; `latched` must be cleared, or
        // Cvar_FreeAll would free it twice.
        v->string = v->latched;
        v->latched = nullptr;
        v->value = float(atof(v->string));
    }
}

void Cvar_FreeAll()
{
    Cvar* v = server.cvars;
    while (v) {
        Cvar* next = v->next;
        Z_Free(v->name);
        Z_Free(v->string);
        Z_Free(v->latched);
        Z_Free(v);
        v = next;
    }
    server.cvars = nullptr;
    // The registered references point into the freed list.
    server.basedir = server.demoname = server.game = server.hostname = server.mapname = nullptr;
    server.maxclients_var = server.password = server.port = server.protocol = server.timescale = nullptr;
    server.ip = server.rcon_password = server.public_server = server.allow_download = nullptr;
    server.allow_download_maps = nullptr;
}

int Cvar_Int(const Cvar* v, int fallback)
{
    if (!v)
        return fallback;
    double f = v->value;
    // Converting a float outside int's range is undefined, so 3e9 becomes 2147483647 here. The
    // negated test also catches NaN, which fails both comparisons and yields 0.
    if (!(f > -2147483648.0 && f < 2147483648.0))
        return f > 0 ? 2147483647 : (f < 0 ? -2147483647 - 1 : 0);
    return int(f);
}
