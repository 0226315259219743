// The remote console: password check, attempt limits, captured output.
#include "server/rcon.h"

#include <cstring>

#include "common/cmd.h"
#include "common/hooks.h"
#include "common/sys.h"
#include "server/console.h"
#include "server/net/limits.h"
#include "server/net/net.h"

namespace {

// Answers a remote console request: the attempt limit comes first, then the command text is cut
// out and a masked copy made for the log, then the password is checked. A wrong password is
// counted against the address and gets a short refusal. A right one runs the command inside a
// print capture, whose pieces go back through a callback that also counts them.
constexpr char kHead[] = "print\n";
constexpr size_t kHeadLength = sizeof kHead - 1;
constexpr size_t kCommand = 1024;

struct Reply {
    NetAddress to;
    int sent;
};

// Capture callback; user is the Reply set up by RconRequest. The datagram has room for
// RCON_REPLY_TEXT bytes after the head, so length must not exceed that, the same size the capture
// is given.
void SendPiece(const char* text, size_t length, void* user)
{
    auto* r = static_cast<Reply*>(user);
    char datagram[kHeadLength + RCON_REPLY_TEXT];
    memcpy(datagram, kHead, kHeadLength);
    memcpy(datagram + kHeadLength, text, length);
    Chan_SendConnectionless(server.socket, datagram, kHeadLength + length, &r->to);
    r->sent++;
}

// The command is the rest of the request after the password word, quotes and all.
void CommandText(char (&out)[kCommand])
{
    const char* p = Cmd_Args();
    while (*p == ' ' || *p == '\t')
        p++;
    // A quoted password may hold blanks: from "my pass" map q2dm1 the command is map q2dm1.
    // Without a closing quote the command is empty.
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        p = close ? close + 1 : p + strlen(p);
    } else {
        while (*p && *p != ' ' && *p != '\t')
            p++;
    }
    while (*p == ' ' || *p == '\t')
        p++;
    // Longer commands are cut to 1023 characters, leaving room for the terminator.
    size_t n = strnlen(p, sizeof out - 1);
    memcpy(out, p, n);
    out[n] = 0;
}

bool IsWord(const char* start, size_t len, const char* word)
{
    // start is not terminated at len, hence the length test before memcmp. An empty word matches
    // nothing.
    return word[0] && strlen(word) == len && memcmp(start, word, len) == 0;
}

} // namespace

bool Rcon_PasswordMatches(const char* given, const char* expected)
{
    const size_t a = strlen(given), b = strlen(expected);
    const size_t n = a > b ? a : b;
    // Differences are gathered with no early exit; volatile keeps the compiler from adding one.
    volatile unsigned diff = a != b;
    for (size_t i = 0; i < n; i++) {
        const unsigned char x = i < a ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char y = i < b ? static_cast<unsigned char>(expected[i]) : 0;
        diff = diff | unsigned(x ^ y);
    }
    return diff == 0;
}

void Rcon_LoggedCommand(char* out, size_t size, const char* command, const char* password)
{
    if (size == 0)
        return;
    static constexpr char kMask[] = "********";
    size_t n = 0;
    auto put = [&](char c) {
        // The last byte is kept for the terminator; what does not fit is dropped.
        if (n + 1 < size)
            out[n++] = c;
    };
    const char* p = command;
    while (*p) {
        if (*p == ' ' || *p == '\t') {
            put(' ');
            p++;
            continue;
        }
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t')
            p++;
        const size_t len = size_t(p - start);
        if (IsWord(start, len, password)) {
            // The mask has a fixed length, so the log does not give away the password's.
            for (const char* m = kMask; *m; m++)
                put(*m);
            continue;
        }
        for (const char* c = start; c < p; c++)
            put(static_cast<unsigned char>(*c) < 32 || *c == 127 ? '?' : *c);
        if (IsWord(start, len, "rcon_password") || IsWord(start, len, "\"rcon_password\"")) {
            // Whatever follows would be a new password.
            if (*p) {
                put(' ');
                for (const char* m = kMask; *m; m++)
                    put(*m);
            }
            // One mask stands for the whole rest: rcon_password a b is logged as rcon_password
            // ********.
            break;
        }
    }
    out[n] = 0;
}

void RconRequest(const NetAddress* from)
{
    const uint64_t now = mstime();
    // Past its wrong attempts an address is not even answered.
    if (!Limit_RconAttempt(from, now))
        return;
    const char* expected = server.rcon_password ? server.rcon_password->string : "";
    char command[kCommand];
    CommandText(command);
    char logged[256];
    Rcon_LoggedCommand(logged, sizeof logged, command, expected);
    // Copied before the command runs: it may stop the server or rebuild the arguments.
    static Reply reply;
    reply = Reply{*from, 0};
    // The empty test is needed because an empty given password would match an empty expected one.
    if (!expected[0] || !Rcon_PasswordMatches(Cmd_Argv(1), expected)) {
        Limit_RconFailed(from, now);
        if (Limit_LogLine(now))
            Com_Printf("Bad rcon from %s: %s\n", Net_AddressToString(from), logged);
        static constexpr char kBad[] = "print\nBad rcon_password.\n";
        Chan_SendConnectionless(server.socket, kBad, sizeof kBad - 1, from);
        return;
    }
    // Printed before the capture begins, so this line is not part of the reply.
    Com_Printf("Rcon from %s: %s\n", Net_AddressToString(from), logged);
    static char held[RCON_REPLY_TEXT + 1];
    static PrintCapture capture;
    capture = PrintCapture{held, RCON_REPLY_TEXT, 0, SendPiece, &reply};
    Print_BeginCapture(&capture);
    Console_RunText(command);
    Print_EndCapture();
    // A command that prints nothing is still answered, so the sender knows it ran.
    if (reply.sent == 0)
        SendPiece("", 0, &reply);
}
