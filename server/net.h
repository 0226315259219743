// UDP socket, datagram routing and the packet channel.
#pragma once
#include <cstdint>

#include "server/server.h"

int Net_Init();
int Net_Shutdown();
int Net_OpenSocket(uint16_t* port);
void Net_CloseSocket(int sock);
int64_t Net_Receive(int sock, void* data, uint64_t capacity, NetAddress* from);
const char* Net_AddressToString(const NetAddress* a);
int Net_CompareAddress(const NetAddress* a, const NetAddress* b);

int64_t Chan_SendConnectionless(int sock, const char* text, uint64_t length, const NetAddress* to);
int64_t Chan_SendUnreliable(int sock, const void* data, uint64_t length, Channel* chan);
int64_t Chan_SendReliable(int sock, const void* data, uint64_t length, Channel* chan);
int64_t Chan_ResendReliable(int sock, const void* data, uint64_t length, Channel* chan);
// Acceptance step for a sequenced packet of a client: 1 to parse it, 0 to drop it.
int Chan_Accept(Client* cl, uint32_t w1, uint32_t w2);

void ReadPackets();
void ProcessPacket(Block* msg, const NetAddress* from);
