// Change shipping: on each tick of timerCriaRequisicoes one run on a worker
// packs pending captured statements into a requisition and sends the oldest
// pending requisition to the replication service; accepted requisitions move
// to the archive tables.

#include <QCheckBox>
#include <QDateTime>
#include <memory>

#include "app/Inicial.h"
#include "platform/Dialogs.h"
#include "platform/StatusWidgets.h"
#include "platform/Threads.h"
#include "platform/TrayIcon.h"
#include "service/Backlog.h"
#include "service/Endpoints.h"
#include "service/Outbox.h"
#include "store/Archive.h"
#include "store/Connection.h"

namespace syncora::app {

void TfrmInicial::ArquivarSqlLog(int32_t n) {
  store::ArquivarSqlLog(n);
}
void TfrmInicial::ArquivarDetRequisicoes() {
  store::ArquivarDetRequisicoes();
}
void TfrmInicial::ArquivarRequisicoes() {
  store::ArquivarRequisicoes();
}

void TfrmInicial::timerCriaRequisicoesTimer() {
  if (Token.isEmpty() || !ClienteOK || BancoConnect.Get().isEmpty()) return;
  if (BancoConnect.Get() == "false") {
    if (AskQuestion("Banco de dados nuvem não criado, deseja criar agora?"))
      btSincronizarClick();
    else
      BancoConnect = QString();
    return;
  }
  if (!FluxoRequisicoes || shippingInFlight_) return;
  // The gate closes here, on the main thread, before the worker exists: two
  // ticks closer together than a thread's start-up never start two runs, which
  // could pack the same statements twice or archive what the other sent.
  FluxoRequisicoes = false;
  shippingInFlight_ = true;
  auto outcome = std::make_shared<ShippingOutcome>();
  const bool started = StartWorker(
      [this, outcome] {
        ShippingRun(*outcome);
        // The backlog after the run. A run that found nothing to pack and
        // nothing pending already knows it is empty.
        if (outcome->idle) {
          outcome->pending = 0;
          return;
        }
        try {
          store::Connection conn;
          outcome->pending = service::ReadBacklog(conn).Total();
        } catch (const std::exception&) {
          // Not counted: the hint keeps the last count.
        }
      },
      [this, outcome] { RetornoRequisicoes(*outcome); });
  if (!started) RetornoRequisicoes(ShippingOutcome{});
}

void TfrmInicial::ShippingRun(ShippingOutcome& outcome) {
  store::Connection conn;
  service::Outbox outbox(conn);

  if (!outbox.PendingRequisition()) {
    const auto batch = service::ParseBatchSize(PacoteEnvio.Get().toStdString());
    try {
      // Packing archives the packed sqllog rows itself, once their
      // requisition is stored.
      outbox.PackRequisition(batch);
    } catch (const service::PackError& e) {
      Log((e.detail() ? "erro criar detalhe da requisição - " : "erro criar requisição - ") +
          QString::fromUtf8(e.what()));
      return;
    }
  }

  const auto pending = outbox.PendingRequisition();
  if (!pending) {
    outcome.idle = true;
    return;
  }
  std::string body = service::BuildRequisitionBody(outbox.Statements(*pending));
  SQLApi = body;
  const auto request = service::ShippingRequest(
      UrlApiReplicador.toStdString(), Token.toStdString(), UrlBancoReplicador.toStdString(),
      BancoCliente.Get().toStdString(), *pending, std::move(body));
  const auto resp = request.Execute(service::Method::Post);
  const QString content = QString::fromStdString(resp.Content);
  if (resp.StatusCode == 200) {
    ArquivarDetRequisicoes();
    ArquivarRequisicoes();
    outcome.accepted = true;
    Synchronize([this, content] {
      if (cbLog->isChecked()) memoLog->Append(content);
    });
  } else {
    Log(content);
  }
}

void TfrmInicial::RetornoRequisicoes(const ShippingOutcome& outcome) {
  shippingInFlight_ = false;
  FluxoRequisicoes = true;
  if (closing_) return;
  const auto shown =
      backlog_.AfterRun(outcome.pending, outcome.accepted, QDateTime::currentDateTime());
  TrayIconMirror->SetToolTip(shown.hint);
  if (shown.alert)
    Notice("Office2007Pink", BacklogMonitor::AlertText(backlog_.Pending(), backlog_.Threshold()),
           1);
}

}  // namespace syncora::app
