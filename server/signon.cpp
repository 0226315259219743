// Client messages, the sign-on sequence and the per-turn send step.
#include "server/signon.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cmd.h"
#include "common/dm2_frame.h"
#include "common/dm2_header.h"
#include "common/hooks.h"
#include "common/sys.h"
#include "server/clients.h"
#include "server/cull.h"
#include "server/download.h"
#include "server/net.h"
#include "server/spectator.h"
#include "server/view.h"

namespace {

// Room kept in a sign-on reply for the stuffed command that ends it.
constexpr uint64_t kStuffRoom = 32;
constexpr uint64_t kChunkLimit = 1024;
// String commands run per packet, as stock servers allow; the rest of a packet
// stuffed with commands is read and ignored, so one client cannot spend the
// turn of every other client on menu or sign-on work.
constexpr int kStringCmdsPerPacket = 8;

uint8_t packet_storage[MAX_MSGLEN];
uint8_t scratch_storage[MAX_DEMO_BLOCK];

void Stuff(Client* cl, const char* text)
{
    WriteByte(&cl->reliable, SVC_STUFFTEXT);
    DM2_WriteGenericString(&cl->reliable, text);
}

// Appends one chunk of messages produced one at a time by `one` (which writes the
// message at index i into a scratch block and returns the next index) while the
// reliable block has been asked to hold no more than the chunk limit. Unlike a
// plain size limit this never lets the message after the limit overflow the
// 1400-byte block: a message that does not fit ends the chunk, and one that could
// not fit even into an empty block is skipped (it could never be sent).
template <typename WriteOne>
int AppendChunk(Client* cl, int i, int end, WriteOne one)
{
    Block* rel = &cl->reliable;
    Block scratch;
    while (i < end) {
        if (rel->attempted > kChunkLimit)
            return i;
        BlockInit(&scratch, scratch_storage, sizeof scratch_storage);
        int next = one(&scratch, i);
        if (scratch.length == 0)
            return next; // nothing left to write
        if (scratch.length + kStuffRoom > rel->size) {
            Com_Printf("%s: sign-on message %d too long for a packet, skipped\n", cl->name, i);
        } else if (rel->length + scratch.length + kStuffRoom > rel->size) {
            return i;
        } else {
            BlockWrite(rel, scratch.data, scratch.length);
        }
        i = next;
    }
    return i;
}

void SendConfigstrings(Client* cl, int first)
{
    if (first < 0)
        first = 0;
    int n = AppendChunk(cl, first, MAX_CONFIGSTRINGS, [](Block* b, int i) {
        return DM2_WriteConfigstrings(b, demostate.configstrings, i, 0);
    });
    char text[64];
    if (n >= MAX_CONFIGSTRINGS) {
        Stuff(cl, "cmd baselines 0\n");
        cl->state = CS_CONFIGSTRINGS;
    } else {
        snprintf(text, sizeof text, "cmd configstrings %d\n", n);
        Stuff(cl, text);
    }
}

void SendBaselines(Client* cl, int first)
{
    if (first < 0)
        first = 0;
    int n = AppendChunk(cl, first, MAX_EDICTS, [](Block* b, int i) {
        return DM2_WriteBaselines(b, &demostate.baseline, i, 0);
    });
    if (n >= MAX_EDICTS) {
        // With the level's number a stock client runs its download step and
        // map check, then answers "begin <number>".
        char text[32];
        snprintf(text, sizeof text, "precache %d\n", server.spawncount);
        Stuff(cl, text);
        cl->state = CS_BASELINES;
    } else {
        char text[64];
        snprintf(text, sizeof text, "cmd baselines %d\n", n);
        Stuff(cl, text);
    }
}

void NewCommand(Client* cl)
{
    Serverdata sd = demostate.serverdata;
    sd.protocol = cl->protocol;
    sd.attract = 0;
    sd.playernum = -1;
    cl->state = CS_SERVERDATA;
    WriteByte(&cl->reliable, SVC_SERVERDATA);
    DM2_WriteServerdata(&cl->reliable, &sd);
    SendConfigstrings(cl, 0);
}

// Player state deltas of this frame: spectators locked on the same player
// send the same state against the same acknowledged one.
constexpr int kPsEntries = 8;
struct EncodedPs {
    uint64_t generation;
    PlayerState to, from;
    uint32_t length;
    uint8_t bytes[256];
};
EncodedPs ps_cache[kPsEntries];
int ps_next;

void WritePlayerState(Block* msg, const PlayerState* to, const PlayerState* from)
{
    const bool sharing = Cull_Sharing();
    const uint64_t gen = Cull_Generation();
    if (sharing && !WriteOverflow(msg)) {
        for (const EncodedPs& e : ps_cache)
            if (e.generation == gen && memcmp(&e.to, to, sizeof *to) == 0 && memcmp(&e.from, from, sizeof *from) == 0) {
                BlockWrite(msg, e.bytes, e.length);
                return;
            }
    }
    const uint64_t start = msg->length;
    DM2_WritePS(msg, to, from);
    if (!sharing || WriteOverflow(msg) || msg->length - start > sizeof ps_cache[0].bytes)
        return;
    EncodedPs& e = ps_cache[ps_next];
    ps_next = (ps_next + 1) % kPsEntries;
    e.generation = gen;
    e.to = *to;
    e.from = *from;
    e.length = uint32_t(msg->length - start);
    memcpy(e.bytes, msg->data + start, e.length);
}

// Appends the client's frame (header, player state, entities) to the packet.
void WriteClientFrame(Client* cl, Block* msg)
{
    int64_t current = demostate.current_frame;
    // A stock client takes a delta frame number of 0 or below (as a signed word)
    // for "no delta" and would decode a frame coded against frame 0 as a full one.
    if (cl->lastframe != NO_FRAME &&
        (cl->lastframe == 0 || cl->lastframe > 0x7FFFFFFFu ||
         demostate.frames[cl->lastframe & UPDATE_MASK].serverframe != int64_t(cl->lastframe)))
        cl->lastframe = NO_FRAME;
    int64_t delta = cl->lastframe == NO_FRAME ? -1 : int64_t(cl->lastframe);

    static uint8_t areabits[32];
    static bool areabits_set;
    if (!areabits_set) {
        memset(areabits, 0xFF, sizeof areabits);
        areabits_set = true;
    }
    WriteByte(msg, SVC_FRAME);
    DM2_WriteFrame(msg, &server.out_serverdata, current, delta, int(sizeof areabits), areabits, 0, nullptr);

    static const PlayerState kZero{};
    const PlayerState* old = delta < 0 ? &kZero : &cl->frames[cl->lastframe & UPDATE_MASK].ps;
    WriteByte(msg, SVC_PLAYERINFO);
    WritePlayerState(msg, &cl->ps, old);
    WritePacketEntities(msg, cl, delta);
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
    if (!Chan_Accept(cl, w1, w2))
        return;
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
            ClientMove(cl, &cmd);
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
            static constexpr char kDisconnect[] = "disconnect";
            if (msg->length == 21 && msg->length - msg->readpos == 10 &&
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
            if (++string_cmds > kStringCmdsPerPacket)
                break;
            Cmd_TokenizeString(text);
            ExecuteClientCommand(cl);
            break;
        }
        default:
            Com_Printf("Illegible client packet (unknown CLC id %u)\n", unsigned(id));
            DropClient(cl);
            return;
        }
    }
}

void ExecuteClientCommand(Client* cl)
{
    int argc = Cmd_Argc();
    if (argc == 0)
        return;
    const char* cmd = Cmd_Argv(0);
    if (strcmp(cmd, "disconnect") == 0) {
        DisconnectClient(cl);
        return;
    }
    // Downloads go on in any state: a client fetches the map while signing on.
    if (strcmp(cmd, "download") == 0) {
        Download_Command(cl);
        return;
    }
    if (strcmp(cmd, "nextdl") == 0) {
        Download_Next(cl);
        return;
    }
    switch (cl->state) {
    case CS_CONNECTED:
        if (argc == 1 && strcmp(cmd, "new") == 0)
            NewCommand(cl);
        break;
    case CS_SERVERDATA:
        if (argc == 2 && strcmp(cmd, "configstrings") == 0)
            SendConfigstrings(cl, atoi(Cmd_Argv(1)));
        break;
    case CS_CONFIGSTRINGS:
        if (argc == 2 && strcmp(cmd, "baselines") == 0)
            SendBaselines(cl, atoi(Cmd_Argv(1)));
        break;
    case CS_BASELINES:
        if (strcmp(cmd, "begin") == 0) {
            if (argc == 1 || (argc == 2 && atoi(Cmd_Argv(1)) == server.spawncount)) {
                cl->state = CS_ACTIVE;
                BeginClient(cl);
            } else if (argc == 2) {
                // Loaded for another level (the map changed meanwhile): start again.
                Com_Printf("%s: begin from a different level, sign-on restarted\n", cl->name);
                cl->state = CS_CONNECTED;
                NewCommand(cl);
            }
        } else {
            SpectatorCommand(cl);
        }
        break;
    case CS_ACTIVE:
        SpectatorCommand(cl);
        break;
    default:
        break;
    }
}

void BeginClient(Client* cl)
{
    uint8_t attract = demostate.serverdata.attract;
    cl->flags = SF_DEFAULT;
    if (attract == DEMO_NETWORK || attract == DEMO_CLIENT) {
        cl->player = 0;
    } else if (cl->player == -1) {
        WriteByte(&cl->reliable, SVC_CONFIGSTRING);
        DM2_WriteConfigstring(&cl->reliable, CS_STATUSBAR, "");
    }
    BuildClientFrame(cl);
}

void DropClient(Client* cl, const char* fmt, ...)
{
    uint8_t storage[MAX_MSGLEN];
    Block b;
    BlockInit(&b, storage, sizeof storage);
    if (fmt) {
        char text[MAX_PRINT];
        va_list ap;
        va_start(ap, fmt);
        FormatText(text, fmt, ap);
        va_end(ap);
        WriteByte(&b, SVC_PRINT);
        DM2_WritePrint(&b, 2, text);
        if (WriteOverflow(&b))
            BlockRewind(&b); // a reason too long for a packet: the disconnect alone
    }
    WriteByte(&b, SVC_DISCONNECT);
    Chan_SendLast(server.socket, b.data, b.length, &cl->chan);
    DisconnectClient(cl);
}

void SendClientMessages()
{
    uint64_t now = mstime();
    Block packet;
    for (int i = 0; i < server.maxclients && server.clients; i++) {
        Client* cl = &server.clients[i];
        if (cl->state == CS_FREE)
            continue;
        if (cl->timeout <= now) {
            TimeOutClient(cl);
            continue;
        }
        BlockInit(&packet, packet_storage, sizeof packet_storage);
        Download_Write(cl);
        bool reliable = false;
        uint64_t complete = 0;
        if (cl->chan.reliable_pending != 0) {
            if (cl->chan.send_deadline < now)
                Chan_ResendReliable(server.socket, cl->resend.data, cl->resend.length, &cl->chan);
        } else if (cl->reliable.length != 0 || WriteOverflow(&cl->reliable)) {
            if (WriteOverflow(&cl->reliable)) {
                Com_Printf("%s overflowed (%d > %d)\n", cl->name, int(cl->reliable.attempted),
                           int(cl->reliable.size));
                DropClient(cl, "You overflowed\n");
                continue;
            }
            BlockRewind(&cl->resend);
            BlockWrite(&cl->resend, cl->reliable.data, cl->reliable.length);
            BlockWrite(&packet, cl->reliable.data, cl->reliable.length);
            BlockRewind(&cl->reliable);
            reliable = true;
            complete = packet.length;
        }

        if (cl->state == CS_ACTIVE) {
            WriteClientFrame(cl, &packet);
            if (!WriteOverflow(&packet)) {
                complete = packet.length;
                ClientFrame* f = &cl->frames[demostate.current_frame & UPDATE_MASK];
                f->ps = cl->ps;
                memcpy(f->visible, cl->visible, sizeof f->visible);
            }
        }

        if (WriteOverflow(&cl->datagram)) {
            // Its last message may be cut in the middle: none of it may reach the client.
            Com_Printf("%s overflowed unreliable (%u > %u)\n", cl->name, unsigned(cl->datagram.attempted),
                       unsigned(cl->datagram.size));
        } else if (cl->datagram.length != 0) {
            BlockWrite(&packet, cl->datagram.data, cl->datagram.length);
        }
        BlockRewind(&cl->datagram);

        if (WriteOverflow(&packet)) {
            Com_Printf("%s overflowed unreliable (%u > %u)\n", cl->name, unsigned(packet.attempted),
                       unsigned(packet.size));
        } else {
            complete = packet.length;
        }

        if (complete != 0) {
            if (reliable)
                Chan_SendReliable(server.socket, packet.data, complete, &cl->chan);
            else
                Chan_SendUnreliable(server.socket, packet.data, complete, &cl->chan);
        }
        if (cl->chan.send_deadline < now)
            Chan_SendUnreliable(server.socket, nullptr, 0, &cl->chan);
    }
    Download_Sweep();
}
