// Scripted players for a real deathmatch on a stock Quake II server: each bot
// is a protocol-34 client (the project's test client) that runs about the
// map, turns toward the nearest player it is sent, shoots and respawns, so a
// stock dedicated server running the stock game records a match with frags
// in it. Used by bench/match.sh to make the recordings the director is
// measured on.
//
//   matchbots --port P --bots 4 --seconds 90 --chktbl chktbl.bin
//             [--rcon PASSWORD --serverrecord NAME] [--events FILE]
//             [--client-demos DIR] [--seed N] [--respawn-wait S]
//
// --serverrecord starts the server's own recording (by rcon) once every bot
// is in the game and stops it at the end. --events writes what the first bot
// was told ("frame<TAB>level<TAB>text" a print): the obituaries, each with
// the server frame it came with. --client-demos writes what each bot received
// from its sign-on on, as a client recording DIR/<name>.dm2. --respawn-wait
// keeps a dead bot down for up to S seconds (each death a random wait) before
// it presses to respawn, as players who look at the scores do.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/q2wire.h"
#include "common/block.h"
#include "tests/support/testclient.h"

namespace {

using cinetest::TestClient;
using cinetest::TestClientOptions;
using cinetest::UserCmd;

constexpr int kMoveMs = 50;
constexpr int kStatHealth = 1;
constexpr int kPlayerModel = 255; // a player's body: its model comes with its skin
constexpr const char* kNames[] = {"Viper", "Oni", "Ranger", "Tank", "Grunt", "Major", "Cobalt", "Claymore"};
constexpr const char* kSkins[] = {"male/viper", "male/cipher", "male/grunt", "cyborg/oni911",
                                  "female/athena", "male/major", "female/cobalt", "male/claymore"};
constexpr const char* kWeapons[] = {"rocket launcher", "railgun", "super shotgun", "chaingun",
                                    "grenade launcher", "hyperblaster", "rocket launcher", "railgun"};

struct Options {
    int port = 27910;
    int bots = 4;
    double seconds = 60;
    std::string chktbl;
    std::string rcon;
    std::string serverrecord;
    std::string events;
    std::string client_demos;
    unsigned seed = 1;
    double respawn_wait = 0;
};

uint64_t NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

float Wrap180(float a)
{
    while (a > 180)
        a -= 360;
    while (a < -180)
        a += 360;
    return a;
}

struct Bot {
    std::unique_ptr<TestClient> client;
    std::string name;
    std::mt19937 rng;
    float yaw = 0, pitch = 0;
    float wander = 0;         // yaw it roams toward
    float anchor[3] = {};     // where it stood a second ago
    uint64_t anchor_ms = 0;
    uint64_t next_weapon_ms = 0;
    uint64_t strafe_ms = 0;
    int strafe = 1;
    int jump_ticks = 0;
    bool alive = false;
    bool fire_toggle = false;
    uint64_t respawn_ms = 0;  // a dead bot presses to respawn from then on
    FILE* demo = nullptr;
    bool demo_started = false;
    size_t prints_seen = 0;

    float Random(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    double respawn_wait = 0;
};

// A client demo block: the length, then the messages of one packet. The
// recording starts with the packet that holds the server data.
void WriteBlock(Bot& b, const uint8_t* data, size_t length)
{
    if (!b.demo || length == 0)
        return;
    if (!b.demo_started) {
        if (data[0] != 12) // SVC_SERVERDATA
            return;
        b.demo_started = true;
    }
    const uint32_t n = uint32_t(length);
    fwrite(&n, 4, 1, b.demo);
    fwrite(data, 1, length, b.demo);
}

const PlayerState* OwnState(const TestClient& c)
{
    const int64_t f = c.Got().LastFrame();
    return f < 0 ? nullptr : &c.Got().ps[f & UPDATE_MASK];
}

// The nearest other player's body in the newest frame; false when none is sent.
bool NearestPlayer(const TestClient& c, const float eye[3], float out[3])
{
    const DemoState* ds = c.Got().state.get();
    const DemoFrame* f = c.Got().Frame(c.Got().LastFrame());
    if (!f)
        return false;
    const int self = ds->serverdata.playernum + 1;
    const int maxclients = atoi(ds->configstrings[CS_MAXCLIENTS]);
    float best = 1e30f;
    for (int n = 1; n <= maxclients && n < MAX_EDICTS; n++) {
        if (n == self || !BitTest(f->present, n) || f->entities[n].modelindex != kPlayerModel)
            continue;
        const float* o = f->entities[n].origin;
        const float d = std::hypot(o[0] - eye[0], o[1] - eye[1], o[2] - eye[2]);
        if (d < best) {
            best = d;
            memcpy(out, o, sizeof(float) * 3);
        }
    }
    return best < 1e30f;
}

void Think(Bot& b, uint64_t now)
{
    TestClient& c = *b.client;
    const PlayerState* ps = OwnState(c);
    if (!ps)
        return;
    UserCmd cmd;
    cmd.msec = kMoveMs;
    const bool alive = ps->stats[kStatHealth] > 0;
    if (alive && !b.alive) {
        // Back in the game: every weapon and its ammunition, no armour (the
        // server runs with cheats on).
        c.QueueStringCmd("give weapons");
        c.QueueStringCmd("give ammo");
        c.QueueStringCmd(std::string("use ") + kWeapons[b.Pick(8)]);
        b.next_weapon_ms = now + 6000 + uint64_t(b.Pick(6000));
        b.wander = b.Random(-180, 180);
    }
    if (!alive && b.alive)
        b.respawn_ms = now + uint64_t(b.Random(0, float(b.respawn_wait * 1000)));
    b.alive = alive;
    if (!alive) {
        // A press (after a release) respawns.
        b.fire_toggle = now >= b.respawn_ms && !b.fire_toggle;
        cmd.buttons = b.fire_toggle ? 1 : 0;
    } else {
        if (now >= b.next_weapon_ms) {
            c.QueueStringCmd(std::string("use ") + kWeapons[b.Pick(8)]);
            b.next_weapon_ms = now + 6000 + uint64_t(b.Pick(6000));
        }
        float origin[3], eye[3], target[3];
        for (int k = 0; k < 3; k++)
            origin[k] = ps->origin[k] * 0.125f;
        memcpy(eye, origin, sizeof eye);
        eye[2] += 22;
        if (now >= b.anchor_ms + 1000) {
            // Stuck against something: turn away and hop.
            if (std::hypot(origin[0] - b.anchor[0], origin[1] - b.anchor[1]) < 32) {
                b.wander = Wrap180(b.yaw + b.Random(100, 260));
                b.jump_ticks = 4;
            }
            memcpy(b.anchor, origin, sizeof b.anchor);
            b.anchor_ms = now;
        }
        if (now >= b.strafe_ms) {
            b.strafe = b.Pick(2) ? 1 : -1;
            b.strafe_ms = now + 400 + uint64_t(b.Pick(1200));
        }
        if (NearestPlayer(c, eye, target)) {
            const float dx = target[0] - eye[0], dy = target[1] - eye[1], dz = target[2] + 8 - eye[2];
            const float dist = std::hypot(dx, dy);
            const float want_yaw = std::atan2(dy, dx) * 180.0f / float(M_PI);
            const float want_pitch = -std::atan2(dz, dist) * 180.0f / float(M_PI);
            // Turn toward it at a human pace, a little off so not every shot lands.
            const float turn = Wrap180(want_yaw - b.yaw);
            b.yaw = Wrap180(b.yaw + std::clamp(turn, -25.0f, 25.0f) + b.Random(-4, 4));
            b.pitch = std::clamp(want_pitch + b.Random(-4, 4), -60.0f, 60.0f);
            cmd.forwardmove = int16_t(dist > 250 ? 300 : dist < 120 ? -200 : 0);
            cmd.sidemove = int16_t(250 * b.strafe);
            if (std::fabs(turn) < 20 && b.Pick(10) < 7)
                cmd.buttons = 1;
            b.wander = b.yaw;
        } else {
            if (b.Pick(40) == 0)
                b.wander = Wrap180(b.wander + b.Random(-90, 90));
            const float turn = Wrap180(b.wander - b.yaw);
            b.yaw = Wrap180(b.yaw + std::clamp(turn, -15.0f, 15.0f));
            b.pitch *= 0.8f;
            cmd.forwardmove = 300;
            cmd.sidemove = int16_t(b.Pick(8) == 0 ? 200 * b.strafe : 0);
        }
        if (b.jump_ticks > 0) {
            b.jump_ticks--;
            cmd.upmove = 200;
        }
    }
    // The server adds its own turn (delta_angles) to what the client sends.
    const float view[3] = {b.pitch, b.yaw, 0};
    for (int k = 0; k < 3; k++)
        cmd.angles[k] = int16_t(int(std::lround(view[k] * 65536.0 / 360.0)) - ps->delta_angles[k]);
    c.SendMove(cmd);
}

bool Rcon(uint16_t port, const std::string& password, const std::string& command, const char* expect)
{
    TestClient op(port);
    for (int i = 0; i < 30; i++) {
        op.SendConnectionless("rcon " + password + " " + command);
        auto reply = op.WaitConnectionless(300);
        if (reply && (!expect || reply->find(expect) != std::string::npos))
            return true;
    }
    return false;
}

int Usage()
{
    fprintf(stderr, "usage: matchbots --port P --bots N --seconds S --chktbl FILE [--rcon PASSWORD --serverrecord NAME]\n"
                    "                 [--events FILE] [--client-demos DIR] [--seed N] [--respawn-wait S]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--port") o.port = atoi(v.c_str());
        else if (a == "--bots") o.bots = atoi(v.c_str());
        else if (a == "--seconds") o.seconds = atof(v.c_str());
        else if (a == "--chktbl") o.chktbl = v;
        else if (a == "--rcon") o.rcon = v;
        else if (a == "--serverrecord") o.serverrecord = v;
        else if (a == "--events") o.events = v;
        else if (a == "--client-demos") o.client_demos = v;
        else if (a == "--seed") o.seed = unsigned(strtoul(v.c_str(), nullptr, 10));
        else if (a == "--respawn-wait") o.respawn_wait = atof(v.c_str());
        else return Usage();
    }
    if (o.bots < 1 || o.bots > 8 || o.chktbl.empty())
        return Usage();
    static uint8_t table[1024];
    FILE* t = fopen(o.chktbl.c_str(), "rb");
    if (!t || fread(table, 1, sizeof table, t) != sizeof table) {
        fprintf(stderr, "cannot read %s\n", o.chktbl.c_str());
        return 1;
    }
    fclose(t);
    FILE* events = o.events.empty() ? nullptr : fopen(o.events.c_str(), "w");

    std::vector<Bot> bots(size_t(o.bots));
    for (int i = 0; i < o.bots; i++) {
        Bot& b = bots[size_t(i)];
        b.name = kNames[i];
        b.rng.seed(o.seed * 131u + unsigned(i));
        b.respawn_wait = o.respawn_wait > 0 ? o.respawn_wait : 0;
        TestClientOptions opts;
        opts.userinfo = "\\name\\" + b.name + "\\skin\\" + kSkins[i] + "\\hand\\2\\fov\\90\\rate\\25000\\msg\\1";
        opts.move_interval_ms = kMoveMs;
        opts.move_checksum = [](const uint8_t* base, size_t length, uint32_t sequence) {
            return q2wire::MoveChecksum(table, base, length, sequence);
        };
        b.client = std::make_unique<TestClient>(uint16_t(o.port), opts);
        if (!o.client_demos.empty()) {
            const std::string path = o.client_demos + "/" + b.name + ".dm2";
            b.demo = fopen(path.c_str(), "wb");
            Bot* self = &b;
            b.client->on_messages = [self](const uint8_t* data, size_t length) { WriteBlock(*self, data, length); };
        }
        if (!b.client->SignOn(15000)) {
            fprintf(stderr, "%s could not join the server\n", b.name.c_str());
            return 1;
        }
        b.client->Options().send_moves = false;
        b.yaw = b.Random(-180, 180);
        b.wander = b.yaw;
    }
    fprintf(stderr, "%d bots in the game\n", o.bots);
    if (!o.serverrecord.empty() && !Rcon(uint16_t(o.port), o.rcon, "serverrecord " + o.serverrecord, "recording to")) {
        fprintf(stderr, "the server did not start recording\n");
        return 1;
    }

    const uint64_t end = NowMs() + uint64_t(o.seconds * 1000);
    uint64_t next_move = NowMs();
    while (NowMs() < end) {
        for (Bot& b : bots)
            b.client->Poll(1);
        const uint64_t now = NowMs();
        if (now < next_move)
            continue;
        next_move += kMoveMs;
        if (next_move < now)
            next_move = now + kMoveMs;
        for (Bot& b : bots)
            Think(b, now);
        if (getenv("MATCHBOTS_TRACE") && now / 2000 != (now - kMoveMs) / 2000)
            for (Bot& b : bots)
                if (const PlayerState* ps = OwnState(*b.client))
                    fprintf(stderr, "%s %d %d %d hp %d yaw %.0f\n", b.name.c_str(), ps->origin[0] / 8, ps->origin[1] / 8,
                            ps->origin[2] / 8, ps->stats[kStatHealth], b.yaw);
        Bot& first = bots[0];
        const auto& prints = first.client->Got().prints;
        for (; first.prints_seen < prints.size(); first.prints_seen++) {
            std::string text = prints[first.prints_seen].text;
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            if (events)
                fprintf(events, "%lld\t%d\t%s\n", static_cast<long long>(first.client->Got().LastFrame()),
                        prints[first.prints_seen].level, text.c_str());
        }
    }
    if (!o.serverrecord.empty())
        Rcon(uint16_t(o.port), o.rcon, "serverstop", nullptr);
    for (Bot& b : bots) {
        b.client->SendDisconnectPacket();
        if (b.demo) {
            const uint32_t marker = 0xFFFFFFFFu;
            fwrite(&marker, 4, 1, b.demo);
            fclose(b.demo);
        }
    }
    if (events)
        fclose(events);
    return 0;
}
