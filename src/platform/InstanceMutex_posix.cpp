#include "platform/InstanceMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <cerrno>
#include <mutex>

namespace syncora {
namespace {

// Opens (creating if asked) a lock file that belongs to this user. A link or a
// file of another user at that place is not trusted: -1.
int OpenLockFile(const QString& path, bool create) {
  const QByteArray p = QFile::encodeName(path);
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  const int fd = ::open(p.constData(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Fails with EWOULDBLOCK when another open file holds the lock.
int TryLock(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

QString InstanceLockPath(const QString& kind, const QString& name) {
  const QString file = InstanceLockFileName(kind, name);
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) {
    const QFileInfo dir(QFile::decodeName(runtime));
    if (dir.isAbsolute() && dir.isDir() && dir.isWritable())
      return dir.absoluteFilePath() + QLatin1Char('/') + QStringLiteral("syncora-") + file;
  }
  // /tmp is shared by every user: the user id keeps the users apart.
  return QStringLiteral("/tmp/syncora-%1-").arg(::getuid()) + file;
}

int TakeLockFile(const QString& path) {
  const int fd = OpenLockFile(path, true);
  if (fd >= 0 && TryLock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool LockFileHeld(const QString& path) {
  const int fd = OpenLockFile(path, false);
  if (fd < 0) return false;
  const bool held = TryLock(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the shared lock taken for the test
  return held;
}

bool AcquireInstanceMutex(const QString& name) {
  // A Windows mutex is re-entrant for its owner; a second flock() on a new
  // descriptor would refuse this very process.
  static std::mutex guard;
  static QSet<QString> held;
  std::lock_guard lock(guard);
  const QString path = InstanceLockPath(QStringLiteral("mutex"), name);
  if (held.contains(path)) return true;
  const int fd = OpenLockFile(path, true);
  if (fd < 0) return true;
  if (TryLock(fd, LOCK_EX) != 0) {
    const bool other = errno == EWOULDBLOCK;
    ::close(fd);
    return !other;
  }
  // The descriptor stays open (and locked) until the process ends; exec'd
  // children do not inherit it.
  held.insert(path);
  return true;
}

bool InstanceMutexHeld(const QString& name) {
  return LockFileHeld(InstanceLockPath(QStringLiteral("mutex"), name));
}

}  // namespace syncora
