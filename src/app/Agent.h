#pragma once
// The agent: everything Syncora does, without a widget. It owns the service
// addresses, the long-lived local connection, the timers, the jobs and their
// wiring, and the flag that says the program is ending; it shows what it does
// only through a Presentation (the main window, or a test's recorder).
//
//   timerConexaoAPI       -> ConfigPoll   (ConfigPoll.h)
//   timerCriaRequisicoes  -> Shipping     (Shipping.h)
//   btSincronizar         -> FullSync     (FullSync.h)
//   timerStatusSync       -> RestoreWatch (RestoreWatch.h)
//   timerChecaAtualizacao -> the update check (update/LiveUpdate.h)
//   timerConferencia      -> CloudCheck   (CloudCheck.h)
//
// Every member runs on the main thread.

#include <QString>
#include <array>
#include <functional>
#include <memory>

#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "app/StartUpResult.h"
#include "platform/Files.h"

namespace syncora {
class TThreadedTimer;
namespace store {
class Connection;
}
}  // namespace syncora

namespace syncora::app {

class CloudCheck;
class ConfigPoll;
class FullSync;
class Presentation;
class RestoreWatch;
class Shipping;

class Agent {
 public:
  struct Options {
    // Folder of the agent's executable (ending with a separator): Setup.ini
    // and the Backup and Log folders live there. Empty: the running
    // program's folder.
    QString executableFolder;
  };

  Agent(Presentation& presentation, Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence (FormCreate): reads the setup files, connects to
  // the local database and starts the configuration poll, the update check
  // and the check of the cloud copy. Runs once.
  StartUpResult FormCreate();

  // ---- what the user does ----
  // The click of btSincronizar: a full synchronisation starts.
  void btSincronizarClick();
  // "Fechar", a start off the server, an update: the program ends.
  void RequestTermination();
  bool TerminationRequested() const { return terminationRequested_; }
  // The message loop has ended (or is about to): every timer stops for good,
  // and termination handlers still arriving ask nothing and start nothing.
  void Shutdown();

  // ---- the timers' ticks ----
  void timerConexaoAPITimer();
  void timerCriaRequisicoesTimer();
  void timerStatusSyncTimer();
  void timerChecaAtualizacaoTimer();
  void timerConferenciaTimer();

  // The update check the update timer runs (the updater's).
  void SetUpdateCheck(std::function<void()> check) { checarAtualizacao_ = std::move(check); }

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
  // Start-up step: a value of an INI file beside the executable.
  QString LerIni(const QString& section, const QString& key, const QString& fileName) const;

  // ---- the parts, for the program's tests ----
  Runner& Work() { return runner_; }
  TThreadedTimer& timerConexaoAPI() { return *timerConexaoAPI_; }
  TThreadedTimer& timerCriaRequisicoes() { return *timerCriaRequisicoes_; }
  TThreadedTimer& timerStatusSync() { return *timerStatusSync_; }
  TThreadedTimer& timerChecaAtualizacao() { return *timerChecaAtualizacao_; }
  TThreadedTimer& timerConferencia() { return *timerConferencia_; }
  ConfigPoll& ConfigPollJob() { return *configPoll_; }
  Shipping& ShippingJob() { return *shipping_; }
  FullSync& FullSyncJob() { return *fullSync_; }
  RestoreWatch& RestoreWatchJob() { return *restoreWatch_; }
  CloudCheck& CloudCheckJob() { return *cloudCheck_; }

 private:
  void CreateTimers();
  void CreateJobs();
  // Every timer, for the shutdown.
  std::array<TThreadedTimer*, 5> Timers() const;

  Presentation& presentation_;
  Runner runner_;
  QString executableFolder_;
  QString versaoReplication_;
  QString ipbanco_;
  QString tipoMaquina_;
  std::unique_ptr<store::Connection> bancoLocal_;
  ServiceAccess access_;
  bool terminationRequested_ = false;
  std::function<void()> checarAtualizacao_;

  std::unique_ptr<TThreadedTimer> timerConexaoAPI_;
  std::unique_ptr<TThreadedTimer> timerCriaRequisicoes_;
  std::unique_ptr<TThreadedTimer> timerStatusSync_;
  std::unique_ptr<TThreadedTimer> timerChecaAtualizacao_;
  std::unique_ptr<TThreadedTimer> timerConferencia_;

  std::unique_ptr<Shipping> shipping_;
  std::unique_ptr<ConfigPoll> configPoll_;
  std::unique_ptr<RestoreWatch> restoreWatch_;
  std::unique_ptr<FullSync> fullSync_;
  std::unique_ptr<CloudCheck> cloudCheck_;
};

}  // namespace syncora::app
