#include "platform/InstanceMutex.h"

#include <windows.h>

#include <QDir>

namespace syncora {

QString InstanceLockPath(const QString& kind, const QString& name) {
  return QDir::temp().filePath(InstanceLockFileName(kind, name));
}

bool AcquireInstanceMutex(const QString& name) {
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
}

bool InstanceMutexHeld(const QString& name) {
  // A named mutex exists as long as a process keeps a handle to it, and its
  // holders keep theirs until they end.
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

}  // namespace syncora
