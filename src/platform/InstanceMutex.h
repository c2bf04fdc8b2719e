#pragma once
// Named mutexes between processes: the one of the ordinary instance, and the
// one an updated instance takes once it has come up.
//
// Windows uses the kernel's named mutexes (in the local namespace). Elsewhere
// a mutex is a lock file held with flock() in $XDG_RUNTIME_DIR (or /tmp, with
// the user id in the name): the kernel drops the lock when its holder ends,
// however it ends, just as Windows abandons a mutex. The marker window
// (platform/Instance.h) uses the same lock files there. InstanceMutex_win.cpp
// and InstanceMutex_posix.cpp hold the two; CMake builds the one of the
// target system.

#include <QString>

namespace syncora {

// Takes the named mutex without waiting and keeps it until the process ends
// (it is never released). False only when another live process holds it;
// true when it was taken, when its last holder died without releasing it, and
// when it cannot be created at all.
bool AcquireInstanceMutex(const QString& name);

// Whether a live process (this one included) holds the named mutex taken
// with AcquireInstanceMutex.
bool InstanceMutexHeld(const QString& name);

// Where the lock file of a mutex or marker caption lives (not on Windows).
QString InstanceLockPath(const QString& kind, const QString& name);
// That file's name, the same on every system: kind and name with every byte
// but a letter, a digit, '.', '-' and '_' written as %XX, so that no name can
// reach outside the lock folder or collide with another.
QString InstanceLockFileName(const QString& kind, const QString& name);

#ifndef _WIN32
// Takes the lock file at `path` (created when missing) and returns the open
// descriptor that holds it until closed; -1 when another open file holds it,
// or when the file cannot be trusted (a link, another user's file).
int TakeLockFile(const QString& path);

// Whether an open file (of this process or another live one) holds the lock
// file at `path`.
bool LockFileHeld(const QString& path);
#endif

}  // namespace syncora
