#pragma once
// Instance control between processes: the named mutex of the ordinary
// instance, and the marker window by which an updated instance makes itself
// known.
//
// Windows uses the kernel objects themselves (a named mutex in the local
// namespace, a top-level window found by caption). Elsewhere both are lock
// files held with flock() in $XDG_RUNTIME_DIR (or /tmp, with the user id in the
// name): the kernel drops the lock when its holder ends, however it ends, just
// as Windows abandons a mutex. Instance_win.cpp and Instance_posix.cpp hold
// the two; CMake builds the one of the target system.

#include <QString>
#include <QWidget>

namespace syncora {

// Takes the named mutex without waiting and keeps it until the process ends
// (it is never released). False only when another live process holds it;
// true when it was taken, when its last holder died without releasing it, and
// when it cannot be created at all.
bool AcquireInstanceMutex(const QString& name);

// Whether a live process (this one included) holds the named mutex taken
// with AcquireInstanceMutex.
bool InstanceMutexHeld(const QString& name);

// A hidden top-level window whose caption other processes can find with
// TopLevelWindowExists. Never shown.
class MarkerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit MarkerWindow(const QString& caption, QWidget* parent = nullptr);
  ~MarkerWindow() override;

 private:
  // Makes the caption findable by other processes: the system's part of the
  // construction.
  void Announce(const QString& caption);

  int lockFd_ = -1;  // the caption's lock file (not on Windows)
};

// Whether a top-level window with exactly this caption exists: one of this
// process, or a MarkerWindow of a live process.
bool TopLevelWindowExists(const QString& caption);

// Where the lock file of a mutex or marker caption lives (not on Windows).
QString InstanceLockPath(const QString& kind, const QString& name);
// That file's name, the same on every system: kind and name with every byte
// but a letter, a digit, '.', '-' and '_' written as %XX, so that no name can
// reach outside the lock folder or collide with another.
QString InstanceLockFileName(const QString& kind, const QString& name);

}  // namespace syncora
