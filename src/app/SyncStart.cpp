// Start of a full synchronisation: stop shipping, mark the synchronisation in
// the local config table, ask the service to drop this client's requisitions
// and, when it agrees, start the backup.

#include <QApplication>

#include "app/Inicial.h"
#include "platform/Dialogs.h"
#include "platform/NoticePresenter.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "service/Endpoints.h"
#include "store/Connection.h"

namespace syncora::app {

void TfrmInicial::btSincronizarClick() {
  if (closing_) return;
  // A synchronisation already under way keeps going until the upload's
  // answer; a second start would write the same dump and archive files
  // underneath it.
  if (syncRunning_) {
    memoLog->Append("Sincronização já em andamento, nova solicitação ignorada - " + StampA());
    return;
  }

  shipping_->Disable();
  try {
    store::Connection conn;
    conn.Execute("update config set SINCRONIZARWEB='S';");
  } catch (const std::exception& e) {
    // Shipping stays stopped and no request leaves; the user may try again.
    ShowErrorReport(QString::fromUtf8(e.what()));
    return;
  }

  // A restore watch still going belongs to an earlier synchronisation: this
  // one replaces it.
  EndRestoreWatch();
  ++syncNumber_;
  syncRunning_ = true;
  const std::string apiUrl = access_.UrlApiReplicador.toStdString();
  const std::string token = access_.Token.toStdString();
  RecebeuOKSincrnizar = false;
  const bool started = TryStartWorker(
      [this, apiUrl, token] {
        try {
          const auto resp =
              service::DeleteRequisitionsRequest(apiUrl, token).Execute(service::Method::Delete);
          RecebeuOKSincrnizar = resp.StatusCode == 200;
          Log(QString::fromStdString(resp.Content));
        } catch (const std::exception& e) {
          RecebeuOKSincrnizar = false;
          Log(QString::fromUtf8(e.what()));
        }
      },
      [this] { RetornoAPIDeleteReq(); });
  if (!started) RetornoAPIDeleteReq();
}

void TfrmInicial::RetornoAPIDeleteReq() {
  // While the program ends nothing new starts; the mark in config makes the
  // next start offer to continue.
  if (closing_) {
    syncRunning_ = false;
    return;
  }
  if (RecebeuOKSincrnizar) {
    lbStatus->SetCaption("Realizando backup...");
    lbCliente->SetCaption("Sincronização sendo realizada...");
    QApplication::processEvents();
    lbPercentualFile->SetShown(false);
    lbPercentualFile->SetCaption("");
    BackupBanco();
  } else {
    Notice("Office2007Pink", "Falha na comunicação com o servidor, tente novamente!", 0);
    lbStatus->SetCaption("Falha na sincronização...");
    syncRunning_ = false;
  }
}

}  // namespace syncora::app
