/*
 * Opens, closes and queries the sockets of watched transfers, with a Windows and a POSIX branch
 * chosen at build time.
 */
#include "platform/Sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace syncora {

#ifdef _WIN32

namespace {
// What may wait in the system's buffer before the handed-over count stops
// telling how far the line has got.
constexpr int kSendBuffer = 64 * 1024;
}  // namespace

SocketHandle OpenSocket(int family, int type, int protocol) {
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kBadSocket;
  // Only stream sockets get the small send buffer, so that bytes handed to send() stay close to
  // the bytes that have actually left.
  if (type == SOCK_STREAM) {
    const int size = kSendBuffer;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  }
  return static_cast<SocketHandle>(s);
}

int CloseSocket(SocketHandle socket) {
  return closesocket(static_cast<SOCKET>(socket));
}

// Windows gives no send-queue reading here, so callers always get -1 and depend on the small
// buffer.
long QueuedSendBytes(SocketHandle) {
  return -1;
}

#else

SocketHandle OpenSocket(int family, int type, int protocol) {
  // SOCK_CLOEXEC closes the socket in any program started by exec, so children never inherit it.
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? kBadSocket : s;
}

int CloseSocket(SocketHandle socket) {
  return ::close(socket);
}

long QueuedSendBytes(SocketHandle socket) {
  int queued = 0;
  // A failing ioctl gives -1, the same answer as on Windows.
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

#endif

}  // namespace syncora
