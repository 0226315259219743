// dm2info: looks inside DM2 demos and relay recordings.
//
//   dm2info [--messages] [--json] FILE...
//   dm2info --svg [--map BSP] FILE > match.svg
//
// A demo that does not decode to its end gets an error naming the file, the
// block and the byte offset, after everything decoded before the fault, and
// exit status 1; a file that cannot be read at all gets the system's reason
// and exit status 2. Data after the end marker (other recordings appended
// to the file, which playback never reaches) is warned about. Every block, header included, is walked with DM2_WalkBlock,
// which reads headers by the header reader's rules, so this tool agrees with
// playback on where the first frame block starts and on what a header refuses.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/block.h"
#include "common/dm2.h"
#include "common/dm2_walk.h"
#include "common/hooks.h"
#include "common/info.h"
#include "common/match_trace.h"
#include "common/pack.h"
#include "common/picture.h"
#include "common/zone.h"

// Reads recordings block by block and reports what they hold as text or JSON, or draws one as an
// SVG picture. For reports, main gives each file a fresh Report; Decode reads the length-prefixed
// blocks and hands them to DM2_WalkBlock, which calls back OnMessage, so that Track can count the
// message and PrintMessage can print it from the state just decoded. PrintJson or PrintText then
// renders the finished Report. The decoder state sits in file-level buffers that Decode resets, so
// files must be decoded one after another. Library messages go to stderr, which keeps them out of
// redirected output.
void Com_Printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Does not return. It ends the whole run with status 1, so files later on the command line are not
// looked at.
void Sys_Error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("dm2info: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

namespace {

// What main parsed from the command line. main refuses --svg together with the other two flags and
// --map without --svg, so Decode and the printers need not handle those mixes. map points into
// argv and is not owned.
struct Options {
    bool messages = false;
    bool json = false;
    bool svg = false;
    const char* map = nullptr;
};

// Message names as the JSON histogram spells them, in id order; ids 16 and 19
// are refused by the walker and never counted.
constexpr int kCountedIds[] = {
    SVC_SERVERDATA, SVC_CONFIGSTRING, SVC_SPAWNBASELINE, SVC_STUFFTEXT, SVC_FRAME,
    SVC_PLAYERINFO, SVC_PACKETENTITIES, SVC_PRINT, SVC_CENTERPRINT, SVC_SOUND,
    SVC_TEMP_ENTITY, SVC_MUZZLEFLASH, SVC_MUZZLEFLASH2, SVC_LAYOUT, SVC_INVENTORY,
    SVC_NOP, SVC_DISCONNECT, SVC_RECONNECT,
};

// One level of a recording. The frame numbers mean something only when has_frame is set, and
// has_serverdata tells a segment opened by early messages from one whose server data has already
// come.
struct Segment {
    std::string levelname;
    std::string map;
    int64_t first_frame = -1;
    int64_t last_frame = -1;
    bool has_frame = false;
    bool has_serverdata = false;
};

// Everything Decode learns about one file; the printers only read it. An empty error means the
// file decoded to its end. With an error set, the other fields still hold what came before the
// fault, and unreadable is never set without an error.
struct Report {
    std::string file;
    bool have_serverdata = false;
    Serverdata sd{};           // of the first level
    std::string map;           // configstring 33 of the first level
    std::string maxclients;    // configstring 30 of the first level
    std::string names[256];    // last name seen in each player slot of the first level
    int header_blocks = 0;
    int frame_blocks = 0;
    // Counts frame messages, not the span of frame numbers: a file holding just frames 10 and 50
    // has 2 frames and a duration of 0.2 s.
    int64_t frames = 0;
    int64_t first_frame = -1;
    int64_t last_frame = -1;
    // Track indexes this directly by message id, so SVC_FRAME has to stay the highest id the
    // walker delivers.
    int64_t counts[SVC_FRAME + 1] = {};
    std::vector<Segment> segments;
    std::string error;
    bool unreadable = false;      // the file itself could not be read
    uint64_t trailing_bytes = 0;  // after the end marker
    int trailing_recordings = 0;  // recordings starting there
    std::string warning;
};

// Text with every byte made printable: JSON escapes (high bytes as \u00XX,
// read as Latin-1) or C-like escapes for the terminal.
std::string Escape(const char* s, bool json)
{
    std::string out;
    char buf[8];
    // Bytes are read as unsigned. Through a signed char, byte 0xE9 would widen to 0xFFFFFFE9 and
    // its escape would no longer fit the buffer.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        unsigned c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\x%02x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string Quoted(const char* s, bool json)
{
    // Built by appending: GCC 12 at -O3 warns (-Wrestrict) about the inlined
    // literal + temporary concatenation.
    std::string out(1, '"');
    out += Escape(s, json);
    out += '"';
    return out;
}

// JSON has no spelling for NaN or infinity, so those become null, in text output too. Nine
// significant digits are enough to get the same float back: 0.1f prints as 0.100000001.
std::string Num(double v)
{
    if (!std::isfinite(v))
        return "null";
    char buf[32];
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Takes exactly three floats, giving [1,2,3] for JSON and (1 2 3) for text.
std::string Vec(const float* v, bool json)
{
    std::string s = json ? "[" : "(";
    for (int i = 0; i < 3; i++) {
        if (i)
            s += json ? "," : " ";
        s += Num(v[i]);
    }
    return s + (json ? "]" : ")");
}

std::string Int(int64_t v) { return std::to_string(v); }

// A byte outside the four known types gives the same word the printers use when there was no
// server data.
const char* TypeName(uint8_t attract)
{
    switch (attract) {
    case DEMO_NETWORK: return "Network";
    case DEMO_CLIENT: return "Client";
    case DEMO_SERVER: return "Server";
    case DEMO_RELAY: return "Relay";
    default: return "Unknown";
    }
}

// Context that travels through DM2_WalkBlock's user pointer to OnMessage. It owns none of its
// pointers. Decode sets the block number, offset and header flag before it walks a block, since
// Track and PrintMessage run inside that walk.
struct Walker {
    const Options* opt;
    Report* rep;
    DemoState* ds;
    int block;                 // 1-based number of the block being walked
    uint64_t block_offset;     // file offset of that block's length field
    bool in_header;            // the block is one of the file's header
};

// One "key=value" (text) or "\"key\":value" (JSON) pair appended to a line.
void Put(std::string& line, bool json, const char* key, const std::string& value)
{
    // The JSON form starts with a comma, so the line must already hold a member; PrintMessage's
    // opening part sees to that. The value is pasted as it is, so strings have to go through
    // Quoted first.
    if (json)
        line += std::string(",\"") + key + "\":" + value;
    else
        line += std::string(" ") + key + "=" + value;
}

// Runs after the walker has decoded the message into the demo state, which is why baselines,
// player states and entities can be read from there instead of from the message. The line is built
// whole and written with one call.
void PrintMessage(Walker* w, const DM2Message* m)
{
    const bool json = w->opt->json;
    DemoState* ds = w->ds;
    const char* name = DM2_MessageName(m->id);
    // The message offset counts from the block's contents, so the 4 steps over the length field: a
    // message 20 bytes into a block that starts at 1000 is at file offset 1024.
    uint64_t offset = w->block_offset + 4 + m->offset;
    // Messages of the file's header belong to no frame, so their column stays null or a dash.
    bool has_frame = !w->in_header && ds->current_frame >= 0;
    std::string line;
    if (json) {
        line = "{\"block\":" + Int(w->block) + ",\"offset\":" + Int(int64_t(offset)) +
               ",\"frame\":" + (has_frame ? Int(ds->current_frame) : "null") +
               ",\"target\":" + (m->player >= 0 ? Int(m->player) : "null") + ",\"id\":" + Int(m->id) + ",\"name\":\"" + name + "\"";
    } else {
        char head[96];
        // The column widths match the heading main prints. The strings made by Int live until the
        // end of this whole statement, so the pointers from c_str() are still valid inside the
        // call.
        snprintf(head, sizeof head, "%6d %9llu %7s %4s %-14s", w->block, (unsigned long long)offset,
                 has_frame ? Int(ds->current_frame).c_str() : "-",
                 m->player >= 0 ? Int(m->player).c_str() : "-", name);
        line = head;
    }
    switch (m->id) {
    case SVC_MUZZLEFLASH:
    case SVC_MUZZLEFLASH2:
        Put(line, json, "entity", Int(m->entity));
        Put(line, json, "flash", Int(m->flash));
        break;
    case SVC_TEMP_ENTITY:
        Put(line, json, "type", Int(m->te.type));
        Put(line, json, "pos", Vec(m->te.pos1, json));
        // Zero counts as no entity, so in JSON the key is then absent rather than null.
        if (m->te.entity)
            Put(line, json, "entity", Int(m->te.entity));
        break;
    case SVC_SOUND:
        Put(line, json, "sound", Int(m->sound));
        Put(line, json, "entity", Int(m->entity));
        Put(line, json, "channel", Int(m->channel));
        Put(line, json, "volume", Num(m->volume));
        Put(line, json, "attenuation", Num(m->attenuation));
        Put(line, json, "time_offset", Num(m->time_offset));
        Put(line, json, "origin", m->has_pos ? Vec(m->pos, json) : (json ? "null" : "-"));
        break;
    case SVC_PRINT:
        Put(line, json, "level", Int(m->level));
        Put(line, json, "text", Quoted(m->text, json));
        break;
    case SVC_LAYOUT:
    case SVC_STUFFTEXT:
    case SVC_CENTERPRINT:
        Put(line, json, "text", Quoted(m->text, json));
        break;
    case SVC_CONFIGSTRING:
        Put(line, json, "index", Int(m->index));
        Put(line, json, "text", Quoted(m->text, json));
        break;
    case SVC_SERVERDATA: {
        const Serverdata* sd = m->serverdata;
        Put(line, json, "protocol", Int(sd->protocol));
        Put(line, json, "relay_version", Int(sd->relay_version));
        Put(line, json, "attract", Int(sd->attract));
        Put(line, json, "gamedir", Quoted(sd->gamedir, json));
        Put(line, json, "playernum", Int(sd->playernum));
        Put(line, json, "levelname", Quoted(sd->levelname, json));
        break;
    }
    case SVC_SPAWNBASELINE:
        Put(line, json, "number", Int(m->index));
        Put(line, json, "origin", Vec(ds->baseline.entities[m->index].origin, json));
        break;
    case SVC_PLAYERINFO: {
        // A player state without a target, as in a client recording, is looked up in slot 0.
        const int p = m->player < 0 ? 0 : m->player;
        // Each slot keeps its states in a ring indexed by the low bits of the frame number, so
        // this entry is valid only while the frame is the current one.
        const PlayerState& ps = ds->players[p].ps[ds->current_frame & UPDATE_MASK];
        // Player origins are stored as integers in eighths of a unit: 1600 means 200.
        const float origin[3] = {ps.origin[0] * 0.125f, ps.origin[1] * 0.125f, ps.origin[2] * 0.125f};
        Put(line, json, "origin", Vec(origin, json));
        Put(line, json, "viewangles", Vec(ps.viewangles, json));
        Put(line, json, "pm_type", Int(ps.pm_type));
        Put(line, json, "gunindex", Int(ps.gunindex));
        break;
    }
    case SVC_PACKETENTITIES: {
        const DemoFrame* f = DM2_CurrentFrame(ds);
        Put(line, json, "count", Int(m->entity_count));
        std::string list = json ? "[" : "";
        for (int i = 0; i < m->entity_count; i++) {
            int n = m->entities[i];
            // The message lists the entities it touched. One that is listed but missing from the
            // resulting frame was removed by it, so in text "5,7-" means 5 was updated and 7 went
            // away.
            bool removed = !BitTest(f->present, n);
            if (json) {
                list += i ? ",{" : "{";
                list += "\"number\":" + Int(n) + ",\"origin\":" + Vec(f->entities[n].origin, true) +
                        ",\"removed\":" + (removed ? "true" : "false") + "}";
            } else {
                list += (i ? "," : "") + Int(n) + (removed ? "-" : "");
            }
        }
        Put(line, json, "entities", json ? list + "]" : list);
        break;
    }
    case SVC_FRAME:
        Put(line, json, "delta", Int(m->delta));
        // Asks the current level's server data rather than the report's copy, which stays with the
        // first level.
        if (ds->serverdata.attract == DEMO_RELAY)
            Put(line, json, "connected_bytes", Int(m->connected_len));
        break;
    default:
        break;
    }
    if (json)
        line += "}";
    line += "\n";
    fputs(line.c_str(), stdout);
}

// Level-wide bookkeeping for one message; messages of the first level also
// fill the report's header fields.
void Track(Walker* w, const DM2Message* m)
{
    Report* r = w->rep;
    // Header messages are counted here as well as those in frame blocks.
    r->counts[m->id]++;
    // Server data opens a new segment unless the last one is still waiting for its own. A
    // configstring ahead of the first server data opens a segment without has_serverdata, and the
    // server data then takes that one over; a second server data message adds a second segment.
    if (m->id == SVC_SERVERDATA) {
        // Messages before the first server data belong to its level.
        if (r->segments.empty() || r->segments.back().has_serverdata)
            r->segments.push_back(Segment{});
        r->segments.back().levelname = m->serverdata->levelname;
        r->segments.back().has_serverdata = true;
        if (!r->have_serverdata) {
            r->have_serverdata = true;
            r->sd = *m->serverdata;
        }
        return;
    }
    if (r->segments.empty())
        r->segments.push_back(Segment{}); // messages before any server data
    Segment& seg = r->segments.back();
    // Turns false for good at the second server data, which freezes the map, client limit and
    // names in the report's header fields.
    bool first_level = r->segments.size() == 1;
    if (m->id == SVC_FRAME) {
        if (!seg.has_frame)
            seg.first_frame = m->frame;
        seg.has_frame = true;
        seg.last_frame = m->frame;
        // First and last are meant in file order, not as the lowest and highest number. The frame
        // count is the test for the first one, so it must be raised after this check.
        if (r->frames == 0)
            r->first_frame = m->frame;
        r->last_frame = m->frame;
        r->frames++;
    } else if (m->id == SVC_CONFIGSTRING && m->player < 0) {
        // Only configstrings sent to everybody reach this point; one aimed at a single player
        // changes nothing in the report. The slot after CS_MODELS holds the map's file name.
        if (m->index == CS_MODELS + 1)
            seg.map = m->text;
        if (first_level && m->index == CS_MODELS + 1)
            r->map = m->text;
        if (first_level && m->index == CS_MAXCLIENTS)
            r->maxclients = m->text;
        // Negative for indexes below the skins. The range test comes first in the condition, so
        // the names array is not touched for other configstrings.
        int slot = m->index - CS_PLAYERSKINS;
        // An empty name leaves the old one in place. A player who leaves has the string cleared,
        // and this way is still listed.
        if (first_level && slot >= 0 && slot < 256 && *PlayerName(m->text))
            r->names[slot] = PlayerName(m->text);
    }
}

// The walker's callback; user must be the Walker that Decode passed in. Counting does not depend
// on --messages, so the option changes no totals.
int OnMessage(const DM2Message* m, void* user)
{
    Walker* w = static_cast<Walker*>(user);
    Track(w, m);
    if (w->opt->messages)
        PrintMessage(w, m);
    return 0;
}

// Ends in a colon and a space so that the reason can be appended directly. Decode later puts the
// file name in front, as in "a.dm2: block 3, byte offset 812: bad block length 0".
std::string Where(int block, uint64_t offset)
{
    return "block " + Int(block) + ", byte offset " + Int(int64_t(offset)) + ": ";
}

// Reads one block with its framing checked; 1 for a block, 0 at the end of
// the demo, -1 with *err set.
int ReadFramedBlock(PackHandle* f, Block* b, uint64_t* offset, int block, std::string* err)
{
    // The offset is set on each path, also when no block is returned, because Decode uses it for
    // error texts and to find where data after the end marker starts.
    int64_t pos = pftell(f);
    *offset = pos < 0 ? 0 : uint64_t(pos);
    // The comparison keeps the unsigned subtraction from wrapping to a huge number.
    uint64_t left = f->length > *offset ? f->length - *offset : 0;
    // A file that stops right after a block, with no end marker, counts as a normal end.
    if (left == 0)
        return 0;
    if (left < 4) {
        *err = Where(block, *offset) + "truncated block length (" + Int(int64_t(left)) + " bytes)";
        return -1;
    }
    uint32_t len = 0;
    if (pfread(&len, 1, 4, f) != 4) {
        *err = Where(block, *offset) + "read error";
        return -1;
    }
    // Tested before the range check so that the marker is never judged as a length.
    if (len == DM2_END_MARKER)
        return 0;
    // The size is that of the storage behind the block, so this test is what keeps the read below
    // inside the buffer.
    if (len == 0 || len > b->size) {
        *err = Where(block, *offset) + "bad block length " + Int(len);
        return -1;
    }
    // At least 4 bytes are left here, so the subtraction cannot wrap. With 100 bytes left, a block
    // of 97 is refused, since 96 follow the length field.
    if (len > left - 4) {
        *err = Where(block, *offset) + "block of " + Int(len) + " bytes, only " + Int(int64_t(left - 4)) +
               " left in the file";
        return -1;
    }
    BlockInit(b, b->data, b->size);
    if (pfread(b->data, 1, len, f) != len) {
        *err = Where(block, *offset) + "read error";
        return -1;
    }
    // Set only after a complete read, so the walker sees exactly the bytes that came from the
    // file.
    b->length = len;
    return 1;
}

// Matches the walker's error strings by their exact text, so one reworded there falls through to
// the last line. That line turns "sound" into "error reading sound message", and a missing reason
// into "error reading a message".
std::string WalkError(const DM2Walk& walk)
{
    const char* what = walk.error ? walk.error : "";
    const char* name = DM2_MessageName(walk.msg.id);
    if (strcmp(what, "message id") == 0)
        return "message id cut short by the end of the block";
    if (strcmp(what, "bad message id") == 0)
        return "unknown message id " + Int(walk.msg.id);
    if (strcmp(what, "header message") == 0)
        return std::string("message not allowed in the demo header (") + (name ? name : "?") + ")";
    if (strcmp(what, "header configstring") == 0)
        return "configstring does not fit the table (configstring)";
    return std::string("error reading ") + (*what ? what : "a") + " message";
}

// Shared by all files of a run. Decode points the state at the player array and the block at the
// storage, and resets them before reading.
DemoState g_state;
DemoPlayer g_players[MAX_RELAY_PLAYERS];
uint8_t g_storage[MAX_DEMO_BLOCK];

// Why a file cannot be read at all, in the system's words; empty when it can.
std::string Unreadable(const char* path)
{
    // stat follows symbolic links, so a link is judged by what it points to. errno is turned into
    // text at once, before another call can change it.
    struct stat st;
    if (stat(path, &st) != 0)
        return strerror(errno);
    if (S_ISDIR(st.st_mode))
        return strerror(EISDIR);
    // Refused before the open below, because opening a named pipe for reading would wait for a
    // writer.
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // Opened only to learn the system's reason, such as missing permission; a null from pfopen
    // carries none.
    FILE* f = fopen(path, "rb");
    if (!f)
        return strerror(errno);
    fclose(f);
    return "";
}

// What follows the end marker at `at`: bytes, and the recordings that start
// there (a block opening with the server data), which playback never reaches.
void ScanTrailing(PackHandle* f, uint64_t at, Report* r)
{
    r->trailing_bytes = f->length > at ? f->length - at : 0;
    uint64_t pos = at;
    // Each round seeks to its own position, since the round before read only the length and one
    // byte. A block at 500 with length 60 puts the next at 564. The scan stops quietly at whatever
    // does not look like a block, while trailing_bytes still covers everything up to the end of
    // the file.
    while (pos + 4 <= f->length) {
        uint32_t len = 0;
        uint8_t first = 0;
        if (pfseek(f, int64_t(pos), 0) != 0 || pfread(&len, 1, 4, f) != 4)
            break;
        // Recordings joined end to end have a marker between them, so it is stepped over.
        if (len == DM2_END_MARKER) {
            pos += 4;
            continue;
        }
        if (len == 0 || len > MAX_DEMO_BLOCK || pos + 4 + len > f->length || pfread(&first, 1, 1, f) != 1)
            break;
        // The first byte of a block is the id of its first message.
        r->trailing_recordings += first == SVC_SERVERDATA;
        pos += 4 + uint64_t(len);
    }
    if (r->trailing_bytes == 0)
        return;
    // Kept apart from error on purpose: main prints a warning but leaves the exit status alone.
    r->warning = Int(int64_t(r->trailing_bytes)) + " bytes after the end marker (byte offset " + Int(int64_t(at)) +
                 ")";
    if (r->trailing_recordings > 0)
        r->warning += ": " + Int(r->trailing_recordings) + " more recording" +
                      (r->trailing_recordings == 1 ? "" : "s") + ", which playback never reaches";
}

// Fills the report and, with --messages, prints lines while it walks. Once the file is open, each
// way out of the loop leads to the close below.
void Decode(const char* path, const Options& opt, Report* r)
{
    r->file = path;
    // Asked first so that the error can carry the system's words. The general text is for a file
    // that passed these checks and still did not open.
    const std::string why = Unreadable(path);
    PackHandle* f = why.empty() ? pfopen(path, "rb") : nullptr;
    if (!f) {
        r->error = r->file + ": cannot read it: " + (why.empty() ? "cannot be opened" : why);
        r->unreadable = true;
        return;
    }
    DemoState* ds = &g_state;
    DM2_Init(ds);
    // The players live outside the demo state, so they are cleared separately and attached after
    // DM2_Init.
    memset(g_players, 0, sizeof g_players);
    ds->players = g_players;
    ds->num_players = MAX_RELAY_PLAYERS;

    static DM2Walk walk;
    DM2_WalkInit(&walk, ds);
    walk.header = 1; // the file starts with its header
    bool first_header = true; // the header counted as such; later levels' are frame blocks
    Walker w{&opt, r, ds, 0, 0, true};
    Block b;
    BlockInit(&b, g_storage, sizeof g_storage);
    for (w.block = 1;; w.block++) {
        // Taken before the walk, because the walk itself may end the header.
        w.in_header = first_header;
        int got = ReadFramedBlock(f, &b, &w.block_offset, w.block, &r->error);
        if (got < 0)
            break;
        if (got == 0) {
            // Still being in a header when the blocks run out is an error even though the framing
            // was sound.
            if (walk.header)
                r->error = Where(w.block, w.block_offset) + "the demo ends inside its header";
            else if (w.block_offset + 4 < f->length)
                ScanTrailing(f, w.block_offset + 4, r);
            break;
        }
        // Callbacks run during this call, so the messages ahead of a fault are already counted and
        // printed when it fails. The failing block itself is not added to the block counts.
        if (DM2_WalkBlock(&walk, &b, OnMessage, &w) < 0) {
            r->error = Where(w.block, w.block_offset + 4 + walk.error_offset) + WalkError(walk);
            break;
        }
        (w.in_header ? r->header_blocks : r->frame_blocks)++;
        // Never goes back to true, even if a later level puts the walker in a header again. It
        // changes after the count, so the block in which the header ends is still a header block.
        first_header = first_header && walk.header;
    }
    pfclose(f);
    if (!r->error.empty())
        r->error = r->file + ": " + r->error;
}

// Converted to a number so that JSON gets a bare 8 rather than a string; text that does not start
// with a number gives 0.
std::string MaxClients(const Report& r, bool json)
{
    if (r.maxclients.empty())
        return json ? "null" : "-";
    return Int(atoi(r.maxclients.c_str()));
}

// Writes one object on one line with a fixed set of keys. Unknown values are null, except that a
// missing map is an empty string.
void PrintJson(const Report& r)
{
    const bool sd = r.have_serverdata;
    std::string s = "{\"file\":" + Quoted(r.file.c_str(), true);
    s += ",\"type\":\"" + std::string(sd ? TypeName(r.sd.attract) : "Unknown") + "\"";
    s += ",\"protocol\":" + (sd ? Int(r.sd.protocol) : "null");
    s += ",\"relay_version\":" + (sd ? Int(r.sd.relay_version) : "null");
    s += ",\"gamedir\":" + (sd ? Quoted(r.sd.gamedir, true) : "null");
    s += ",\"levelname\":" + (sd ? Quoted(r.sd.levelname, true) : "null");
    s += ",\"map\":" + Quoted(r.map.c_str(), true);
    s += ",\"maxclients\":" + MaxClients(r, true);
    s += ",\"players\":[";
    bool first = true;
    for (const std::string& n : r.names)
        if (!n.empty()) {
            if (!first)
                s += ',';
            s += Quoted(n.c_str(), true);
            first = false;
        }
    s += "],\"header_blocks\":" + Int(r.header_blocks) + ",\"frame_blocks\":" + Int(r.frame_blocks);
    s += ",\"first_frame\":" + (r.frames ? Int(r.first_frame) : "null");
    s += ",\"last_frame\":" + (r.frames ? Int(r.last_frame) : "null");
    char dur[32];
    // A frame lasts a tenth of a second, so 605 frames give 60.5.
    snprintf(dur, sizeof dur, "%.1f", double(r.frames) * 0.1);
    s += ",\"duration_s\":" + std::string(dur) + ",\"messages\":{";
    first = true;
    // Zero counts are written too, so each file has the same keys; the text report leaves them
    // out.
    for (int id : kCountedIds) {
        s += (first ? "\"" : ",\"") + std::string(DM2_MessageName(id)) + "\":" + Int(r.counts[id]);
        first = false;
    }
    s += "},\"segments\":[";
    first = true;
    for (const Segment& g : r.segments) {
        s += first ? "{" : ",{";
        s += "\"levelname\":" + Quoted(g.levelname.c_str(), true) + ",\"map\":" + Quoted(g.map.c_str(), true);
        s += ",\"first_frame\":" + (g.has_frame ? Int(g.first_frame) : "null");
        s += ",\"last_frame\":" + (g.has_frame ? Int(g.last_frame) : "null") + "}";
        first = false;
    }
    s += "],\"trailing_bytes\":" + Int(int64_t(r.trailing_bytes));
    s += ",\"trailing_recordings\":" + Int(r.trailing_recordings);
    s += ",\"warning\":" + (r.warning.empty() ? "null" : Quoted(r.warning.c_str(), true));
    s += ",\"error\":" + (r.error.empty() ? "null" : Quoted(r.error.c_str(), true)) + "}\n";
    fputs(s.c_str(), stdout);
}

std::string FrameRange(bool has, int64_t first, int64_t last)
{
    return has ? Int(first) + ".." + Int(last) : "-";
}

void PrintText(const Report& r)
{
    const bool sd = r.have_serverdata;
    std::string s = r.file + "\n";
    auto row = [&s](const char* key, const std::string& value) {
        char head[32];
        snprintf(head, sizeof head, "  %-15s", key);
        s += head + value + "\n";
    };
    // Nothing was decoded, so the other rows would only show defaults.
    if (r.unreadable) {
        row("error", r.error);
        fputs(s.c_str(), stdout);
        return;
    }
    row("type", sd ? TypeName(r.sd.attract) : "Unknown");
    row("protocol", sd ? Int(r.sd.protocol) : "-");
    row("relay version", sd ? Int(r.sd.relay_version) : "-");
    row("game dir", sd ? Quoted(r.sd.gamedir, false) : "-");
    row("level name", sd ? Quoted(r.sd.levelname, false) : "-");
    row("map", Quoted(r.map.c_str(), false));
    row("max clients", MaxClients(r, false));
    std::string players;
    for (const std::string& n : r.names)
        if (!n.empty())
            players += (players.empty() ? "" : ", ") + Quoted(n.c_str(), false);
    row("players", players.empty() ? "-" : players);
    row("header blocks", Int(r.header_blocks));
    row("frame blocks", Int(r.frame_blocks));
    row("frames", Int(r.frames) + " (" + FrameRange(r.frames > 0, r.first_frame, r.last_frame) + ")");
    char dur[32];
    snprintf(dur, sizeof dur, "%.1f s", double(r.frames) * 0.1);
    row("duration", dur);
    std::string hist;
    for (int id : kCountedIds)
        if (r.counts[id])
            hist += (hist.empty() ? "" : ", ") + std::string(DM2_MessageName(id)) + " " + Int(r.counts[id]);
    row("messages", hist.empty() ? "-" : hist);
    // A single level is already described by the rows above. Of several, only the first row
    // carries the label.
    if (r.segments.size() > 1)
        for (size_t i = 0; i < r.segments.size(); i++) {
            const Segment& g = r.segments[i];
            row(i ? "" : "levels", Quoted(g.levelname.c_str(), false) + " " + Quoted(g.map.c_str(), false) +
                                       " frames " + FrameRange(g.has_frame, g.first_frame, g.last_frame));
        }
    if (!r.warning.empty())
        row("warning", r.warning);
    if (!r.error.empty())
        row("error", r.error);
    fputs(s.c_str(), stdout);
}

constexpr const char* kUsage =
    "usage: dm2info [--messages] [--json] FILE...\n"
    "       dm2info --svg [--map BSP] FILE > match.svg\n"
    "\n"
    "Prints what each Quake II demo or relay recording holds: type, protocol,\n"
    "game directory, level, map, players, blocks, frames, duration and a count\n"
    "of its messages.\n"
    "  --messages  every message, one a line\n"
    "  --json      one JSON object per file (and per message with --messages)\n"
    "  --svg       the match picture (SVG): the map's outline, each player's path,\n"
    "              the frags and the frags over time; the map is found beside the\n"
    "              recording (<game>/demos/FILE: <game>/maps/, archives first)\n"
    "  --map BSP   the map file to draw the picture on\n"
    "Exit status: 0 when every file decodes to its end, 1 when one is damaged\n"
    "(the error names the block and byte offset), 2 when one cannot be read.\n";

// Goes to stderr with status 2, the status of an unreadable file, while --help prints the same
// text to stdout and succeeds.
int Usage()
{
    fputs(kUsage, stderr);
    return 2;
}

// The match picture of one recording on standard output. Its map is the
// one given, else the one its header names, looked up in the game directory
// the recording sits in (<game>/demos/...), archives first, as the server
// would; without it the picture has no outline.
int WriteSvg(const char* path, const char* map_path)
{
    PackHandle* f = pfopen(path, "rb");
    if (!f) {
        fprintf(stderr, "dm2info: %s: cannot be read\n", path);
        return 2;
    }
    MatchTrace trace;
    const bool read = MatchTrace_Read(f, &trace);
    pfclose(f);
    if (!read) {
        fprintf(stderr, "dm2info: %s: not a readable recording\n", path);
        return 1;
    }
    std::string game = path;
    // The last match counts: games/baseq2/demos/a.dm2 gives games/baseq2. A plain demos/a.dm2 has
    // no leading slash, finds nothing and gives the current directory, which is right for it.
    size_t at = game.rfind("/demos/");
    game = at == std::string::npos ? "." : game.substr(0, at);
    // Has to come before the map is opened, since a map named by the recording is looked up in
    // this directory.
    AddPackDir(game.c_str(), PACKDIR_SEARCH | PACKDIR_ARCHIVES);
    PackHandle* m = map_path ? pfopen(map_path, "rb") : pfopen(trace.map.c_str(), "pvrb");
    // Starts zeroed, so data is null at Z_Free when no map was read.
    Block bytes{};
    MapOutline outline;
    // The tests run left to right and stop at the first failure, so a null handle is never read.
    // Failing here only warns, and the picture is drawn without an outline.
    if (!m || Pack_ReadAll(m, &bytes) < 0 || !Picture_OutlineFromFile(bytes.data, size_t(bytes.length), &outline))
        fprintf(stderr, "dm2info: map %s not found or unreadable: the picture has no outline\n",
                map_path ? map_path : trace.map.c_str());
    pfclose(m);
    Z_Free(bytes.data);
    fputs(Picture_MatchSvg(trace, &outline).c_str(), stdout);
    // An incomplete recording still gets its picture; the status is what tells the caller.
    return trace.complete ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    std::vector<const char*> files;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        if (!options_done && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)) {
            fputs(kUsage, stdout);
            return 0;
        }
        // A --map with no value after it fails its own test and ends up in the unknown option
        // branch. A lone "-" is taken as a file name, and options may also follow files.
        if (!options_done && strcmp(argv[i], "--messages") == 0)
            opt.messages = true;
        else if (!options_done && strcmp(argv[i], "--json") == 0)
            opt.json = true;
        else if (!options_done && strcmp(argv[i], "--svg") == 0)
            opt.svg = true;
        else if (!options_done && strcmp(argv[i], "--map") == 0 && i + 1 < argc)
            opt.map = argv[++i];
        else if (!options_done && strcmp(argv[i], "--") == 0)
            options_done = true;
        else if (!options_done && argv[i][0] == '-' && argv[i][1])
            return Usage();
        else
            files.push_back(argv[i]);
    }
    if (files.empty() || (opt.svg && (files.size() != 1 || opt.messages || opt.json)) || (opt.map && !opt.svg))
        return Usage();
    if (opt.svg)
        return WriteSvg(files[0], opt.map);
    int status = 0;
    for (const char* path : files) {
        Report r;
        if (opt.messages && !opt.json)
            printf("%s\n %5s %9s %7s %4s %-14s\n", path, "block", "offset", "frame", "tgt", "message");
        // Empties the buffer before decoding, so that anything the library writes to stderr
        // appears after the heading when both go to one terminal.
        fflush(stdout);
        Decode(path, opt, &r);
        if (opt.json)
            PrintJson(r);
        else
            PrintText(r);
        fflush(stdout);
        if (!r.warning.empty())
            fprintf(stderr, "dm2info: %s: warning: %s\n", r.file.c_str(), r.warning.c_str());
        // The error text already starts with the file name, so unlike the warning it is printed
        // without one.
        if (!r.error.empty()) {
            fprintf(stderr, "dm2info: %s\n", r.error.c_str());
            // Unreadable outranks damaged.
            const int s = r.unreadable ? 2 : 1;
            status = s > status ? s : status;
        }
    }
    return status;
}
