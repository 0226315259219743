// Playlists in-process: what `map` builds from recordings, directories,
// archives and playlist files; moving along the list at the end of a
// recording and by `next` / `prev`; what is skipped and when the list stops;
// the `demos` table and its cache; what a spectator keeps across a restart;
// the Demo list page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/bsp.h"
#include "common/menu_pages.h"
#include "common/pack.h"
#include "common/info.h"
#include "server/net/query.h"
#include "server/play/demolist.h"
#include "server/play/playback.h"
#include "server/play/playlist.h"
#include "server/view/keep.h"
#include "server/view/menus.h"
#include "server/view/worldmap.h"
#include "tests/server/fixture.h"

namespace {

using fixture::Capture;

// Drives playlists through the console commands map, next, prev, loop and demos, in a game
// directory made for the suite, and checks the entry list, what plays, the console text and what
// spectators keep. The directory is filled once from real recordings and from broken ones cut out
// of a real header, while the server is reset around each test. The end of a recording is imitated
// by closing it after one block, and Playlist_Frame then moves on. The tests of kept settings add
// a seated client and take it through Keep_Save, a wiped slot and Keep_Restore.
constexpr const char* kShort = "base1-dm-2p-short.dm2";
constexpr const char* kRanger = "base1-dm-4p-60s-Ranger.dm2";
constexpr const char* kServerRec = "base1-dm-4p-server.dm2";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The header blocks of a recording (up to its first frame block).
std::string HeaderOf(const std::string& file)
{
    size_t at = 0;
    std::string out;
    // A block is a four-byte length and that many bytes. The walk copies whole blocks, length
    // included, up to the one with "precache", the text that ends a header. The file must contain
    // such a block, as nothing else ends the loop.
    for (;;) {
        uint32_t len;
        memcpy(&len, file.data() + at, 4);
        const std::string block = file.substr(at + 4, len);
        out += file.substr(at, 4 + len);
        at += 4 + len;
        if (block.find("precache") != std::string::npos)
            return out;
    }
}

// Puts the length in front of a body: the one-byte body 10 hex becomes 01 00 00 00 10. The length
// is copied in the machine's own byte order, so this counts on a little-endian host.
std::string Block(const std::string& body)
{
    uint32_t len = uint32_t(body.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + body;
}

// A block length of -1 marks the end of a recording.
const std::string kEnd("\xFF\xFF\xFF\xFF", 4);

// A PACK archive holding the given members.
std::string Pack(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string data, dir;
    // The 12 bytes of the archive header come first: the word PACK, then offset and length of the
    // directory. A first member of 100 bytes therefore lies at 12 and the second at 112.
    uint32_t at = 12;
    for (const auto& [name, bytes] : members) {
        // A directory entry is 64 bytes: 56 for the name, zero-filled, then offset and length with
        // 4 each. Names longer than 55 characters are cut.
        char entry[64] = {};
        snprintf(entry, 56, "%s", name.c_str());
        uint32_t len = uint32_t(bytes.size());
        memcpy(entry + 56, &at, 4);
        memcpy(entry + 60, &len, 4);
        dir.append(entry, 64);
        data += bytes;
        at += len;
    }
    uint32_t dir_at = at, dir_len = uint32_t(dir.size());
    std::string out = "PACK";
    out.append(reinterpret_cast<const char*>(&dir_at), 4);
    out.append(reinterpret_cast<const char*>(&dir_len), 4);
    return out + data + dir;
}

// Runs one console line and returns everything it printed, so tests can check a command's answer
// along with its effect.
std::string Say(const std::string& text)
{
    Capture out;
    fixture::Console((text + "\n").c_str());
    return out.Stop();
}

bool Has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The directory is shared by the tests of a suite, so a test that changes recordings or maps in it
// has to put them back. Keeping inherits the suite functions and gets a directory of its own.
class Playlists : public ::testing::Test {
protected:
    // The real base1 recordings, and copies of one of them, make up the lists.
    static std::string Missing()
    {
        // Empty when all the files are there, otherwise the reason to show. Both the suite's
        // set-up and SetUp ask it.
        return cinetest::MissingFixtures({"maps/base1.bsp", std::string("demos/") + kShort,
                                          std::string("demos/") + kRanger, std::string("demos/") + kServerRec});
    }
    static void SetUpTestSuite()
    {
        tree = new fixture::GameTree;
        // Without the recordings there is nothing to copy from; SetUp then skips the tests and
        // gives the reason.
        if (!Missing().empty())
            return;
        const std::string d = tree->Demos();
        const std::string shortdemo = ReadAll(fixture::Fixture((std::string("demos/") + kShort).c_str()));
        // One line for each rule of a list file: a comment, a blank line, a plain name, leading
        // spaces with trailing words, a path that leaves demos/, and a directory.
        WriteFile(d + "/list.txt", std::string("# the evening's programme\n\n") + kShort + "\n  " + kServerRec +
                                       "   # trailing words\n../escape.dm2\nnested\n");
        WriteFile(d + "/nested/one.dm2", shortdemo);
        WriteFile(d + "/nested/deeper/two.rla", shortdemo);
        // Lies among the recordings to show that a directory listing leaves other files out.
        WriteFile(d + "/nested/notes.txt", "not a recording\n");
        // A header followed at once by the end marker: such a recording opens properly but has no
        // frame to play.
        WriteFile(d + "/empty.dm2", HeaderOf(shortdemo) + kEnd);
        WriteFile(d + "/empty2.dm2", HeaderOf(shortdemo) + kEnd);
        // Message id 16 is never accepted in a frame block.
        WriteFile(d + "/badframe.dm2", HeaderOf(shortdemo) + Block("\x10") + kEnd);
        WriteFile(d + "/garbage.dm2", "this is no recording");
        // The directory packed exists in this archive alone, so listing it shows that archives are
        // searched as well as disks.
        WriteFile(tree->Root() + "/baseq2/pak0.pak",
                  Pack({{"demos/packed/p.dm2", shortdemo}, {"demos/inpak.dm2", shortdemo}}));
    }
    static void TearDownTestSuite()
    {
        // The server lets go of its recording before the directory it was opened from is deleted.
        fixture::ResetServer();
        delete tree;
        tree = nullptr;
    }
    void SetUp() override
    {
        if (std::string why = Missing(); !why.empty())
            GTEST_SKIP() << why;
        fixture::ResetServer();
        // Names given to map are looked up below basedir, so it has to point at the suite's tree
        // before any command runs.
        Cvar_Force("basedir", tree->Root().c_str());
    }
    void TearDown() override { fixture::ResetServer(); }

    // The list as one vector, so that a single comparison checks names, order and count.
    static std::vector<std::string> Entries()
    {
        std::vector<std::string> v;
        for (int i = 0; i < Playlist_Count(); i++)
            v.push_back(Playlist_Entry(i));
        return v;
    }
    // Gives an empty string while the server has no demo name at all.
    static std::string Playing() { return server.demoname ? server.demoname->string : ""; }
    // The recording plays a block, then runs out, as at its end marker.
    static void PlayThenEnd()
    {
        Capture quiet;
        ASSERT_GT(Playlist_Parse(), 0);
        pfclose(server.demo);
        server.demo = nullptr;
    }
    static inline fixture::GameTree* tree = nullptr;
};

// Two dots are refused only as a whole path part, so "..a.dm2" and "a..b.rla" pass. "sub/.." is
// refused although it would stay inside demos/, and backslashes count as separators like slashes.
// A plain TEST, since no recordings are needed.
TEST(PlaylistNames, OnlyNamesUnderDemosAreAccepted)
{
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"a.dm2", true},          {"sub/a.dm2", true},       {"..a.dm2", true},     {"a..b.rla", true},
        {"sub/.hidden.dm2", true}, {"", false},              {"/etc/passwd", false}, {"\\etc\\passwd", false},
        {"..", false},            {"../a.dm2", false},       {"sub/../../a", false}, {"sub/..", false},
        {"sub\\..\\..\\a", false}, {"a/./../../b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Playlist_SafeName(c.name), c.ok) << c.name;
}

// The four entries are the two named recordings and the two that the directory nested expands to.
// The comment, the blank line and the trailing words leave no entry, and ../escape.dm2 leaves only
// its line.
TEST_F(Playlists, AListFileNamesRecordingsAndDirectoriesAndRefusesEscapes)
{
    const std::string out = Say("map list.txt");
    EXPECT_EQ(Entries(), (std::vector<std::string>{kShort, kServerRec, "nested/deeper/two.rla", "nested/one.dm2"}))
        << out;
    EXPECT_TRUE(Has(out, "map: ../escape.dm2 is outside demos/, refused\n")) << out;
    EXPECT_TRUE(Has(out, std::string("Playlist: playing ") + kShort + " (1 of 4)\n")) << out;
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(Playing(), kShort);
}

// Arguments keep their order, and a directory is replaced on the spot by the recordings in it,
// subdirectories included: packed gives one, nested two, and the plain name comes last.
TEST_F(Playlists, DirectoriesComeFromArchivesAndDisksAndArgumentsMix)
{
    const std::string out = Say(std::string("map packed nested ") + kRanger);
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"packed/p.dm2", "nested/deeper/two.rla", "nested/one.dm2", kRanger}))
        << out;
    EXPECT_EQ(server.state, 1) << out;
    EXPECT_EQ(Playing(), "packed/p.dm2");
}

TEST_F(Playlists, NamesOutsideDemosNeverOpenAndLeaveWhatPlays)
{
    // The names are turned down by their text. Had the server gone on to look for them, the answer
    // would include "no such file", which is checked for below.
    std::string out = Say("map /etc/passwd ../../etc/passwd sub/../../x.dm2");
    EXPECT_TRUE(Has(out, "map: /etc/passwd is outside demos/, refused\n")) << out;
    EXPECT_TRUE(Has(out, "map: ../../etc/passwd is outside demos/, refused\n")) << out;
    EXPECT_TRUE(Has(out, "map: nothing to play; nothing is playing\n")) << out;
    EXPECT_FALSE(Has(out, "no such file")) << out;
    EXPECT_EQ(server.state, 0);

    Say(std::string("map ") + kShort + " " + kRanger);
    // With a recording running, a refused name must leave both it and its list of two untouched.
    out = Say("map ../" + std::string(kRanger));
    EXPECT_TRUE(Has(out, std::string("map: nothing to play; still playing ") + kShort + "\n")) << out;
    EXPECT_EQ(Playing(), kShort) << "the running playlist goes on";
    EXPECT_EQ(Playlist_Count(), 2);
}

TEST_F(Playlists, TheEndOfOneStartsTheNextAndLoopStartsOver)
{
    Say(std::string("map ") + kShort + " " + kRanger);
    // Playlist_Frame returns true only when it has started another recording.
    EXPECT_FALSE(Playlist_Frame()) << "playing: nothing to do";
    PlayThenEnd();
    {
        Capture quiet;
        EXPECT_TRUE(Playlist_Frame());
    }
    EXPECT_EQ(Playing(), kRanger);
    EXPECT_EQ(Playlist_Current(), 1);

    PlayThenEnd();
    {
        Capture out;
        // The last recording is over and the loop is off, so nothing is started and the end is
        // announced instead.
        EXPECT_FALSE(Playlist_Frame());
        EXPECT_TRUE(Has(out.Stop(), "Playlist: end of the playlist\n"));
    }
    EXPECT_EQ(server.state, 1) << "the server stays up, as at the end of one recording";
    EXPECT_FALSE(Playlist_Frame()) << "said once";

    // A new map command starts again at the first entry, with kShort playing when the loop is
    // switched on.
    Say(std::string("map ") + kShort + " " + kRanger);
    Say("loop 1");
    // From kShort the list goes to kRanger, wraps round to kShort, and goes on to kRanger; the
    // second step is the one the loop makes possible.
    for (const char* want : {kRanger, kShort, kRanger}) {
        PlayThenEnd();
        Capture quiet;
        EXPECT_TRUE(Playlist_Frame());
        EXPECT_EQ(Playing(), want);
    }
}

TEST_F(Playlists, NextAndPrevSkipAlongTheList)
{
    Say(std::string("map ") + kShort + " " + kRanger + " " + kServerRec);
    // The steps build on one another, so their order matters. Without the loop, next stays on the
    // last recording and says so, and prev on the first starts it over. With the loop on, prev
    // goes from 1 to 3 and next from 3 back to 1.
    const struct {
        const char* command;
        const char* playing;
        const char* said;
    } steps[] = {
        {"next", kRanger, "(2 of 3)"},
        {"next", kServerRec, "(3 of 3)"},
        {"next", kServerRec, "base1-dm-4p-server.dm2 is the last recording"},
        {"prev", kRanger, "(2 of 3)"},
        {"prev", kShort, "(1 of 3)"},
        {"prev", kShort, "(1 of 3)"}, // the first one again
        {"loop 1", kShort, ""},
        {"prev", kServerRec, "(3 of 3)"},
        {"next", kShort, "(1 of 3)"},
    };
    for (const auto& s : steps) {
        const std::string out = Say(s.command);
        EXPECT_EQ(Playing(), s.playing) << s.command << "\n" << out;
        EXPECT_TRUE(Has(out, s.said)) << s.command << "\n" << out;
    }
    // After the reset there is no list, and next has to answer with a line.
    fixture::ResetServer();
    EXPECT_TRUE(Has(Say("next"), "No playlist running.")) << "nothing plays";
}

TEST_F(Playlists, BadRecordingsAreSkippedWithALine)
{
    // Stopped: a first entry that does not open is passed over.
    std::string out = Say(std::string("map missing.dm2 garbage.dm2 ") + kShort);
    EXPECT_TRUE(Has(out, "Skipping missing.dm2: demos/missing.dm2: no such file\n")) << out;
    EXPECT_TRUE(Has(out, "Skipping garbage.dm2: demos/garbage.dm2: not a recording (its header cannot be read)\n"))
        << out;
    EXPECT_EQ(server.state, 1) << out;
    EXPECT_EQ(Playing(), kShort);

    // Running: a recording whose frames do not decode is skipped as it plays,
    // the server stays up and the next one follows on the next tick.
    Say(std::string("map badframe.dm2 ") + kRanger);
    // Its header is sound, so it starts like any other recording; the fault shows only once a
    // frame is parsed.
    EXPECT_EQ(Playing(), "badframe.dm2");
    {
        Capture cap;
        // A negative result means the recording was given up. The reason is printed twice, by the
        // parser and again in the playlist's own line.
        EXPECT_LT(Playlist_Parse(), 0);
        out = cap.Stop();
    }
    EXPECT_TRUE(Has(out, "Frame_Parse: Unknown server command id 16\n")) << out;
    EXPECT_TRUE(Has(out, "Skipping badframe.dm2: Frame_Parse: Unknown server command id 16\n")) << out;
    EXPECT_EQ(server.state, 1);
    // The parse only closes the bad recording; the next one is started by the Playlist_Frame call
    // that follows.
    EXPECT_EQ(server.demo, nullptr);
    {
        Capture quiet;
        EXPECT_TRUE(Playlist_Frame());
    }
    EXPECT_EQ(Playing(), kRanger);

    // Running: entries that do not open are skipped while loading.
    out = Say(std::string("map missing.dm2 ") + kShort);
    EXPECT_TRUE(Has(out, "Skipping missing.dm2: demos/missing.dm2: no such file\n")) << out;
    EXPECT_EQ(Playing(), kShort);
}

// A list in which nothing plays leaves what played playing (and the list it
// came from); recordings that play nothing are given up after one round.
TEST_F(Playlists, AListOfOnlyBadRecordingsLeavesWhatPlaysAndNeverTurnsOver)
{
    Say(std::string("map ") + kShort + " " + kRanger);
    // Tried with the loop off and on, because a looping list of bad entries could otherwise go
    // round without end.
    for (const char* loop : {"loop 0", "loop 1"}) {
        Say(loop);
        const std::string out = Say("map missing.dm2 garbage.dm2");
        EXPECT_TRUE(Has(out, "Skipping missing.dm2: ")) << out;
        EXPECT_TRUE(Has(out, "Skipping garbage.dm2: ")) << out;
        EXPECT_TRUE(Has(out, std::string("Playlist: no recording could be played; still playing ") + kShort + "\n"))
            << out;
        EXPECT_EQ(server.state, 1);
        EXPECT_EQ(Playing(), kShort);
        // The new list must not replace the old one until one of its recordings has opened.
        EXPECT_EQ(Entries(), (std::vector<std::string>{kShort, kRanger})) << "the list that plays stays";
    }
    Say("loop 1");

    // Recordings that open but hold no frame: each ends at once, and with the
    // loop on the list gives up after one round instead of cycling.
    auto run = [](int ticks) {
        std::string said;
        for (int t = 0; t < ticks; t++) {
            Capture c;
            if (server.demo)
                Playlist_Parse();
            Playlist_Frame();
            said += c.Stop();
        }
        return said;
    };
    // Counts how often a text occurs, going on one character after each find.
    auto count = [](const std::string& out, const std::string& what) {
        int n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            n++;
        return n;
    };
    std::string out = Say("map empty.dm2 empty2.dm2");
    out += run(20);
    EXPECT_EQ(server.state, 1);
    EXPECT_EQ(server.demo, nullptr);
    // "Playing empty" matches both empty.dm2 and empty2.dm2. One round starts two recordings, so
    // three leaves room for one more start, while cycling through 20 ticks would give far more.
    EXPECT_LE(count(out, "Playing empty"), 3) << out;
    EXPECT_EQ(count(out, "Playlist: no recording could be played; nothing is playing\n"), 1) << out;
    // The name is an empty string here, not a null pointer.
    EXPECT_STREQ(server.demoname->string, "") << "browsers are shown nothing playing";
    char info[MAX_INFO_STRING];
    Query_ServerInfo(info, sizeof info);
    // One search covers all three keys, since demo, demotime and demoplayers begin alike. The map
    // is still loaded and therefore still reported.
    EXPECT_EQ(std::string(info).find("\\demo"), std::string::npos) << "no demo, demotime or demoplayers: " << info;
    EXPECT_NE(std::string(info).find("\\mapname\\base1"), std::string::npos) << info;

    // One such recording: played out as any single one; looped, it is given
    // up at once.
    for (const char* loop : {"loop 0", "loop 1"}) {
        Say(loop);
        out = Say("map empty.dm2");
        out += run(5);
        EXPECT_EQ(server.state, 1);
        EXPECT_EQ(server.demo, nullptr);
        EXPECT_LE(count(out, "Playing empty.dm2"), 2) << loop << "\n" << out;
        // Character 5 of "loop 1" is the digit. With the loop off, a single empty recording simply
        // comes to its end, so nothing is said about giving up.
        EXPECT_EQ(count(out, "no recording could be played"), loop[5] == '1' ? 1 : 0) << loop << "\n" << out;
    }
}

// A playlist may name playlists: followed, as deep as 8, and one that names
// itself, directly or through others, is left out with a line.
TEST_F(Playlists, NestedPlaylistsAreFollowedWithACapAndACycleCheck)
{
    const std::string d = tree->Demos();
    // outer names inner, and inner names kShort, outer again and self. inner is expanded where it
    // stands, so kShort comes before outer's own kRanger, and the two circular names are left out.
    WriteFile(d + "/outer.txt", std::string("inner.txt\n") + kRanger + "\n");
    WriteFile(d + "/inner.txt", std::string(kShort) + "\nouter.txt\nself.txt\n");
    WriteFile(d + "/self.txt", "self.txt\n");
    std::string out = Say("map outer.txt");
    EXPECT_EQ(Entries(), (std::vector<std::string>{kShort, kRanger})) << out;
    EXPECT_TRUE(Has(out, "map: playlist outer.txt names itself (through inner.txt), left out\n")) << out;
    EXPECT_TRUE(Has(out, "map: playlist self.txt names itself (through self.txt), left out\n")) << out;
    EXPECT_EQ(Playing(), kShort);

    // deep0 names deep1 and so on up to deep9, which alone names a recording. deep8 lies eight
    // levels below deep0 and is left out, so the recording is not reached and there is nothing to
    // play.
    for (int i = 0; i < 10; i++)
        WriteFile(d + "/deep" + std::to_string(i) + ".txt",
                  i < 9 ? "deep" + std::to_string(i + 1) + ".txt\n" : std::string(kRanger) + "\n");
    out = Say("map deep0.txt");
    EXPECT_TRUE(Has(out, "map: playlist deep8.txt is nested more than 8 deep, left out\n")) << out;
    EXPECT_TRUE(Has(out, std::string("map: nothing to play; still playing ") + kShort)) << out;
}

TEST_F(Playlists, DemosListsEveryRecordingOnceWithMapLengthAndPlayers)
{
    // The cache outlives a test, so it is emptied to have this listing read the files as they are
    // now.
    DemoList_ClearCache();
    const std::string out = Say("demos");
    const char* rows[] = {
        "name                             map             time players\n",
        "base1-dm-2p-short.dm2            base1           0:20 2 Grunt, Ranger\n",
        "base1-dm-4p-server.dm2           base1           0:58 5 ",
        "garbage.dm2                      (unreadable)\n",
        "inpak.dm2                        base1           0:20 2 Grunt, Ranger\n",
        "nested/deeper/two.rla            base1           0:20 2 ",
        "packed/p.dm2                     base1           0:20 2 ",
        "test.dm2                         q2dm1           0:02 1 claire\n",
        "empty.dm2                        base1           0:00 2 ",
        "badframe.dm2                     base1           0:00 2 ",
        "sample.rla                       sample          1:03 4 Ranger, Phobos, Deimos, Hydra\n",
    };
    // The rows are searched for one by one, so their order is not checked. Those that stop after
    // the player count leave the names open.
    for (const char* r : rows)
        EXPECT_TRUE(Has(out, r)) << r << "\n" << out;
    EXPECT_FALSE(Has(out, "notes.txt")) << "only recordings";
    EXPECT_FALSE(Has(out, "list.txt"));
    // A fixed total: any recording added to the tree for good changes it, so tests that add one
    // must remove it.
    EXPECT_TRUE(Has(out, "\n15 recordings\n")) << out;

    // The pattern fits the two four-player names but not base1-dm-2p-short.dm2.
    const std::string some = Say("demos base1-dm-4p*");
    EXPECT_TRUE(Has(some, kRanger)) << some;
    EXPECT_TRUE(Has(some, kServerRec)) << some;
    EXPECT_TRUE(Has(some, "\n2 recordings\n")) << some;
    EXPECT_TRUE(Has(Say("demos nested/"), "\n2 recordings\n")) << "a part of the name";
}

TEST_F(Playlists, DemosReadsEachRecordingOnceUntilItChanges)
{
    const std::string path = tree->Demos() + "/changing.dm2";
    const std::string shortdemo = ReadAll(fixture::Fixture((std::string("demos/") + kShort).c_str()));
    // A bare header at first, which lists as 0:00. The full recording written over it later lists
    // as 0:20.
    WriteFile(path, HeaderOf(shortdemo) + kEnd);
    DemoList_ClearCache();
    const int64_t before = DemoList_Reads();
    EXPECT_TRUE(Has(Say("demos changing"), "changing.dm2                     base1           0:00"));
    // Just the one matching file is read, not the whole directory.
    EXPECT_EQ(DemoList_Reads(), before + 1);
    Say("demos changing");
    // Brings the remaining recordings into the cache, so the count taken next is that of a full
    // cache.
    Say("demos");
    const int64_t all = DemoList_Reads();
    Say("demos");
    EXPECT_EQ(DemoList_Reads(), all) << "the second listing comes from the cache";

    WriteFile(path, shortdemo);
    EXPECT_TRUE(Has(Say("demos changing"), "changing.dm2                     base1           0:20"));
    // One read more than with the full cache: the entries of the other files stay valid.
    EXPECT_EQ(DemoList_Reads(), all + 1) << "a changed file is read again";
    // The tree is shared, and the listing test counts the recordings in it.
    std::filesystem::remove(path);
}

// What a spectator keeps across a restart, for a client sent away and coming back.
class Keeping : public Playlists {
protected:
    Client* cl = nullptr;
    void SetUp() override
    {
        Playlists::SetUp();
        // GTEST_SKIP in the base class returns from that function only, so without this check the
        // set-up would carry on without its recordings.
        if (IsSkipped())
            return;
        ASSERT_TRUE(fixture::StartWithDemo(*tree, kShort));
        cl = &server.clients[3];
        Seat(cl);
    }
    // Makes a slot look like an active client on the loopback address. The qport is the same for
    // all, so in these tests the UDP port alone tells two clients apart.
    static void Seat(Client* c, uint16_t port = 5000)
    {
        c->state = CS_ACTIVE;
        c->qport = 77;
        c->chan.address.sin_family = AF_INET;
        c->chan.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c->chan.address.sin_port = htons(port);
    }
    // A recording of the given type whose recorded players carry these names.
    static void Recording(uint8_t type, std::vector<std::string> names)
    {
        // Takes the place of a restart by exchanging the players inside demostate. The old array
        // is freed before its pointer is overwritten, and the new one comes from Z_Malloc, so it
        // can be freed the same way.
        Z_Free(demostate.players);
        demostate.serverdata.attract = type;
        demostate.num_players = int(names.size());
        demostate.players = static_cast<DemoPlayer*>(Z_Malloc(sizeof(DemoPlayer) * names.size()));
        memset(static_cast<void*>(demostate.players), 0, sizeof(DemoPlayer) * names.size());
        // The whole range of skins is cleared, not only the new names' slots. Going from four
        // names to one would otherwise leave bob, cid and dee to be found.
        memset(demostate.configstrings[CS_PLAYERSKINS], 0, CS_SIZE * MAX_RELAY_PLAYERS);
        for (size_t i = 0; i < names.size(); i++)
            snprintf(demostate.configstrings[CS_PLAYERSKINS + i], CS_SIZE, "%s\\male/grunt", names[i].c_str());
    }
    // The client back after the restart: a fresh slot at its begin.
    void Return(Client* c, uint16_t port = 5000)
    {
        // The order matters: the wiped slot gets its address and the defaults first, and
        // Keep_Restore comes last, so what it kept replaces the defaults. A client it does not
        // know simply keeps them.
        ResetClient(c);
        Seat(c, port);
        c->flags = SF_DEFAULT;
        c->player = demostate.serverdata.attract == DEMO_RELAY ? -1 : 0;
        Keep_Restore(c);
    }
};

TEST_F(Keeping, SettingsAndTheFollowedPlayerByNameSurviveARestart)
{
    const std::vector<std::string> before = {"ann", "bob", "cid", "dee"};
    // Player 2 before the restart is "cid". If the new relay has cid at index 1, the spectator
    // follows 1; if the name is gone, nobody (-1). A client recording has one view, so following
    // anyone becomes 0, and flying free stays -1.
    const struct {
        const char* what;
        uint8_t type;
        std::vector<std::string> after;
        int followed;
        bool new_recording; // false: a level change of the same recording
        int want;
    } cases[] = {
        {"relay, same name elsewhere", DEMO_RELAY, {"dee", "cid", "bob", "ann"}, 2, true, 1},
        {"relay, name gone", DEMO_RELAY, {"eve", "fay"}, 2, true, -1},
        {"relay, nobody followed", DEMO_RELAY, before, -1, true, -1},
        {"level change keeps the slot", DEMO_RELAY, {"zed", "yan", "xia", "wes"}, 2, false, 2},
        {"client recording: its one view", DEMO_CLIENT, {"cid"}, 2, true, 0},
        {"client recording, flying free", DEMO_CLIENT, {"cid"}, -1, true, -1},
        {"server recording: the same name's body", DEMO_SERVER, {"eve", "cid"}, 2, true, 1},
        {"server recording, name gone", DEMO_SERVER, {"eve"}, 2, true, -1},
    };
    for (const auto& c : cases) {
        Recording(DEMO_RELAY, before);
        cl->flags = SF_LOCKVIEW | SF_CHASEVIEW;
        cl->chase_distance = 96.0f;
        cl->player = c.followed;
        // The names have to be noted while the old players are still in place. Without the call,
        // the change counts as a new level of the same recording and the number 2 is kept whatever
        // the names are.
        if (c.new_recording)
            Keep_NoteNames();
        Keep_Save(cl);
        Recording(c.type, c.after);
        Return(cl);
        EXPECT_EQ(cl->player, c.want) << c.what;
        EXPECT_EQ(cl->flags, SF_LOCKVIEW | SF_CHASEVIEW) << c.what;
        EXPECT_EQ(cl->chase_distance, 96.0f) << c.what;
    }
}

TEST_F(Keeping, OnlyTheClientThatWasSentAwayGetsItsSettingsBackOnce)
{
    Recording(DEMO_RELAY, {"ann", "bob"});
    // Zero differs from SF_DEFAULT, so restored flags cannot be mistaken for fresh ones.
    cl->flags = 0;
    cl->player = 1;
    Keep_NoteNames();
    Keep_Save(cl);
    Client* other = &server.clients[4];
    // Comes from port 5001, so it is a different client and must not be given what was kept for
    // port 5000.
    Return(other, 5001);
    EXPECT_EQ(other->flags, SF_DEFAULT) << "another address";
    // The returning client may get another slot: its settings follow it.
    Return(other);
    EXPECT_EQ(other->flags, 0);
    EXPECT_EQ(other->player, 1);
    // The same client a second time: the kept settings were used up by the first return, so it
    // gets the defaults.
    Return(other);
    EXPECT_EQ(other->flags, SF_DEFAULT) << "given back once";

    // Sent away again while still signing on: what it had is what it gets back.
    Keep_Save(cl);
    ResetClient(other);
    Seat(other);
    // A client still loading holds just the values of a wiped slot. Saving it must not overwrite
    // the settings kept from before.
    other->state = CS_CONFIGSTRINGS;
    Keep_Save(other);
    Return(other);
    EXPECT_EQ(other->flags, 0);
    EXPECT_EQ(other->player, 1);

    Keep_Save(cl);
    {
        Capture quiet;
        StopServer("stop\n");
    }
    ASSERT_TRUE(fixture::StartWithDemo(*tree, kShort));
    // The slot is looked up again after the stop and start instead of being reached through cl.
    Client* again = &server.clients[3];
    Return(again);
    EXPECT_EQ(again->flags, SF_DEFAULT) << "a stop forgets every kept slot";
}

TEST_F(Keeping, ReturningSpectatorsAreToldWhatWasSkipped)
{
    Keep_SetNotice("Skipped missing.dm2: demos/missing.dm2: no such file\n");
    Keep_Save(cl);
    Return(cl);
    // The block is binary and not terminated, so the string is built with its length.
    const std::string got(reinterpret_cast<const char*>(cl->reliable.data), cl->reliable.length);
    EXPECT_NE(got.find("Skipped missing.dm2: demos/missing.dm2: no such file\n"), std::string::npos);
    // The notice outlasts the test, so it is emptied for the tests that follow.
    Keep_SetNotice("");
}

TEST_F(Keeping, TheDemoListPageShowsTheListAndWhatPlaysNow)
{
    std::string lines;
    // Even lines name kShort and odd ones kRanger, so after one next the entry playing is index 1,
    // kRanger, shown as number 2.
    for (int i = 0; i < 130; i++)
        lines += (i % 2 ? kRanger : kShort) + std::string("\n");
    WriteFile(tree->Demos() + "/long.txt", lines);
    Say("map long.txt");
    Say("next");
    ASSERT_EQ(Playlist_Current(), 1);
    cl = &server.clients[0];
    Seat(cl);
    OpenMenu(cl, MainMenu_Show);
    EXPECT_TRUE(Has(cl->layout, "string \"4 Demo list\"")) << cl->layout;
    OpenMenu(cl, DemoListMenu_Show);
    // Copied, because moving the cursor below rewrites the client's layout.
    const std::string page = cl->layout;
    EXPECT_TRUE(Has(page, "string2 \"Demo list\"")) << page;
    EXPECT_TRUE(Has(page, "\"Playing 2 of 130\"")) << page;
    EXPECT_TRUE(Has(page, std::string("string2 \"2 ") + kRanger + " (now)\"")) << "the cursor on what plays: " << page;
    EXPECT_TRUE(Has(page, "(Down)")) << "a long list pages" << page;
    // Twenty lines down is past the first screen, so the page must now offer the way up. The
    // layout changes only when UpdateLayout draws it again.
    for (int i = 0; i < 20; i++)
        Menu_Next(cl->menu);
    UpdateLayout(cl);
    EXPECT_TRUE(Has(cl->layout, "(Up)")) << cl->layout;
    Menu_Select(cl->menu, 0);
    EXPECT_EQ(Playlist_Current(), 1) << "choosing a line changes nothing";
    EXPECT_TRUE(Has(page, "\"Entries 1 to 126\"")) << "more than the page holds is said: " << page;
    CloseAllMenus(cl);

    // Far down the list, the stretch around what plays is shown.
    for (int i = 0; i < 100; i++)
        Say("next");
    // Index 1 plus 100 steps, which is entry 102 counted from one.
    ASSERT_EQ(Playlist_Current(), 101);
    // Seated again because each next started another recording in between.
    Seat(cl);
    OpenMenu(cl, DemoListMenu_Show);
    ASSERT_GE(cl->menu->count, 2);
    // The page holds 126 entries. Entry 102 lies close enough to the end that the stretch stops at
    // 130, and 130 - 126 + 1 = 5 is its first.
    EXPECT_STREQ(cl->menu->items[1].text, "Entries 5 to 130");
    EXPECT_TRUE(Has(cl->layout, "(now)")) << cl->layout;
    CloseAllMenus(cl);
}

TEST_F(Keeping, WithoutAPlaylistTheMainMenuHasNoDemoList)
{
    // The game module's host has no list, as the server's before any `map`.
    MenuPageHost none = {"Demo info", "Show Players", &demostate, server.connected, nullptr, nullptr,
                         nullptr,     nullptr,        nullptr,    nullptr,          nullptr};
    // The hooks are plain function pointers, so the lambdas capture nothing and get their client
    // through owner.
    none.spectator = [](void* owner) {
        Client* c = static_cast<Client*>(owner);
        return MenuSpectator{&c->menu, c->layout, &c->flags, c->player};
    };
    none.update_layout = [](void* owner) { UpdateLayout(static_cast<Client*>(owner)); };
    MenuPages_Init(&none);
    // Opened and drawn by hand, because OpenMenu would bring back the server's own host in place
    // of this one.
    Menu_Open(cl, &cl->menu, MainMenu_Show, "");
    Menu_Display(cl->menu, cl->layout, sizeof cl->layout);
    EXPECT_FALSE(Has(cl->layout, "Demo list")) << cl->layout;
    EXPECT_TRUE(Has(cl->layout, "\"3 Settings\"")) << cl->layout;
    Menu_CloseAll(&cl->menu);
    OpenMenu(cl, MainMenu_Show); // the server's own host again
    // The set-up started its recording without a map command, so the server's host has no list to
    // offer either.
    EXPECT_FALSE(Has(cl->layout, "Demo list")) << "no playlist was made: " << cl->layout;
    CloseAllMenus(cl);
}

} // namespace

namespace {

TEST_F(Playlists, TheMapIsReadAgainOnlyWhenItDiffers)
{
    Say(std::string("map ") + kShort + " " + kRanger);
    // The cluster count tells the two map files of this test apart: 1391 for base1 and 140 for the
    // other.
    ASSERT_EQ(bspmap.numclusters, 1391);
    // A mark the file does not hold: it stays while the same file serves.
    bspmap.version = -7;
    Say("next");
    ASSERT_EQ(Playing(), kRanger);
    EXPECT_EQ(bspmap.version, -7) << "the same map file is not read again";

    // Another file under the same name is read.
    const std::string link = tree->Root() + "/baseq2/maps/base1.bsp";
    // The path now leads to another map while the name stays the same, so comparing names would
    // not notice the change.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(fixture::Fixture("maps/backup.bsp"), link);
    Say("prev");
    EXPECT_EQ(Playing(), kShort);
    EXPECT_EQ(bspmap.numclusters, 140);
    EXPECT_NE(bspmap.version, -7);
    // Puts the real map back for the other tests of the suite, and the next step checks that this
    // change is noticed as well.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(fixture::Fixture("maps/base1.bsp"), link);
    Say("next");
    EXPECT_EQ(bspmap.numclusters, 1391);
}

} // namespace
