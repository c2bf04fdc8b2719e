#include "platform/Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <vector>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace syncora {
namespace {

QString ExecutablePath() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
#ifdef _WIN32
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return QString::fromWCharArray(buffer, static_cast<int>(n));
#else
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
}

#ifdef _WIN32
// A failed Windows call's error as errno, for callers that report strerror.
void SetErrno(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_OWNER:
    case ERROR_PRIVILEGE_NOT_HELD:
      errno = EACCES;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    default:
      errno = EIO;
  }
}

// The user of the process token (TOKEN_USER); empty when it cannot be read.
std::vector<std::byte> ProcessUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  const DWORD error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  return user;
}

#else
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
#endif

}  // namespace

QString TitleFromExecutablePath(const QString& path) {
  QString name = QFileInfo(path).fileName();
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  // Keep the whole first character, also when it takes two UTF-16 units.
  const qsizetype first = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return name.left(first) + name.mid(first).toLower();
}

QString ApplicationTitle() {
  return TitleFromExecutablePath(ExecutablePath());
}

QString ExecutableFolder() {
  QString folder = QFileInfo(ExecutablePath()).absolutePath();
#ifdef _WIN32
  folder = QDir::toNativeSeparators(folder);
  if (!folder.endsWith(QLatin1Char('\\'))) folder += QLatin1Char('\\');
#else
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
#endif
  return folder;
}

QString WithSeparator(const QString& folder) {
  if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) return folder;
  return folder + QLatin1Char('/');
}

QString SubFolder(const QString& folder, const QString& name) {
  const QString parent = WithSeparator(folder);
  return parent + name + parent.back();
}

bool MoveFileNoReplace(const QString& from, const QString& to) {
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes it fail; to
  // another drive the file is copied and the source removed.
  return MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(from).utf16()),
                     reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(to).utf16()),
                     MOVEFILE_COPY_ALLOWED) != 0;
#else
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
#endif
}

bool RestrictToOwner(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring native = std::filesystem::path(path).make_preferred().wstring();
  const DWORD attributes = GetFileAttributesW(native.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    SetErrno(GetLastError());
    return false;
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return true;
  const std::vector<std::byte> token = ProcessUser();
  if (token.empty()) {
    SetErrno(GetLastError());
    return false;
  }
  PSID user = reinterpret_cast<const TOKEN_USER*>(token.data())->User.Sid;
  const BYTE aceFlags =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;

  // The user alone: no entry for SYSTEM or the administrators either. Backup
  // and antivirus programs read through their backup privilege, which passes
  // over any DACL, and an administrator can still take the file over; neither
  // needs an entry here, and none makes plainer who may read the backups.
  const DWORD aclSize =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(user);
  std::vector<DWORD> aclBuffer((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<PACL>(aclBuffer.data());
  SECURITY_DESCRIPTOR sd{};
  // SE_DACL_PROTECTED: nothing inherited from the folder above, whose entries
  // (the administrators, SYSTEM, or anyone on a folder outside the profile)
  // would otherwise stay. SetFileSecurityW sets exactly this descriptor;
  // SetNamedSecurityInfoW would also rewrite what lies inside a folder, but
  // under Wine it adds the entries of the folder above despite the protection.
  if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, aceFlags, FILE_ALL_ACCESS, user) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&sd, user, FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
      !SetFileSecurityW(native.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &sd)) {
    SetErrno(GetLastError());
    return false;
  }
  return true;
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
  if (S_ISREG(st.st_mode)) return (st.st_mode & 07777) == 0600 || ::chmod(path.c_str(), 0600) == 0;
  return true;
#endif
}

}  // namespace syncora
