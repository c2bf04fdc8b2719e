#pragma once
// Change shipping, the agent's main job: on each tick of timerCriaRequisicoes
// one run on a worker packs the oldest captured statements (sqllog) into a
// numbered requisition and sends the oldest pending requisition to the
// replication service; an accepted requisition moves to the archive tables.
//
// The configuration poll decides whether shipping runs (Configure, Enable,
// Disable); the start of a full synchronisation stops it (Disable) and its
// backup waits for the run in flight (RunInFlight, WhenRunEnded). Every
// member runs on the main thread.

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/BacklogMonitor.h"
#include "app/Configuration.h"
#include "app/ShippingSwitch.h"
#include "platform/Settings.h"

namespace syncora {
class TThreadedTimer;
}

namespace syncora::app {

class Presentation;
class Runner;
struct ServiceAccess;

class Shipping : public ShippingSwitch {
 public:
  // `startSynchronisation` is the click of btSincronizar, which the tick makes
  // when the user wants the missing cloud database created.
  Shipping(Presentation& presentation, Runner& runner, TThreadedTimer& timerCriaRequisicoes,
           const ServiceAccess& access, std::function<void()> startSynchronisation);

  // ---- what the configuration poll decides ----
  void SetInterval(int ms) override;
  int Interval() const;
  void Configure(const Configuration& config) override;
  void Enable() override;
  void Disable() override;
  // timerCriaRequisicoes is running.
  bool Enabled() const override;

  // The tick of timerCriaRequisicoes: starts one run unless one is in flight,
  // or asks to create a cloud database that does not exist.
  void Tick();

  // A run is in flight: started, and its termination handler has not run yet.
  bool RunInFlight() const { return inFlight_; }
  // `then` runs on the main thread once the run in flight has ended, right
  // after its termination handler (also while the program ends). One waiter
  // at a time; an empty function withdraws it.
  void WhenRunEnded(std::function<void()> then) { runEnded_ = std::move(then); }

  // The gate FluxoRequisicoes: true when a run may start.
  bool FluxoRequisicoes() const { return fluxoRequisicoes_; }
  // The batch size "pacote" as the configuration gave it: empty or "0" means
  // no limit.
  const QString& PacoteEnvio() const { return pacoteEnvio_; }
  // What the tick knows of the cloud database ("conectbanco"); Unknown until a
  // configuration answer, and again after the user declined to create it.
  CloudDb BancoConnect() const { return bancoConnect_; }

  // The tray hint's bookkeeping (tests change its threshold).
  BacklogMonitor& Backlog() { return backlog_; }

 private:
  // What one run leaves for its termination handler.
  struct Outcome {
    bool idle = false;                    // nothing was pending nor packed
    bool accepted = false;                // the run's requisition was accepted
    std::optional<std::int64_t> pending;  // statements waiting after the run
    QString failure;                      // the log line of a database failure
    std::optional<QString> logLine;       // what the run logs (an answer, a packing error)
    bool detailOnly = false;              // only when "Habilitar Log" is ticked
  };
  // What one run works with, copied on the main thread at the tick.
  struct RunContext {
    std::string apiUrl, token, urlBanco, bancoCliente, pacote;
  };
  // The run itself, on the worker.
  static void ShippingRun(const RunContext& context, Outcome& outcome);
  // The run's termination handler.
  void RetornoRequisicoes(const Outcome& outcome);
  // What the termination handler shows of a run: its failure, the tray hint.
  void PresentOutcome(const Outcome& outcome);
  // Logs a run's database failure; the same text again within a minute is
  // not repeated (a server that is down fails every tick).
  void LogFailure(const QString& line);

  Presentation& presentation_;
  Runner& runner_;
  TThreadedTimer& timerCriaRequisicoes_;
  const ServiceAccess& access_;
  std::function<void()> startSynchronisation_;

  bool fluxoRequisicoes_ = false;
  // A run is in flight: set on the main thread before its worker starts,
  // cleared by its termination handler, so two ticks never start two runs
  // whatever the gate says meanwhile.
  bool inFlight_ = false;
  // Who waits for the run in flight to end (a full synchronisation).
  std::function<void()> runEnded_;
  bool clienteOK_ = false;
  CloudDb bancoConnect_ = CloudDb::Unknown;
  QString bancoCliente_;
  QString pacoteEnvio_;
  QString lastFailure_;
  QDateTime lastFailureLogged_;
  // The tray icon's hint: what change shipping still has to send.
  BacklogMonitor backlog_{AppSettings().backlogAlert};
};

}  // namespace syncora::app
