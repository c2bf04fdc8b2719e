// Change shipping: on each tick of timerCriaRequisicoes one run on a worker
// packs pending captured statements into a requisition and sends the oldest
// pending requisition to the replication service; accepted requisitions move
// to the archive tables.

#include <QCheckBox>

#include "app/Inicial.h"
#include "platform/Dialogs.h"
#include "platform/StatusWidgets.h"
#include "platform/Threads.h"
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
  if (!StartWorker([this] { ShippingRun(); }, [this] { RetornoRequisicoes(); }))
    RetornoRequisicoes();
}

void TfrmInicial::ShippingRun() {
  store::Connection conn;
  service::Outbox outbox(conn);

  if (!outbox.PendingRequisition()) {
    const auto batch = service::ParseBatchSize(PacoteEnvio.Get().toStdString());
    try {
      // Packing archives the packed sqllog rows itself, in its transaction.
      outbox.PackRequisition(batch);
    } catch (const service::PackError& e) {
      Log((e.detail() ? "erro criar detalhe da requisição - " : "erro criar requisição - ") +
          QString::fromUtf8(e.what()));
      return;
    }
  }

  const auto pending = outbox.PendingRequisition();
  if (!pending) return;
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
    Synchronize([this, content] {
      if (cbLog->isChecked()) memoLog->Append(content);
    });
  } else {
    Log(content);
  }
}

void TfrmInicial::RetornoRequisicoes() {
  shippingInFlight_ = false;
  FluxoRequisicoes = true;
}

}  // namespace syncora::app
