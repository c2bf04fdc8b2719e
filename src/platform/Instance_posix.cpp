#include "platform/Instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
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
  const int fd = OpenLockFile(InstanceLockPath(QStringLiteral("mutex"), name), false);
  if (fd < 0) return false;
  const bool held = TryLock(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void MarkerWindow::Announce(const QString& caption) {
  lockFd_ = OpenLockFile(InstanceLockPath(QStringLiteral("window"), caption), true);
  if (lockFd_ >= 0 && TryLock(lockFd_, LOCK_EX) != 0) {
    // Another process carries the same caption already: it stays findable.
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

MarkerWindow::~MarkerWindow() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool TopLevelWindowExists(const QString& caption) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    for (const QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == caption) return true;
  }
  const int fd = OpenLockFile(InstanceLockPath(QStringLiteral("window"), caption), false);
  if (fd < 0) return false;
  const bool held = TryLock(fd, LOCK_SH) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also drops the shared lock taken for the test
  return held;
}

}  // namespace syncora
