/*
 * Linux socket helpers: new sockets are closed on exec, and SIOCOUTQ reads the bytes the kernel
 * still holds, or -1 when the ioctl fails.
 */
#include "platform/Sockets.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace syncora {

SocketHandle OpenSocket(int family, int type, int protocol) {
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? kBadSocket : s;
}

int CloseSocket(SocketHandle socket) {
  return ::close(socket);
}

long QueuedSendBytes(SocketHandle socket) {
  int queued = 0;
  if (::ioctl(socket, SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace syncora
