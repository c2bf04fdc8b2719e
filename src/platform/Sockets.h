#pragma once
// The sockets of a transfer whose progress the agent watches itself.
//
// Linux: the kernel's send queue of a socket can be read, so bytes handed to
// the kernel but still draining over a slow line count as movement. Windows
// has no such reading; there the socket's send buffer is kept small instead,
// so the count of bytes handed over follows what actually leaves.

#include <cstdint>

namespace syncora {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
constexpr SocketHandle kBadSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
constexpr SocketHandle kBadSocket = -1;
#endif

// A new socket that programs the agent starts do not inherit; kBadSocket on
// failure.
SocketHandle OpenSocket(int family, int type, int protocol);
int CloseSocket(SocketHandle socket);
// Bytes in the socket's send queue (taken but not yet sent or acknowledged),
// or -1 when the system does not tell.
long QueuedSendBytes(SocketHandle socket);

}  // namespace syncora
