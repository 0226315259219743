// Client messages, the sign-on sequence and the string commands of a client.
//
// The sign-on: the first reply (server data and the first configstrings) is
// reliable and goes out with the answer to "connect". Once the client has it,
// the rest of the configstrings and the baselines follow at once, several
// datagrams on their way together. Each such piece ends in a stuffed command
// that a stock client answers with a request naming the piece's end
// ("configstrings N", "baselines N"; the last one "precache", answered with
// "begin"), so the requests tell the server which pieces arrived; one that
// stays unanswered for a round trip goes out again. A stock client signing on
// sends a packet only when it has a command or once a second, so nothing of
// the sign-on waits for one of those: every piece carries its own question.
#include "server/net/signon.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/dm2_header.h"
#include "common/hooks.h"
#include "server/core/timeline.h"
#include "server/net/clients.h"
#include "server/net/download.h"
#include "server/net/net.h"

ClientEvents client_events;

namespace {

// The sign-on's index space: the configstrings, then the baselines.
constexpr int kBaselines = MAX_CONFIGSTRINGS;
constexpr int kSignonEnd = MAX_CONFIGSTRINGS + MAX_EDICTS;
// Room kept in a sign-on datagram for the stuffed command that ends it.
constexpr uint64_t kStuffRoom = 32;
// String commands run per packet, as stock servers allow; the rest of a packet
// stuffed with commands is read and ignored, so one client cannot spend the
// turn of every other client on menu or sign-on work. A client answering a
// whole sign-on at once sends one request per piece, which do not count.
constexpr int kStringCmdsPerPacket = 8;

// How long the last piece waits for its answer before it goes out again.
constexpr uint64_t kLoadWait = 250;

uint8_t scratch_storage[MAX_DEMO_BLOCK];
uint8_t piece_storage[MAX_PAYLOAD];

// Whether the packet being parsed carried "new".
bool new_seen;

void Stuff(Block* b, const char* text)
{
    WriteByte(b, SVC_STUFFTEXT);
    DM2_WriteGenericString(b, text);
}

bool Changed(const Client* cl, int index) { return (cl->signon_changed[index >> 3] >> (index & 7)) & 1; }
void ClearChanged(Client* cl, int index) { cl->signon_changed[index >> 3] &= uint8_t(~(1u << (index & 7))); }

// One configstring as the client's timeline holds it now (empty ones too: a
// change may have cleared it); a long one runs on into the slots after it.
void WriteCurrentConfigstring(const Client* cl, Block* b, int index)
{
    const DemoState* ds = DemoOf(cl);
    const char* text = ds->configstrings[index];
    const size_t n = strnlen(text, sizeof ds->configstrings - size_t(index) * CS_SIZE);
    WriteByte(b, SVC_CONFIGSTRING);
    WriteShort(b, index);
    BlockWrite(b, text, n);
    WriteByte(b, 0);
}

// Writes the messages of the sign-on from `first` on into b while they fit in
// `room` bytes (the configstrings there are, then the baselines there are);
// returns where it stopped. A message too long for any datagram is skipped.
int AppendRange(Client* cl, Block* b, uint64_t room, int first, int end)
{
    const DemoState* ds = DemoOf(cl);
    Block scratch;
    int i = first < 0 ? 0 : first;
    while (i < end) {
        BlockInit(&scratch, scratch_storage, sizeof scratch_storage);
        const int next = i < kBaselines ? DM2_WriteConfigstrings(&scratch, ds->configstrings, i, 0)
                                        : kBaselines + DM2_WriteBaselines(&scratch, &ds->baseline, i - kBaselines, 0);
        // Nothing more in this part: on to the next part, or done.
        if (scratch.length == 0) {
            i = i < kBaselines ? kBaselines : kSignonEnd;
            continue;
        }
        if (scratch.length > uint64_t(MAX_PAYLOAD) - kStuffRoom) {
            Com_Printf("%s: sign-on message %d too long for a packet, skipped\n", cl->name, i);
        } else if (b->length + scratch.length > room) {
            return i;
        } else {
            BlockWrite(b, scratch.data, scratch.length);
        }
        i = next;
    }
    return end;
}

// The configstrings below `below` that changed after the client was sent
// them, as they are now, while they fit in `room`; the rest wait.
void AppendChanged(Client* cl, Block* b, uint64_t room, int below)
{
    if (below > MAX_CONFIGSTRINGS)
        below = MAX_CONFIGSTRINGS;
    for (int w = 0; w < (below + 7) / 8; w++) {
        if (!cl->signon_changed[w])
            continue;
        for (int i = w * 8; i < w * 8 + 8 && i < below; i++) {
            if (!Changed(cl, i))
                continue;
            uint8_t storage[MAX_PAYLOAD + CS_SIZE * 32];
            Block one;
            BlockInit(&one, storage, sizeof storage);
            WriteCurrentConfigstring(cl, &one, i);
            if (b->length + one.length > room)
                return;
            BlockWrite(b, one.data, one.length);
            ClearChanged(cl, i);
        }
    }
}

// The stuffed command that ends a piece: the request that names its end.
void Question(const Client* cl, Block* b, int end)
{
    char text[48];
    if (end >= kSignonEnd)
        snprintf(text, sizeof text, "precache %d\n", SpawnCountOf(cl));
    else if (end >= kBaselines)
        snprintf(text, sizeof text, "cmd baselines %d\n", end - kBaselines);
    else
        snprintf(text, sizeof text, "cmd configstrings %d\n", end);
    Stuff(b, text);
}

// Builds piece p (first set; end set too when it is sent again) and sends it.
// A new piece takes what fits; one sent again holds its range as it is now,
// and configstrings of it that no longer fit wait for the client's begin.
void SendPiece(Client* cl, SignonPiece* p, bool again)
{
    Block b;
    BlockInit(&b, piece_storage, sizeof piece_storage);
    const uint64_t room = MAX_PAYLOAD - kStuffRoom;
    // The range first, so that every piece gets on; then, in the room left,
    // the configstrings that changed after they went out.
    const int stop = AppendRange(cl, &b, room, p->first, again ? p->end : kSignonEnd);
    AppendChanged(cl, &b, room, p->first);
    if (!again) {
        p->end = int16_t(stop);
    } else {
        for (int i = stop; i < p->end && i < kBaselines; i++)
            if (DemoOf(cl)->configstrings[i][0])
                cl->signon_changed[i >> 3] |= uint8_t(1u << (i & 7));
    }
    // What it holds is current: changes before now need not follow.
    for (int i = p->first; i < stop && i < kBaselines; i++)
        ClearChanged(cl, i);
    Question(cl, &b, p->end);
    p->sent = Net_Clock();
    p->resends += again;
    Chan_SendUnreliable(server.socket, b.data, b.length, &cl->chan);
}

bool AllAnswered(const Client* cl)
{
    if (cl->signon_next < kSignonEnd)
        return false;
    for (const SignonPiece& p : cl->signon_pieces)
        if (p.end != 0)
            return false;
    return true;
}

void Enter(Client* cl)
{
    cl->state = CS_ACTIVE;
    cl->signon_begun = 0;
    // What changed after its piece went out reaches the client before its first frame.
    for (int i = 0; i < MAX_CONFIGSTRINGS; i++)
        if (Changed(cl, i)) {
            WriteCurrentConfigstring(cl, &cl->reliable, i);
            ClearChanged(cl, i);
        }
    if (client_events.begin)
        client_events.begin(cl);
}

// Sends new pieces while there is room on the way and sign-on left.
void SendPieces(Client* cl)
{
    if (cl->signon_next < 0)
        return;
    for (SignonPiece& p : cl->signon_pieces) {
        if (cl->signon_next >= kSignonEnd)
            break;
        if (p.end != 0)
            continue;
        p = SignonPiece{int16_t(cl->signon_next), 0, 0, 0};
        SendPiece(cl, &p, false);
        cl->signon_next = p.end;
    }
    if (cl->signon_next >= kSignonEnd)
        cl->state = CS_BASELINES; // the last question is "precache"
    if (cl->signon_begun && AllAnswered(cl))
        Enter(cl);
}

// A request naming the end of a piece: that piece arrived.
void Answered(Client* cl, int end)
{
    for (SignonPiece& p : cl->signon_pieces)
        if (p.end != 0 && p.end == end) {
            p = SignonPiece{};
            SendPieces(cl);
            return;
        }
}

void NewCommand(Client* cl)
{
    Serverdata sd = DemoOf(cl)->serverdata;
    sd.protocol = cl->protocol;
    sd.attract = 0;
    sd.playernum = int16_t(NO_BODY_PLAYERNUM);
    cl->state = CS_SERVERDATA;
    cl->signon_prompted = 0;
    cl->signon_begun = 0;
    for (SignonPiece& p : cl->signon_pieces)
        p = SignonPiece{};
    // The sign-on sends the configstrings as they are when it writes them.
    memset(cl->signon_changed, 0, sizeof cl->signon_changed);
    // The first reply, reliable: everything after it depends on the server data.
    Block* rel = &cl->reliable;
    WriteByte(rel, SVC_SERVERDATA);
    DM2_WriteServerdata(rel, &sd);
    // With whatever waits ahead of it in the queue, it leaves in one datagram.
    const int n = AppendRange(cl, rel, MAX_PAYLOAD - kStuffRoom, 0, kBaselines);
    cl->signon_first_end = n;
    cl->signon_next = -1;
    Question(cl, rel, n);
}

void NewRequest(Client* cl)
{
    new_seen = true;
    if (!server.loaded)
        return; // nothing to sign on to (a level that could not be read)
    if (cl->signon_stood_in) {
        cl->signon_stood_in = 0;
        return; // its late copy: the reply went out already
    }
    NewCommand(cl);
}

void ConfigstringsCommand(Client* cl) { Answered(cl, atoi(Cmd_Argv(1))); }
void BaselinesCommand(Client* cl) { Answered(cl, kBaselines + atoi(Cmd_Argv(1))); }

void BeginCommand(Client* cl)
{
    if (Cmd_Argc() > 2)
        return;
    if (Cmd_Argc() == 2 && atoi(Cmd_Argv(1)) != SpawnCountOf(cl)) {
        // Loaded for another level (the map changed meanwhile): start again.
        Com_Printf("%s: begin from a different level, sign-on restarted\n", cl->name);
        cl->state = CS_CONNECTED;
        NewCommand(cl);
        return;
    }
    Answered(cl, kSignonEnd);
    cl->signon_begun = 1;
    if (AllAnswered(cl))
        Enter(cl);
}

// A client fetches the map only after the last piece's "precache": a
// download request answers that piece as "begin" would.
void DownloadCommand(Client* cl)
{
    if (cl->state == CS_BASELINES)
        Answered(cl, kSignonEnd);
    Download_Command(cl);
}

// Sent by stock clients that took the server data for a cinematic, and by
// clients whose intermission ends: there is no next server to go to.
void NextserverCommand(Client*) {}

// String commands of the connection itself. A row applies to a client in one
// of its states; with another argument count (argc, -1 any) the command is
// ignored. Commands no row applies to are spectator commands once the client
// has its baselines, and are ignored before.
struct ClientCommand {
    const char* name;
    int first_state, last_state;
    int argc;
    void (*run)(Client* cl);
    bool signon; // a sign-on request: not counted against the per-packet limit
};
constexpr ClientCommand kClientCommands[] = {
    {"disconnect", CS_FREE, CS_ACTIVE, -1, DisconnectClient, false},
    {"nextserver", CS_FREE, CS_ACTIVE, -1, NextserverCommand, false},
    {"new", CS_CONNECTED, CS_CONNECTED, 1, NewRequest, true},
    {"configstrings", CS_SERVERDATA, CS_BASELINES, 2, ConfigstringsCommand, true},
    {"baselines", CS_SERVERDATA, CS_BASELINES, 2, BaselinesCommand, true},
    {"begin", CS_BASELINES, CS_BASELINES, -1, BeginCommand, true},
    // Downloads go on in any state: a client fetches the map while signing on.
    {"download", CS_CONNECTED, CS_ACTIVE, -1, DownloadCommand, false},
    {"nextdl", CS_CONNECTED, CS_ACTIVE, -1, Download_Next, false},
};

bool IsSignonRequest(const char* cmd)
{
    for (const ClientCommand& c : kClientCommands)
        if (c.signon && strcmp(cmd, c.name) == 0)
            return true;
    return false;
}

// After a packet of the client: the first reply acknowledged starts the
// pieces; a client told to ask for the sign-on whose acknowledgement came
// without the request has lost it on the way (a stock client would send it
// again only a second or two later): the server stands in for it, and the
// late copy is ignored.
//
// A client signing on can have one reliable message on its way, and its
// requests for the pieces queue behind it; it sends a packet while some
// wait, or once a second. Every packet of it is acknowledged at once when
// nothing else goes to it (nothing would until a piece is sent again), so
// that it learns of a lost message of its own and sends it again.
void AfterPacket(Client* cl, uint64_t sent_before)
{
    const bool all_acked = cl->chan.reliable_pending == 0 && cl->reliable.length == 0;
    if (all_acked && cl->state == CS_SERVERDATA && cl->signon_next < 0) {
        cl->signon_next = cl->signon_first_end;
        SendPieces(cl);
    } else if (all_acked && cl->state == CS_CONNECTED && cl->signon_prompted && !new_seen && server.loaded) {
        cl->signon_stood_in = 1;
        NewCommand(cl);
        if (client_events.send_now)
            client_events.send_now(cl);
    }
    if (cl->state >= CS_CONNECTED && cl->state < CS_ACTIVE && cl->reliable.length == 0 &&
        cl->chan.outgoing_sequence == sent_before)
        Chan_SendUnreliable(server.socket, nullptr, 0, &cl->chan);
}

} // namespace

void ReadDeltaUsercmd(Block* msg, UserCmd* cmd)
{
    int bits = ReadByte(msg);
    if (bits & 0x01)
        cmd->angles[0] = int16_t(ReadShort(msg));
    if (bits & 0x02)
        cmd->angles[1] = int16_t(ReadShort(msg));
    if (bits & 0x04)
        cmd->angles[2] = int16_t(ReadShort(msg));
    if (bits & 0x08)
        cmd->forwardmove = int16_t(ReadShort(msg));
    if (bits & 0x10)
        cmd->sidemove = int16_t(ReadShort(msg));
    if (bits & 0x20)
        cmd->upmove = int16_t(ReadShort(msg));
    if (bits & 0x40)
        cmd->buttons = uint8_t(ReadByte(msg));
    if (bits & 0x80)
        cmd->impulse = uint8_t(ReadByte(msg));
    cmd->msec = uint8_t(ReadByte(msg));
    cmd->lightlevel = uint8_t(ReadByte(msg));
}

void ParseClientPacket(Block* msg, Client* cl, uint32_t w1, uint32_t w2)
{
    const uint64_t sent_before = cl->chan.outgoing_sequence;
    if (!Chan_Accept(cl, w1, w2))
        return;
    new_seen = false;
    int string_cmds = 0;
    while (msg->readpos < msg->length) {
        if (cl->state == CS_FREE)
            return; // disconnected by an earlier message of this packet
        int id = ReadByte(msg);
        if (ReadOverflow(msg)) {
            Com_Printf("Illegible client packet (CLC id overflow)\n");
            return;
        }
        switch (id) {
        case CLC_NOP:
            break;
        case CLC_MOVE: {
            UserCmd cmd{};
            ReadByte(msg); // checksum, not checked
            uint32_t frame = ReadULong(msg);
            for (int k = 0; k < 3; k++)
                ReadDeltaUsercmd(msg, &cmd);
            if (ReadOverflow(msg)) {
                Com_Printf("Illegible client packet (CLC_MOVE overflow)\n");
                DropClient(cl);
                return;
            }
            cl->lastframe = frame;
            NoteAcknowledged(cl, frame, Net_Clock());
            if (client_events.move)
                client_events.move(cl, &cmd);
            break;
        }
        case CLC_USERINFO: {
            const char* text = ReadString(msg);
            if (ReadOverflow(msg)) {
                Com_Printf("Illegible client packet (CLC_USERINFO overflow)\n");
                DropClient(cl);
                return;
            }
            SetUserinfo(cl, text);
            break;
        }
        case CLC_STRINGCMD: {
            // A stock client sends its farewell without the terminator, as the
            // last bytes of the packet (after its reliable part, if any).
            static constexpr char kDisconnect[] = "disconnect";
            if (msg->length - msg->readpos == 10 &&
                memcmp(msg->data + msg->readpos, kDisconnect, 10) == 0) {
                DisconnectClient(cl);
                return;
            }
            const char* text = ReadString(msg);
            if (ReadOverflow(msg)) {
                Com_Printf("Illegible client packet (CLC_STRINGCMD overflow)\n");
                DropClient(cl);
                return;
            }
            Cmd_TokenizeString(text);
            if (Cmd_Argc() == 0 || !IsSignonRequest(Cmd_Argv(0) ? Cmd_Argv(0) : ""))
                if (++string_cmds > kStringCmdsPerPacket)
                    break;
            ExecuteClientCommand(cl);
            break;
        }
        default:
            Com_Printf("Illegible client packet (unknown CLC id %u)\n", unsigned(id));
            DropClient(cl);
            return;
        }
    }
    if (cl->state != CS_FREE)
        AfterPacket(cl, sent_before);
}

void ExecuteClientCommand(Client* cl)
{
    int argc = Cmd_Argc();
    if (argc == 0)
        return;
    const char* cmd = Cmd_Argv(0);
    for (const ClientCommand& c : kClientCommands)
        if (strcmp(cmd, c.name) == 0 && cl->state >= c.first_state && cl->state <= c.last_state) {
            if (c.argc < 0 || argc == c.argc)
                c.run(cl);
            return;
        }
    if ((cl->state == CS_BASELINES || cl->state == CS_ACTIVE) && client_events.command)
        client_events.command(cl);
}

void Signon_Start(Client* cl) { NewCommand(cl); }

void Signon_Reconnect(Client* cl)
{
    // "changing" takes a stock client out of the game but keeps it connected,
    // and "reconnect" then has it ask for the sign-on again over the same
    // channel, as on a stock server's map change: no new handshake.
    cl->state = CS_CONNECTED;
    Stuff(&cl->reliable, "changing\nreconnect\n");
    cl->signon_prompted = 1;
}

void Signon_Restart(Client* cl)
{
    RestartClient(cl);
    BlockPrintf(&cl->reliable, 2, "Server restart\n");
    Signon_Reconnect(cl);
}

void Signon_Resend(Client* cl, uint64_t now)
{
    if (cl->state == CS_FREE || cl->state == CS_ACTIVE)
        return;
    for (SignonPiece& p : cl->signon_pieces) {
        if (p.end == 0)
            continue;
        Channel timing = cl->chan;
        timing.resends = p.resends;
        uint64_t wait = Chan_ResendInterval(&timing);
        // The last piece is answered only once the client has loaded the map
        // (its "precache" makes it do so), which takes a while of its own.
        if (p.end >= kSignonEnd && wait < kLoadWait)
            wait = kLoadWait;
        if (now >= p.sent + wait)
            SendPiece(cl, &p, true);
    }
}

void Signon_Prod(Client* cl)
{
    // The question of the reliable message the client has not acknowledged,
    // once more and unreliably: if the message arrived and only the answer
    // was lost, the client asks again at once; if it did not arrive, its
    // answer to this one shows that, and the message goes out again.
    uint8_t storage[64];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    if (cl->state == CS_CONNECTED && cl->signon_prompted)
        Stuff(&b, "changing\nreconnect\n");
    else if (cl->state == CS_SERVERDATA && cl->signon_next < 0)
        Question(cl, &b, cl->signon_first_end);
    else
        return;
    Chan_SendUnreliable(server.socket, b.data, b.length, &cl->chan);
}

bool Signon_Hold(Client* cl, int index)
{
    if (cl->state < CS_SERVERDATA || cl->state > CS_BASELINES || index < 0 || index >= MAX_CONFIGSTRINGS)
        return false;
    cl->signon_changed[index >> 3] |= uint8_t(1u << (index & 7));
    return true;
}
