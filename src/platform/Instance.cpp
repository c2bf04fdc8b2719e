/*
 * Builds the marker window: captioned, never ending the application on close, then announced.
 */
#include "platform/Instance.h"

namespace syncora {

MarkerWindow::MarkerWindow(const QString& caption, QWidget* parent) : QWidget(parent) {
  setWindowTitle(caption);
  setAttribute(Qt::WA_QuitOnClose, false);
  Announce(caption);
}

}  // namespace syncora
