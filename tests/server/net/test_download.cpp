// Map download: which names are served, chunks and their sizes, resuming,
// refusals, files shared between clients, and chunks that wait for the channel.
#include <unistd.h>

#include <fstream>

#include "common/dm2.h"
#include "server/net/download.h"
#include "server/view/send.h"
#include "tests/server/fixture.h"

using fixture::Capture;
using fixture::Peer;

namespace {

// Plays a downloading client against the in-process server and compares what arrives with the
// files on disk. Fetch sends a request through a Peer, ChunkOf decodes each reply, and nextdl asks
// for more until a reply says 100 percent or carries no chunk. A demo is loaded anew before each
// DownloadTest test, while the game tree and its pak0.pak are shared by the suite. The server
// keeps downloaded files between packets, so tests that count them first run SendClientMessages.
const std::string kPacked = "a map held only in an archive";

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// pak0.pak holding maps/packed.bsp.
void WritePack(const std::string& path)
{
    // One 64-byte directory entry: a 56-byte name, then the position and the length. The zero fill
    // ends the name, so its 15 characters are copied without a terminator.
    std::string dir(64, '\0');
    memcpy(dir.data(), "maps/packed.bsp", 15);
    // The header takes 12 bytes, so the 29 bytes of kPacked start at 12 and the directory at 41.
    // The write order below must match these offsets.
    const int32_t pos = 12, len = int32_t(kPacked.size()), dirofs = 12 + len, dirlen = 64;
    memcpy(dir.data() + 56, &pos, 4);
    memcpy(dir.data() + 60, &len, 4);
    std::ofstream out(path, std::ios::binary);
    out.write("PACK", 4);
    out.write(reinterpret_cast<const char*>(&dirofs), 4);
    out.write(reinterpret_cast<const char*>(&dirlen), 4);
    // Both strings are written by length, so the zero bytes in the directory reach the file.
    out << kPacked << dir;
}

// One decoded reply. A size of -1 is a refusal and 0 an empty chunk; datagram counts the whole
// packet, header included.
struct Chunk {
    int size = -2; // -2: no download message
    int percent = -1;
    std::vector<uint8_t> bytes;
    size_t datagram = 0;
};

// The first SVC_DOWNLOAD of a server packet.
Chunk ChunkOf(const std::vector<uint8_t>& d)
{
    Chunk c;
    c.datagram = d.size();
    // Packets from the server start with two 4-byte words and carry no qport. An empty vector from
    // a timed-out Receive also ends here, with size still -2.
    if (d.size() < 8)
        return c;
    Block b;
    // BlockInit wants a writable pointer; the block is only read here.
    BlockInit(&b, const_cast<uint8_t*>(d.data()) + 8, d.size() - 8);
    b.length = d.size() - 8;
    while (b.readpos < b.length) {
        int id = ReadByte(&b);
        if (id != SVC_DOWNLOAD)
            return c; // the tests' clients get nothing else before this
        const uint8_t* data = nullptr;
        // A message that cannot be decoded counts as no download at all, so half-filled fields
        // never reach a test.
        if (DM2_ReadDownload(&b, &c.size, &c.percent, &data) < 0)
            return Chunk{};
        if (c.size > 0)
            c.bytes.assign(data, data + c.size);
        return c;
    }
    return c;
}

// base1 is a map of a real size, served in many chunks.
class DownloadTest : public fixture::ServerTest {
protected:
    // The base1 name makes MissingDemo ask for the real map as well as the recording, so without
    // them the tests are skipped and do not fail.
    const char* Demo() const override { return "base1-dm-2p-short.dm2"; }
    static void SetUpTestSuite()
    {
        // The base call creates the tree that the next line writes into. The archive is then in
        // place before any SetUp loads a demo.
        ServerTest::SetUpTestSuite();
        WritePack(tree->Root() + "/baseq2/pak0.pak");
    }
    // Despite its name, the name argument is a whole userinfo string.
    Client* Connect(Peer& p, const char* name = "\\name\\getter")
    {
        Capture quiet;
        return p.Connect(name);
    }
    // Asks, then follows with nextdl until the file is complete; the bytes.
    std::vector<uint8_t> Fetch(Peer& p, const std::string& request, std::vector<Chunk>* log = nullptr)
    {
        Capture quiet;
        std::vector<uint8_t> got;
        p.StringCmd(request);
        // The bound keeps a server that never reports 100 percent from looping the test forever.
        for (int guard = 0; guard < 5000; guard++) {
            Chunk c = ChunkOf(p.Receive());
            // Logged before the checks below, so a refusal or a silence still leaves one entry.
            if (log)
                log->push_back(c);
            if (c.size < 0)
                break;
            got.insert(got.end(), c.bytes.begin(), c.bytes.end());
            if (c.percent == 100)
                break;
            // StringCmd also acknowledges the chunk just received, which frees the channel for the
            // next one.
            p.StringCmd("nextdl");
        }
        return got;
    }
};

TEST(DownloadName, OnlyMapsByPlainRelativeNames)
{
    // Accepted names start with maps/ and end in lower-case .bsp. The refused ones show the
    // limits: parts that are empty or begin with a dot, two dots in a row, backslashes, colons,
    // control bytes and bytes outside ASCII. A space is fine.
    struct { const char* name; bool ok; } cases[] = {
        {"maps/base1.bsp", true},          {"maps/dm/ctf1.bsp", true},     {"maps/my map.bsp", true},
        {"maps/.bsp", false},              {"maps/.hidden.bsp", false},    {"maps/x/.y/z.bsp", false},
        {"maps/../base1.bsp", false},      {"maps/a..b.bsp", false},       {"maps//base1.bsp", false},
        {"maps\\base1.bsp", false},        {"maps/c:base1.bsp", false},    {"/maps/base1.bsp", false},
        {"./maps/base1.bsp", false},       {"maps/base1.bsp/", false},     {"maps/base1.BSP", false},
        {"maps/base1.bsp.tmp", false},     {"models/x/tris.md2", false},   {"pak0.pak", false},
        {"base1.bsp", false},              {"", false},                    {"maps/\x01.bsp", false},
        {"maps/\xe9t\xe9.bsp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Download_NameAllowed(c.name), c.ok) << c.name;
    // 5 + 54 + 4 characters make 63. The second check puts one more x after maps/, and at 64 the
    // name is refused.
    const std::string longest = "maps/" + std::string(54, 'x') + ".bsp"; // 63 characters
    EXPECT_TRUE(Download_NameAllowed(longest.c_str()));
    EXPECT_FALSE(Download_NameAllowed(("maps/x" + longest.substr(5)).c_str()));
}

TEST_F(DownloadTest, WholeMapInChunksThatFitAStockClientsPacket)
{
    Peer p;
    ASSERT_NE(Connect(p), nullptr);
    std::vector<Chunk> log;
    auto got = Fetch(p, "download maps/base1.bsp", &log);
    // Fetch stops at the first 100 percent, so a figure rounded up too early would show here as a
    // truncated file.
    EXPECT_EQ(got, FileBytes(fixture::Fixture("maps/base1.bsp")));
    ASSERT_GT(log.size(), 1000u);
    int last = 0;
    for (size_t k = 0; k < log.size(); k++) {
        EXPECT_LE(log[k].datagram, size_t(MAX_PACKET)) << k;
        EXPECT_GE(log[k].percent, last) << k;
        if (k + 1 < log.size()) {
            EXPECT_LT(log[k].percent, 100) << "100 ends the download";
            EXPECT_EQ(log[k].datagram, size_t(MAX_PACKET)) << "full chunks while the file lasts";
        }
        last = log[k].percent;
    }
    EXPECT_EQ(last, 100);
    Capture quiet;
    SendClientMessages();
    EXPECT_EQ(Download_FilesHeld(), 0) << "nobody needs the file any more";
}

TEST_F(DownloadTest, ResumesFromTheOffset)
{
    Peer p;
    ASSERT_NE(Connect(p), nullptr);
    const auto file = FileBytes(fixture::Fixture("maps/base1.bsp"));
    // The map must be longer than 1900000 bytes, or the iterator below would run past its end.
    auto got = Fetch(p, "download maps/base1.bsp 1900000");
    EXPECT_EQ(got, std::vector<uint8_t>(file.begin() + 1900000, file.end()));
    // An offset past the end (or the whole file held already) gets one empty last chunk.
    std::vector<Chunk> log;
    EXPECT_TRUE(Fetch(p, "download maps/base1.bsp 99999999", &log).empty());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].size, 0);
    EXPECT_EQ(log[0].percent, 100);
    // A negative offset is the start.
    log.clear();
    // Fetch appends to the log, hence the clear. The first chunk is enough to tell where the
    // transfer began.
    Fetch(p, "download maps/base1.bsp -5", &log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + long(log[0].bytes.size())), log[0].bytes);
}

TEST_F(DownloadTest, RefusalsComeAtOnce)
{
    Peer p;
    ASSERT_NE(Connect(p), nullptr);
    // A file in the process's own directory is no file of the search path.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From here the relative path maps/cwdonly.bsp opens a real file, one level above baseq2. A
    // server that tried the bare name would serve it.
    ASSERT_EQ(chdir(tree->Root().c_str()), 0);
    std::filesystem::create_directories("maps");
    std::ofstream("maps/cwdonly.bsp") << "not on the search path";
    for (const char* request : {"download models/objects/rocket/tris.md2", "download maps/absent.bsp",
                                "download maps/../../etc/passwd.bsp", "download maps/cwdonly.bsp",
                                "download maps/base1.bsp.tmp", "download", "nextdl"}) {
        std::vector<Chunk> log;
        Fetch(p, request, &log);
        if (std::string(request) == "nextdl") {
            // Receive waits out its time and returns nothing, which Fetch logs as one entry with
            // size -2.
            EXPECT_EQ(log[0].size, -2) << "nothing to continue: no reply";
            continue;
        }
        ASSERT_FALSE(log.empty()) << request;
        EXPECT_EQ(log[0].size, -1) << request;
        EXPECT_EQ(log[0].datagram, 8u + 4u) << "id, -1 and a zero byte";
    }
    ASSERT_EQ(chdir(cwd), 0);
    // Either variable alone must stop the download. Each is set back to 1 so the next round tests
    // just its own.
    for (const char* off : {"allow_download", "allow_download_maps"}) {
        Cvar_Force(off, "0");
        std::vector<Chunk> log;
        Fetch(p, "download maps/base1.bsp", &log);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].size, -1) << off;
        Cvar_Force(off, "1");
    }
    Capture c;
    // Sent by hand because Fetch has a Capture of its own, which would swallow the line expected
    // here.
    p.StringCmd("download maps/absent.bsp");
    EXPECT_EQ(c.Stop(), "getter: download of maps/absent.bsp refused (not found)\n");
    EXPECT_EQ(ChunkOf(p.Receive()).size, -1);
}

TEST_F(DownloadTest, MapsInArchivesAreServed)
{
    Peer p;
    ASSERT_NE(Connect(p), nullptr);
    auto got = Fetch(p, "download maps/packed.bsp");
    EXPECT_EQ(std::string(got.begin(), got.end()), kPacked);
}

TEST_F(DownloadTest, OneCopyServesEveryClientAndGoesWhenNobodyNeedsIt)
{
    Peer a(1), b(2);
    ASSERT_NE(Connect(a, "\\name\\a"), nullptr);
    ASSERT_NE(Connect(b, "\\name\\b"), nullptr);
    Capture quiet;
    a.StringCmd("download maps/base1.bsp");
    b.StringCmd("download maps/base1.bsp 1000");
    // The 12 bytes are the 8-byte packet header plus the message's id, two-byte size and percent.
    // A full chunk fills the rest of the packet.
    EXPECT_EQ(ChunkOf(a.Receive()).size, MAX_PACKET - 12);
    EXPECT_EQ(ChunkOf(b.Receive()).size, MAX_PACKET - 12);
    EXPECT_EQ(Download_FilesHeld(), 1);
    a.StringCmd("disconnect");
    SendClientMessages();
    EXPECT_EQ(Download_FilesHeld(), 1) << "b still downloads";
    // This name is refused, yet the request still gives up b's hold on the map.
    b.StringCmd("download models/none.md2"); // a new request ends the old download
    SendClientMessages();
    EXPECT_EQ(Download_FilesHeld(), 0);
}

TEST_F(DownloadTest, ChunkWaitsForTheChannelAndNeverOverflowsTheReliableBlock)
{
    Peer p;
    Client* cl = Connect(p);
    ASSERT_NE(cl, nullptr);
    Capture quiet;
    p.StringCmd("download maps/base1.bsp");
    Chunk first = ChunkOf(p.Receive());
    ASSERT_GT(first.size, 0);
    // nextdl from a client that has not acknowledged the chunk: it waits.
    const uint32_t stale_ack = p.incoming_ - 1; // neither the sequence nor the bit of the chunk's packet
    // Sequenced is used because Send would acknowledge the chunk. The number must also be lower
    // than the chunk's: an equal or higher one with the old bit would count as a loss and trigger
    // a resend. If the chunk came as packet 1, the stale word is 0. Raising seq_ by hand keeps the
    // later Send from looking like a duplicate.
    p.Sequenced(p.seq_++ | 0x80000000u, stale_ack, {CLC_STRINGCMD, 'n', 'e', 'x', 't', 'd', 'l', 0});
    EXPECT_NE(cl->chan.reliable_pending, 0u);
    EXPECT_EQ(cl->reliable.length, 0u) << "nothing sits in the reliable block meanwhile";
    // Prints may fill the block; the chunk later takes what room is left.
    for (int i = 0; i < 20; i++) {
        WriteByte(&cl->reliable, SVC_PRINT);
        DM2_WritePrint(&cl->reliable, 2, "a print of some length\n");
    }
    // Measured before the next packet empties the block, to know where the chunk must start.
    const uint64_t prints = cl->reliable.length;
    p.Send({CLC_NOP}); // acknowledges the chunk: the prints and the next chunk go out at once
    auto d = p.Receive();
    EXPECT_LE(d.size(), size_t(MAX_PACKET));
    EXPECT_FALSE(WriteOverflow(&cl->reliable));
    ASSERT_GT(d.size(), 8 + prints);
    EXPECT_EQ(d[8 + prints], SVC_DOWNLOAD) << "after the prints that were queued first";
}

} // namespace
