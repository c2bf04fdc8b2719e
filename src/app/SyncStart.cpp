// Start of a full synchronisation: stop shipping, mark the synchronisation in
// the local config table, ask the service to drop this client's requisitions
// and, when it agrees, start the backup.

#include <memory>

#include "app/FullSync.h"
#include "app/Presentation.h"
#include "app/Runner.h"
#include "app/ServiceAccess.h"
#include "app/Stamps.h"
#include "service/Endpoints.h"
#include "store/ConfigTable.h"
#include "store/Connection.h"

namespace syncora::app {

void FullSync::Start() {
  if (runner_.Closing()) return;
  // A synchronisation already under way keeps going until the upload's
  // answer; a second start would write the same dump and archive files
  // underneath it.
  if (running_) {
    presentation_.Log("Sincronização já em andamento, nova solicitação ignorada - " + StampA());
    return;
  }

  links_.stopShipping();
  try {
    store::Connection conn;
    store::MarkSincronizarWeb(conn, true);
  } catch (const std::exception& e) {
    // Shipping stays stopped and no request leaves; the user may try again.
    presentation_.ReportError(QString::fromUtf8(e.what()));
    return;
  }

  // A restore watch still going belongs to an earlier synchronisation: this
  // one replaces it.
  links_.replaceRestoreWatch();
  ++syncNumber_;
  running_ = true;
  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string token = access_.Token.toStdString();
  // What the deletion request left: whether the service answered 200
  // (RecebeuOKSincrnizar), and its answer or error for the log.
  struct Deletion {
    bool RecebeuOKSincrnizar = false;
    QString logLine;
  };
  auto deletion = std::make_shared<Deletion>();
  const bool started = runner_.TryStartWorker(
      [apiUrl, token, deletion] {
        try {
          const auto resp =
              service::DeleteRequisitionsRequest(apiUrl, token).Execute(service::Method::Delete);
          deletion->RecebeuOKSincrnizar = resp.StatusCode == 200;
          deletion->logLine = QString::fromStdString(resp.Content);
        } catch (const std::exception& e) {
          deletion->RecebeuOKSincrnizar = false;
          deletion->logLine = QString::fromUtf8(e.what());
        }
      },
      [this, deletion] {
        presentation_.Log(deletion->logLine);
        RetornoAPIDeleteReq(deletion->RecebeuOKSincrnizar);
      });
  if (!started) RetornoAPIDeleteReq(false);
}

void FullSync::RetornoAPIDeleteReq(bool recebeuOK) {
  // While the program ends nothing new starts; the mark in config makes the
  // next start offer to continue.
  if (runner_.Closing()) {
    running_ = false;
    return;
  }
  if (recebeuOK) {
    presentation_.SetStatus("Realizando backup...");
    presentation_.SetCliente("Sincronização sendo realizada...");
    presentation_.ProcessEvents();
    presentation_.ShowPercentual(false);
    presentation_.SetPercentual("");
    BackupAfterShippingRun();
  } else {
    presentation_.Notice(Look::Failure, "Falha na comunicação com o servidor, tente novamente!",
                         Picture::Information);
    presentation_.SetStatus("Falha na sincronização...");
    running_ = false;
  }
}

}  // namespace syncora::app
