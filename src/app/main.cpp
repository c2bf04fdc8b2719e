// Program entry: instance control, creation of the agent with its window and
// then of the updater, in their fixed order, and the message loop. Every way
// out ends with exit code 0.

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/AgentWindow.h"
#include "platform/Files.h"
#include "platform/Instance.h"
#include "platform/LibrarySearch.h"
#include "platform/Screen.h"
#include "platform/Threads.h"
#include "update/LiveUpdate.h"
#include "update/LiveUpdateHost.h"

namespace {

// The updater reaches the agent and its log only through this bridge.
class AgentBridge : public syncora::update::LiveUpdateHost {
 public:
  AgentBridge(syncora::app::Agent& agent, syncora::app::Presentation& presentation)
      : agent_(agent), presentation_(presentation) {}
  void AppendLog(const QString& line) override {
    agent_.Work().Synchronize([this, &line] { presentation_.Log(line); });
  }
  QString VersaoReplication() const override { return agent_.VersaoReplication(); }
  QString UrlApiLiveUpdate() const override { return agent_.Access().UrlApiLiveUpdate; }
  void RequestTermination() override { agent_.RequestTermination(); }

 private:
  syncora::app::Agent& agent_;
  syncora::app::Presentation& presentation_;
};

constexpr const char* kMarkerSuffix = " - Atualizado";

}  // namespace

int main(int argc, char** argv) {
  // Before anything can load a DLL: only from the program's folder and the
  // system's.
  syncora::RestrictLibrarySearch();

  // Unattended on a machine without a screen: the window still exists, on
  // the offscreen platform, and its surfaces are echoed to standard output.
  syncora::ChooseOffscreenWithoutScreen();

  // The application object.
  QApplication app(argc, argv);
  // A tray program: closing a message box while the window is hidden must not
  // end it.
  QApplication::setQuitOnLastWindowClosed(false);
  QString title = syncora::ApplicationTitle();

  // One instance per machine (the mutex "Syncora.exe"). An instance started
  // by the self-update marks its title instead of taking the mutex, which the
  // instance it replaces may still hold.
  std::unique_ptr<syncora::MarkerWindow> marker;
  if (argc > 1 && std::strcmp(argv[1], "UPDATE") == 0) {
    title += kMarkerSuffix;
    marker = std::make_unique<syncora::MarkerWindow>(title);
  } else if (!syncora::AcquireInstanceMutex("Syncora.exe")) {
    return 0;
  }
  QApplication::setApplicationName(title);

  // The main window and the agent, whose start-up sequence runs now; the
  // window shows the message box it left. Then the updater.
  syncora::app::AgentWindow program;
  syncora::app::Agent& agent = program.Core();
  syncora::app::MainWindow& frmInicial = program.Window();
  program.Start();
  AgentBridge bridge(agent, frmInicial);
  syncora::update::TfrmLiveUpdate frmLiveUpdate(bridge);
  agent.SetUpdateCheck([&frmLiveUpdate] { frmLiveUpdate.ChecarAtualizacao(); });

  // An updated instance is running: this ordinary start ends here.
  if (syncora::TopLevelWindowExists(title + kMarkerSuffix)) return 0;

  // The message loop; a termination requested during start-up ends it at
  // its first turn.
  if (agent.TerminationRequested()) return 0;
  // An instance started by the self-update has come up: the instance it
  // replaces, which waits for this, may end now.
  if (marker)
    syncora::AcquireInstanceMutex(
        syncora::update::StartUpMutexName(QCoreApplication::applicationPid()));
  frmInicial.show();
  QApplication::exec();

  // From here on nothing new starts: the timers stop for good, and a
  // termination handler served by the wait below asks nothing.
  agent.Shutdown();
  // Workers free themselves; one still waiting for a slow answer must not
  // outlive the window it reports to.
  if (!syncora::WaitForWorkers(3000)) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  return 0;
}
