/*
 * Builds small archives byte by byte in a temporary directory, registers them with the pack layer
 * and reads members back through its handles. Lookups are steered by mode letters, with 'p'
 * searching the registered archives and 'v' the registered directories, and much of the testing is
 * about which copy wins and which malformed input is refused. The registered archives and
 * directories are global state, so the fixture empties them before and after each test. TearDown
 * also requires that nothing was printed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/pack.h"
#include "common/zone.h"
#include "tests/support/hooks.h"

namespace fs = std::filesystem;

namespace {

// Offsets and lengths are not given here: BuildPack derives consistent ones, and tests that need
// bad values patch the finished bytes with PutLong.
struct Member {
    std::string name; // raw name bytes; more than 56 are cut, fewer are NUL-padded
    std::string data;
};

// Writes little-endian over four existing bytes and never grows the string, so `at + 3` must lie
// inside it. The value 128 becomes 80 00 00 00.
void PutLong(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = char(v >> (8 * i));
}

// Header, then the member data, then the directory at the end.
std::string BuildPack(const std::vector<Member>& members)
{
    // Twelve header bytes: the magic, the directory offset at 4 and its length at 8. The last two
    // are known only after the data is laid out, so they are patched in at the end.
    std::string s(12, '\0');
    memcpy(s.data(), "PACK", 4);
    std::vector<uint32_t> offsets;
    for (const Member& m : members) {
        // Taken before the data is appended, so it is where the member begins. For one member
        // "xyz" the offset is 12, the directory starts at 15 and the file is 15 + 64 = 79 bytes
        // long.
        offsets.push_back(uint32_t(s.size()));
        s += m.data;
    }
    uint32_t dir_offset = uint32_t(s.size());
    for (size_t i = 0; i < members.size(); i++) {
        std::string entry(64, '\0');
        // A directory entry has 56 name bytes, then the offset at 56 and the length at 60. A name
        // of 56 bytes or more fills its field and leaves no NUL.
        memcpy(entry.data(), members[i].name.data(), std::min<size_t>(56, members[i].name.size()));
        PutLong(entry, 56, offsets[i]);
        PutLong(entry, 60, uint32_t(members[i].data.size()));
        s += entry;
    }
    PutLong(s, 4, dir_offset);
    // Counted in bytes, not entries.
    PutLong(s, 8, uint32_t(members.size() * 64));
    return s;
}

// Reads single bytes because pfread is all or nothing: a larger chunk would return 0 and lose the
// tail of the member.
std::string ReadAll(PackHandle* h)
{
    std::string out;
    char c;
    while (pfread(&c, 1, 1, h) == 1)
        out += c;
    return out;
}

class PackTest : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override
    {
        // Comes first so that records left by an earlier test cannot answer this test's lookups.
        RemoveAllPackDirs();
        ClearOutput();
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/cine_pack_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override
    {
        EXPECT_EQ(TestOutput(), "") << "the file layer never prints";
        RemoveAllPackDirs();
        fs::remove_all(root);
    }

    // Creates missing parent directories and replaces an existing file. It checks with EXPECT
    // because ASSERT can be used only in functions returning void.
    std::string Write(const std::string& rel, const std::string& bytes)
    {
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        FILE* f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return p.string();
    }

    std::string Dir(const std::string& rel)
    {
        fs::create_directories(root / rel);
        return (root / rel).string();
    }

    // Contents of the member opened with "pvrb", or "<null>".
    static std::string Open(const char* name)
    {
        // With both letters an archive member beats a loose file, and a name may also open as a
        // plain path. The "<null>" result keeps a failed open apart from an empty member, which
        // gives "".
        PackHandle* h = pfopen(name, "pvrb");
        if (!h)
            return "<null>";
        std::string s = ReadAll(h);
        pfclose(h);
        return s;
    }
};

TEST_F(PackTest, EmptyDirectoryRegistersAndMatchesNothing)
{
    // Just the 12-byte header. Its directory offset equals the file size, which is valid for an
    // empty directory.
    std::string path = Write("empty.pak", BuildPack({}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    ASSERT_NE(Pack_Files(), nullptr);
    EXPECT_EQ(Pack_Files()->count, 0);
    EXPECT_EQ(pfopen("anything", "prb"), nullptr);
}

TEST_F(PackTest, MalformedHeadersRejected)
{
    std::string good = BuildPack({{"a", "xyz"}});
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string bad_magic = good;
    bad_magic[0] = 'K';
    std::string len100 = good;
    PutLong(len100, 8, 100);
    std::vector<Case> cases = {
        {"wrong magic", bad_magic},
        {"length not a multiple of 64", len100},
        {"short header", good.substr(0, 10)},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        std::string path = Write("bad.pak", c.bytes);
        EXPECT_EQ(AddPackFile(path.c_str()), -1) << c.what;
        // A rejected archive must not leave a half-filled record in the list.
        EXPECT_EQ(Pack_Files(), nullptr) << c.what;
    }
    EXPECT_EQ(AddPackFile((root / "missing.pak").c_str()), -1);
    // On Linux fopen can open a directory for reading and it is the read that fails, so a
    // successful open proves nothing.
    EXPECT_EQ(AddPackFile(root.c_str()), -1) << "a directory is not an archive";
}

TEST_F(PackTest, NamesMatchWholeAndCaseSensitive)
{
    // 55 characters is the longest name that fits the 56-byte field together with its NUL.
    std::string n55(55, 'n');
    std::string path = Write("p.pak", BuildPack({{"demos/Match.dm2", "M"}, {n55, "55"}}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    EXPECT_EQ(Open("demos/Match.dm2"), "M");
    EXPECT_EQ(Open("demos/match.dm2"), "<null>");
    EXPECT_EQ(Open("Match.dm2"), "<null>");
    EXPECT_EQ(Open("demos/Match.dm"), "<null>");
    EXPECT_EQ(Open(n55.c_str()), "55");
}

TEST_F(PackTest, NameWithoutNulIsCutAt55)
{
    // 56 significant bytes: the last one is dropped on load.
    std::string n56 = std::string(55, 'q') + "Z";
    std::string path = Write("p.pak", BuildPack({{n56, "data"}}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    ASSERT_EQ(Pack_Files()->count, 1);
    EXPECT_EQ(strlen(Pack_Files()->entries[0].name), 55u);
    EXPECT_EQ(Open(n56.c_str()), "<null>");
    // The cut name is the one that counts: asking for all 56 characters finds nothing, asking for
    // the first 55 succeeds.
    EXPECT_EQ(Open(std::string(55, 'q').c_str()), "data");
}

TEST_F(PackTest, SearchOrder)
{
    std::string base = Dir("base");
    // The same name is stored with different contents in each place, so the text read back tells
    // which copy was opened.
    Write("base/pak0.pak", BuildPack({{"demos/a.dm2", "pak0"}, {"only0", "zero"}}));
    Write("base/pak1.pak", BuildPack({{"demos/a.dm2", "pak1"}}));
    Write("base/demos/a.dm2", "loose");
    Write("base/loose.txt", "plain loose");
    AddPackDir(base.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    EXPECT_EQ(Open("demos/a.dm2"), "pak1") << "archive beats loose file, pak1 beats pak0";
    // pak1 has no such member, so the search has to move on to pak0.
    EXPECT_EQ(Open("only0"), "zero");
    EXPECT_EQ(Open("loose.txt"), "plain loose");

    PackHandle* h = pfopen("demos/a.dm2", "vrb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ReadAll(h), "loose") << "without p archives are not searched";
    pfclose(h);

    std::string later = Dir("later");
    Write("later/pak0.pak", BuildPack({{"demos/a.dm2", "later"}}));
    Write("later/loose.txt", "later loose");
    // The directory added last is searched first, for archives and loose files alike. Removing it
    // brings the older copies back.
    AddPackDir(later.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    EXPECT_EQ(Open("demos/a.dm2"), "later");
    EXPECT_EQ(Open("loose.txt"), "later loose");

    RemovePackDir(later.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    EXPECT_EQ(Open("demos/a.dm2"), "pak1");
    EXPECT_EQ(Open("loose.txt"), "plain loose");

    // The two flags can be removed separately: dropping the archives leaves the directory
    // searchable for loose files.
    RemovePackDir(base.c_str(), PACKDIR_ARCHIVES);
    EXPECT_EQ(Pack_Files(), nullptr);
    ASSERT_NE(Pack_Dirs(), nullptr);
    EXPECT_EQ(Open("demos/a.dm2"), "loose");
    RemovePackDir(base.c_str(), PACKDIR_SEARCH);
    EXPECT_EQ(Pack_Dirs(), nullptr);
}

TEST_F(PackTest, RemovePackFileTakesFirstExactPath)
{
    std::string path = Write("p.pak", BuildPack({{"x", "1"}}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    // Adding the same path twice makes two records, and one RemovePackFile call takes away just
    // one of them. A longer path or the bare file name removes nothing.
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    RemovePackFile((path + "x").c_str());
    RemovePackFile("p.pak");
    int n = 0;
    for (const PackFile* p = Pack_Files(); p; p = p->next)
        n++;
    EXPECT_EQ(n, 2);
    RemovePackFile(path.c_str());
    ASSERT_NE(Pack_Files(), nullptr);
    EXPECT_EQ(Pack_Files()->next, nullptr);
}

TEST_F(PackTest, PlainPathRelativeToWorkingDirectory)
{
    Write("plain.dm2", "hello");
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory belongs to the whole process, so the result is stored and the old
    // directory restored before it is checked.
    ASSERT_EQ(chdir(root.c_str()), 0);
    std::string got = Open("plain.dm2");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(got, "hello");
}

TEST_F(PackTest, ModeLetters)
{
    std::string dir = Dir("w");
    AddPackDir(dir.c_str(), PACKDIR_SEARCH);
    struct Case {
        const char* mode;
        bool opens;
        uint32_t flags;
    };
    // A mode needs a direction letter to open: "b", "tb" and "" have none and fail. Unknown
    // letters are ignored, 'b' sets no flag, and "rw" ends up as a write handle.
    const Case cases[] = {
        {"rw", true, PF_WRITE},
        {"tb", false, 0},
        {"b", false, 0},
        {"wt", true, PF_WRITE | PF_TEXT},
        {"ta", true, PF_WRITE | PF_APPEND | PF_TEXT},
        {"ab", true, PF_WRITE | PF_APPEND},
        {"xyzw", true, PF_WRITE},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        std::string name = (root / "m.txt").string();
        PackHandle* h = pfopen(name.c_str(), c.mode);
        EXPECT_EQ(h != nullptr, c.opens) << c.mode;
        if (h) {
            EXPECT_EQ(h->mode, c.flags) << c.mode;
            EXPECT_EQ(h->start, 0u);
            pfclose(h);
        }
    }
    EXPECT_EQ(pfopen(nullptr, "rb"), nullptr);
    EXPECT_EQ(pfopen("", "rb"), nullptr);
    EXPECT_EQ(pfopen("x", nullptr), nullptr);

    // "v" writes into the most recent search directory; append keeps the old text.
    PackHandle* h = pfopen("out.txt", "vwb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pfwrite("abc", 1, 3, h), 3u);
    char c;
    EXPECT_EQ(pfread(&c, 1, 1, h), 0u) << "no reads on a write handle";
    pfclose(h);
    h = pfopen("out.txt", "pvab");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pfwrite("de", 1, 2, h), 2u);
    // Three bytes from the first handle plus the two just appended.
    EXPECT_EQ(pftell(h), 5);
    // Write handles seek like the stream itself, even past the end.
    EXPECT_EQ(pfseek(h, 0, 0), 0);
    EXPECT_EQ(pfseek(h, 100, 2), 0);
    // Five bytes in the file plus 100. Nothing is written there, so the file still reads "abcde"
    // below.
    EXPECT_EQ(pftell(h), 105);
    EXPECT_NE(pfseek(h, -1000, 0), 0);
    pfclose(h);
    h = pfopen("out.txt", "vrb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pfwrite("x", 1, 1, h), 0u) << "no writes on a read handle";
    EXPECT_EQ(ReadAll(h), "abcde");
    pfclose(h);

    RemoveAllPackDirs();
    EXPECT_EQ(pfopen("out.txt", "vwb"), nullptr) << "no search directory to write into";
}

TEST_F(PackTest, SeekTellAndReadInsideMember)
{
    std::string data = "0123456789abcdefghijklmnopqrstuvwxyzABC"; // 39 bytes
    // Neighbours on both sides make a read or seek that strays outside "m" visible. The member
    // begins at byte 12 + 8 = 20 of the file, while handle positions count from 0.
    std::string path = Write("p.pak", BuildPack({{"pad", "PPPPPPPP"}, {"m", data}, {"after", "TAIL"}}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    PackHandle* h = pfopen("m", "prb");
    ASSERT_NE(h, nullptr);
    const int64_t len = int64_t(data.size());
    EXPECT_EQ(h->length, uint64_t(len));
    EXPECT_EQ(pftell(h), 0);

    // The last argument is the origin: 0 start, 1 current position, 2 end. On a read handle pfseek
    // gives 0 when it moves and 1 when it refuses, and the end itself is a legal position.
    EXPECT_EQ(pfseek(h, 0, 2), 0);
    EXPECT_EQ(pftell(h), len);
    EXPECT_EQ(pfseek(h, 1, 2), 1);
    EXPECT_EQ(pfseek(h, -len - 1, 2), 1);
    EXPECT_EQ(pftell(h), len) << "a refused seek leaves the position";
    EXPECT_EQ(pfseek(h, -len, 2), 0);
    EXPECT_EQ(pftell(h), 0);

    EXPECT_EQ(pfseek(h, len, 0), 0);
    EXPECT_EQ(pfseek(h, len + 1, 0), 1);
    EXPECT_EQ(pfseek(h, -1, 0), 1);
    EXPECT_EQ(pfseek(h, 5, 0), 0);
    EXPECT_EQ(pfseek(h, -5, 1), 0);
    EXPECT_EQ(pftell(h), 0);
    EXPECT_EQ(pfseek(h, -1, 1), 1);
    EXPECT_EQ(pfseek(h, len, 1), 0);
    EXPECT_EQ(pfseek(h, 1, 1), 1);
    EXPECT_EQ(pfseek(h, INT64_MIN, 1), 1);
    // The position is 39 here, so adding INT64_MAX would overflow. The bounds test has to refuse
    // such offsets without forming the sum.
    EXPECT_EQ(pfseek(h, INT64_MAX, 1), 1);
    EXPECT_EQ(pfseek(h, INT64_MIN, 2), 1);
    EXPECT_EQ(pfseek(h, 0, 3), 1);
    EXPECT_EQ(pftell(h), len);

    // All or nothing: 40 bytes asked with 39 left reads nothing.
    EXPECT_EQ(pfseek(h, 0, 0), 0);
    char buf[64] = {};
    EXPECT_EQ(pfread(buf, 4, 10, h), 0u);
    EXPECT_EQ(pftell(h), 0);
    // The result counts items, not bytes: 13 items of 3 bytes use up all 39.
    EXPECT_EQ(pfread(buf, 3, 13, h), 13u);
    EXPECT_EQ(std::string(buf, 39), data);
    EXPECT_EQ(pfread(buf, 1, 1, h), 0u) << "never reads into the next member";
    // SIZE_MAX * 2 does not fit in size_t, so the request has to be refused and not checked by its
    // wrapped product.
    EXPECT_EQ(pfread(buf, SIZE_MAX, 2, h), 0u);
    pfclose(h);
    pfclose(nullptr);
}

TEST_F(PackTest, HandleOutlivesArchiveRecords)
{
    std::string path = Write("p.pak", BuildPack({{"m", "still here"}}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    PackHandle* h = pfopen("m", "prb");
    ASSERT_NE(h, nullptr);
    // Frees the record the member was found through. The handle must carry its own open file and
    // range to go on reading.
    RemoveAllPackFiles();
    EXPECT_EQ(ReadAll(h), "still here");
    pfclose(h);
}

TEST_F(PackTest, HostileArchives)
{
    // Directory extends past the end of the file, or claims ~4 GiB.
    std::string dir_past = BuildPack({{"a", "1"}});
    // The directory starts at 13 in a 77-byte file, so a length of 128 would end at 141.
    PutLong(dir_past, 8, 128);
    std::string huge = BuildPack({{"a", "1"}});
    // Still a multiple of 64, so the size check alone does not stop it; the comparison with the
    // file's real size has to.
    PutLong(huge, 8, 0xFFFFFFC0u);
    std::string off_past = BuildPack({{"a", "1"}});
    PutLong(off_past, 4, 0xFFFFFFF0u);
    // With no entries to read, the offset alone has to cause the rejection.
    PutLong(off_past, 8, 0);
    for (const std::string& bytes : {dir_past, huge, off_past}) {
        std::string path = Write("h.pak", bytes);
        EXPECT_EQ(AddPackFile(path.c_str()), -1);
    }
    EXPECT_EQ(Pack_Files(), nullptr);

    // Members lying past the archive's end are not opened; the search goes on.
    std::string members = BuildPack({{"late", "x"}, {"long", "yy"}, {"wrap", "z"}, {"fine", "ok"}, {"edge", ""}});
    // Start of the five 64-byte entries. Entry k lies at dir + 64 * k, with its offset field at
    // +56 and its length at +60.
    const size_t dir = members.size() - 5 * 64;
    PutLong(members, dir + 56, 0x7FFFFFF0u);                  // late: offset far past the end
    PutLong(members, dir + 64 + 60, 4096);                    // long: runs past the end
    PutLong(members, dir + 128 + 56, 0xFFFFFFFFu);            // wrap: offset + length wraps 32 bits
    PutLong(members, dir + 128 + 60, 0xFFFFFFFFu);
    PutLong(members, dir + 256 + 56, uint32_t(members.size())); // edge: empty member at the very end
    std::string path = Write("h.pak", members);
    // Bad member ranges do not reject the archive. They are checked when a member is opened, so
    // "fine" stays usable.
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    EXPECT_EQ(pfopen("late", "prb"), nullptr);
    EXPECT_EQ(pfopen("long", "prb"), nullptr);
    EXPECT_EQ(pfopen("wrap", "prb"), nullptr);
    EXPECT_EQ(Open("fine"), "ok");
    PackHandle* h = pfopen("edge", "prb");
    // Offset equal to the file size is accepted for a length of 0, the limit of the range check.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->length, 0u);
    pfclose(h);

    // A bad entry does not hide a good copy in an older archive.
    std::string older = Write("older.pak", BuildPack({{"long", "good"}}));
    RemoveAllPackFiles();
    ASSERT_EQ(AddPackFile(older.c_str()), 0);
    // Added last and therefore searched first, so its bad "long" entry is met before the good one.
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    EXPECT_EQ(Open("long"), "good");
}

TEST_F(PackTest, OverlongPathsRefused)
{
    // A numbered archive path needs the directory plus 9 characters and a NUL
    // in 136 bytes: a 126-character directory fits, 127 does not.
    auto dir_of = [&](size_t len, char fill) {
        // Pads the path to exactly `len` characters. `len` must not be smaller than root plus the
        // slash, or the unsigned subtraction wraps.
        std::string d = root.string() + "/";
        d += std::string(len - d.size(), fill);
        fs::create_directories(d);
        return d;
    };
    std::string fits = dir_of(126, 'f');
    // Write expects a path relative to root, so root and its slash are stripped again.
    Write(fits.substr(root.string().size() + 1) + "/pak0.pak", BuildPack({{"m", "real"}}));
    AddPackDir(fits.c_str(), PACKDIR_ARCHIVES);
    ASSERT_NE(Pack_Files(), nullptr);
    EXPECT_EQ(std::string(Pack_Files()->path), fits + "/pak0.pak");
    RemoveAllPackDirs();

    // Cut to 135 characters the path would name ".../pak0.pa", which exists.
    std::string over = dir_of(127, 'o');
    // A decoy: 127 + 9 characters plus the NUL need 137 bytes, and code that cut the path would
    // register this file.
    Write(over.substr(root.string().size() + 1) + "/pak0.pa", BuildPack({{"m", "cut"}}));
    AddPackDir(over.c_str(), PACKDIR_ARCHIVES);
    EXPECT_EQ(Pack_Files(), nullptr);

    // "dir/name" in 128 bytes: 119 + 1 + 8 characters do not fit; cut, the
    // path would name ".../abcdefg", which exists (and fits: 127 characters).
    std::string dir = dir_of(119, 's');
    std::string rel = dir.substr(root.string().size() + 1);
    Write(rel + "/abcdefg", "cut");
    AddPackDir(dir.c_str(), PACKDIR_SEARCH);
    EXPECT_EQ(Open("abcdefgh"), "<null>");
    EXPECT_EQ(Open("abcdefg"), "cut");
    // Writing has to refuse as well, or the data would land in the file with the cut name.
    EXPECT_EQ(pfopen("abcdefgh", "vwb"), nullptr);
    // Append mode opens the existing file without emptying it.
    PackHandle* w = pfopen("abcdefg", "vab");
    ASSERT_NE(w, nullptr);
    pfclose(w);

    // An unfitting directory is skipped and older ones are still searched.
    RemoveAllPackDirs();
    std::string shortdir = Dir("short");
    Write("short/abcdefgh", "short");
    AddPackDir(shortdir.c_str(), PACKDIR_SEARCH);
    // Registered last, so the directory whose path does not fit is tried first and must not end
    // the search.
    AddPackDir(dir.c_str(), PACKDIR_SEARCH);
    EXPECT_EQ(Open("abcdefgh"), "short");
}

TEST_F(PackTest, LoadFileAndPackLoadFile)
{
    std::string plain = Write("plain.bin", "plain bytes");
    std::string empty = Write("empty.bin", "");
    Block b;
    EXPECT_EQ(LoadFile(plain.c_str(), &b), 11);
    EXPECT_EQ(b.length, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 11), "plain bytes");
    // On success the caller owns the buffer and frees it. A failed load returns -1, and for the
    // empty file `data` is null.
    Z_Free(b.data);
    EXPECT_EQ(LoadFile(empty.c_str(), &b), -1);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(LoadFile((root / "none").c_str(), &b), -1);
    EXPECT_EQ(LoadFile(root.c_str(), &b), -1) << "a directory is not a file";

    std::string path = Write("p.pak", BuildPack({{"maps/q2dm1.bsp", "IBSP...."}, {"zero", ""}}));
    ASSERT_EQ(AddPackFile(path.c_str()), 0);
    // Counted after the archive is registered, so its own records do not enter the comparison.
    size_t zone_before = Z_Count();
    EXPECT_EQ(Pack_LoadFile("maps/q2dm1.bsp", &b), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 8), "IBSP....");
    EXPECT_EQ(b.length, 8u);
    Z_Free(b.data);
    EXPECT_EQ(Pack_LoadFile("zero", &b), -1);
    EXPECT_EQ(Pack_LoadFile(empty.c_str(), &b), -1);
    EXPECT_EQ(Pack_LoadFile(plain.c_str(), &b), 11) << "falls back to the plain path";
    Z_Free(b.data);
    EXPECT_EQ(Z_Count(), zone_before) << "handles and failed buffers are released";
}

TEST_F(PackTest, GamePathAndFileExists)
{
    // Old text in the buffer shows whether GamePath overwrites it or appends to it.
    char dst[64] = "junk";
    EXPECT_STREQ(GamePath(dst, "/q2", "ctf"), "/q2/ctf");
    // An empty game name falls back to baseq2, and an empty base path leaves out the slash as
    // well.
    EXPECT_STREQ(GamePath(dst, "/q2", ""), "/q2/baseq2");
    strcpy(dst, "junk");
    EXPECT_STREQ(GamePath(dst, "", "ctf"), "ctf");
    EXPECT_STREQ(GamePath(dst, "", ""), "baseq2");

    EXPECT_EQ(FileExists(Write("e", "1").c_str()), 1);
    EXPECT_EQ(FileExists((root / "nope").c_str()), 0);
}

TEST_F(PackTest, RecordsLiveInZone)
{
    size_t before = Z_Count();
    std::string base = Dir("z");
    // Two members but a single table block, so the expected count does not grow with the number of
    // entries.
    Write("z/pak0.pak", BuildPack({{"a", "1"}, {"b", "2"}}));
    AddPackDir(base.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    EXPECT_EQ(Z_Count(), before + 2 + 3); // dir record + path, archive record + path + table
    RemoveAllPackDirs();
    EXPECT_EQ(Z_Count(), before);
}

} // namespace
