// The console log.
#include "server/core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

FILE* file;
// Kept between calls, because one console line may arrive in several pieces.
bool line_start = true;

void Stamp()
{
    char when[32];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S ", &local);
    fputs(when, file);
}

} // namespace

bool Log_Open(const char* path, char* why, size_t size)
{
    if (!path || !path[0]) {
        Log_Close();
        return true;
    }
    FILE* f = fopen(path, "a");
    if (!f) {
        snprintf(why, size, "cannot open %s: %s", path, strerror(errno));
        return false;
    }
    // The old log is closed only once the new file is open, so a failed open leaves logging as it
    // was.
    Log_Close();
    file = f;
    line_start = true;
    return true;
}

void Log_Close()
{
    if (file)
        fclose(file);
    file = nullptr;
}

void Log_Write(const char* text)
{
    if (!file)
        return;
    // Goes line by line: "a\nb" writes a stamp and "a\n", then a stamp and "b". `line_start` is
    // then false, so a following "c\n" continues that line without a stamp.
    for (const char* p = text; *p;) {
        if (line_start)
            Stamp();
        const char* nl = strchr(p, '\n');
        const size_t n = nl ? size_t(nl - p) + 1 : strlen(p);
        fwrite(p, 1, n, file);
        line_start = nl != nullptr;
        p += n;
    }
    // A line is on disk once it is printed: a crash or a kill loses nothing said.
    fflush(file);
}
