// The hand-over between the main loop and the web side's threads.
#include "server/web/snapshot.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// Triple buffer: the loop owns `back`, the reader `front`, and `middle`
// holds the third with kFresh set when the loop has swapped a new one in.
constexpr uint32_t kFresh = 4;
WebSnapshot slots[3];
// back, middle and front hold the three slot numbers, each exactly once; every exchange keeps that
// so, and thus the two sides never share a slot. After the first publication middle is 0 with
// kFresh and back is 1; the reader's next look makes front 0 and middle 2, no longer fresh.
std::atomic<uint32_t> middle{1};
uint32_t back = 0;
uint32_t front = 2;
uint64_t published;

// Single-producer, single-consumer ring of events.
WebEvent ring[WEB_EVENT_RING];
// Both only count up; the slot is the count modulo the ring's size, and head - tail is the number
// of events waiting. Only the producer stores head and only the consumer stores tail, outside of a
// reset.
std::atomic<uint64_t> head{0}, tail{0};
std::atomic<uint64_t> dropped{0};

std::mutex rare;
std::shared_ptr<const WebProgram> program;
std::shared_ptr<const WebSearch> search;
std::atomic<bool> search_wish{false};

int WakeFd()
{
    // Made on the first call, from whichever thread that is; C++ runs the initializer once.
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// A binary search, so files must be sorted by name in std::string's byte order. The pointer
// returned points into the vector and holds only while that is alive and unchanged.
const WebFile* Find(const std::vector<WebFile>& files, const std::string& name)
{
    auto it = std::lower_bound(files.begin(), files.end(), name,
                               [](const WebFile& f, const std::string& n) { return f.name < n; });
    return it != files.end() && it->name == name ? &*it : nullptr;
}

} // namespace

const WebFile* WebArchive::Demo(const std::string& name) const { return Find(demos, name); }
const WebFile* WebArchive::Map(const std::string& name) const { return Find(maps, name); }

WebSnapshot* Exchange_Back() { return &slots[back]; }

void Exchange_Publish()
{
    // Stamped before the exchange, since afterwards the slot may already be the reader's.
    slots[back].serial = ++published;
    // Release lets the reader see the filled slot, and acquire makes sure it has finished with the
    // one handed back. That slot holds an older frame, so the next fill must overwrite every field
    // it relies on.
    back = middle.exchange(back | kFresh, std::memory_order_acq_rel) & 3;
    Exchange_Wake();
}

bool Exchange_Post(const WebEvent& e)
{
    const uint64_t h = head.load(std::memory_order_relaxed);
    // With head 512 and tail 0 the ring is full: the new event is refused and the older ones stay.
    if (h - tail.load(std::memory_order_acquire) >= WEB_EVENT_RING) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ring[h % WEB_EVENT_RING] = e;
    // Stored after the copy, so the consumer never sees a count that covers a half-written event.
    head.store(h + 1, std::memory_order_release);
    return true;
}

void Exchange_SetProgram(std::shared_ptr<const WebProgram> p)
{
    {
        std::lock_guard<std::mutex> lock(rare);
        program.swap(p);
    }
    Exchange_Wake();
    // The old record (in p) is let go outside the lock.
}

void Exchange_SetSearch(std::shared_ptr<const WebSearch> s)
{
    {
        std::lock_guard<std::mutex> lock(rare);
        // The previous listing leaves in s and is released after the lock, so freeing its long
        // vectors holds up nobody.
        search.swap(s);
    }
    Exchange_Wake();
}

// Reads and clears in one step, so a wish made meanwhile is not lost; several wishes before a call
// count as one.
bool Exchange_TakeSearchWish() { return search_wish.exchange(false, std::memory_order_acq_rel); }

const WebSnapshot* Exchange_Latest()
{
    // Only the reader clears kFresh, so between this load and the exchange middle can change only
    // to a newer snapshot. Without a fresh one the same slot is returned again. The pointer holds
    // until the next call, which may give the slot back to the loop.
    if (middle.load(std::memory_order_acquire) & kFresh)
        front = middle.exchange(front, std::memory_order_acq_rel) & 3;
    return slots[front].serial ? &slots[front] : nullptr;
}

int Exchange_TakeEvents(WebEvent* out, int max)
{
    const uint64_t t = tail.load(std::memory_order_relaxed);
    const uint64_t h = head.load(std::memory_order_acquire);
    const int n = int(std::min<uint64_t>(h - t, uint64_t(max)));
    for (int i = 0; i < n; i++)
        out[i] = ring[(t + uint64_t(i)) % WEB_EVENT_RING];
    // Moved only after the copies, because it frees those slots for the producer to overwrite.
    tail.store(t + uint64_t(n), std::memory_order_release);
    return n;
}

uint64_t Exchange_Dropped() { return dropped.load(std::memory_order_relaxed); }

std::shared_ptr<const WebProgram> Exchange_Program()
{
    std::lock_guard<std::mutex> lock(rare);
    return program;
}

std::shared_ptr<const WebSearch> Exchange_Search()
{
    std::lock_guard<std::mutex> lock(rare);
    return search;
}

void Exchange_WishSearch() { search_wish.store(true, std::memory_order_release); }

int Exchange_WakeFd() { return WakeFd(); }

void Exchange_Wake()
{
    // An eventfd takes exactly eight bytes and adds them to its counter, so wakes not yet read
    // merge into one.
    const uint64_t one = 1;
    // A full counter already wakes the reader; nothing to wait for.
    if (write(WakeFd(), &one, sizeof one) < 0) {
    }
}

// Restores the starting slot numbers and zeroes the serials, which makes Exchange_Latest return
// null again. back, front and published are plain variables, so neither side may be running
// meanwhile.
void Exchange_Reset()
{
    for (WebSnapshot& s : slots)
        s.serial = 0;
    middle.store(1);
    back = 0;
    front = 2;
    published = 0;
    head.store(0);
    tail.store(0);
    dropped.store(0);
    std::lock_guard<std::mutex> lock(rare);
    program.reset();
    search.reset();
}
