// The recording's name, position and players as server info variables: a
// stock host answers browsers' status requests from those, so they list what
// plays as the standalone server's replies do.
#include <cstring>

#include "common/demoindex.h"
#include "common/demoinfo.h"
#include "game/g_local.h"

namespace {

cvar_t* demo_var;
cvar_t* demotime_var;
cvar_t* demoplayers_var;

// The host rebuilds its server info on every set: only a change is set.
void Publish(cvar_t* var, const char* name, const char* value)
{
    if (var && strcmp(var->string ? var->string : "", value) == 0)
        return;
    gi.cvar_forceset(name, value);
}

} // namespace

void G_InitDemoInfo()
{
    demo_var = gi.cvar("demo", "", CVAR_SERVERINFO | CVAR_NOSET);
    demotime_var = gi.cvar("demotime", "", CVAR_SERVERINFO | CVAR_NOSET);
    demoplayers_var = gi.cvar("demoplayers", "", CVAR_SERVERINFO | CVAR_NOSET);
}

void G_DemoInfoLevel(const char* name)
{
    DemoIndex_Build(infile);
    Publish(demo_var, "demo", name);
    G_DemoInfoFrame();
}

void G_DemoInfoFrame()
{
    char text[DEMOINFO_MAX_VALUE + 1];
    DemoInfo_Time(text, sizeof text, DemoIndex_Played(infile), DemoIndex_Blocks());
    Publish(demotime_var, "demotime", text);
    DemoInfo_Players(text, sizeof text, &dm2in);
    Publish(demoplayers_var, "demoplayers", text);
}

void G_FreeDemoInfo() { DemoIndex_Free(); }
