#pragma once
// Instance control between processes: the named mutex of the ordinary
// instance, and the marker window by which an updated instance makes itself
// known.
//
// Windows uses the kernel objects themselves (a named mutex in the local
// namespace, a top-level window found by caption). Elsewhere both are lock
// files held with flock() in $XDG_RUNTIME_DIR (or /tmp, with the user id in the
// name): the kernel drops the lock when its holder ends, however it ends, just
// as Windows abandons a mutex.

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
  int lockFd_ = -1;
};

// Whether a top-level window with exactly this caption exists: one of this
// process, or a MarkerWindow of a live process.
bool TopLevelWindowExists(const QString& caption);

// Where the lock file of a mutex or marker caption lives (not on Windows).
QString InstanceLockPath(const QString& kind, const QString& name);

}  // namespace syncora
