#include "platform/Sockets.h"

#include <winsock2.h>

namespace syncora {

namespace {
// What may wait in the system's buffer before the handed-over count stops
// telling how far the line has got.
constexpr int kSendBuffer = 64 * 1024;
}  // namespace

SocketHandle OpenSocket(int family, int type, int protocol) {
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kBadSocket;
  if (type == SOCK_STREAM) {
    const int size = kSendBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  return static_cast<SocketHandle>(s);
}

int CloseSocket(SocketHandle socket) {
  return closesocket(static_cast<SOCKET>(socket));
}

long QueuedSendBytes(SocketHandle) {
  return -1;
}

}  // namespace syncora
