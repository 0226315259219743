// The web side's settings, its start and stop, and what the main loop
// tells it: the readers' prints, each block played, loads, events.
#include "server/web/web.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/demoindex.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/sys.h"
#include "server/core/cvar.h"
#include "server/core/server.h"
#include "server/play/keyframe.h"
#include "server/play/playback.h"
#include "server/play/seek.h"
#include "server/view/chat.h"
#include "server/web/http.h"
#include "server/web/match.h"
#include "server/web/publish.h"
#include "server/web/snapshot.h"

namespace {

// Obituaries are the game's medium-level prints.
constexpr int kObituaryLevel = 1;

Cvar* http_port;
Cvar* http_maxconn;
Cvar* http_maxperaddr;
Cvar* http_timeout;

// What the HTTP side was started with (port 0: not running), and what was
// last refused, so that a port that cannot be had is said once.
HttpConfig running{};
HttpConfig refused{};
uint64_t retry_at;
// A port that could not be had is tried again this often, quietly.
constexpr uint64_t kRetryMs = 10000;

HttpConfig Wanted()
{
    HttpConfig c{};
    const char* port = http_port ? http_port->string : "";
    const int n = port[0] ? Cvar_Int(http_port, 0) : Cvar_Int(server.port, 27910);
    c.port = n > 0 && n < 65536 ? uint16_t(n) : 0;
    if (const Cvar* ip = Cvar_Find("ip"))
        if (ip->string[0] && strcmp(ip->string, "localhost") != 0)
            inet_pton(AF_INET, ip->string, &c.address);
    auto clamp = [](int v, int lo, int hi) { return unsigned(v < lo ? lo : v > hi ? hi : v); };
    c.maxconn = clamp(Cvar_Int(http_maxconn, 256), 1, 65536);
    c.peraddr = clamp(Cvar_Int(http_maxperaddr, 16), 1, 65536);
    c.timeout = clamp(Cvar_Int(http_timeout, 10), 1, 3600);
    return c;
}

bool Same(const HttpConfig& a, const HttpConfig& b)
{
    return a.port == b.port && a.address == b.address && a.maxconn == b.maxconn && a.peraddr == b.peraddr &&
           a.timeout == b.timeout;
}

void PlaybackPrint(int, int level, const char* text, const DemoState* ds)
{
    if (level == kObituaryLevel && Http_Running())
        Match_Print(DemoIndex_Played(server.demo), text, ds);
}

void Played(bool new_level)
{
    if (!Http_Running())
        return;
    const int64_t at = DemoIndex_Played(server.demo);
    if (new_level)
        Match_Level(at);
    Match_Read(at);
    Publish_Played();
}

void KeyMessage(int64_t at, const DM2Message* m, const DemoState* ds)
{
    if (m->id == SVC_PRINT && m->level == kObituaryLevel && m->text && Http_Running())
        Match_Print(at, m->text, ds);
}

void KeyRead(int64_t blocks, bool new_level)
{
    if (!Http_Running())
        return;
    if (new_level)
        Match_Level(blocks);
    Match_Read(blocks);
}

void Cut(char* out, size_t size, const char* in) { PlainText(in ? in : "", out, size); }

// Lines said to every spectator go on the event stream too; what was said
// to a team stays with the team.
void Said(const char* name, const char* text, bool team)
{
    if (!team)
        Web_Event("chat", {WebText("name", name), WebText("text", text)});
}

} // namespace

void Web_Init()
{
    // Registered by the table of settings (with what each takes); the
    // defaults here only stand in where no table registered them.
    http_port = Cvar_Lookup("http_port", "", 0);
    http_maxconn = Cvar_Lookup("http_maxconn", "256", 0);
    http_maxperaddr = Cvar_Lookup("http_maxperaddr", "16", 0);
    http_timeout = Cvar_Lookup("http_timeout", "10", 0);
    playback_events = {PlaybackPrint, Played};
    key_events = {KeyMessage, KeyRead};
    chat_events.said = Said;
}

void Web_Frame()
{
    // The settings are looked at ten times a second, not on every turn.
    static uint64_t next_look;
    const uint64_t now = mstime();
    if (now < next_look)
        return;
    next_look = now + 100;
    const HttpConfig want = Wanted();
    if (Http_Running() && Same(want, running))
        return;
    if (Http_Running()) {
        Http_Stop();
        running = {};
        Com_Printf("Web: stopped\n");
    }
    const bool again = Same(want, refused);
    if (!want.port || (again && mstime() < retry_at))
        return;
    std::string error;
    if (!Http_Start(want, &error)) {
        if (!again)
            Com_Printf("Web: unable to serve HTTP on TCP port %d: %s\n", want.port, error.c_str());
        refused = want;
        retry_at = mstime() + kRetryMs;
        return;
    }
    static bool at_exit;
    if (!at_exit) {
        atexit(Web_Stop);
        at_exit = true;
    }
    running = want;
    refused = {};
    // What a page shows first: the state as it is now.
    Publish_Program();
    Publish_Frame();
    Com_Printf("Web: serving HTTP on TCP port %d\n", want.port);
}

void Web_Publish()
{
    if (Http_Running())
        Publish_Frame();
}

void Web_Idle()
{
    if (Http_Running())
        Publish_Search(mstime());
}

void Web_Loaded()
{
    if (Http_Running())
        Publish_Loaded();
}

void Web_Stop()
{
    Http_Stop();
    running = {};
}

void Web_Event(const char* kind, std::initializer_list<WebField> fields)
{
    if (!Http_Running())
        return;
    WebEvent e{};
    snprintf(e.kind, sizeof e.kind, "%s", kind);
    e.at = server.state == 1 ? Seek_Position() : 0;
    for (const WebField& f : fields) {
        if (e.count >= WEB_EVENT_FIELDS - 1) // "time" takes one
            break;
        WebEventField& out = e.fields[e.count++];
        snprintf(out.key, sizeof out.key, "%s", f.key);
        out.number[0] = f.number[0];
        out.number[1] = f.number[1];
        out.number[2] = f.number[2];
        switch (f.kind) {
        case WebField::Text:
            out.type = WebValue::Text;
            Cut(out.text, sizeof out.text, f.text);
            break;
        case WebField::Number: out.type = WebValue::Number; break;
        case WebField::Point: out.type = WebValue::Point; break;
        case WebField::Bool: out.type = WebValue::Bool; break;
        case WebField::Null: out.type = WebValue::Null; break;
        }
    }
    Exchange_Post(e);
    Exchange_Wake();
}
