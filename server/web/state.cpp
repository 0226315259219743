// The pump: from the main loop's publications to the state every
// connection reads, and the event stream's records.
#include "server/web/state.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "server/web/http.h"
#include "server/web/json.h"

namespace {

// Events a stream can catch up on after a reconnection.
constexpr size_t kKeptEvents = 256;
constexpr size_t kRecentFrags = 10;
// The players' places go out at most this often (every frame at the usual pace).
constexpr auto kRadarEvery = std::chrono::milliseconds(50);
// The status (with the position) at most this often, when it changed.
constexpr auto kStatusEvery = std::chrono::milliseconds(1000);
// A new state (with its JSON) at most this often: at a high timescale the
// loop publishes far more frames than anyone can look at.
constexpr auto kStateEvery = std::chrono::milliseconds(20);
// With no stream open and no request for this long, the pump stops making
// states (the status of thousands of spectators is costly to write out ten
// times a second for nobody); the next request wakes it and waits for one.
constexpr int64_t kIdleAfterMs = 10000;
// How long a request waits for the pump to catch up after an idle spell.
constexpr int kCatchUpMs = 1000;

std::mutex lock;
std::condition_variable news;
bool quitting;
std::thread pump;
std::shared_ptr<const WebState> current;
std::deque<std::string> events;  // event-stream records, ids first_event...
uint64_t first_event = 1;        // id of events.front()
uint64_t last_id;                // of the newest event; ids go on across restarts
std::string radar_record, status_record;
uint64_t radar_serial, status_serial;
std::atomic<int> streams{0};
// When a request last asked for the state (steady clock, ns; 0 never).
std::atomic<int64_t> asked_at{0};
std::atomic<int64_t> idle_after_ns{kIdleAfterMs * 1000000};
// Requests that found the pump idle, numbered; the newest a pump pass took
// into account (under the lock).
std::atomic<uint64_t> asks{0};
uint64_t answered;

int64_t SteadyNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

bool Wanted(int64_t now_ns)
{
    const int64_t asked = asked_at.load(std::memory_order_relaxed);
    return streams.load(std::memory_order_relaxed) > 0 ||
           (asked && now_ns - asked < idle_after_ns.load(std::memory_order_relaxed));
}

struct Pumped {
    uint64_t snapshot = 0;
    bool held = false;
    std::chrono::steady_clock::time_point state_at{};
    std::chrono::steady_clock::time_point radar_at{}, status_at{};
    std::string status_sent;
    std::vector<std::string> recent, chat;
    // The newest places not sent yet: held by the pace when the pump woke
    // late for the frame before, they go out a moment later, not never.
    std::string radar_due;
};

std::string Record(const char* kind, const std::string& data, uint64_t id)
{
    std::string r;
    if (id)
        r += "id: " + std::to_string(id) + "\n";
    r += "event: ";
    r += kind;
    r += "\ndata: " + data + "\n\n";
    return r;
}

void PumpOnce(Pumped& p)
{
    const uint64_t asked = asks.load();
    WebEvent batch[64];
    std::vector<std::string> fresh;
    for (int n; (n = Exchange_TakeEvents(batch, 64)) > 0;)
        for (int i = 0; i < n; i++) {
            const std::string data = Json_Text(Json_Event(batch[i]));
            fresh.push_back(Record(batch[i].kind, data, ++last_id));
            std::vector<std::string>* recent = strcmp(batch[i].kind, "frag") == 0   ? &p.recent
                                               : strcmp(batch[i].kind, "chat") == 0 ? &p.chat
                                                                                    : nullptr;
            if (recent) {
                recent->push_back(data);
                if (recent->size() > kRecentFrags)
                    recent->erase(recent->begin());
            }
        }

    std::shared_ptr<WebState> state;
    std::string radar, status;
    const auto now = std::chrono::steady_clock::now();
    const WebSnapshot* snap = Exchange_Latest();
    p.held = snap && snap->serial != p.snapshot && now - p.state_at < kStateEvery;
    const bool wanted = Wanted(now.time_since_epoch().count());
    if (snap && snap->serial != p.snapshot && !p.held && wanted) {
        p.snapshot = snap->serial;
        p.state_at = now;
        state = std::make_shared<WebState>();
        state->snap = *snap;
        state->program = Exchange_Program();
        const Json status_json = Json_Status(state->snap, state->program.get());
        const std::string text = Json_Text(status_json);
        state->status_head = text.substr(0, text.size() - 1);
        state->radar = Json_Text(Json_Radar(state->snap));
        state->recent_frags = p.recent;
        state->recent_chat = p.chat;
        p.radar_due = state->radar;
        if (text != p.status_sent && now - p.status_at >= kStatusEvery) {
            p.status_at = now;
            p.status_sent = text;
            status = Record("status", text, 0);
        }
    }
    if (!p.radar_due.empty() && now - p.radar_at >= kRadarEvery) {
        p.radar_at = now;
        radar = Record("radar", p.radar_due, 0);
        p.radar_due.clear();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        answered = asked;
        if (state)
            current = state;
        for (std::string& r : fresh)
            events.push_back(std::move(r));
        while (events.size() > kKeptEvents) {
            events.pop_front();
            first_event++;
        }
        if (!radar.empty()) {
            radar_record.swap(radar);
            radar_serial++;
        }
        if (!status.empty()) {
            status_record.swap(status);
            status_serial++;
        }
    }
    news.notify_all();
}

void Run()
{
    Http_YieldToTheLoop();
    Pumped p;
    for (;;) {
        pollfd fd{Exchange_WakeFd(), POLLIN, 0};
        // A snapshot or places held back by the pace below go a moment later.
        const bool pacing = (p.held || !p.radar_due.empty()) && Wanted(SteadyNs());
        poll(&fd, 1, pacing ? int(kStateEvery.count()) : 1000);
        uint64_t count;
        if (read(fd.fd, &count, sizeof count) < 0) {
            // Nothing was pending (woken by the timeout).
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            if (quitting)
                return;
        }
        PumpOnce(p);
    }
}

} // namespace

void State_Start()
{
    std::lock_guard<std::mutex> hold(lock);
    if (pump.joinable())
        return;
    quitting = false;
    current.reset();
    events.clear();
    first_event = last_id + 1;
    radar_record.clear();
    status_record.clear();
    radar_serial = status_serial = 0;
    pump = std::thread(Run);
}

void State_Quit()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        quitting = true;
    }
    news.notify_all();
    Exchange_Wake();
}

void State_Stop()
{
    State_Quit();
    if (pump.joinable())
        pump.join();
    std::lock_guard<std::mutex> hold(lock);
    current.reset();
    events.clear();
}

namespace {

// Notes the request; after an idle spell, wakes the pump and waits for a
// pass that saw the request (which makes a state of the newest snapshot).
void Ask(std::unique_lock<std::mutex>& hold)
{
    const int64_t now = SteadyNs();
    const bool idle = !Wanted(now);
    asked_at.store(now);
    if (!idle || quitting)
        return;
    const uint64_t mine = asks.fetch_add(1) + 1;
    Exchange_Wake();
    news.wait_for(hold, std::chrono::milliseconds(kCatchUpMs), [&] { return answered >= mine || quitting; });
}

} // namespace

std::shared_ptr<const WebState> State_Current()
{
    std::unique_lock<std::mutex> hold(lock);
    Ask(hold);
    return current;
}

std::shared_ptr<const WebState> State_First(int ms)
{
    std::unique_lock<std::mutex> hold(lock);
    Ask(hold);
    news.wait_for(hold, std::chrono::milliseconds(ms), [] { return current || quitting; });
    return current;
}

StreamCursor State_Cursor(const char* last_event_id, bool radar)
{
    std::unique_lock<std::mutex> hold(lock);
    // After a quiet spell the status it starts with is the newest one.
    Ask(hold);
    StreamCursor c;
    c.wants_radar = radar;
    c.next_event = first_event + events.size();
    if (last_event_id && *last_event_id) {
        char* end = nullptr;
        const unsigned long long id = strtoull(last_event_id, &end, 10);
        if (end && !*end && id + 1 >= first_event && id + 1 <= c.next_event)
            c.next_event = id + 1;
    }
    return c;
}

bool State_Wait(StreamCursor* c, std::string* out, int ms)
{
    std::unique_lock<std::mutex> hold(lock);
    auto ready = [&] {
        return quitting || c->next_event < first_event + events.size() ||
               (c->wants_radar && c->radar != radar_serial) || c->status != status_serial;
    };
    news.wait_for(hold, std::chrono::milliseconds(ms), ready);
    if (quitting)
        return false;
    if (c->next_event < first_event) {
        *out += ": " + std::to_string(first_event - c->next_event) + " events missed\n\n";
        c->next_event = first_event;
    }
    for (; c->next_event < first_event + events.size(); c->next_event++)
        *out += events[size_t(c->next_event - first_event)];
    if (c->status != status_serial) {
        c->status = status_serial;
        *out += status_record;
    }
    if (c->wants_radar && c->radar != radar_serial) {
        c->radar = radar_serial;
        *out += radar_record;
    }
    return true;
}

int State_Streams() { return streams.load(); }
void State_CountStream(int delta) { streams.fetch_add(delta); }
void State_SetIdleAfter(int ms) { idle_after_ns.store((ms > 0 ? ms : kIdleAfterMs) * int64_t(1000000)); }
