#pragma once
// The full synchronisation run, a chain of stages each started by the one
// before: the start (btSincronizarClick: shipping stops, config's
// SINCRONIZARWEB becomes 'S', the service drops this client's requisitions),
// the backup (BackupBanco, once no shipping run is in flight: the outbox to
// its archives, every table dumped into Backup/<banco>.sql, zipped), the
// upload (EnviarDBHorse) and, when the service accepts it, the restore watch.
// One run at a time: a second start is ignored from the click until the
// upload's answer.
//
// Start and Running run on the main thread; the stages run on workers of
// their own.

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace syncora::fullsync {
class ScriptBackup;
}

namespace syncora::app {

class Presentation;
class Runner;
struct ServiceAccess;

class FullSync {
 public:
  // What a synchronisation needs of the other jobs.
  struct Links {
    // The client's cloud database (BancoCliente), from the configuration.
    std::function<QString()> bancoCliente;
    // Change shipping: stopped at the start; its run in flight, and who
    // waits for its end (one waiter; an empty function withdraws it).
    std::function<void()> stopShipping;
    std::function<bool()> shippingRunInFlight;
    std::function<void(std::function<void()>)> whenShippingRunEnded;
    // The restore watch: an earlier one is replaced at the start; the watch
    // of synchronisation number N starts once the service accepted its upload.
    std::function<void()> replaceRestoreWatch;
    std::function<void(std::uint64_t)> startRestoreWatch;
  };

  // `backupFolder` is the folder "Backup" beside the program (ending with a
  // separator).
  FullSync(Presentation& presentation, Runner& runner, const ServiceAccess& access, Links links,
           QString backupFolder);
  ~FullSync();

  // The click of btSincronizar: starts a synchronisation unless one runs.
  void Start();
  // A synchronisation runs, from its click until the upload's answer (or a
  // stage failed).
  bool Running() const { return running_; }

 private:
  // The stage of a backup run that failed (EtapaProcesso).
  enum class Etapa {
    Nenhuma,  // none: only the failure look is taken
    Backup,   // "BACKUP": the dump
    Zip,      // "ZIP": the compression
    EnviaDB,  // "ENVIADB": the start of the upload
  };

  // Termination handler of the deletion request; `recebeuOK`: the service
  // answered 200 (RecebeuOKSincrnizar).
  void RetornoAPIDeleteReq(bool recebeuOK);
  // The backup, once the shipping run in flight (if any) has ended: a run
  // that is packing or sending could store a requisition after the outbox
  // went to the archives, and it would be in the dump and pending at once.
  // The wait is bounded (SYNCORA_SYNC_SHIPPING_WAIT_S).
  void BackupAfterShippingRun();
  // The run did not end in time: the backup stage fails, nothing archived.
  void ShippingRunWaitExpired();
  void BackupBanco();
  // The backup run, on its worker. Returns whether the upload started.
  bool BackupWorker(const QString& banco);
  void PresentBackupResult(bool backupFeito, Etapa etapa);
  void ZipBanco(fullsync::ScriptBackup& backup);
  // The dump's progress: `objectName` is the table being dumped.
  void ShowDumpProgress(const QString& objectName, int percent);
  // Starts the upload of Backup/<name>.zip on a worker of its own; throws
  // when no thread can be started.
  void EnviarDBHorse(const QString& name);

  Presentation& presentation_;
  Runner& runner_;
  const ServiceAccess& access_;
  const Links links_;
  const QString backupFolder_;

  // The guard: from the click until the upload's answer.
  bool running_ = false;
  // Bounds the wait for a shipping run in flight.
  std::unique_ptr<QTimer> shippingRunWait_;
  // Every start gets a new number; its restore watch carries it, and an
  // upload's answer to an older start never starts a watch. Read by the
  // backup worker.
  std::atomic<std::uint64_t> syncNumber_{0};
};

}  // namespace syncora::app
