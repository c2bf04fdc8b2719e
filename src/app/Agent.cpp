#include "app/Agent.h"

#include <QCoreApplication>
#include <chrono>

#include "app/CloudCheck.h"
#include "app/ConfigPoll.h"
#include "app/FullSync.h"
#include "app/Presentation.h"
#include "app/RestoreWatch.h"
#include "app/Shipping.h"
#include "app/Stamps.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "store/Connection.h"

namespace syncora::app {

Agent::Agent(Presentation& presentation, Options options)
    : presentation_(presentation),
      runner_(presentation),
      executableFolder_(WithSeparator(options.executableFolder.isEmpty()
                                          ? syncora::ExecutableFolder()
                                          : options.executableFolder)) {
  CreateTimers();
  CreateJobs();
}

Agent::~Agent() {
  // Timers stop their threads before the state their handlers use goes away.
  for (auto* t : Timers()) t->SetEnabled(false);
}

std::array<TThreadedTimer*, 5> Agent::Timers() const {
  return {timerConexaoAPI_.get(), timerCriaRequisicoes_.get(), timerStatusSync_.get(),
          timerChecaAtualizacao_.get(), timerConferencia_.get()};
}

// The agent owns the timers; each job sets its own timer's interval and
// decides when it runs. The update check's timer stays with the agent.
void Agent::CreateTimers() {
  auto make = [this](const char* name, void (Agent::*handler)()) {
    auto t = std::make_unique<TThreadedTimer>();
    t->setObjectName(name);
    t->OnTimer = [this, handler] { (this->*handler)(); };
    return t;
  };
  timerConexaoAPI_ = make("timerConexaoAPI", &Agent::timerConexaoAPITimer);
  timerCriaRequisicoes_ = make("timerCriaRequisicoes", &Agent::timerCriaRequisicoesTimer);
  timerStatusSync_ = make("timerStatusSync", &Agent::timerStatusSyncTimer);
  timerChecaAtualizacao_ = make("timerChecaAtualizacao", &Agent::timerChecaAtualizacaoTimer);
  timerChecaAtualizacao_->SetInterval(static_cast<int>(AppSettings().firstUpdateCheck.count()));
  timerConferencia_ = make("timerConferencia", &Agent::timerConferenciaTimer);
}

// The jobs meet through explicit calls: the configuration poll switches
// shipping on and off (never on while a synchronisation is in flight), the
// synchronisation stops shipping and starts the restore watch, whose
// completion starts the poll again. A question answered Yes (by the poll or
// the shipping tick) clicks btSincronizar.
void Agent::CreateJobs() {
  shipping_ = std::make_unique<Shipping>(presentation_, runner_, *timerCriaRequisicoes_, access_,
                                         [this] { btSincronizarClick(); });
  configPoll_ = std::make_unique<ConfigPoll>(
      presentation_, runner_, *timerConexaoAPI_, access_, *shipping_,
      [this] { btSincronizarClick(); }, [this] { return SyncInFlight(); });
  restoreWatch_ = std::make_unique<RestoreWatch>(
      presentation_, runner_, *timerStatusSync_, access_, bancoLocal_,
      [this] { configPoll_->SynchronisationCompleted(); });
  FullSync::Links links;
  links.bancoCliente = [this] { return configPoll_->BancoCliente(); };
  links.stopShipping = [this] { shipping_->Disable(); };
  links.shippingRunInFlight = [this] { return shipping_->RunInFlight(); };
  links.whenShippingRunEnded = [this](std::function<void()> then) {
    shipping_->WhenRunEnded(std::move(then));
  };
  links.replaceRestoreWatch = [this] { restoreWatch_->Replace(); };
  links.startRestoreWatch = [this](std::uint64_t sync) { restoreWatch_->Start(sync); };
  fullSync_ =
      std::make_unique<FullSync>(presentation_, runner_, access_, std::move(links), BackupFolder());
  cloudCheck_ = std::make_unique<CloudCheck>(
      presentation_, runner_, *timerConferencia_, access_, [this] { return shipping_->Enabled(); },
      [this] { return SyncInFlight(); });
}

void Agent::RequestTermination() {
  terminationRequested_ = true;
  Shutdown();
  QCoreApplication::quit();
}

void Agent::Shutdown() {
  runner_.SetClosing();
  presentation_.ProgramEnding();
  // Stopped for good: a worker's hand-over or a termination handler served
  // while the program waits for its workers cannot start a new run.
  for (auto* t : Timers()) t->Stop();
}

void Agent::timerConexaoAPITimer() {
  configPoll_->ChecarConfig(access_.Token, access_.UrlBancoReplicador);
}

void Agent::timerCriaRequisicoesTimer() {
  shipping_->Tick();
}

void Agent::timerStatusSyncTimer() {
  restoreWatch_->ChecarStatusSync(configPoll_->BancoCliente(), access_.Token);
}

void Agent::timerConferenciaTimer() {
  cloudCheck_->Tick();
}

void Agent::btSincronizarClick() {
  cloudCheck_->Restart();
  fullSync_->Start();
}

bool Agent::SyncInFlight() const {
  return fullSync_->Running() || restoreWatch_->Active();
}

void Agent::timerChecaAtualizacaoTimer() {
  timerChecaAtualizacao_->SetInterval(static_cast<int>(AppSettings().updateCheckInterval.count()));
  // An installation ends the agent: never in the middle of a synchronisation.
  // The next check installs what this one would have.
  // A restore the service no longer moves defers it for a bounded time only.
  if (SyncInFlight()) {
    const auto stalled = restoreWatch_->TimeWithoutProgress();
    const auto limit = AppSettings().updateDeferralLimit;
    if (fullSync_->Running() || stalled < limit) {
      presentation_.Log("Atualização adiada: sincronização em andamento - " + StampA());
      return;
    }
    presentation_.Log(
        QStringLiteral("Atualização não mais adiada: restauração sem progresso há %1 min - ")
            .arg(std::chrono::duration_cast<std::chrono::minutes>(stalled).count()) +
        StampA());
  }
  if (checarAtualizacao_) checarAtualizacao_();
}

}  // namespace syncora::app
