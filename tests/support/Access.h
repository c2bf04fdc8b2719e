#pragma once
// Who may use a file or a folder, read back from the file system as one line
// of text: a test compares the whole line, and a failure shows what is there.
//   Linux: the permission bits in octal, "0700".
//   Windows: the owner and the DACL, "protected, owner user: allow user all OI CI".
//     "protected": the DACL inherits nothing from the folder above; "user":
//     the current user (the process token's), any other SID written out
//     ("S-1-5-18"); "all": FILE_ALL_ACCESS, any other mask in hex; "OI",
//     "CI": passed on to files and folders made inside; "inherited": the entry
//     came from the folder above. Entries are separated by "; ".
// Header-only: the cross-compiled platform tests and their helper use it too.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <string>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <vector>
#else
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#endif

namespace syncora::test {

// What AccessOf shows for a folder and a file given to their owner alone.
struct OwnerOnlyAccess {
  const char* folder;
  const char* file;
};
inline constexpr OwnerOnlyAccess kLinuxOwnerOnly{"0700", "0600"};
inline constexpr OwnerOnlyAccess kWindowsOwnerOnly{"protected, owner user: allow user all OI CI",
                                                   "protected, owner user: allow user all"};
// Windows: a file made afterwards inside such a folder.
inline constexpr const char* kWindowsInheritedFile = "owner user: allow user all inherited";
// Wine 8 keeps no DACL. Setting one changes the Unix mode: an entry allowing
// the owner sets the owner's and the group's bits, one allowing everyone the
// others' bits (an owner-only DACL gives 0770). Asked for the DACL, Wine makes
// one up from the mode: always an entry for SYSTEM, one for the owner, one for
// everyone when the others' bits are set, never protected. A new file gets its
// Unix creation mode: nothing is inherited.
inline constexpr OwnerOnlyAccess kWineOwnerOnly{
    "owner user: allow S-1-5-18 all OI CI; allow user all OI CI",
    "owner user: allow S-1-5-18 all; allow user all"};

// Whether this is a Windows program running under Wine.
inline bool UnderWine() {
#ifdef _WIN32
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// This platform's (or Wine's) owner-only access.
inline OwnerOnlyAccess OwnerOnly() {
#ifdef _WIN32
  return UnderWine() ? kWineOwnerOnly : kWindowsOwnerOnly;
#else
  return kLinuxOwnerOnly;
#endif
}

#ifdef _WIN32
namespace access_detail {

inline std::wstring Native(const QString& path) {
  return QDir::toNativeSeparators(path).toStdWString();
}

inline std::vector<BYTE> ProcessUser() {
  std::vector<BYTE> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

inline std::string SidText(PSID sid, PSID user) {
  if (user && EqualSid(sid, user)) return "user";
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string out = QString::fromWCharArray(text).toStdString();
  LocalFree(text);
  return out;
}

inline std::string AceText(const ACE_HEADER* header, PSID user) {
  std::string out;
  // Allowed and denied entries share one layout.
  const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
    out = "allow ";
  } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
    out = "deny ";
  } else {
    return "type " + std::to_string(header->AceType);
  }
  out += SidText(const_cast<DWORD*>(&ace->SidStart), user);
  char mask[16];
  std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(ace->Mask));
  out += ace->Mask == FILE_ALL_ACCESS ? std::string(" all") : std::string(" ") + mask;
  if (header->AceFlags & OBJECT_INHERIT_ACE) out += " OI";
  if (header->AceFlags & CONTAINER_INHERIT_ACE) out += " CI";
  if (header->AceFlags & NO_PROPAGATE_INHERIT_ACE) out += " NP";
  if (header->AceFlags & INHERIT_ONLY_ACE) out += " IO";
  if (header->AceFlags & INHERITED_ACE) out += " inherited";
  return out;
}

}  // namespace access_detail
#endif

// The line described above; "error <code>" when it cannot be read.
inline std::string AccessOf(const QString& path) {
#ifdef _WIN32
  using namespace access_detail;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD error = GetNamedSecurityInfoW(Native(path).c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return "error " + std::to_string(error);
  std::vector<BYTE> token = ProcessUser();
  PSID user = token.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(token.data())->User.Sid;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  std::string out = (control & SE_DACL_PROTECTED) ? "protected, " : "";
  out += "owner " + (owner ? SidText(owner, user) : std::string("none")) + ":";
  if (!dacl) {
    out += " no DACL";
  } else {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) break;
      out += (i ? "; " : " ") + AceText(static_cast<const ACE_HEADER*>(ace), user);
    }
  }
  LocalFree(sd);
  return out;
#else
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
    return "error " + std::to_string(errno);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
#endif
}

// Opens a file or a folder to everyone, as a careless earlier version or
// another program may have left it. Linux: 0755 or 0644; Windows: an entry
// allowing everyone all, besides those inherited from the folder above. False
// when it could not be done.
inline bool OpenToEveryone(const QString& path) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool done = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
              SetNamedSecurityInfoW(
                  const_cast<wchar_t*>(access_detail::Native(path).c_str()), SE_FILE_OBJECT,
                  DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                  nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(sd);
  return done;
#else
  return ::chmod(QFile::encodeName(path).constData(), QFileInfo(path).isDir() ? 0755 : 0644) == 0;
#endif
}

}  // namespace syncora::test
