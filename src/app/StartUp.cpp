// The start-up sequence: runs once, on the main thread, while the main window
// is created and before the message loop turns.

#include "app/CloudCheck.h"
#include "app/ConfigPoll.h"
#include "app/HostSetup.h"
#include "app/Inicial.h"
#include "platform/Dialogs.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "store/ConfigTable.h"
#include "store/Connection.h"

namespace syncora::app {

QString TfrmInicial::LerIni(const QString& section, const QString& key,
                            const QString& fileName) const {
  return ReadIniValue(executableFolder_ + fileName, section, key);
}

void TfrmInicial::FormCreate() {
  const Settings& settings = AppSettings();

  // The version built in (the release's date), on its label, and the first
  // tab ("Replicação") in front.
  versaoReplication_ = QString::fromLatin1(SYNCORA_VERSAO);
  lbVersao->SetCaption(VersionCaption(versaoReplication_));
  PageControl1->SelectTab(0);

  // The host system's setup file names the machine of its database server.
  const HostSetupResult setup = ReadHostSetup(QString::fromStdString(settings.hostSetupPath));
  if (!setup.ok) {
    ShowErrorReport(setup.error);
    return;
  }
  ipbanco_ = setup.ipbanco;

  // The machine role from that address; the connection labels at their
  // start-up texts.
  tipoMaquina_ = MachineRole(ipbanco_);
  lbConexao->SetCaption("Conectando com o servidor da API...");
  lbCliente->SetCaption("");

  // Only the machine that hosts Comandex's database may run the agent.
  if (tipoMaquina_ != "SERV") {
    ShowWarning("O replicador só pode ser aberto no servidor do Comandex!");
    RequestTermination();
    return;
  }

  // The long-lived connection BancoLocal.
  try {
    auto conn = std::make_unique<store::Connection>();
    conn->Connect();
    bancoLocal_ = std::move(conn);
  } catch (const std::exception&) {
    ShowWarning("Erro ao conectar banco de dados local!");
    return;
  }

  // The pending-synchronisation mark, config's SINCRONIZARWEB (kept for the
  // configuration poll at the end).
  QString sincronizarWeb;
  try {
    sincronizarWeb = QString::fromStdString(store::ReadSincronizarWeb(*bancoLocal_));
  } catch (const std::exception& e) {
    ShowErrorReport(QString::fromUtf8(e.what()));
    return;
  }

  // The service addresses, each written to the log.
  access_.UrlApiReplicador = QString::fromStdString(settings.apiUrl);
  access_.UrlSyncBanco = QString::fromStdString(settings.syncUrl);
  access_.UrlBancoReplicador = QString::fromStdString(settings.cloudDbHost);
  access_.UrlApiLiveUpdate = QString::fromStdString(settings.updateUrl);
  memoLog->Append("Server (API): " + access_.UrlApiReplicador);
  memoLog->Append("SyncBanco: " + access_.UrlSyncBanco);
  memoLog->Append("LiveUpdate (API): " + access_.UrlApiLiveUpdate);

  // The client's token.
  access_.Token = LerIni("APIREPLICADOR", "TOKEN", "Setup.ini");

  // The button waits for a configuration that accepts the client; the
  // configuration poll and the update check start. A mark "S" (exactly)
  // means a synchronisation is pending.
  btSincronizar->SetEnabledEcho(false);
  configPoll_->Start(/*sincroBanco=*/sincronizarWeb == "S");
  timerChecaAtualizacao->SetEnabled(true);
  // The check of the cloud copy waits on its own for shipping to run.
  cloudCheck_->Start();
}

}  // namespace syncora::app
