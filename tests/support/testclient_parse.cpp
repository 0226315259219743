// The test client's decoder of server messages, and its answers to the
// server's stuffed commands during the sign-on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/block.h"
#include "common/dm2_entity.h"
#include "common/dm2_frame.h"
#include "tests/support/testclient.h"

namespace cinetest {

namespace {

int CountPresent(const DemoFrame& f)
{
    // The bitmap has one bit per entity, so bytes 0x05 and 0x80 count as three.
    int n = 0;
    for (uint8_t byte : f.present)
        n += __builtin_popcount(byte);
    return n;
}

// Splits stuffed text into commands at newlines and at semicolons outside quotes.
std::vector<std::string> SplitCommands(const std::string& text)
{
    // Quotes stay in the text, and a newline closes an open quote so that a stray one cannot
    // swallow later commands. The text say "a;b";cmd x gives two commands, say "a;b" and cmd x.
    // Empty pieces are passed on too and match nothing in HandleStuff.
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        if (c == '"')
            quoted = !quoted;
        if (c == '\n' || (c == ';' && !quoted)) {
            out.push_back(cur);
            cur.clear();
            quoted = false;
            continue;
        }
        cur += c;
    }
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

std::string Trim(const std::string& s)
{
    size_t a = s.find_first_not_of(" \t\r");
    // A blank string must return here: substr from npos throws std::out_of_range.
    if (a == std::string::npos)
        return "";
    size_t z = s.find_last_not_of(" \t\r");
    return s.substr(a, z - a + 1);
}

} // namespace

void TestClient::HandleStuff(const std::string& text)
{
    if (!opts_.follow_signon)
        return;
    for (const std::string& raw : SplitCommands(text)) {
        std::string cmd = Trim(raw);
        if (cmd.rfind("cmd ", 0) == 0 || cmd.rfind("cmd\t", 0) == 0) {
            std::string forward = Trim(cmd.substr(4));
            if (forward.empty())
                continue;
            QueueStringCmd(forward);
            if (forward == "begin" || forward.rfind("begin ", 0) == 0)
                MarkBegun();
        } else if (cmd == "changing") {
            // A map change on the same connection, as stock servers make it:
            // "reconnect" follows, and a stock client then asks for the level
            // again with "new".
            ++rx_.changes;
        } else if (cmd == "reconnect") {
            // Clearing begun_ stops the moves and puts Poll back on sign-on pacing until the next
            // "begin".
            begun_ = false;
            QueueStringCmd("new");
        } else if (cmd.rfind("precache ", 0) == 0) {
            // The form with the level's number: the download step, then "begin <n>".
            rx_.spawncount = atoi(cmd.c_str() + 9);
            Precache();
        }
        // A bare "precache" only loads media in a real client; "cmd begin" follows it.
    }
}

void TestClient::MarkBegun()
{
    // Set when "begin" is queued, not when the server has it; the command then travels with the
    // moves. The sizes are taken once per level: a repeated "begin" leaves them alone, and
    // Received::Reset clears signon_done when new server data arrives.
    begun_ = true;
    if (!rx_.signon_done) {
        rx_.signon_done = true;
        rx_.signon_configstrings = rx_.configstring_order.size();
        rx_.signon_baselines = rx_.baseline_order.size();
    }
}

void TestClient::Precache()
{
    // The first model configstring names the level's map file. Each early way out below still
    // queues "begin", so that the sign-on does not stall when there is nothing to fetch or no file
    // to write to.
    const std::string map = rx_.state->configstrings[CS_MODELS + 1];
    if (opts_.game_dir.empty() || !opts_.allow_download || map.empty() || download_file_) {
        FinishPrecache();
        return;
    }
    const std::string path = opts_.game_dir + "/" + map;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        fclose(f);
        FinishPrecache();
        return;
    }
    // A partial file from an earlier try is resumed from its end.
    const std::string tmp = path + ".tmp";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(tmp).parent_path(), ec);
    // Append mode keeps the bytes already there, and their count becomes the offset asked for.
    // With 5000 bytes held the request ends in " 5000"; with none it has no offset.
    download_file_ = fopen(tmp.c_str(), "ab");
    if (!download_file_) {
        FinishPrecache();
        return;
    }
    long have = ftell(download_file_);
    download_name_ = map;
    std::string request = "download " + map;
    if (have > 0)
        request += " " + std::to_string(have);
    rx_.download.requests.push_back(request);
    QueueStringCmd(request);
}

void TestClient::FinishPrecache()
{
    QueueStringCmd("begin " + std::to_string(rx_.spawncount));
    MarkBegun();
}

bool TestClient::ParseDownload(::Block* b)
{
    int size = 0, percent = 0;
    const uint8_t* data = nullptr;
    // Read before any test, so that the block stands at the next message even when the data is
    // ignored.
    if (DM2_ReadDownload(b, &size, &percent, &data) < 0)
        return false;
    DownloadLog& log = rx_.download;
    if (!download_file_)
        return true; // nothing asked for: ignored, as a stock client does
    // A refused map does not end the sign-on: the client begins without it.
    if (size < 0) {
        ++log.refusals;
        fclose(download_file_);
        download_file_ = nullptr;
        download_name_.clear();
        FinishPrecache();
        return true;
    }
    ++log.chunks;
    log.percents.push_back(percent);
    if (size > 0 && fwrite(data, 1, size_t(size), download_file_) != size_t(size))
        return false;
    log.bytes += uint64_t(size);
    // The file is pulled piece by piece: each piece below 100 percent is answered with "nextdl",
    // and 100 marks the last.
    if (percent != 100) {
        QueueStringCmd("nextdl");
        return true;
    }
    // Closing flushes the buffered bytes before the rename, so the file gets the map's own name
    // when it is whole. Precache takes a file of that name as complete.
    fclose(download_file_);
    download_file_ = nullptr;
    const std::string path = opts_.game_dir + "/" + download_name_;
    download_name_.clear();
    if (rename((path + ".tmp").c_str(), path.c_str()) != 0)
        return false;
    log.done = true;
    log.path = path;
    FinishPrecache();
    return true;
}

bool TestClient::ParseFrame(::Block* b, PacketLog& log)
{
    DemoState* ds = rx_.state.get();
    int64_t frame = 0, delta = -1;
    int arealen = 0;
    uint8_t areabits[256];
    if (DM2_ReadFrame(b, &ds->serverdata, &frame, &delta, &arealen, areabits, nullptr, nullptr) < 0)
        return false;
    FrameLog fl;
    fl.frame = frame;
    fl.delta = delta;
    fl.packet = rx_.packets.size() - 1;

    // As a stock client: a delta number of 0 or below means a full frame.
    const DemoFrame* old = nullptr;
    if (delta > 0) {
        // When the base is gone, the frame is still decoded, on an empty one, so that reading can
        // reach the messages behind it; delta_ok keeps it from serving as a base itself.
        old = rx_.Frame(delta);
        if (!old)
            fl.delta_ok = false;
    }
    // A frame numbered below 0 (sent before the server has played any) is
    // decoded aside: it can be no base for later deltas.
    DemoFrame& cur = frame < 0 ? *rx_.scratch : ds->frames[frame & UPDATE_MASK];
    PlayerState scratch_ps{};
    PlayerState& ps = frame < 0 ? scratch_ps : rx_.ps[frame & UPDATE_MASK];
    // Starts from a copy of the base, to which the packet then applies its changes. When base and
    // new frame share a slot, the data is already in place. For a full frame present is cleared
    // but entities is not, so an entity's fields mean nothing without its bit.
    if (old && old != &cur) {
        memcpy(cur.entities, old->entities, sizeof cur.entities);
        memcpy(cur.present, old->present, sizeof cur.present);
        ps = rx_.ps[delta & UPDATE_MASK];
    } else if (!old) {
        memset(cur.present, 0, sizeof cur.present);
        ps = PlayerState{};
    }
    cur.serverframe = frame;
    memset(cur.areabits, 0, sizeof cur.areabits);
    memcpy(cur.areabits, areabits, size_t(arealen < MAX_AREABITS ? arealen : MAX_AREABITS));

    bool ok = true;
    // Looks at the id before consuming it, because this part or the next may be missing. Both ids
    // are logged here since ParseMessages does not see them.
    if (b->readpos < b->length && b->data[b->readpos] == SVC_PLAYERINFO) {
        ReadByte(b);
        log.ids.push_back(SVC_PLAYERINFO);
        fl.playerinfo = true;
        if (DM2_ReadPS(b, &ps) < 0)
            ok = false;
    }
    if (ok && b->readpos < b->length && b->data[b->readpos] == SVC_PACKETENTITIES) {
        ReadByte(b);
        log.ids.push_back(SVC_PACKETENTITIES);
        fl.packetentities = true;
        for (;;) {
            int n = DM2_ReadPacketEntity(b, &cur, &ds->baseline);
            if (n == 0)
                break;
            if (n < 0) {
                ok = false;
                break;
            }
        }
    }
    fl.entities = CountPresent(cur);
    // Frame then returns null for this number, so BuildMove acknowledges -1 and later deltas
    // cannot build on it. The log entry is still added.
    if (!ok || !fl.delta_ok || frame < 0)
        cur.serverframe = -1; // not a base for later deltas
    rx_.frames.push_back(fl);
    return ok;
}

void TestClient::ParseMessages(::Block* b, PacketLog& log)
{
    DemoState* ds = rx_.state.get();
    char text[4096];
    // Messages carry no common length field, so once one fails to decode, the start of the next is
    // unknown and the rest of the packet is given up.
    while (b->readpos < b->length) {
        const int id = ReadByte(b);
        log.ids.push_back(id);
        bool ok = true;
        switch (id) {
        case SVC_NOP: ++rx_.nops; break;
        case SVC_DISCONNECT:
            ++rx_.disconnects;
            // The rest of the packet is left unread. With connected_ false, Poll sends nothing by
            // itself and ProcessSequenced ignores what still arrives.
            connected_ = begun_ = false;
            return;
        case SVC_RECONNECT:
            ++rx_.reconnects;
            connected_ = begun_ = false;
            return;
        case SVC_PRINT: {
            int level = 0;
            ok = DM2_ReadPrint(b, &level, text, sizeof text) >= 0;
            if (ok)
                rx_.prints.push_back({level, text, rx_.packets.size() - 1});
            break;
        }
        case SVC_STUFFTEXT:
            ok = DM2_ReadGenericString(b, text, sizeof text) >= 0;
            if (ok) {
                rx_.stuffs.emplace_back(text);
                HandleStuff(text);
            }
            break;
        case SVC_CENTERPRINT:
            ok = DM2_ReadGenericString(b, text, sizeof text) >= 0;
            if (ok)
                rx_.centerprints.emplace_back(text);
            break;
        case SVC_LAYOUT:
            ok = DM2_ReadGenericString(b, text, sizeof text) >= 0;
            if (ok)
                rx_.layouts.emplace_back(text);
            break;
        case SVC_SERVERDATA: {
            // Decoded into a local first, so a failed read leaves the old level alone, and stored
            // after Reset, which reinitialises the state. ds stays valid because Reset works on
            // the same allocation.
            Serverdata sd{};
            ok = DM2_ReadServerdata(b, &sd) >= 0;
            if (ok) {
                // A new level: what the client held belongs to the old one.
                rx_.Reset();
                ds->serverdata = sd;
                rx_.have_serverdata = true;
            }
            break;
        }
        case SVC_CONFIGSTRING: {
            int index = 0;
            ok = DM2_ReadConfigstring(b, &index, reinterpret_cast<char*>(strbuf_.data())) >= 0;
            if (!ok)
                break;
            const char* s = reinterpret_cast<const char*>(strbuf_.data());
            rx_.configstrings[index] = s;
            rx_.configstring_order.push_back(index);
            rx_.configstring_log.emplace_back(index, s);
            if (index >= 0 && index < MAX_CONFIGSTRINGS) {
                char* dst = ds->configstrings[index];
                // A long text may run on into the slots after its own, as status bar layouts do,
                // and is cut at the end of the whole table. In the last slot room is CS_SIZE, so
                // CS_SIZE - 1 characters and the terminator fit.
                size_t room = size_t(MAX_CONFIGSTRINGS - index) * CS_SIZE;
                size_t n = strnlen(s, room - 1);
                memcpy(dst, s, n);
                dst[n] = 0;
            }
            break;
        }
        case SVC_SPAWNBASELINE: {
            int n = DM2_ReadBaselineEntity(b, &ds->baseline);
            ok = n >= 0;
            if (ok)
                rx_.baseline_order.push_back(n);
            break;
        }
        case SVC_INVENTORY:
            ok = DM2_ReadInventory(b, nullptr) >= 0;
            ++rx_.inventories;
            break;
        case SVC_SOUND: {
            Sound s{};
            ok = DM2_ReadSound(b, &s.index, &s.volume, &s.attenuation, &s.offset, &s.entity, &s.channel, s.pos,
                               &s.has_pos) >= 0;
            if (ok)
                rx_.sounds.push_back(s);
            break;
        }
        case SVC_TEMP_ENTITY: {
            TempEntity te{};
            ok = DM2_ReadTempEntity(b, &ds->serverdata, &te) >= 0;
            if (ok)
                rx_.temp_entities.push_back(te);
            break;
        }
        case SVC_MUZZLEFLASH:
        case SVC_MUZZLEFLASH2:
            ok = DM2_ReadMuzzleflash(b, nullptr, nullptr) >= 0;
            ++rx_.muzzleflashes;
            break;
        case SVC_FRAME: ok = ParseFrame(b, log); break;
        case SVC_DOWNLOAD: ok = ParseDownload(b); break;
        default: ok = false; break; // out-of-place frame data or an unknown id
        }
        // A reader that reported success but ran past the end of the packet counts as an error
        // too.
        if (!ok || ReadOverflow(b)) {
            log.parse_error = true;
            ++rx_.parse_errors;
            return;
        }
    }
}

} // namespace cinetest
