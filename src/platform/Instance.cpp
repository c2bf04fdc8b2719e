#include "platform/Instance.h"

#include <QApplication>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace syncora {

MarkerWindow::MarkerWindow(const QString& caption, QWidget* parent) : QWidget(parent) {
  setWindowTitle(caption);
  setAttribute(Qt::WA_QuitOnClose, false);
#ifdef _WIN32
  winId();  // a native window, so that FindWindowW sees it while hidden
#else
  // -1 when another process carries the same caption already: it stays
  // findable.
  lockFd_ = TakeLockFile(InstanceLockPath(QStringLiteral("window"), caption));
#endif
}

MarkerWindow::~MarkerWindow() {
#ifndef _WIN32
  if (lockFd_ >= 0) ::close(lockFd_);
#endif
}

bool TopLevelWindowExists(const QString& caption) {
#ifdef _WIN32
  return FindWindowW(nullptr, reinterpret_cast<LPCWSTR>(caption.utf16())) != nullptr;
#else
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    for (const QWidget* w : QApplication::topLevelWidgets())
      if (w->windowTitle() == caption) return true;
  }
  return LockFileHeld(InstanceLockPath(QStringLiteral("window"), caption));
#endif
}

}  // namespace syncora
