// Recordings taken apart into their blocks and put together again, for tests
// that need a real recording with a few messages added, cut or spoiled.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2.h"
#include "tests/support/demo_blocks.h"
#include "tests/support/gametree.h"
#include "tests/support/harness.h"

namespace gametest {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct DemoFile {
    std::vector<Bytes> header; // blocks up to the first frame
    std::vector<Bytes> frames; // every block after the header
    bool end_marker = true;

    static DemoFile Load(const std::string& fixture) { return LoadPath(cinetest::FixturePath("demos/" + fixture)); }

    static DemoFile LoadPath(const std::string& path)
    {
        const Bytes f = ReadFile(path);
        const int header = cinetest::ReadDemoHeader(path).blocks;
        DemoFile d;
        const auto spans = cinetest::DemoBlocks(f);
        for (size_t i = 0; i < spans.size(); i++) {
            Bytes b(f.begin() + long(spans[i].offset + 4), f.begin() + long(spans[i].offset + 4 + spans[i].length));
            (int(i) < header ? d.header : d.frames).push_back(std::move(b));
        }
        const size_t used = spans.empty() ? 0 : spans.back().offset + 4 + spans.back().length;
        d.end_marker = used + 4 <= f.size();
        return d;
    }

    std::string File() const
    {
        std::string out;
        auto put = [&](const Bytes& b) {
            uint32_t n = uint32_t(b.size());
            out.append(reinterpret_cast<const char*>(&n), 4);
            out.append(b.begin(), b.end());
        };
        for (const auto& b : header)
            put(b);
        for (const auto& b : frames)
            put(b);
        if (end_marker)
            out.append("\xFF\xFF\xFF\xFF", 4);
        return out;
    }
};

// Message bytes written with the block writers.
template <class F>
Bytes Msg(F write)
{
    uint8_t buf[MAX_DEMO_BLOCK];
    Block b;
    BlockInit(&b, buf, sizeof buf);
    write(&b);
    return Bytes(buf, buf + b.length);
}

inline void Append(Bytes* block, const Bytes& msg) { block->insert(block->end(), msg.begin(), msg.end()); }

inline Bytes PrintMsg(int level, const std::string& text, int target = -1)
{
    return Msg([&](Block* b) {
        if (target >= 0) {
            WriteByte(b, SVC_PRINT | RELAY_FLAG);
            WriteByte(b, target);
        } else {
            WriteByte(b, SVC_PRINT);
        }
        WriteByte(b, level);
        WriteString(b, text.c_str());
    });
}

// Two recordings one after the other, as a client records when its server
// changes level: the first without its end marker, then the second whole.
inline DemoFile Spliced(const DemoFile& first, const DemoFile& second)
{
    DemoFile d = first;
    d.frames.insert(d.frames.end(), second.header.begin(), second.header.end());
    d.frames.insert(d.frames.end(), second.frames.begin(), second.frames.end());
    d.end_marker = second.end_marker;
    return d;
}

// A recording whose every frame block also prints "block N" (N from 1).
inline DemoFile Numbered(const std::string& fixture)
{
    DemoFile d = DemoFile::Load(fixture);
    for (size_t i = 0; i < d.frames.size(); i++)
        Append(&d.frames[i], PrintMsg(2, "block " + std::to_string(i + 1) + "\n"));
    return d;
}

// The numbers N of the "block N" prints among these texts, in order.
template <class Prints>
std::vector<int> BlockNumbers(const Prints& prints)
{
    std::vector<int> out;
    for (const auto& p : prints)
        if (p.text.rfind("block ", 0) == 0)
            out.push_back(std::stoi(p.text.substr(6)));
    return out;
}

} // namespace gametest
