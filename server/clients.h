// Connectionless handshake, challenges and client slots.
#pragma once
#include "server/server.h"

// Declares what takes a client from a connectionless packet through a numbered challenge to a
// slot, and out again.
inline constexpr int MAX_CHALLENGES = 1024;

void StartServer();
void RestartServer();
void HandleConnectionless(const NetAddress* from);
int GetChallenge(const NetAddress* from);
int CheckChallenge(const NetAddress* from, int number);
void ExpireChallenges();
void ClearChallenges();
Client* FindClientSlot(const NetAddress* from);
void ResetClient(Client* cl);
int ConnectClient(Client* cl, const char* userinfo);
void SetUserinfo(Client* cl, const char* text);
void DisconnectClient(Client* cl);
void TimeOutClient(Client* cl);
// The attribute has the compiler check the arguments from the fourth on against fmt, the third.
void BroadcastPrint(int reliable, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void BlockPrintf(Block* b, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
