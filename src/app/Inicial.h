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

#include "app/BacklogMonitor.h"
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

// Stamp A of the log: "dd/mm/yyyy - hh:mm:ss".
QString StampA();
// Stamp B of the log: "dd/mm/yyyy hh:mm:ss".
QString StampB();

class TfrmInicial : public QWidget {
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

  // ---- state shared between the subsystems ----
  QString VersaoReplication;
  QString ipbanco;
  QString TipoMaquina;
  std::unique_ptr<store::Connection> BancoLocal;
  QString UrlApiReplicador;
  QString UrlSyncBanco;
  QString UrlBancoReplicador;
  QString UrlApiLiveUpdate;
  QString Token;
  std::atomic<bool> SincroBanco{false};
  std::atomic<bool> FluxoConexaoAPI{false};
  std::atomic<bool> FluxoRequisicoes{false};
  std::atomic<bool> ClienteOK{false};
  SharedValue<QString> BancoConnect;
  SharedValue<QString> ErroBancoNuvem;
  SharedValue<QString> BancoCliente;
  SharedValue<QString> PacoteEnvio;
  SharedValue<std::string> SQLApi;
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
  bool Closing() const { return closing_; }

  // A full synchronisation is under way, from its click until the cloud
  // restore reached 100 % (or a stage failed, or the watch ended).
  bool SyncInFlight() const { return syncRunning_ || watchActive_; }
  // The service accepted the upload of the current synchronisation: its
  // restore watch starts (timerStatusSync).
  void StartRestoreWatch();

  // Appends a log line from any thread (handed to the main thread).
  void Log(const QString& line);
  // Shows a notice with a look: "iMaginary" for good news, "Office2007Pink"
  // for failures.
  void Notice(const QString& skin, const QString& text, int picture);

  const QString& ExecutableFolder() const { return executableFolder_; }
  QString LogFolder() const { return executableFolder_ + "Log/"; }
  // The tray hint's bookkeeping (tests change its threshold).
  BacklogMonitor& Backlog() { return backlog_; }
  QString BackupFolder() const { return executableFolder_ + "Backup/"; }

  // Starts a worker owned by this window; `onTerminate` runs on the main
  // thread. Returns false (and logs it) when no thread could be started.
  bool StartWorker(std::function<void()> body, std::function<void()> onTerminate = {});

  // Start-up steps, public for tests.
  QString LerIni(const QString& section, const QString& key, const QString& fileName) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void BuildLayout();
  void CreateTimers();

  // configuration poll
  void ChecarConfig(const QString& token, const QString& urlBanco);
  void RetornoConfig();
  void PresentConfig(const service::ServiceResponse& resp, const service::MemTable& table);
  // change shipping
  struct ShippingOutcome {
    bool idle = false;                    // nothing was pending nor packed
    bool accepted = false;                // the run's requisition was accepted
    std::optional<std::int64_t> pending;  // statements waiting after the run
  };
  void ShippingRun(ShippingOutcome& outcome);
  void RetornoRequisicoes(const ShippingOutcome& outcome);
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

  // archive operations of the outbox
  void ArquivarSqlLog(int32_t n);
  void ArquivarDetRequisicoes();
  void ArquivarRequisicoes();

  QString executableFolder_;
  // Every log entry also goes to the day's file in Log/ beside the program.
  std::unique_ptr<DailyLogFile> logFile_;
  bool terminationRequested_ = false;
  // Read by workers (a backup does not hand its archive to an upload while
  // the program ends).
  std::atomic<bool> closing_{false};
  // A configuration poll / a shipping run is in flight: set on the main
  // thread before its worker starts, cleared by its termination handler, so
  // two ticks never start two runs whatever the gates say meanwhile.
  bool configInFlight_ = false;
  bool shippingInFlight_ = false;
  // A full synchronisation runs from its click until the upload's answer; a
  // second start meanwhile is ignored (and logged).
  bool syncRunning_ = false;
  // Every start of a full synchronisation gets a new number; its restore watch
  // carries it, and answers to an older watch never complete a newer one.
  std::atomic<std::uint64_t> syncNumber_{0};
  std::uint64_t watchNumber_ = 0;
  bool watchActive_ = false;
  // The tray icon's hint: what change shipping still has to send.
  BacklogMonitor backlog_;
  // A question of the configuration poll is open.
  bool questionOpen_ = false;
  // The backup run handed its archive to the upload.
  std::atomic<bool> uploadStarted_{false};
};

}  // namespace syncora::app
