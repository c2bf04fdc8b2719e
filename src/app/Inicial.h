#pragma once
// The main window frmInicial: the agent's only visible window, owner of every
// timer and of the state the subsystems share. Its creation runs the start-up
// sequence (FormCreate). Only the main thread touches a surface; workers hand
// their changes over with Synchronize.

#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ConfigPoll.h"
#include "app/ServiceAccess.h"
#include "app/Shipping.h"
#include "app/Surfaces.h"
#include "platform/SharedValue.h"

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
namespace fullsync {
class ScriptBackup;
}
namespace service {
class MemTable;
struct ServiceResponse;
}  // namespace service
}  // namespace syncora

namespace syncora::app {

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

  // ---- start-up state (FormCreate) ----
  QString VersaoReplication;
  QString ipbanco;
  QString TipoMaquina;
  std::unique_ptr<store::Connection> BancoLocal;
  std::atomic<bool> RecebeuOKSincrnizar{false};
  // Stage that failed in a backup run: "BACKUP", "ZIP", "ENVIADB" or empty.
  SharedValue<QString> EtapaProcesso;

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
  SyncButton* btSincronizar = nullptr;
  QCheckBox* cbLog = nullptr;
  LogMemo* memoLog = nullptr;
  NoticePresenter* dxAlertWindowManagerInfo = nullptr;
  TrayIcon* TrayIconMirror = nullptr;

  TThreadedTimer* timerConexaoAPI = nullptr;
  TThreadedTimer* timerCriaRequisicoes = nullptr;
  TThreadedTimer* timerStatusSync = nullptr;
  TThreadedTimer* timerChecaAtualizacao = nullptr;

  // The update check of the hidden update window, called by the update timer.
  std::function<void()> ChecarAtualizacao;

  // ---- handlers ----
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

  // Termination was requested (Fechar, a start off the server, an update).
  bool TerminationRequested() const { return terminationRequested_; }
  void RequestTermination();
  // The message loop has ended (or is about to): every timer stops for good,
  // and termination handlers still arriving ask nothing and start nothing.
  void Shutdown();

  // A full synchronisation is under way, from its click until the cloud
  // restore reached 100 % (or a stage failed, or the watch ended).
  bool SyncInFlight() const { return syncRunning_ || watchActive_; }
  // The service accepted the upload of the current synchronisation: its
  // restore watch starts (timerStatusSync).
  void StartRestoreWatch();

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

  // The service addresses and the token, fixed by the start-up sequence.
  const ServiceAccess& Access() const { return access_; }
  const QString& ExecutableFolder() const { return executableFolder_; }
  QString LogFolder() const { return executableFolder_ + "Log/"; }
  // The jobs, each with its timer's decisions, its gate and its state.
  ConfigPoll& ConfigPollJob() { return *configPoll_; }
  Shipping& ShippingJob() { return *shipping_; }
  QString BackupFolder() const { return executableFolder_ + "Backup/"; }

  // Start-up steps, public for tests.
  QString LerIni(const QString& section, const QString& key, const QString& fileName) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void BuildLayout();
  void CreateTimers();

  // full synchronisation
  void RetornoAPIDeleteReq();
  void BackupBanco();
  void BackupWorker(const QString& banco);
  void PresentBackupResult(bool backupFeito);
  void ZipBanco(fullsync::ScriptBackup& backup);
  void MyDumpBackupProgress(const QString& objectName, int percent);
  void EnviarDBHorse(const QString& name);
  void ChecarStatusSync(const QString& bancoCliente, const QString& token);
  // `watch` names the restore watch that asked: only the current one may
  // complete the synchronisation.
  void PresentRestoreStatus(const service::MemTable& table, std::uint64_t watch);
  void EndRestoreWatch();
  // Marks the synchronisation as done in config, on BancoLocal.
  void MarcarSincronizacaoConcluida();

  QString executableFolder_;
  ServiceAccess access_;
  // Every log entry also goes to the day's file in Log/ beside the program.
  std::unique_ptr<DailyLogFile> logFile_;
  bool terminationRequested_ = false;
  // Read by workers (a backup does not hand its archive to an upload while
  // the program ends).
  std::atomic<bool> closing_{false};
  std::unique_ptr<Shipping> shipping_;
  std::unique_ptr<ConfigPoll> configPoll_;
  // A full synchronisation runs from its click until the upload's answer; a
  // second start meanwhile is ignored (and logged).
  bool syncRunning_ = false;
  // Every start of a full synchronisation gets a new number; its restore watch
  // carries it, and answers to an older watch never complete a newer one.
  std::atomic<std::uint64_t> syncNumber_{0};
  std::uint64_t watchNumber_ = 0;
  bool watchActive_ = false;
  // The backup run handed its archive to the upload.
  std::atomic<bool> uploadStarted_{false};
};

}  // namespace syncora::app
