// The start-up sequence: runs once, on the main thread, while the main window
// is created and before the message loop turns.

#include "app/HostSetup.h"
#include "app/Inicial.h"
#include "platform/Dialogs.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "store/Connection.h"

namespace syncora::app {

QString TfrmInicial::LerIni(const QString& section, const QString& key,
                            const QString& fileName) const {
  return ReadIniValue(executableFolder_ + fileName, section, key);
}

void TfrmInicial::FormCreate() {
  const Settings& settings = AppSettings();

  // 1-2. Version and the first tab.
  VersaoReplication = QString::fromLatin1(SYNCORA_VERSAO);
  lbVersao->SetCaption(VersionCaption(VersaoReplication));
  PageControl1->SelectTab(0);

  // 3. The host system's setup file names the machine of its database server.
  const HostSetupResult setup = ReadHostSetup(QString::fromStdString(settings.hostSetupPath));
  if (!setup.ok) {
    ShowErrorReport(setup.error);
    return;
  }
  ipbanco = setup.ipbanco;

  // 4-6.
  TipoMaquina = MachineRole(ipbanco);
  ClienteOK = false;
  BancoConnect = QString();
  ErroBancoNuvem = QString();
  lbConexao->SetCaption("Conectando com o servidor da API...");
  lbCliente->SetCaption("");

  // 7. Only the machine that hosts Comandex's database may run the agent.
  if (TipoMaquina != "SERV") {
    ShowWarning("O replicador só pode ser aberto no servidor do Comandex!");
    RequestTermination();
    return;
  }

  // 8. The long-lived connection.
  try {
    auto conn = std::make_unique<store::Connection>();
    conn->Connect();
    BancoLocal = std::move(conn);
  } catch (const std::exception&) {
    ShowWarning("Erro ao conectar banco de dados local!");
    return;
  }

  // 9. The pending-synchronisation mark (read in step 15).
  QString sincronizarWeb;
  try {
    auto result = BancoLocal->Query("select SINCRONIZARWEB from config;");
    if (!result.Eof()) sincronizarWeb = QString::fromStdString(result.AsString("SINCRONIZARWEB"));
  } catch (const std::exception& e) {
    ShowErrorReport(QString::fromUtf8(e.what()));
    return;
  }

  // 10-11. Service addresses.
  UrlApiReplicador = QString::fromStdString(settings.apiUrl);
  UrlSyncBanco = QString::fromStdString(settings.syncUrl);
  UrlBancoReplicador = QString::fromStdString(settings.cloudDbHost);
  UrlApiLiveUpdate = QString::fromStdString(settings.updateUrl);
  memoLog->Append("Server (API): " + UrlApiReplicador);
  memoLog->Append("SyncBanco: " + UrlSyncBanco);
  memoLog->Append("LiveUpdate (API): " + UrlApiLiveUpdate);

  // 12. The client's token.
  Token = LerIni("APIREPLICADOR", "TOKEN", "Setup.ini");

  // 13-14.
  FluxoConexaoAPI = true;
  RecebeuOKSincrnizar = false;
  btSincronizar->SetEnabledEcho(false);
  timerConexaoAPI->SetEnabled(true);
  timerChecaAtualizacao->SetEnabled(true);

  // 15.
  SincroBanco = sincronizarWeb == "S";
}

}  // namespace syncora::app
