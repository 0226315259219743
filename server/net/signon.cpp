// Client messages, the sign-on sequence and the string commands of a client.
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

// Room kept in a sign-on reply for the stuffed command that ends it.
constexpr uint64_t kStuffRoom = 32;
// String commands run per packet, as stock servers allow; the rest of a packet
// stuffed with commands is read and ignored, so one client cannot spend the
// turn of every other client on menu or sign-on work.
constexpr int kStringCmdsPerPacket = 8;

uint8_t scratch_storage[MAX_DEMO_BLOCK];

void Stuff(Client* cl, const char* text)
{
    WriteByte(&cl->reliable, SVC_STUFFTEXT);
    DM2_WriteGenericString(&cl->reliable, text);
}

// Appends one chunk of messages produced one at a time by `one` (which writes the
// message at index i into a scratch block and returns the next index). The
// reliable queue up to the reply's closing stuffed command fills one packet:
// a stock client acknowledges only when it has something to say, so were the
// command cut off into a second packet by what the queue held before the
// reply (recorded messages of a playback others watch), that packet would
// wait a second for the client's keep-alive. A message that does not fit
// ends the chunk, unless it is the chunk's first (so that a queue fuller than
// a packet still lets the sign-on go on), and one that could not fit even an
// empty packet is skipped (it could never be sent).
template <typename WriteOne>
int AppendChunk(Client* cl, int i, int end, WriteOne one)
{
    constexpr uint64_t room = MAX_PAYLOAD - kStuffRoom;
    Block* rel = &cl->reliable;
    Block scratch;
    const int first = i;
    while (i < end) {
        BlockInit(&scratch, scratch_storage, sizeof scratch_storage);
        int next = one(&scratch, i);
        if (scratch.length == 0)
            return next; // nothing left to write
        if (scratch.length > room) {
            Com_Printf("%s: sign-on message %d too long for a packet, skipped\n", cl->name, i);
        } else if (rel->length + scratch.length > room && i != first) {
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
    const DemoState* ds = DemoOf(cl);
    int n = AppendChunk(cl, first, MAX_CONFIGSTRINGS, [ds](Block* b, int i) {
        return DM2_WriteConfigstrings(b, ds->configstrings, i, 0);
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
    const DemoState* ds = DemoOf(cl);
    int n = AppendChunk(cl, first, MAX_EDICTS, [ds](Block* b, int i) {
        return DM2_WriteBaselines(b, &ds->baseline, i, 0);
    });
    if (n >= MAX_EDICTS) {
        // With the level's number a stock client runs its download step and
        // map check, then answers "begin <number>".
        char text[32];
        snprintf(text, sizeof text, "precache %d\n", SpawnCountOf(cl));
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
    Serverdata sd = DemoOf(cl)->serverdata;
    sd.protocol = cl->protocol;
    sd.attract = 0;
    sd.playernum = int16_t(NO_BODY_PLAYERNUM);
    cl->state = CS_SERVERDATA;
    WriteByte(&cl->reliable, SVC_SERVERDATA);
    DM2_WriteServerdata(&cl->reliable, &sd);
    SendConfigstrings(cl, 0);
}

void ConfigstringsCommand(Client* cl) { SendConfigstrings(cl, atoi(Cmd_Argv(1))); }
void BaselinesCommand(Client* cl) { SendBaselines(cl, atoi(Cmd_Argv(1))); }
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
    cl->state = CS_ACTIVE;
    if (client_events.begin)
        client_events.begin(cl);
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
};
constexpr ClientCommand kClientCommands[] = {
    {"disconnect", CS_FREE, CS_ACTIVE, -1, DisconnectClient},
    {"nextserver", CS_FREE, CS_ACTIVE, -1, NextserverCommand},
    {"new", CS_CONNECTED, CS_CONNECTED, 1, NewCommand},
    {"configstrings", CS_SERVERDATA, CS_SERVERDATA, 2, ConfigstringsCommand},
    {"baselines", CS_CONFIGSTRINGS, CS_CONFIGSTRINGS, 2, BaselinesCommand},
    {"begin", CS_BASELINES, CS_BASELINES, -1, BeginCommand},
    // Downloads go on in any state: a client fetches the map while signing on.
    {"download", CS_CONNECTED, CS_ACTIVE, -1, Download_Command},
    {"nextdl", CS_CONNECTED, CS_ACTIVE, -1, Download_Next},
};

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
    for (const ClientCommand& c : kClientCommands)
        if (strcmp(cmd, c.name) == 0 && cl->state >= c.first_state && cl->state <= c.last_state) {
            if (c.argc < 0 || argc == c.argc)
                c.run(cl);
            return;
        }
    if ((cl->state == CS_BASELINES || cl->state == CS_ACTIVE) && client_events.command)
        client_events.command(cl);
}
