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
  if (!FluxoRequisicoes) return;
  StartWorker([this] { ShippingRun(); }, [this] { RetornoRequisicoes(); });
}

void TfrmInicial::ShippingRun() {
  FluxoRequisicoes = false;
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
  FluxoRequisicoes = true;
}

}  // namespace syncora::app
