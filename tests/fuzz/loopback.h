// A UDP socket on 127.0.0.1 for fuzz targets that drive the server in-process:
// the server's packets to its address are read and dropped.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>

#include "server/core/server.h"

// The socket, bound to a free loopback port whose address goes to *addr.
inline int OpenLoopbackPeer(NetAddress* addr)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof *addr;
    getsockname(s, reinterpret_cast<sockaddr*>(addr), &len);
    return s;
}

// Reads and drops whatever has arrived.
inline void DrainSocket(int s)
{
    static uint8_t buf[70000];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}
