#pragma once
// The configuration poll: from start-up until one answer with status 200
// arrives, every tick of timerConexaoAPI asks the replication service for this
// client's operating parameters (ChecarConfig, a worker, RetornoConfig). The
// answer, read once into a Configuration, decides whether change shipping
// runs, how often and in batches of what size, and whether a full
// synchronisation must come first. The completion of a full synchronisation
// starts the poll again. Every member runs on the main thread.

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "app/Configuration.h"
#include "service/MemTable.h"

namespace syncora {
class TThreadedTimer;
}

namespace syncora::app {

class Presentation;
class Runner;
class ShippingSwitch;
struct ServiceAccess;

class ConfigPoll {
 public:
  // `startSynchronisation` is the click of btSincronizar, which the poll makes
  // when the user wants a synchronisation continued or a missing cloud
  // database created. `synchronisationInProgress` tells whether a full
  // synchronisation runs, from its click until the cloud restore reached
  // 100 %: an answer meanwhile never starts shipping.
  ConfigPoll(Presentation& presentation, Runner& runner, TThreadedTimer& timerConexaoAPI,
             const ServiceAccess& access, ShippingSwitch& shipping,
             std::function<void()> startSynchronisation,
             std::function<bool()> synchronisationInProgress);

  // End of the start-up sequence: the gate opens, the timer starts, and the
  // pending-synchronisation mark read from config is kept (SincroBanco).
  void Start(bool sincroBanco);
  // A tick: logs it and starts one worker unless one is in flight; an empty
  // token ends the poll instead.
  void ChecarConfig(const QString& token, const QString& urlBanco);
  // A full synchronisation completed: none is pending any more, and the poll
  // runs again from its next tick.
  void SynchronisationCompleted();

  // The gate FluxoConexaoAPI: true when no poll is in flight.
  bool FluxoConexaoAPI() const { return fluxoConexaoAPI_; }
  // A full synchronisation is pending (config's SINCRONIZARWEB was "S").
  bool SincroBanco() const { return sincroBanco_; }
  void SetSincroBanco(bool pending) { sincroBanco_ = pending; }
  // The configuration as the answers so far gave it.
  const Configuration& Current() const { return config_; }
  // The client's cloud database (BancoCliente), for the full synchronisation.
  const QString& BancoCliente() const { return config_.banco; }

  // Applies a configuration as a complete status-200 answer would: shipping
  // runs or not, the button follows ClienteOK. For tests that start from a
  // configured client.
  void Adopt(const Configuration& config);

 private:
  // What one poll's worker hands to its termination handler.
  struct Answer {
    std::optional<QString> requestError;  // why the request failed, for the log
    bool answered = false;                // status 200
    bool complete = false;                // every member was read
    Configuration config;                 // the configuration with what was read applied
    std::string content;                  // the answer's body
    service::MemTable mtDadosConfig;      // the answer loaded, for the presenter
  };
  void RetornoConfig(Answer& answer);
  // Takes a configuration read from an answer; `complete`: every member was
  // read, and shipping and the button follow it. Shipping stays off while a
  // synchronisation is pending or runs.
  void Apply(const Configuration& config, bool complete);
  void PresentConfig(const std::string& content, const service::MemTable& table);

  Presentation& presentation_;
  Runner& runner_;
  TThreadedTimer& timerConexaoAPI_;
  const ServiceAccess& access_;
  ShippingSwitch& shipping_;
  std::function<void()> startSynchronisation_;
  std::function<bool()> synchronisationInProgress_;

  Configuration config_;
  bool fluxoConexaoAPI_ = false;
  // A poll is in flight: set on the main thread before its worker starts,
  // cleared by its termination handler.
  bool inFlight_ = false;
  bool sincroBanco_ = false;
  // A question of the poll is open.
  bool questionOpen_ = false;
};

}  // namespace syncora::app
