// The start-up sequence: runs once, on the main thread, once the main window
// exists and before the message loop turns.

#include "app/Agent.h"
#include "app/CloudCheck.h"
#include "app/ConfigPoll.h"
#include "app/HostSetup.h"
#include "app/Presentation.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "store/ConfigTable.h"
#include "store/Connection.h"

namespace syncora::app {

QString Agent::LerIni(const QString& section, const QString& key, const QString& fileName) const {
  return ReadIniValue(executableFolder_ + fileName, section, key);
}

StartUpResult Agent::FormCreate() {
  using Outcome = StartUpResult::Outcome;
  using Box = StartUpResult::Box;
  const Settings& settings = AppSettings();

  // The version built in (the release's date), on its label, and the first
  // tab ("Replicação") in front.
  versaoReplication_ = QString::fromLatin1(SYNCORA_VERSAO);
  presentation_.SetVersao(VersionCaption(versaoReplication_));
  presentation_.SelectTab(Tab::Replicacao);

  // The host system's setup file names the machine of its database server.
  const HostSetupResult setup = ReadHostSetup(QString::fromStdString(settings.hostSetupPath));
  if (!setup.ok) return {Outcome::Halted, Box::ErrorReport, setup.error};
  ipbanco_ = setup.ipbanco;

  // The machine role from that address; the connection labels at their
  // start-up texts.
  tipoMaquina_ = MachineRole(ipbanco_);
  presentation_.SetConexao("Conectando com o servidor da API...");
  presentation_.SetCliente("");

  // Only the machine that hosts Comandex's database may run the agent.
  if (tipoMaquina_ != "SERV") {
    RequestTermination();
    return {Outcome::Stop, Box::Warning,
            "O replicador só pode ser aberto no servidor do Comandex!"};
  }

  // The long-lived connection BancoLocal.
  try {
    auto conn = std::make_unique<store::Connection>();
    conn->Connect();
    bancoLocal_ = std::move(conn);
  } catch (const std::exception&) {
    return {Outcome::Halted, Box::Warning, "Erro ao conectar banco de dados local!"};
  }

  // The pending-synchronisation mark, config's SINCRONIZARWEB (kept for the
  // configuration poll at the end).
  QString sincronizarWeb;
  try {
    sincronizarWeb = QString::fromStdString(store::ReadSincronizarWeb(*bancoLocal_));
  } catch (const std::exception& e) {
    return {Outcome::Halted, Box::ErrorReport, QString::fromUtf8(e.what())};
  }

  // The service addresses, each written to the log.
  access_.UrlApiReplicador = QString::fromStdString(settings.apiUrl);
  access_.UrlSyncBanco = QString::fromStdString(settings.syncUrl);
  access_.UrlBancoReplicador = QString::fromStdString(settings.cloudDbHost);
  access_.UrlApiLiveUpdate = QString::fromStdString(settings.updateUrl);
  presentation_.Log("Server (API): " + access_.UrlApiReplicador);
  presentation_.Log("SyncBanco: " + access_.UrlSyncBanco);
  presentation_.Log("LiveUpdate (API): " + access_.UrlApiLiveUpdate);

  // The client's token.
  access_.Token = LerIni("APIREPLICADOR", "TOKEN", "Setup.ini");

  // The button waits for a configuration that accepts the client; the
  // configuration poll and the update check start. A mark "S" (exactly)
  // means a synchronisation is pending.
  presentation_.SetSyncEnabled(false);
  configPoll_->Start(/*sincroBanco=*/sincronizarWeb == "S");
  timerChecaAtualizacao_->SetEnabled(true);
  // The check of the cloud copy waits on its own for shipping to run.
  cloudCheck_->Start();
  return {};
}

}  // namespace syncora::app
