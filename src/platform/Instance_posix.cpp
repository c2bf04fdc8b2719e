/*
 * A marker's caption is made findable as a lock file: the window takes its lock when constructed
 * and gives it up by closing the descriptor when destroyed. The lookup checks this process's own
 * top-level widgets first.
 */
#include "platform/Instance.h"

#include <unistd.h>

#include <QApplication>

namespace syncora {

void MarkerWindow::Announce(const QString& caption) {
  // Another process carrying the same caption already stays findable.
  lockFd_ = TakeLockFile(InstanceLockPath(QStringLiteral("window"), caption));
}

MarkerWindow::~MarkerWindow() {
  // lockFd_ is -1 when the lock was not taken.
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool TopLevelWindowExists(const QString& caption) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    for (const QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == caption) return true;
  }
  return LockFileHeld(InstanceLockPath(QStringLiteral("window"), caption));
}

}  // namespace syncora
