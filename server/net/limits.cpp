// Token buckets per source address and global ones.
#include "server/net/limits.h"

#include <cstring>

namespace {

// Tokens are counted in millionths; a rate is what one millisecond refills.
constexpr uint64_t kToken = 1000000;
struct Rate {
    uint64_t per_ms;
    uint64_t cap;
};
constexpr Rate PerSecond(int n, int burst) { return {uint64_t(n) * kToken / 1000, uint64_t(burst) * kToken}; }
constexpr Rate kReplyRate = PerSecond(LIMIT_REPLY_RATE, LIMIT_REPLY_BURST);
constexpr Rate kReplyGlobal = PerSecond(LIMIT_REPLY_GLOBAL, LIMIT_REPLY_GLOBAL);
constexpr Rate kRconRate = {kToken / LIMIT_RCON_PERIOD_MS, uint64_t(LIMIT_RCON_BURST) * kToken};
constexpr Rate kRconGlobal = PerSecond(LIMIT_RCON_GLOBAL, LIMIT_RCON_GLOBAL);
constexpr Rate kLogRate = PerSecond(LIMIT_LOG_RATE, LIMIT_LOG_RATE);
static_assert(kRconRate.per_ms > 0);

struct Bucket {
    uint64_t held;  // millionths of a token
    uint64_t last;  // ms of the last refill
    bool primed;
};

// Refills the bucket up to now and takes one token when there is one.
bool Take(Bucket* b, uint64_t now, const Rate& r)
{
    if (!b->primed) {
        b->held = r.cap;
        b->last = now;
        b->primed = true;
    }
    if (now > b->last) {
        const uint64_t gain = (now - b->last) * r.per_ms;
        b->held = gain >= r.cap - b->held ? r.cap : b->held + gain;
        b->last = now;
    }
    if (b->held < kToken)
        return false;
    b->held -= kToken;
    return true;
}

// A fixed table of buckets by IPv4 address, four ways per set: a flood from
// many (spoofed) addresses only replaces entries, so memory and the cost of a
// lookup stay fixed. A replaced address starts again with a full bucket; the
// global buckets bound what any number of addresses get.
constexpr int kSets = 256, kWays = 4;
struct AddressEntry {
    uint32_t address;
    uint64_t seen;
    Bucket bucket;
};
struct AddressTable {
    AddressEntry entries[kSets][kWays];
};

Bucket* Lookup(AddressTable* t, const NetAddress* from, uint64_t now)
{
    const uint32_t a = from->sin_addr.s_addr;
    const uint32_t h = (a * 0x9E3779B1u) >> 24;
    AddressEntry* set = t->entries[h % kSets];
    AddressEntry* victim = &set[0];
    for (int w = 0; w < kWays; w++) {
        AddressEntry* e = &set[w];
        if (e->bucket.primed && e->address == a) {
            e->seen = now;
            return &e->bucket;
        }
        if (!e->bucket.primed || (victim->bucket.primed && e->seen < victim->seen))
            victim = e;
    }
    *victim = AddressEntry{};
    victim->address = a;
    victim->seen = now;
    return &victim->bucket;
}

AddressTable reply_table;
AddressTable rcon_table;
Bucket reply_global, rcon_global, log_global;
LimitCounters counters;

} // namespace

bool Limit_Reply(const NetAddress* from, uint64_t now)
{
    // The address first: a flood from one source must not eat the global budget.
    if (!Take(Lookup(&reply_table, from, now), now, kReplyRate)) {
        counters.dropped_address++;
        return false;
    }
    if (!Take(&reply_global, now, kReplyGlobal)) {
        counters.dropped_global++;
        return false;
    }
    counters.replies++;
    return true;
}

bool Limit_RconAttempt(const NetAddress* from, uint64_t now)
{
    // Looking costs nothing; only a wrong password spends a token.
    Bucket probe = *Lookup(&rcon_table, from, now);
    Bucket global = rcon_global;
    bool ok = Take(&probe, now, kRconRate) && Take(&global, now, kRconGlobal);
    if (!ok)
        counters.rcon_refused++;
    return ok;
}

void Limit_RconFailed(const NetAddress* from, uint64_t now)
{
    Take(Lookup(&rcon_table, from, now), now, kRconRate);
    Take(&rcon_global, now, kRconGlobal);
}

bool Limit_LogLine(uint64_t now)
{
    if (Take(&log_global, now, kLogRate))
        return true;
    counters.lines_dropped++;
    return false;
}

const LimitCounters* Limit_Counters() { return &counters; }

void Limit_Reset()
{
    memset(&reply_table, 0, sizeof reply_table);
    memset(&rcon_table, 0, sizeof rcon_table);
    reply_global = rcon_global = log_global = Bucket{};
    counters = LimitCounters{};
}
