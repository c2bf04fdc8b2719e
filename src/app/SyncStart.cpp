// Start of a full synchronisation: stop shipping, mark the synchronisation in
// the local config table, ask the service to drop this client's requisitions
// and, when it agrees, start the backup.

#include <memory>

#include "app/FullSync.h"
#include "app/RestoreWatch.h"
#include "app/ServiceAccess.h"
#include "app/Shipping.h"
#include "app/Surfaces.h"
#include "service/Endpoints.h"
#include "store/ConfigTable.h"
#include "store/Connection.h"

namespace syncora::app {

void FullSync::Start() {
  if (surfaces_.Closing()) return;
  // A synchronisation already under way keeps going until the upload's
  // answer; a second start would write the same dump and archive files
  // underneath it.
  if (running_) {
    surfaces_.Log("Sincronização já em andamento, nova solicitação ignorada - " + StampA());
    return;
  }

  shipping_.Disable();
  try {
    store::Connection conn;
    store::MarkSincronizarWeb(conn, true);
  } catch (const std::exception& e) {
    // Shipping stays stopped and no request leaves; the user may try again.
    surfaces_.ReportError(QString::fromUtf8(e.what()));
    return;
  }

  // A restore watch still going belongs to an earlier synchronisation: this
  // one replaces it.
  restoreWatch_.Replace();
  ++syncNumber_;
  running_ = true;
  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string token = access_.Token.toStdString();
  auto RecebeuOKSincrnizar = std::make_shared<bool>(false);
  const bool started = surfaces_.TryStartWorker(
      [this, apiUrl, token, RecebeuOKSincrnizar] {
        try {
          const auto resp =
              service::DeleteRequisitionsRequest(apiUrl, token).Execute(service::Method::Delete);
          *RecebeuOKSincrnizar = resp.StatusCode == 200;
          surfaces_.Log(QString::fromStdString(resp.Content));
        } catch (const std::exception& e) {
          *RecebeuOKSincrnizar = false;
          surfaces_.Log(QString::fromUtf8(e.what()));
        }
      },
      [this, RecebeuOKSincrnizar] { RetornoAPIDeleteReq(*RecebeuOKSincrnizar); });
  if (!started) RetornoAPIDeleteReq(false);
}

void FullSync::RetornoAPIDeleteReq(bool recebeuOK) {
  // While the program ends nothing new starts; the mark in config makes the
  // next start offer to continue.
  if (surfaces_.Closing()) {
    running_ = false;
    return;
  }
  if (recebeuOK) {
    surfaces_.SetStatus("Realizando backup...");
    surfaces_.SetCliente("Sincronização sendo realizada...");
    surfaces_.ProcessEvents();
    surfaces_.ShowPercentual(false);
    surfaces_.SetPercentual("");
    BackupAfterShippingRun();
  } else {
    surfaces_.Notice("Office2007Pink", "Falha na comunicação com o servidor, tente novamente!", 0);
    surfaces_.SetStatus("Falha na sincronização...");
    running_ = false;
  }
}

}  // namespace syncora::app
