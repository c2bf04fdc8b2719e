#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>

namespace syncora {
namespace {

bool WriteAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

// A move across file systems: copy into a target that must not exist yet,
// then remove the source. Any failure removes the partial target again, so
// the caller finds either the old state or the finished move.
bool CopyThenRemove(const char* from, const char* to) {
  const int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buffer, n)) {
      ok = false;
      break;
    }
  }
  // The creation mode went through the umask; an executable must stay one.
  if (ok && ::fchmod(out, st.st_mode & 07777) != 0) ok = false;
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (ok && ::unlink(from) != 0) ok = false;
  if (!ok) ::unlink(to);
  return ok;
}

}  // namespace

QString ExecutablePath() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

bool MoveFileNoReplace(const QString& from, const QString& to) {
  const QByteArray f = QFile::encodeName(from);
  const QByteArray t = QFile::encodeName(to);
  if (f.isEmpty() || t.isEmpty()) return false;
  if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
    return true;
  int error = errno;
  if (error == EXDEV) return CopyThenRemove(f.constData(), t.constData());
  if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP) return false;

  // The file system cannot rename without replacing: a hard link fails on an
  // existing target just the same.
  if (::link(f.constData(), t.constData()) == 0) {
    if (::unlink(f.constData()) == 0) return true;
    ::unlink(t.constData());
    return false;
  }
  error = errno;
  if (error == EXDEV) return CopyThenRemove(f.constData(), t.constData());
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS) return false;
  // No hard links either (a directory, or a file system without links): test
  // and rename, the best this file system allows.
  struct stat st {};
  if (::lstat(t.constData(), &st) == 0 || errno != ENOENT) return false;
  return ::rename(f.constData(), t.constData()) == 0;
}

bool RestrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
  if (S_ISREG(st.st_mode)) return (st.st_mode & 07777) == 0600 || ::chmod(path.c_str(), 0600) == 0;
  return true;
}

}  // namespace syncora
