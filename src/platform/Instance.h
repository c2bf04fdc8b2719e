#pragma once
// Instance control between processes: the named mutex of the ordinary
// instance (platform/InstanceMutex.h), and the marker window by which an
// updated instance makes itself known.
//
// Windows finds a top-level window by its caption. Elsewhere the marker holds
// a lock file, as a mutex does (see InstanceMutex.h).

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
  int lockFd_ = -1;
};

// Whether a top-level window with exactly this caption exists: one of this
// process, or a MarkerWindow of a live process.
bool TopLevelWindowExists(const QString& caption);

}  // namespace syncora
