// Spectators talking to each other: `say TEXT` reaches every spectator with
// the speaker's name, `say_team TEXT` those following the same player (or,
// following nobody, the others who follow nobody); `ignore NAME` / `unignore
// NAME` per spectator; the operator's `mute NAME` (by the spectator's
// address and port, so connecting again does not help), `unmute NAME` and
// `say TEXT`. Texts and names are cleaned before they go anywhere (common/chat.h),
// each spectator is held to the flood limits of stock servers (`flood_msgs`,
// `flood_persecond`, `flood_waitdelay`) and the whole server to a few lines a
// second, and the console logs chat as plain text.
#pragma once
#include "server/core/server.h"

// flood_msgs, flood_persecond, flood_waitdelay.
void Chat_RegisterCvars();

// Whoever hears of each line said (the web side's events), wired at start-up;
// null: nobody. `name` and `text` are cleaned; team: a say_team line.
struct ChatEvents {
    void (*said)(const char* name, const char* text, bool team);
};
extern ChatEvents chat_events;

// Spectator commands (the words are in the tokenizer): true when the command
// was one of say, say_team, ignore, unignore.
bool Chat_Command(Client* cl);

// Forgets every slot's talker, every mute and the server's rate (tests).
void Chat_Reset();

// Console commands.
int Cmd_Mute();
int Cmd_Unmute();
int Cmd_Say();
