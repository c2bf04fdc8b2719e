#include "platform/Instance.h"

#include <windows.h>

namespace syncora {

void MarkerWindow::Announce(const QString&) {
  winId();  // a native window, so that FindWindowW sees it while hidden
}

MarkerWindow::~MarkerWindow() = default;

bool TopLevelWindowExists(const QString& caption) {
  return FindWindowW(nullptr, reinterpret_cast<LPCWSTR>(caption.utf16())) != nullptr;
}

}  // namespace syncora
