#pragma once
// The watch over the cloud restore: once the service accepted the upload of a
// full synchronisation, every tick of timerStatusSync asks how far the
// restore of that backup is (ChecarStatusSync, one worker per tick, not
// gated), shows it on the synchronisation tab and, at 100 %, completes the
// synchronisation: config's SINCRONIZARWEB back to 'N', and the configuration
// poll runs again. Every member runs on the main thread.

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace syncora {
class TThreadedTimer;
}
namespace syncora::service {
class MemTable;
}
namespace syncora::store {
class Connection;
}

namespace syncora::app {

class Presentation;
class Runner;
struct ServiceAccess;

class RestoreWatch {
 public:
  // `bancoLocal` is the agent's long-lived connection (absent when start-up
  // stopped early); the completion marks config on it and then calls
  // `completed` (the configuration poll runs again).
  RestoreWatch(Presentation& presentation, Runner& runner, TThreadedTimer& timerStatusSync,
               const ServiceAccess& access, const std::unique_ptr<store::Connection>& bancoLocal,
               std::function<void()> completed);

  // The service accepted the upload of synchronisation number `sync`: its
  // watch starts. Only the current watch completes anything.
  void Start(std::uint64_t sync);
  // The watch ends (status 500, completion).
  void End();
  // A new synchronisation starts: the watch ends, and answers still on
  // their way show nothing.
  void Replace();
  bool Active() const { return active_; }
  // How long the current watch has gone without a new percentage from the
  // service (since its start until the first one); zero when no watch runs.
  std::chrono::steady_clock::duration TimeWithoutProgress() const;

  // A tick: one status request on a worker of its own.
  void ChecarStatusSync(const QString& bancoCliente, const QString& token);

 private:
  // `watch` names the watch that asked: only the current one may complete
  // the synchronisation.
  void PresentRestoreStatus(const service::MemTable& table, std::uint64_t watch);
  // Marks the synchronisation as done in config, on BancoLocal.
  void MarcarSincronizacaoConcluida();

  Presentation& presentation_;
  Runner& runner_;
  TThreadedTimer& timerStatusSync_;
  const ServiceAccess& access_;
  const std::unique_ptr<store::Connection>& bancoLocal_;
  std::function<void()> completed_;
  std::uint64_t watchNumber_ = 0;
  bool active_ = false;
  bool replaced_ = false;
  long long lastProgress_ = -1;
  std::chrono::steady_clock::time_point lastProgressAt_{};
};

}  // namespace syncora::app
