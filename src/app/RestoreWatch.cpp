// Watch over the cloud restore: every 2 s ask the service how far the restore
// of the uploaded backup is, show it, and close the synchronisation at 100 %.

#include "app/RestoreWatch.h"

#include "app/Presentation.h"
#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "service/Endpoints.h"
#include "service/MemTable.h"
#include "store/ConfigTable.h"
#include "store/Connection.h"

namespace syncora::app {

RestoreWatch::RestoreWatch(Presentation& presentation, Runner& runner,
                           TThreadedTimer& timerStatusSync, const ServiceAccess& access,
                           const std::unique_ptr<store::Connection>& bancoLocal,
                           std::function<void()> completed)
    : presentation_(presentation),
      runner_(runner),
      timerStatusSync_(timerStatusSync),
      access_(access),
      bancoLocal_(bancoLocal),
      completed_(std::move(completed)) {
  // timerStatusSync's interval (2 s unless the settings say otherwise).
  timerStatusSync_.SetInterval(static_cast<int>(AppSettings().restoreWatchInterval.count()));
}

void RestoreWatch::ChecarStatusSync(const QString& bancoCliente, const QString& token) {
  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string banco = bancoCliente.toStdString();
  const std::string tokenText = token.toStdString();
  const std::uint64_t watch = watchNumber_;
  // Polls are not gated: when answers are slow they overlap, and each is
  // shown when it arrives. Only the current watch acts on what it is told.
  runner_.TryStartWorker([this, apiUrl, banco, tokenText, watch] {
    service::MemTable mtCheckStatus;
    auto request = service::RestoreStatusRequest(apiUrl, banco, tokenText);
    request.SetTable(&mtCheckStatus);
    const auto resp = request.Execute(service::Method::Get);
    if (resp.StatusCode == 200) {
      runner_.Synchronize([this, &mtCheckStatus, watch] {
        try {
          PresentRestoreStatus(mtCheckStatus, watch);
        } catch (...) {
          // An answer without the expected members: what was shown stays.
        }
        presentation_.ProcessEvents();
      });
    } else if (resp.StatusCode == 500) {
      runner_.Synchronize([this, watch] {
        if (!active_ || watch != watchNumber_) return;
        presentation_.SetStatus("Erro ao solicitar status do progresso da demanda de restore!");
        End();
      });
    }
  });
}

void RestoreWatch::Start(std::uint64_t sync) {
  watchNumber_ = sync;
  replaced_ = false;
  active_ = true;
  lastProgress_ = -1;
  lastProgressAt_ = std::chrono::steady_clock::now();
  timerStatusSync_.SetEnabled(true);
}

std::chrono::steady_clock::duration RestoreWatch::TimeWithoutProgress() const {
  return active_ ? std::chrono::steady_clock::now() - lastProgressAt_
                 : std::chrono::steady_clock::duration::zero();
}

void RestoreWatch::Replace() {
  End();
  replaced_ = true;
}

void RestoreWatch::End() {
  active_ = false;
  timerStatusSync_.SetEnabled(false);
}

void RestoreWatch::PresentRestoreStatus(const service::MemTable& mt, std::uint64_t watch) {
  // An answer to a watch that a newer synchronisation replaced shows
  // nothing: the tab tells of that synchronisation now.
  if (watch != watchNumber_ || replaced_) return;
  const long long progresso = mt.AsInteger("progresso");
  if (active_ && progresso != lastProgress_) {
    lastProgress_ = progresso;
    lastProgressAt_ = std::chrono::steady_clock::now();
  }
  presentation_.SetProgressMaximum(100);
  presentation_.SetProgressPosition(progresso);
  presentation_.SetPercentual(QString::fromStdString(mt.AsString("progresso")) + " / 100");
  if (progresso >= 0 && progresso < 100) {
    const std::string acao = mt.AsString("acao");
    if (acao == "RESTORE")
      presentation_.SetStatus("Restaurando o banco de dados...");
    else if (acao == "MYISAM_TO_INNODB")
      presentation_.SetStatus("Convertendo banco para InnoDB...");
    presentation_.ShowPercentual(true);
  } else if (progresso == 100) {
    presentation_.SetStatus("Banco de dados restaurado com sucesso na nuvem!");
    // A late answer of a watch that already completed is shown but completes
    // nothing: completion runs once.
    if (!active_) return;
    End();
    presentation_.Notice(Look::Information, "Sincronização realizada com sucesso!",
                         Picture::Information);
    MarcarSincronizacaoConcluida();
    completed_();
    presentation_.SelectTab(Tab::Replicacao);
  }
}

void RestoreWatch::MarcarSincronizacaoConcluida() {
  if (!bancoLocal_) throw std::runtime_error("BancoLocal");
  try {
    store::MarkSincronizarWeb(*bancoLocal_, false);
  } catch (const store::DbError&) {
    // The long-lived connection does not survive a restart of the server:
    // reconnect once and retry, or the synchronisation could never complete
    // and shipping would never resume.
    bancoLocal_->Reconnect();
    store::MarkSincronizarWeb(*bancoLocal_, false);
  }
}

}  // namespace syncora::app
