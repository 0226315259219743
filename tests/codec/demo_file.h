// Test helpers over whole demo files: the file in memory cut into blocks, and
// a heap-held demo state (its frame ring is too large for the stack).
#pragma once
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/block.h"
#include "common/dm2.h"
#include "tests/support/fixtures.h"

using cinetest::FixturePath;

// A test parameter's name as a test name: letters and digits kept, the rest '_'.
inline std::string TestNameOf(std::string text)
{
    for (char& ch : text)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return text;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::vector<uint8_t> data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            data.insert(data.end(), buf, buf + n);
        fclose(f);
    }
    return data;
}

// Walks the length-prefixed blocks of a demo held in memory. Next() gives a
// Block over the bytes in place; false at the end marker or the end of data,
// or when a length runs past the data (truncated() then tells).
struct MemoryBlocks {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool truncated = false;

    bool Next(Block* b)
    {
        if (size - pos < 4)
            return false;
        uint32_t len;
        memcpy(&len, data + pos, 4);
        if (len == DM2_END_MARKER)
            return false;
        if (len > size - pos - 4 || len > uint32_t(MAX_DEMO_BLOCK)) {
            truncated = true;
            return false;
        }
        BlockInit(b, const_cast<uint8_t*>(data + pos + 4), len);
        b->length = len;
        pos += 4 + size_t(len);
        return true;
    }
};

struct HeapDemo {
    std::unique_ptr<DemoState> ds = std::make_unique<DemoState>();
    std::unique_ptr<DemoPlayer[]> players;

    explicit HeapDemo(int num_players = 1)
    {
        DM2_Init(ds.get());
        players = std::make_unique<DemoPlayer[]>(size_t(num_players));
        memset(players.get(), 0, sizeof(DemoPlayer) * size_t(num_players));
        ds->players = players.get();
        ds->num_players = num_players;
    }
};

// A temporary file removed when the helper goes.
struct TempFile {
    std::string path;
    TempFile()
    {
        char tmp[] = "/tmp/codec_test_XXXXXX";
        int fd = mkstemp(tmp);
        if (fd >= 0)
            close(fd);
        path = tmp;
    }
    explicit TempFile(const std::vector<uint8_t>& bytes) : TempFile() { Write(bytes); }
    ~TempFile() { remove(path.c_str()); }
    void Write(const std::vector<uint8_t>& bytes)
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            if (!bytes.empty())
                fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    }
};

// Demo file bytes from block contents: each block as its length and bytes.
inline std::vector<uint8_t> DemoBytes(const std::vector<std::vector<uint8_t>>& blocks, bool end_marker = true)
{
    std::vector<uint8_t> out;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    for (const auto& bl : blocks) {
        put32(uint32_t(bl.size()));
        out.insert(out.end(), bl.begin(), bl.end());
    }
    if (end_marker)
        put32(DM2_END_MARKER);
    return out;
}

// The bytes a Block holds.
inline std::vector<uint8_t> Bytes(const Block& b) { return std::vector<uint8_t>(b.data, b.data + b.length); }

// A fixed-size writing/reading buffer for one message.
struct Buf {
    uint8_t storage[MAX_DEMO_BLOCK];
    Block b;
    Buf() { BlockInit(&b, storage, sizeof storage); }
    explicit Buf(const std::vector<uint8_t>& bytes)
    {
        BlockInit(&b, storage, sizeof storage);
        BlockWrite(&b, bytes.data(), bytes.size());
    }
    Block* operator->() { return &b; }
    operator Block*() { return &b; }
};
