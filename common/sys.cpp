#include "common/sys.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/time.h>

namespace {
uint64_t test_clock;
}

void Sys_SetTestClock(uint64_t ms) { test_clock = ms; }

uint64_t mstime()
{
    if (test_clock)
        return test_clock;
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000;
}

void msleep(uint32_t ms)
{
    // The whole duration in 64 bits: a 32-bit microsecond count would wrap after
    // about 71 minutes. A signal does not cut the sleep short.
    timespec want{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR)
        want = left;
}

char* read_line()
{
    static char line[1024];
    static bool unbuffered;
    if (!unbuffered) {
        // poll() sees only the descriptor: lines that stdio had already pulled into
        // its own buffer would wait there until more input arrives.
        setvbuf(stdin, nullptr, _IONBF, 0);
        unbuffered = true;
    }
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
        return nullptr;
    if (!fgets(line, sizeof line, stdin)) {
        // End of input (or an error) is reported once per call; a later line can still be read.
        clearerr(stdin);
        return nullptr;
    }
    return line;
}
