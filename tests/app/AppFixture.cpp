#include "AppFixture.h"

#include <QFile>
#include <cstdlib>

#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "support/TestCerts.h"

namespace syncora::test {
namespace {

template <class T>
T* Named(QWidget& window, const char* name) {
  auto* widget = window.findChild<T*>(name);
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

}  // namespace

AgentView::AgentView(const QString& executableFolder)
    : program(executableFolder),
      agent(program.Core()),
      window(program.Window()),
      lbConexao(Named<StatusLabel>(window, "lbConexao")),
      lbCliente(Named<StatusLabel>(window, "lbCliente")),
      lbVersao(Named<StatusLabel>(window, "lbVersao")),
      lbStatus(Named<StatusLabel>(window, "lbStatus")),
      lbPercentualFile(Named<StatusLabel>(window, "lbPercentualFile")),
      lbConferencia(Named<StatusLabel>(window, "lbConferencia")),
      btSincronizar(Named<SyncButton>(window, "btSincronizar")),
      cbLog(Named<QCheckBox>(window, "cbLog")),
      memoLog(Named<LogMemo>(window, "memoLog")),
      progressBar(Named<SmoothProgressBar>(window, "ProgressBar")),
      tabs(Named<PageControl>(window, "PageControl1")),
      notices(Named<NoticePresenter>(window, "dxAlertWindowManagerInfo")),
      trayIcon(Named<TrayIcon>(window, "TrayIconMirror")),
      minimizeButton(Named<QPushButton>(window, "Button2")),
      closeButton(Named<QPushButton>(window, "Button3")) {
  program.Start();
}

void AppTest::SetUp() {
  DbTest::SetUp();
  exeFolder_ = dir_.Path() + "/";
  server_.start();
  const std::string base = server_.url("/");
  Set("SYNCORA_HOST_SETUP", dir_.File("HostSetup.ini").toStdString());
  Set("SYNCORA_API_URL", base + "v1/");
  Set("SYNCORA_SYNC_URL", base + "sync/");
  Set("SYNCORA_UPDATE_URL", base + "upd/v1/");
  Set("SYNCORA_CLOUD_DB_HOST", "nuvem.test");
  Set("SYNCORA_CA_FILE", TestCerts::CaFile());
  settings_.push_back(std::make_unique<ScopedSetting>("SYNCORA_UNATTENDED"));
  SetDialogHandler(&dialogs_);
  WriteHostSetup("IPSERVER=127.0.0.1\r\n");
  WriteAgentIni("[APIREPLICADOR]\r\nTOKEN=TOKEN-1\r\n");
}

void AppTest::TearDown() {
  if (frm_) {
    auto& agent = frm_->agent;
    for (auto* t : {&agent.timerConexaoAPI(), &agent.timerCriaRequisicoes(),
                    &agent.timerStatusSync(), &agent.timerChecaAtualizacao()})
      t->SetEnabled(false);
    Settle();
    frm_.reset();
  }
  SetDialogHandler(nullptr);
  server_.stop();
  while (!settings_.empty()) settings_.pop_back();
}

void AppTest::Set(const char* variable, const std::string& value) {
  settings_.push_back(std::make_unique<ScopedSetting>(variable, value));
}

void AppTest::WriteHostSetup(const std::string& content) {
  dir_.Write("HostSetup.ini", QByteArray::fromStdString(content));
}

void AppTest::WriteAgentIni(const std::string& content) {
  dir_.Write("Setup.ini", QByteArray::fromStdString(content));  // beside the executable
}

AgentView& AppTest::Create(bool keepTimers) {
  frm_ = std::make_unique<AgentView>(exeFolder_);
  if (!keepTimers) {
    frm_->agent.timerConexaoAPI().SetEnabled(false);
    frm_->agent.timerChecaAtualizacao().SetEnabled(false);
  }
  return *frm_;
}

void AppTest::SetApiUrl(const std::string& url) {
  Set("SYNCORA_API_URL", url.empty() ? server_.url("/") + "v1/" : url);
}

void AppTest::Settle() {
  ASSERT_TRUE(WaitForWorkers(60000));
}

app::Configuration AppTest::ClientConfig(const QString& banco, const QString& pacote) {
  app::Configuration config;
  config.tempocriareq = kByHand;
  config.pacote = pacote;
  config.ClienteOK = true;
  config.conectbanco = app::CloudDb::Connected;
  config.banco = banco;
  return config;
}

HttpReply AppTest::ConfigReply(const std::string& json, int status) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json;
  return r;
}

}  // namespace syncora::test
