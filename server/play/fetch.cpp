// A recording played from an HTTP URL, fetched with libcurl's multi interface.
#include "server/play/fetch.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/hooks.h"
#include "common/sys.h"
#include "server/play/fetch_reply.h"
#include "server/play/spool.h"

// Downloads recordings into spools without blocking the caller, with up to two transfers sharing
// one curl multi handle. Fetch_Start only prepares a slot; Fetch_Turn sends a request once it is
// due, and the loop's wait, made with Fetch_PollFds and Fetch_WaitMs, ends in Fetch_Events, which
// hands ready sockets to curl. Body bytes come back through OnBody, where the answer's head is
// judged before a byte is stored, and DrainDone passes finished transfers to Finish. Finish picks
// Success, Failure or Restart, which set when the next request goes out. All state is global and
// unlocked, so every call belongs on one thread.
FetchTiming fetch_timing;

namespace {

constexpr int kMaxSockets = 8;
// An answer the recording has no use for (an error page, a body after 304)
// is read to its end so that the connection stays open, up to this much.
constexpr uint64_t kMaxIgnored = 64 * 1024;

// Why OnBody turned a body away. Refusing bytes makes curl report a plain write error, so this is
// what tells Finish the real reason.
enum Abort { kNone, kNew, kError, kFull, kIgnored };

} // namespace

struct Fetch {
    bool on = false;          // transfers wanted
    bool open = false;        // a URL is set up (its spool may outlive the transfers)
    char url[2048] = {};
    char shown[256] = {};
    bool growing = false;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Spool spool;
    // What accepted answers told of the recording. It outlives single requests, so each answer is
    // compared with earlier ones; Restart clears it.
    ReplyIdentity id{};

    // The request in flight.
    bool busy = false;
    ReplyAsk ask{};
    bool judged = false;
    ReplyPlan plan{};
    ReplyBody body{};
    Abort abort = kNone;
    uint64_t ignored = 0;
    uint64_t sent_ms = 0;
    uint64_t head_ms = 0;     // when its head came: what it holds was written before
    char range[48] = {};
    char errbuf[CURL_ERROR_SIZE] = {};

    // Compared with the spool's size before a request starts and before a block is taken. No limit
    // applies until Fetch_Allow sets one.
    uint64_t allow = UINT64_MAX;
    bool paused = false;
    // Earliest time of the next request; UINT64_MAX means none will follow.
    uint64_t next_ms = 0;
    // The current pause after a failure, 0 while answers go well.
    uint64_t retry_ms = 0;
    uint64_t held_ms = 0;     // head of the last answer that went well
    bool caught_up = false;
    bool complete = false;
    bool restarted = false;
    bool failing = false;
    uint64_t failing_since = 0;
    char last_error[CURL_ERROR_SIZE] = {};
};

namespace {
// At most two at once: the recording playing and the one a load opens.
constexpr int kFetches = 2;
// Curl handles keep pointers into these entries (write data, private pointer, error buffer), so an
// entry must stay at its address while its handle lives.
Fetch pool[kFetches];
bool used[kFetches];

CURLM* multi;
struct Socket {
    curl_socket_t fd;
    int what;
};
Socket sockets[kMaxSockets];
int socket_count;
// An absolute time, so whatever the loop spends before its wait counts toward curl's timeout.
int64_t timer_at = -1; // ms; -1 none

// Keeps the table of sockets curl wants watched; Fetch_PollFds copies it out for the loop's wait.
int OnSocket(CURL*, curl_socket_t s, int what, void*, void*)
{
    int i = 0;
    while (i < socket_count && sockets[i].fd != s)
        i++;
    if (what == CURL_POLL_REMOVE) {
        if (i < socket_count)
            sockets[i] = sockets[--socket_count];
        return 0;
    }
    if (i == socket_count) {
        if (socket_count == kMaxSockets)
            return -1; // more than one transfer ever needs
        socket_count++;
    }
    sockets[i] = Socket{s, what};
    return 0;
}

int OnTimer(CURLM*, long timeout_ms, void*)
{
    timer_at = timeout_ms < 0 ? -1 : int64_t(mstime()) + timeout_ms;
    return 0;
}

bool EnsureMulti()
{
    if (multi)
        return true;
    // Global start-up is done once only: if curl_multi_init fails afterwards, a later try goes
    // straight to it again.
    static bool initialised = false;
    if (!initialised && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        Com_Printf("HTTP: libcurl did not start\n");
        return false;
    }
    initialised = true;
    multi = curl_multi_init();
    if (!multi)
        return false;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    return true;
}

// A header of the last answer (after redirects), copied: what libcurl
// hands out is good only until it is asked again. Null when absent.
const char* HeaderValue(Fetch& f, const char* name, char (&out)[256])
{
    curl_header* h = nullptr;
    // Request -1 is the last one made, so after a redirect the headers are the final answer's, not
    // the redirect's.
    if (curl_easy_header(f.easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value)
        return nullptr;
    snprintf(out, sizeof out, "%s", h->value);
    return out;
}

// Runs once per answer: at its first body bytes, or from Finish when it had none. Reply_Judge also
// updates f.id when it accepts the answer, so a second run would compare the answer with itself.
void Judge(Fetch& f)
{
    f.judged = true;
    f.head_ms = mstime();
    long status = 0;
    // -1 stands for "not told"; Reply_Judge leaves such values out of its comparisons.
    curl_off_t length = -1, modified = -1;
    curl_easy_getinfo(f.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(f.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_getinfo(f.easy, CURLINFO_FILETIME_T, &modified);
    // The head below points into these buffers, so they must last until Reply_Judge returns.
    char range[256], etag[256], encoding[256];
    const ReplyHead head{status,          HeaderValue(f, "Content-Range", range), int64_t(length),
                         HeaderValue(f, "ETag", etag), int64_t(modified), HeaderValue(f, "Content-Encoding", encoding)};
    f.plan = Reply_Judge(f.ask, head, &f.id);
    if (f.plan.verdict == REPLY_BODY)
        Reply_BeginBody(&f.body, f.ask, f.plan);
}

// Curl's write callback. Returning n takes the block, CURL_WRITEFUNC_PAUSE holds it back, and 0
// ends the transfer with an error that Finish reads together with f.abort.
size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    Fetch& f = *static_cast<Fetch*>(user);
    const size_t n = size * count;
    if (!f.judged) {
        Judge(f);
        if (f.plan.verdict == REPLY_NEW_RECORDING)
            f.abort = kNew;
        else if (f.plan.verdict == REPLY_ERROR)
            f.abort = kError;
        else if (f.plan.verdict == REPLY_NOTHING_NEW)
            f.abort = kIgnored;
    }
    // With blocks of 16384 bytes, four make exactly 65536 and are read away; the fifth makes
    // 81920, so 0 is returned and the transfer ends.
    if (f.abort == kIgnored || (f.abort == kError && f.ignored <= kMaxIgnored)) {
        f.ignored += n;
        return f.ignored <= kMaxIgnored ? n : 0;
    }
    if (f.abort != kNone)
        return 0;
    // Tested before the block is taken, so a block that crosses the limit is still stored whole
    // and the spool can end slightly above it.
    if (f.spool.size >= f.allow) {
        f.paused = true; // the same bytes come again once it goes on
        return CURL_WRITEFUNC_PAUSE;
    }
    switch (Reply_Take(&f.body, &f.spool, reinterpret_cast<const uint8_t*>(data), n)) {
    case BODY_OK:
        return n;
    case BODY_CHANGED:
        f.abort = kNew;
        // A plan that accepts a body carries no reason, so one is written here for Restart to
        // print.
        snprintf(f.plan.why, sizeof f.plan.why, "the bytes before its end changed");
        return 0;
    default:
        f.abort = kFull;
        return 0;
    }
}

// Plans the next try. With the default timing the pauses run 250, 500, 1000 and then 2000 ms,
// until Success or Restart sets them back.
void Failure(Fetch& f, const char* why)
{
    const uint64_t now = mstime();
    f.retry_ms = f.retry_ms ? f.retry_ms * 2 : fetch_timing.retry_first_ms;
    if (f.retry_ms > fetch_timing.retry_last_ms)
        f.retry_ms = fetch_timing.retry_last_ms;
    f.next_ms = now + f.retry_ms;
    // Said when it starts and when it changes, not on every try.
    if (!f.failing || strcmp(why, f.last_error) != 0)
        Com_Printf("HTTP: %s: %s; trying again\n", f.shown, why);
    if (!f.failing)
        f.failing_since = now;
    f.failing = true;
    snprintf(f.last_error, sizeof f.last_error, "%s", why);
}

void Success(Fetch& f)
{
    const uint64_t now = mstime();
    if (f.failing)
        Com_Printf("HTTP: %s: answering again after %.1f s\n", f.shown, double(now - f.failing_since) / 1000.0);
    f.failing = false;
    f.retry_ms = 0;
    // The head's time, not the time the body ended: what the origin wrote in between may not be in
    // this answer.
    f.held_ms = f.head_ms;
    f.caught_up = true;
    if (!f.growing) {
        const int64_t total = f.id.total;
        // Without a known size, the clean end of the transfer has to do. With one, a spool still
        // short of it leads to another request for the rest.
        f.complete = total < 0 || f.spool.size >= uint64_t(total);
    }
    // Counted from the sending, so the time an answer takes is not added to the interval. Sent at
    // 1000 with an interval of 100, an answer done at 1030 is followed at 1100, one done at 1250
    // at once.
    const uint64_t next = f.sent_ms + fetch_timing.interval_ms;
    f.next_ms = f.complete ? UINT64_MAX : next > now ? next : now;
}

// Drops everything known of the old recording. The old identity has to go too, or the new
// recording would be judged against it and rejected again. With an empty spool the next request
// asks for the whole file.
void Restart(Fetch& f, const char* why)
{
    Com_Printf("HTTP: %s: %s: a new recording, played from its start\n", f.shown, why);
    Spool_Close(&f.spool);
    f.id = ReplyIdentity{};
    f.held_ms = 0;
    f.caught_up = false;
    f.complete = false;
    f.restarted = true;
    f.retry_ms = 0;
    f.next_ms = mstime();
    if (!Spool_Create(&f.spool, "HTTP")) {
        // Without a spool there is nowhere to put bytes, so the fetch ends here instead of asking
        // on.
        f.complete = true;
        f.next_ms = UINT64_MAX;
    }
}

// Settles a transfer that is over. f.abort is looked at before result, because a body refused on
// purpose also arrives as a curl error and would otherwise be retried as a network failure.
void Finish(Fetch& f, CURLcode result)
{
    curl_multi_remove_handle(multi, f.easy);
    f.busy = false;
    f.paused = false;
    if (result == CURLE_OK && !f.judged)
        Judge(f); // an answer without a body
    if (result == CURLE_OK && f.judged) {
        if (f.plan.verdict == REPLY_NEW_RECORDING)
            f.abort = kNew;
        else if (f.plan.verdict == REPLY_ERROR)
            f.abort = kError;
    }
    switch (f.abort) {
    case kNew:
        Restart(f, f.plan.why);
        return;
    case kFull:
        Com_Printf("HTTP: %s: %llu bytes held; the rest is not read\n", f.shown,
                   static_cast<unsigned long long>(f.spool.size));
        f.complete = true;
        f.next_ms = UINT64_MAX;
        return;
    case kError:
        Failure(f, f.plan.why);
        return;
    default:
        break;
    }
    // An answer that told no size can pass Reply_Judge and still stop early: with 1000 bytes held,
    // a body ending at 900 shows a shorter file, though each byte compared was equal.
    if (result == CURLE_OK && f.plan.verdict == REPLY_BODY && f.body.at < f.ask.held) {
        Restart(f, "it ended inside what is held");
        return;
    }
    if (result != CURLE_OK) {
        // What arrived before the failure was checked as it came and stays.
        Failure(f, f.errbuf[0] ? f.errbuf : curl_easy_strerror(result));
        return;
    }
    Success(f);
}

bool SetUp(Fetch& f, const char* url);

void Request(Fetch& f)
{
    // Every request on a handle of its own (the connection is the multi
    // handle's, so it is kept alive all the same): nothing an earlier answer
    // left in libcurl's state of a handle can reach the next one.
    if (f.easy)
        curl_easy_cleanup(f.easy);
    f.easy = nullptr;
    if (!SetUp(f, f.url)) {
        Failure(f, "the request could not be made");
        return;
    }
    const uint64_t held = f.spool.size;
    // The overlap lets Reply_Take compare the last held bytes with the answer. With REPLY_OVERLAP
    // + 10 bytes held, from is 10 and the range "10-"; with REPLY_OVERLAP or fewer, the whole file
    // is asked for.
    f.ask = ReplyAsk{held > REPLY_OVERLAP ? held - REPLY_OVERLAP : 0, held, f.growing};
    f.judged = false;
    f.plan = ReplyPlan{};
    f.abort = kNone;
    f.ignored = 0;
    // Finish prefers this text when it is not empty, so an earlier request's message must not
    // linger.
    f.errbuf[0] = 0;
    if (f.ask.from > 0)
        snprintf(f.range, sizeof f.range, "%llu-", static_cast<unsigned long long>(f.ask.from));
    curl_easy_setopt(f.easy, CURLOPT_RANGE, f.ask.from > 0 ? f.range : nullptr);
    f.sent_ms = mstime();
    if (curl_multi_add_handle(multi, f.easy) != CURLM_OK) {
        Failure(f, "the request could not be made");
        return;
    }
    f.busy = true;
}

void DrainDone()
{
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        Fetch* f = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &f);
        // The result is handed over by value, since Finish removes the handle and the message is
        // not valid after that.
        if (m->msg == CURLMSG_DONE && f && f->busy && f->easy == m->easy_handle)
            Finish(*f, m->data.result);
    }
}

// Curl only queues finished transfers, so each call that may move one is followed by a drain.
void Drive(curl_socket_t fd, int events)
{
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    DrainDone();
}

bool SetUp(Fetch& f, const char* url)
{
    f.easy = curl_easy_init();
    if (!f.easy)
        return false;
    CURL* e = f.easy;
    curl_easy_setopt(e, CURLOPT_URL, url);
    // Only the web: a URL (or a redirect) to a file, a mail server and so on is refused.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Without this curl does not report the modification time, and Judge would see -1.
    curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, fetch_timing.connect_timeout_ms);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, fetch_timing.stall_seconds);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "cinehall/" CINEHALL_VERSION);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &f);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &f);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, f.errbuf);
    // Offsets are of the recording's own bytes: no compressed answers.
    if (!f.headers)
        f.headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    // Curl keeps the pointer and does not copy the list, so the list must outlive the handle;
    // Fetch_Close frees them in that order.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, f.headers);
    return true;
}

} // namespace

bool Fetch_IsUrl(const char* name)
{
    return name && (strncasecmp(name, "http://", 7) == 0 || strncasecmp(name, "https://", 8) == 0);
}

void Fetch_ShownUrl(const char* url, char* out, size_t size)
{
    if (size == 0)
        return;
    // Emptied first, so each failure below leaves "".
    out[0] = 0;
    CURLU* u = curl_url();
    if (!u)
        return;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
        curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
        curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
        curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
        if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
            snprintf(out, size, "%s", text);
    }
    curl_free(text);
    curl_url_cleanup(u);
}

bool Fetch_Is(const Fetch* f, const char* url) { return f && f->open && strcmp(f->url, url) == 0; }

Fetch* Fetch_Start(const char* url, bool growing)
{
    char shown[sizeof Fetch::shown];
    Fetch_ShownUrl(url, shown, sizeof shown);
    // A URL has to fit with its terminator (2047 characters at most), as a cut one would name
    // something else.
    if (!Fetch_IsUrl(url) || !shown[0] || strlen(url) >= sizeof Fetch::url) {
        Com_Printf("HTTP: %s is not a URL that can be fetched\n", shown[0] ? shown : "the name");
        return nullptr;
    }
    int slot = 0;
    while (slot < kFetches && used[slot])
        slot++;
    if (slot == kFetches) {
        Com_Printf("HTTP: %s: more transfers than the server keeps\n", shown);
        return nullptr;
    }
    Fetch& f = pool[slot];
    f = Fetch{};
    // Marked before the set-up, so that Fetch_Close on a failure gives the slot back.
    used[slot] = true;
    if (!EnsureMulti() || !SetUp(f, url)) {
        Com_Printf("HTTP: %s: cannot set up the transfer\n", shown);
        Fetch_Close(&f);
        return nullptr;
    }
    if (!Spool_Create(&f.spool, "HTTP")) {
        Fetch_Close(&f);
        return nullptr;
    }
    snprintf(f.url, sizeof f.url, "%s", url);
    snprintf(f.shown, sizeof f.shown, "%s", shown);
    f.growing = growing;
    f.open = true;
    f.on = true;
    // Nothing is sent yet; the next Fetch_Turn finds the request due.
    f.next_ms = mstime();
    return &f;
}

void Fetch_Go(Fetch* f)
{
    if (f && !f->on && !f->complete) {
        f->on = true;
        f->next_ms = mstime();
    }
}

void Fetch_Stop(Fetch* f)
{
    if (!f)
        return;
    // A handle taken out in mid-transfer yields no finished message, so Finish will not run and
    // busy is cleared here. Bytes already in the spool stay, and a later request overlaps them.
    if (f->busy)
        curl_multi_remove_handle(multi, f->easy);
    f->busy = false;
    f->paused = false;
    f->on = false;
}

void Fetch_Allow(Fetch* f, uint64_t bytes)
{
    if (f)
        f->allow = bytes;
}

void Fetch_Close(Fetch* f)
{
    if (!f)
        return;
    // The order matters: the transfer leaves the multi handle before its easy handle is freed, and
    // the slot is released last.
    Fetch_Stop(f);
    if (f->easy)
        curl_easy_cleanup(f->easy);
    curl_slist_free_all(f->headers);
    Spool_Close(&f->spool);
    *f = Fetch{};
    used[f - pool] = false;
}

const Spool* Fetch_Spool(const Fetch* f) { return &f->spool; }
uint64_t Fetch_HeldAt(const Fetch* f) { return f->held_ms; }
// A full spool, or one that could not be made, sets complete without passing Success; counting it
// here keeps a caller from waiting for good.
bool Fetch_CaughtUp(const Fetch* f) { return f->caught_up || f->complete; }
bool Fetch_Complete(const Fetch* f) { return f->complete; }
bool Fetch_Failing(const Fetch* f) { return f->failing; }

bool Fetch_TakeRestart(Fetch* f)
{
    const bool r = f->restarted;
    f->restarted = false;
    return r;
}

int Fetch_PollFds(pollfd* fds, int room)
{
    int n = 0;
    for (int i = 0; i < socket_count && n < room; i++) {
        const int w = sockets[i].what;
        const short events = short(((w & CURL_POLL_IN) ? POLLIN : 0) | ((w & CURL_POLL_OUT) ? POLLOUT : 0));
        fds[n++] = pollfd{sockets[i].fd, events, 0};
    }
    return n;
}

// Shortens ms to the nearest deadline. At 1000 with ms 50, a request due at 1030 gives 30, and one
// overdue gives 0.
uint64_t Fetch_WaitMs(uint64_t ms)
{
    const uint64_t now = mstime();
    auto until = [&](uint64_t t) { ms = t > now ? (t - now < ms ? t - now : ms) : 0; };
    if (timer_at >= 0)
        until(uint64_t(timer_at));
    for (int i = 0; i < kFetches; i++) {
        const Fetch& f = pool[i];
        // These tests match those Fetch_Turn starts a request by. A fetch that is busy or at its
        // limit must not count, or its past due time would make each wait 0 and the loop spin.
        if (used[i] && f.on && !f.busy && f.next_ms != UINT64_MAX && f.spool.size < f.allow)
            until(f.next_ms);
    }
    return ms;
}

void Fetch_Events(const pollfd* fds, int n)
{
    if (!multi)
        return;
    for (int i = 0; i < n; i++) {
        if (!fds[i].revents)
            continue;
        const int ev = ((fds[i].revents & POLLIN) ? CURL_CSELECT_IN : 0) |
                       ((fds[i].revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
                       ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) ? CURL_CSELECT_ERR : 0);
        // Curl may change the socket table during this call; the loop walks the caller's array, so
        // that does no harm.
        Drive(fds[i].fd, ev);
    }
}

void Fetch_Turn()
{
    if (!multi)
        return;
    for (int i = 0; i < kFetches; i++) {
        Fetch& f = pool[i];
        if (!used[i])
            continue;
        if (f.paused && f.spool.size < f.allow) {
            // Cleared before curl goes on, because the held block can reach OnBody inside the call
            // and set it again.
            f.paused = false;
            curl_easy_pause(f.easy, CURLPAUSE_CONT);
            DrainDone();
        }
        if (f.on && !f.busy && f.easy && mstime() >= f.next_ms && f.spool.size < f.allow)
            Request(f);
    }
    // A new request sets the timer to now: it starts at once, not on the next wake.
    if (timer_at >= 0 && uint64_t(timer_at) <= mstime()) {
        // Cleared before the call, since curl may set a new timer during it, which clearing
        // afterwards would lose.
        timer_at = -1;
        Drive(CURL_SOCKET_TIMEOUT, 0);
    }
}
