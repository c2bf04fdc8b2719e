#pragma once
// The main window frmInicial: the agent's only visible window. It owns the
// widgets, their layout and the four timers, runs the start-up sequence when
// it is created (FormCreate), and hands each timer's tick and the click of
// btSincronizar over to the job it belongs to:
//
//   timerConexaoAPI       -> ConfigPoll   (ConfigPoll.h)
//   timerCriaRequisicoes  -> Shipping     (Shipping.h)
//   btSincronizar         -> FullSync     (FullSync.h)
//   timerStatusSync       -> RestoreWatch (RestoreWatch.h)
//   timerChecaAtualizacao -> the update window (update/LiveUpdate.h)
//   timerConferencia      -> CloudCheck   (CloudCheck.h)
//
// The jobs reach the window only through Surfaces, which it implements. Only
// the main thread touches a surface; workers hand their changes over with
// Synchronize.

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/ServiceAccess.h"
#include "app/Surfaces.h"
#include "platform/Files.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace syncora {
class TThreadedTimer;
class StatusLabel;
class LogMemo;
class SyncButton;
class PageControl;
class SmoothProgressBar;
class NoticePresenter;
class TrayIcon;
class DailyLogFile;
namespace store {
class Connection;
}
}  // namespace syncora

namespace syncora::app {

class CloudCheck;
class ConfigPoll;
class FullSync;
class RestoreWatch;
class Shipping;

class TfrmInicial : public QWidget, public Surfaces {
  Q_OBJECT

 public:
  struct Options {
    // Folder of the agent's executable (ending with a separator): Setup.ini
    // and the Backup folder live there. Empty: the running program's folder.
    QString executableFolder;
  };

  TfrmInicial();
  explicit TfrmInicial(Options options);
  ~TfrmInicial() override;

  // ---- surfaces ----
  PageControl* PageControl1 = nullptr;
  QLabel* Label9 = nullptr;
  StatusLabel* lbConexao = nullptr;
  StatusLabel* lbCliente = nullptr;
  StatusLabel* lbVersao = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  StatusLabel* lbStatus = nullptr;
  SmoothProgressBar* ProgressBar = nullptr;
  StatusLabel* lbPercentualFile = nullptr;
  StatusLabel* lbConferencia = nullptr;
  SyncButton* btSincronizar = nullptr;
  QCheckBox* cbLog = nullptr;
  LogMemo* memoLog = nullptr;
  NoticePresenter* dxAlertWindowManagerInfo = nullptr;
  TrayIcon* TrayIconMirror = nullptr;

  TThreadedTimer* timerConexaoAPI = nullptr;
  TThreadedTimer* timerCriaRequisicoes = nullptr;
  TThreadedTimer* timerStatusSync = nullptr;
  TThreadedTimer* timerChecaAtualizacao = nullptr;
  TThreadedTimer* timerConferencia = nullptr;

  // The update check of the hidden update window, called by the update timer.
  std::function<void()> ChecarAtualizacao;

  // ---- handlers: each hands over to its job ----
  void FormCreate();
  void Button2Click();
  void DoMinimize();
  void TrayIconMirrorDblClick();
  void Button3Click();
  void btSincronizarClick();

  void timerConexaoAPITimer();
  void timerCriaRequisicoesTimer();
  void timerStatusSyncTimer();
  void timerChecaAtualizacaoTimer();
  void timerConferenciaTimer();

  // Termination was requested (Fechar, a start off the server, an update).
  bool TerminationRequested() const { return terminationRequested_; }
  void RequestTermination();
  // The message loop has ended (or is about to): every timer stops for good,
  // and termination handlers still arriving ask nothing and start nothing.
  void Shutdown();

  // A full synchronisation is under way, from its click until the cloud
  // restore reached 100 % (or a stage failed, or the watch ended). Meanwhile
  // no configuration answer starts shipping and no update is installed.
  bool SyncInFlight() const;

  // ---- what the start-up sequence established ----
  // The version built in, e.g. "20230601" (VersaoReplication).
  const QString& VersaoReplication() const { return versaoReplication_; }
  // The server address from the host setup file (ipbanco) and the machine
  // role it gives, "SERV" or "TERM" (TipoMaquina).
  const QString& ipbanco() const { return ipbanco_; }
  const QString& TipoMaquina() const { return tipoMaquina_; }
  // The long-lived local connection; absent when start-up stopped before it.
  store::Connection* BancoLocal() const { return bancoLocal_.get(); }
  // The service addresses and the token.
  const ServiceAccess& Access() const { return access_; }

  const QString& ExecutableFolder() const { return executableFolder_; }
  QString LogFolder() const { return SubFolder(executableFolder_, "Log"); }
  QString BackupFolder() const { return SubFolder(executableFolder_, "Backup"); }

  // ---- the jobs, each with its timer's decisions, its gate and its state ----
  ConfigPoll& ConfigPollJob() { return *configPoll_; }
  Shipping& ShippingJob() { return *shipping_; }
  FullSync& FullSyncJob() { return *fullSync_; }
  RestoreWatch& RestoreWatchJob() { return *restoreWatch_; }
  CloudCheck& CloudCheckJob() { return *cloudCheck_; }

  // Start-up step, public for tests.
  QString LerIni(const QString& section, const QString& key, const QString& fileName) const;

  // ---- Surfaces: what the jobs may do to the window ----
  void Log(const QString& line) override;
  void LogDetail(const QString& line) override;
  void ReplaceLog(const QString& text) override;
  void Notice(const QString& skin, const QString& text, int picture) override;
  void SetNoticeSkin(const QString& skin) override;
  bool Ask(const QString& question) override;
  void ReportError(const QString& text) override;
  void SetStatus(const QString& text) override;
  void SetConexao(const QString& text) override;
  void SetCliente(const QString& text) override;
  void SetPercentual(const QString& text) override;
  void SetConferencia(const QString& text) override;
  void ShowPercentual(bool shown) override;
  void SetSyncEnabled(bool enabled) override;
  void SetProgressMaximum(std::int64_t maximum) override;
  void SetProgressPosition(std::int64_t position) override;
  void SelectTab(int index) override;
  void Minimize() override;
  void SetTrayHint(const QString& hint) override;
  void ProcessEvents() override;
  bool Closing() const override { return closing_; }
  void StartWorker(std::function<void()> body, std::function<void()> onTerminate) override;
  void Post(std::function<void()> step) override;

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildLayout();
  void CreateTimers();
  void CreateJobs();

  QString executableFolder_;
  QString versaoReplication_;
  QString ipbanco_;
  QString tipoMaquina_;
  std::unique_ptr<store::Connection> bancoLocal_;
  ServiceAccess access_;
  // Every log entry also goes to the day's file in Log/ beside the program.
  std::unique_ptr<DailyLogFile> logFile_;
  bool terminationRequested_ = false;
  // Read by workers (a backup does not hand its archive to an upload while
  // the program ends).
  std::atomic<bool> closing_{false};

  std::unique_ptr<Shipping> shipping_;
  std::unique_ptr<ConfigPoll> configPoll_;
  std::unique_ptr<RestoreWatch> restoreWatch_;
  std::unique_ptr<FullSync> fullSync_;
  std::unique_ptr<CloudCheck> cloudCheck_;
  // The tray hint: the backlog's, then the last verdict on the cloud copy.
  QString backlogHint_;
};

}  // namespace syncora::app
