// Connectionless handshake, challenges and client slots.
#pragma once
#include <cstdint>

#include "server/core/server.h"

// Outstanding challenges are a fixed table: when it is full, the entry asked for
// least recently is replaced, so spoofed requests cannot grow memory or the cost
// of a lookup.
inline constexpr int MAX_CHALLENGES = 1024;

// Connectionless requests of the handshake, run on the current argument list:
// "getchallenge" and "connect <protocol> <qport> <challenge> <userinfo>".
void GetChallengeRequest(const NetAddress* from);
void ConnectRequest(const NetAddress* from);
int GetChallenge(const NetAddress* from);
// Whether the address was given this number (which is then used up); when
// it was, *asked (if given) gets the time it was asked for, in ms.
int CheckChallenge(const NetAddress* from, int number, uint64_t* asked = nullptr);
void ExpireChallenges();
// The same purge as of the given clock reading (tests age entries with it).
void ExpireChallengesAt(uint64_t now);
void ClearChallenges();
// The client's own occupied slot (same address, or same host and qport), else
// a free slot (preferring the one the address held last), else null.
Client* FindClientSlot(const NetAddress* from, uint16_t qport);
// The occupied slot whose client has this address and qport, or null: the
// owner of a sequenced datagram. Constant time for known senders.
Client* FindClient(const NetAddress* from, uint16_t qport);
// Asks the processor for the slot FindClient will find for this sender.
void PrefetchSender(const NetAddress* from, uint16_t qport);
// Zeroes the slot, sets up its three blocks, numbers its packets from 1 and
// marks no frame acknowledged (lastframe NO_FRAME).
void ResetClient(Client* cl);
// Starts an occupied slot over as a client that has just connected, keeping
// its connection: channel and reliable data in flight, identity, download.
void RestartClient(Client* cl);
int ConnectClient(Client* cl, const char* userinfo);
void SetUserinfo(Client* cl, const char* text);
void DisconnectClient(Client* cl);
void TimeOutClient(Client* cl);
// Tells the client why (when fmt is given) and that it is disconnected, then
// frees the slot ("%s disconnected").
void DropClient(Client* cl, const char* fmt = nullptr, ...) __attribute__((format(printf, 2, 3)));
// The client acknowledged this frame: its round trip joins the ping.
void NoteAcknowledged(Client* cl, uint64_t frame, uint64_t now);
// Milliseconds: the mean round trip of the frames in the history that were
// acknowledged, 0 before any was.
int ClientPing(const Client* cl);
// A print to the console and to every client in the game (an unreliable one
// to every connected client).
void BroadcastPrint(int reliable, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void BlockPrintf(Block* b, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Outstanding challenges (tests and diagnostics).
int CountChallenges();
