#include "platform/InstanceMutex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace syncora {
namespace {

// A file name made of the name's bytes: letters, digits, '.', '-' and '_' as
// they are, everything else (a '/' or a blank included) as %XX, so that no
// name can reach outside the lock folder or collide with another.
QString SafeFileName(const QString& name) {
  QString out;
  for (const char c : name.toUtf8()) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
        u == '-' || u == '_')
      out += QLatin1Char(c);
    else
      out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
  }
  return out;
}

#ifndef _WIN32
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
#endif

}  // namespace

QString InstanceLockPath(const QString& kind, const QString& name) {
  const QString file = SafeFileName(kind) + QLatin1Char('-') + SafeFileName(name);
#ifdef _WIN32
  return QDir::temp().filePath(file + QStringLiteral(".lock"));
#else
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) {
    const QFileInfo dir(QFile::decodeName(runtime));
    if (dir.isAbsolute() && dir.isDir() && dir.isWritable())
      return dir.absoluteFilePath() + QLatin1Char('/') + QStringLiteral("syncora-") + file +
             QStringLiteral(".lock");
  }
  // /tmp is shared by every user: the user id keeps the users apart.
  return QStringLiteral("/tmp/syncora-%1-").arg(::getuid()) + file + QStringLiteral(".lock");
#endif
}

#ifndef _WIN32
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
#endif

bool AcquireInstanceMutex(const QString& name) {
#ifdef _WIN32
  HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
  if (!mutex) return true;
  // WAIT_ABANDONED also gives ownership: its holder ended without releasing.
  // The handle is kept open until the process ends; a refused one is closed,
  // so that the mutex lives only as long as its holders.
  if (WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) {
    CloseHandle(mutex);
    return false;
  }
  return true;
#else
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
#endif
}

bool InstanceMutexHeld(const QString& name) {
#ifdef _WIN32
  // A named mutex exists as long as a process keeps a handle to it, and its
  // holders keep theirs until they end.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
#else
  return LockFileHeld(InstanceLockPath(QStringLiteral("mutex"), name));
#endif
}

}  // namespace syncora
