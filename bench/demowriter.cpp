// Writes a recording into a file the way a server recording a match does:
// the header and --start frame blocks at once, then one block every 100 ms
// (flushed after each), until the recording's end or --seconds have passed.
// For benchmarks that need a live match to follow.
//
// usage: cine_demowriter SRC DST [--start N] [--seconds S]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s SRC DST [--start N] [--seconds S]\n", argv[0]);
        return 2;
    }
    size_t start = 10;
    double seconds = 1e9;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--start") == 0)
            start = size_t(atol(argv[i + 1]));
        else if (strcmp(argv[i], "--seconds") == 0)
            seconds = atof(argv[i + 1]);
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(in);
    // Block boundaries; the first block is the header of a server's own
    // recording, a client's spans a few blocks up to the first frame.
    std::vector<size_t> ends;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        uint32_t len;
        memcpy(&len, &bytes[at], 4);
        if (len == 0xFFFFFFFFu || len == 0 || at + 4 + len > bytes.size())
            break;
        at += 4 + len;
        ends.push_back(at);
    }
    FILE* out = fopen(argv[2], "wb");
    if (!out || ends.empty()) {
        perror(argv[2]);
        return 1;
    }
    size_t next = std::min(start, ends.size() - 1);
    fwrite(bytes.data(), 1, ends[next], out);
    fflush(out);
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto at = t0;
    while (++next < ends.size() && Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
        at += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(at);
        fwrite(bytes.data() + ends[next - 1], 1, ends[next] - ends[next - 1], out);
        fflush(out);
    }
    fclose(out);
    return 0;
}
