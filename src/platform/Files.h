#pragma once
// Files of the running program. The system calls live in Files_win.cpp and
// Files_posix.cpp; CMake builds the one of the target system.

#include <QString>
#include <filesystem>

namespace syncora {

// The platform's default title of the application: the executable's file name
// without folder and extension, first character unchanged, the rest in lower
// case ("Syncora" for "Syncora.exe", "Syncora" for ".../SYNCORA").
QString ApplicationTitle();
// The same rule applied to any executable path.
QString TitleFromExecutablePath(const QString& path);

// The running program's own file, also before a QCoreApplication exists.
QString ExecutablePath();

// The folder of the running program's own file, ending with a separator.
QString ExecutableFolder();

// `name` inside `folder`, ending with the separator `folder` ends with (a
// Windows folder in its native form ends in '\'); a folder without one gets
// '/'. Never mixes the two at the joint.
QString WithSeparator(const QString& folder);
QString SubFolder(const QString& folder, const QString& name);

// Moves (renames) a file without ever replacing an existing target: fails when
// `to` exists, like MoveFileW. Across file systems the file is copied (mode
// kept) and the source removed; a failed copy leaves no partial target.
bool MoveFileNoReplace(const QString& from, const QString& to);

// Makes a file or a folder its owner's alone, also when it was open to others
// before. Linux: a file readable and writable by its owner only (0600), a
// folder usable by its owner only (0700). Windows: the current user becomes
// the owner and the only one with access: a DACL that inherits nothing from
// the folder above and allows this user everything; a folder's entry is
// inherited by what is made inside it afterwards (what already lies inside
// keeps its own entries). Anything else (a device, a
// link) is left as it is. False, with errno set, when the protection cannot be
// given.
bool RestrictToOwner(const std::filesystem::path& path);

}  // namespace syncora
