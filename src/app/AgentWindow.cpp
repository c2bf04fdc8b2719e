/*
 * Builds the main window first, with its log files in the folder's "Log", then the agent
 * presenting on that window, and connects the window's Synchronize and Close signals to the
 * agent's click and termination request.
 */
#include "app/AgentWindow.h"

#include "platform/Files.h"

namespace syncora::app {

// Both members resolve the same folder this way, always ending with a separator.
QString AgentWindow::Folder(const QString& executableFolder) {
  return WithSeparator(executableFolder.isEmpty() ? ExecutableFolder() : executableFolder);
}

AgentWindow::AgentWindow(const QString& executableFolder)
    : window_(SubFolder(Folder(executableFolder), "Log")),
      agent_(window_, Agent::Options{Folder(executableFolder)}) {
  QObject::connect(&window_, &MainWindow::SynchronizeClicked, &window_,
                   [this] { agent_.btSincronizarClick(); });
  QObject::connect(&window_, &MainWindow::CloseClicked, &window_,
                   [this] { agent_.RequestTermination(); });
}

StartUpResult AgentWindow::Start() {
  StartUpResult result = agent_.FormCreate();
  window_.ShowStartUpResult(result);
  return result;
}

}  // namespace syncora::app
