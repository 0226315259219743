// A stream kept on disk as it arrives (standard input, an HTTP transfer): an
// unlinked temporary file under TMPDIR (else /tmp), so that the recording
// reads and seeks like any file while the memory it takes stays at one read
// buffer, and a backward seek can read it again.
#pragma once
#include <cstddef>
#include <cstdint>

struct PackHandle;

// Past this the stream counts as ended rather than fill the disk: 30 hours of
// a server's own recording of a full match.
inline constexpr uint64_t SPOOL_LIMIT = uint64_t(4) << 30;

struct Spool {
    int fd = -1;
    uint64_t size = 0;        // bytes held
    uint64_t written_ms = 0;  // when the last of them arrived
    uint64_t limit = SPOOL_LIMIT;
};

// A new, empty spool; `what` names the stream in the console line of a failure.
bool Spool_Create(Spool* s, const char* what);
// Appends at the end; false (nothing written) past the limit or on a write
// error, which is printed once per spool.
bool Spool_Append(Spool* s, const void* data, size_t n);
// Up to n bytes from `at`; the count read.
size_t Spool_Read(const Spool* s, uint64_t at, void* dst, size_t n);
// A reader of the bytes from the start, with a position of its own (another
// open of the file, not a copy of the descriptor, which would share one),
// showing what is held now. Null on failure.
PackHandle* Spool_Reader(const Spool* s);
// The spool's descriptor closes; readers still open keep the file until they close.
void Spool_Close(Spool* s);
