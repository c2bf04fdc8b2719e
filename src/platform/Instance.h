#pragma once
// Instance control between processes: the marker window by which an updated
// instance makes itself known (the named mutexes are in InstanceMutex.h).
//
// Windows uses a top-level window found by caption. Elsewhere the caption is
// a lock file held with flock(), like the mutexes. Instance_win.cpp and
// Instance_posix.cpp hold the two; CMake builds the one of the target system.

#include <QString>
#include <QWidget>

#include "platform/InstanceMutex.h"

namespace syncora {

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

}  // namespace syncora
