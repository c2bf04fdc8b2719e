#include "platform/Files.h"

#include <windows.h>

#include <QCoreApplication>
#include <QDir>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <vector>

namespace syncora {
namespace {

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

}  // namespace

QString ExecutablePath() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  return QString::fromWCharArray(buffer, static_cast<int>(n));
}

bool MoveFileNoReplace(const QString& from, const QString& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes it fail; to
  // another drive the file is copied and the source removed.
  return MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(from).utf16()),
                     reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(to).utf16()),
                     MOVEFILE_COPY_ALLOWED) != 0;
}

bool RestrictToOwner(const std::filesystem::path& path) {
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
}

}  // namespace syncora
