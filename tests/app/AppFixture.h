#pragma once
// The agent and its main window created the way the program creates them,
// against the private MariaDB and an HTTPS test service on loopback: the host
// setup file, the agent's Setup.ini and the service addresses are the test's
// own, and every message box is answered by the fixture and recorded.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <memory>
#include <string>
#include <vector>

#include "app/AgentWindow.h"
#include "app/ConfigPoll.h"
#include "app/FullSync.h"
#include "app/RestoreWatch.h"
#include "app/Shipping.h"
#include "platform/Dialogs.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "platform/TrayIcon.h"
#include "support/ScopedSetting.h"
#include "support/ScratchFolder.h"
#include "support/TestDb.h"
#include "support/TestHttpServer.h"

namespace syncora::test {

struct DialogRecord {
  std::string kind;  // "warning", "question" or "error"
  QString caption;
  QString text;
};

class RecordingDialogs : public DialogHandler {
 public:
  std::vector<DialogRecord> shown;
  bool answer = false;

  void Warning(const QString& caption, const QString& text) override {
    shown.push_back({"warning", caption, text});
  }
  bool Question(const QString& caption, const QString& text) override {
    shown.push_back({"question", caption, text});
    return answer;
  }
  void ErrorReport(const QString& caption, const QString& text) override {
    shown.push_back({"error", caption, text});
  }
};

// The agent as a test drives it, and its window as a user sees it: the
// widgets found by their object names, the names the unattended output
// prints.
class AgentView {
 public:
  explicit AgentView(const QString& executableFolder);

  app::AgentWindow program;
  app::Agent& agent;
  app::MainWindow& window;

  StatusLabel* lbConexao;
  StatusLabel* lbCliente;
  StatusLabel* lbVersao;
  StatusLabel* lbStatus;
  StatusLabel* lbPercentualFile;
  StatusLabel* lbConferencia;
  SyncButton* btSincronizar;
  QCheckBox* cbLog;
  LogMemo* memoLog;
  SmoothProgressBar* progressBar;
  PageControl* tabs;
  NoticePresenter* notices;
  TrayIcon* trayIcon;
  QPushButton* minimizeButton;
  QPushButton* closeButton;
};

class AppTest : public DbTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Changes one setting until the test ends (or until a later Set of the
  // same setting).
  void Set(const char* variable, const std::string& value);
  // Writes the host system's setup file (raw bytes).
  void WriteHostSetup(const std::string& content);
  // Writes Setup.ini beside the "executable".
  void WriteAgentIni(const std::string& content);
  // Creates the agent and its window (runs the start-up sequence). The two
  // timers started by a complete start are stopped again unless `keepTimers`.
  AgentView& Create(bool keepTimers = false);
  // The replication service's base address the next window starts with;
  // empty: the test service's.
  void SetApiUrl(const std::string& url);
  // Waits for every worker of the agent and serves the main thread meanwhile.
  void Settle();
  // The configuration a complete answer accepting the client gives, with a
  // shipping interval that never runs out during a test (its ticks are
  // driven by hand).
  static app::Configuration ClientConfig(const QString& banco = "nuvem_cliente",
                                         const QString& pacote = "50");
  static constexpr int kByHand = 3600000;
  // Replies with a configuration answer made of these members.
  static HttpReply ConfigReply(const std::string& json, int status = 200);

  // The settings the test changed, restored newest first when it ends.
  std::vector<std::unique_ptr<ScopedSetting>> settings_;
  ScratchFolder dir_;
  QString exeFolder_;
  TestHttpServer server_{TestHttpServer::Scheme::Https};
  RecordingDialogs dialogs_;
  std::unique_ptr<AgentView> frm_;
};

}  // namespace syncora::test
