// Watch over the cloud restore: every 2 s ask the service how far the restore
// of the uploaded backup is, show it, and close the synchronisation at 100 %.

#include <QApplication>

#include "app/Inicial.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "service/Endpoints.h"
#include "service/MemTable.h"
#include "store/Connection.h"

namespace syncora::app {

void TfrmInicial::timerStatusSyncTimer() {
  ChecarStatusSync(configPoll_->BancoCliente(), access_.Token);
}

void TfrmInicial::ChecarStatusSync(const QString& bancoCliente, const QString& token) {
  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string banco = bancoCliente.toStdString();
  const std::string tokenText = token.toStdString();
  const std::uint64_t watch = watchNumber_;
  // Polls are not gated: when answers are slow they overlap, and each is
  // shown when it arrives. Only the current watch acts on what it is told.
  TryStartWorker([this, apiUrl, banco, tokenText, watch] {
    service::MemTable mtCheckStatus;
    auto request = service::RestoreStatusRequest(apiUrl, banco, tokenText);
    request.SetTable(&mtCheckStatus);
    const auto resp = request.Execute(service::Method::Get);
    if (resp.StatusCode == 200) {
      Synchronize([this, &mtCheckStatus, watch] {
        try {
          PresentRestoreStatus(mtCheckStatus, watch);
        } catch (...) {
          // An answer without the expected members: what was shown stays.
        }
        QApplication::processEvents();
      });
    } else if (resp.StatusCode == 500) {
      Synchronize([this, watch] {
        if (!watchActive_ || watch != watchNumber_) return;
        lbStatus->SetCaption("Erro ao solicitar status do progresso da demanda de restore!");
        EndRestoreWatch();
      });
    }
  });
}

void TfrmInicial::StartRestoreWatch() {
  watchNumber_ = syncNumber_;
  watchActive_ = true;
  timerStatusSync->SetEnabled(true);
}

void TfrmInicial::EndRestoreWatch() {
  watchActive_ = false;
  timerStatusSync->SetEnabled(false);
}

void TfrmInicial::PresentRestoreStatus(const service::MemTable& mt, std::uint64_t watch) {
  const long long progresso = mt.AsInteger("progresso");
  ProgressBar->SetMaximum(100);
  ProgressBar->SetPosition(progresso);
  lbPercentualFile->SetCaption(QString::fromStdString(mt.AsString("progresso")) + " / 100");
  if (progresso >= 0 && progresso < 100) {
    const std::string acao = mt.AsString("acao");
    if (acao == "RESTORE")
      lbStatus->SetCaption("Restaurando o banco de dados...");
    else if (acao == "MYISAM_TO_INNODB")
      lbStatus->SetCaption("Convertendo banco para InnoDB...");
    lbPercentualFile->SetShown(true);
  } else if (progresso == 100) {
    lbStatus->SetCaption("Banco de dados restaurado com sucesso na nuvem!");
    // A late answer of a watch that already completed, or of one a newer
    // synchronisation replaced, is shown but completes nothing: completion
    // runs once, and never clears the mark of a newer synchronisation.
    if (!watchActive_ || watch != watchNumber_) return;
    EndRestoreWatch();
    Notice("iMaginary", "Sincronização realizada com sucesso!", 0);
    MarcarSincronizacaoConcluida();
    configPoll_->SynchronisationCompleted();
    PageControl1->SelectTab(0);
  }
}

void TfrmInicial::MarcarSincronizacaoConcluida() {
  if (!BancoLocal) throw std::runtime_error("BancoLocal");
  constexpr const char* kDone = "update config set SINCRONIZARWEB='N';";
  try {
    BancoLocal->Execute(kDone);
  } catch (const store::DbError&) {
    // The long-lived connection does not survive a restart of the server:
    // reconnect once and retry, or the synchronisation could never complete
    // and shipping would never resume.
    BancoLocal->Reconnect();
    BancoLocal->Execute(kDone);
  }
}

}  // namespace syncora::app
