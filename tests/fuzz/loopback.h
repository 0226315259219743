// A UDP socket on 127.0.0.1 for fuzz targets that drive the server in-process:
// the server's packets to its address are read and dropped.
#pragma once
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdlib>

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

// A listening TCP socket on a free loopback port (an HTTP origin of the
// target's own), its port in *port; aborts when there is none.
inline int OpenLoopbackListener(int type_flags, uint16_t* port)
{
    const int s = socket(AF_INET, SOCK_STREAM | type_flags, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0)
        abort();
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Reads and drops whatever has arrived.
inline void DrainSocket(int s)
{
    static uint8_t buf[70000];
    while (recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}
