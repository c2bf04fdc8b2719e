// The start-up sequence: a complete start and every way it stops early, each
// leaving the window in its documented state.
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "AppFixture.h"
#include "platform/Files.h"
#include "platform/ProgressBar.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "platform/TrayIcon.h"
#include "store/Connection.h"

namespace syncora::test {
namespace {

class StartUp : public AppTest {};

bool AnyTimerEnabled(const app::TfrmInicial& f) {
  return f.timerConexaoAPI->Enabled() || f.timerCriaRequisicoes->Enabled() ||
         f.timerStatusSync->Enabled() || f.timerChecaAtualizacao->Enabled();
}

TEST_F(StartUp, CompleteStart) {
  auto& f = Create(/*keepTimers=*/true);
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_EQ(f.VersaoReplication(), "20230601");
  EXPECT_EQ(f.lbVersao->text(), "V.2023.06.01");
  EXPECT_EQ(f.PageControl1->currentIndex(), 0);
  EXPECT_EQ(f.TipoMaquina(), "SERV");
  EXPECT_EQ(f.lbConexao->text(), "Conectando com o servidor da API...");
  EXPECT_EQ(f.lbCliente->text(), "");
  ASSERT_TRUE(f.BancoLocal());
  EXPECT_EQ(f.Access().Token, "TOKEN-1");
  EXPECT_EQ(f.memoLog->Lines(), (QStringList{"Server (API): " + f.Access().UrlApiReplicador,
                                             "SyncBanco: " + f.Access().UrlSyncBanco,
                                             "LiveUpdate (API): " + f.Access().UrlApiLiveUpdate}));
  EXPECT_EQ(f.Access().UrlBancoReplicador, "nuvem.test");
  EXPECT_TRUE(f.ConfigPollJob().FluxoConexaoAPI());
  EXPECT_FALSE(f.ShippingJob().FluxoRequisicoes());
  EXPECT_FALSE(f.ConfigPollJob().Current().ClienteOK);
  EXPECT_FALSE(f.btSincronizar->isEnabled());
  EXPECT_TRUE(f.timerConexaoAPI->Enabled());
  EXPECT_EQ(f.timerConexaoAPI->Interval(), 5000);
  EXPECT_TRUE(f.timerChecaAtualizacao->Enabled());
  EXPECT_EQ(f.timerChecaAtualizacao->Interval(), 10000);
  EXPECT_FALSE(f.timerCriaRequisicoes->Enabled());
  EXPECT_FALSE(f.timerStatusSync->Enabled());
  EXPECT_FALSE(f.ConfigPollJob().SincroBanco());
  EXPECT_FALSE(f.TerminationRequested());
}

TEST_F(StartUp, PendingSynchronisationMark) {
  struct Case {
    const char* value;
    bool pending;
  } cases[] = {{"S", true}, {"s", false}, {"N", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Exec(std::string("update config set SINCRONIZARWEB='") + c.value + "'");
    EXPECT_EQ(Create().ConfigPollJob().SincroBanco(), c.pending);
  }
  Exec("delete from config");
  auto& f = Create();
  EXPECT_FALSE(f.ConfigPollJob().SincroBanco());
  EXPECT_TRUE(f.timerConexaoAPI->Interval() == 5000 && f.BancoLocal());
}

TEST_F(StartUp, NoAgentSettingsGiveAnEmptyToken) {
  QFile::remove(exeFolder_ + "Setup.ini");
  auto& f = Create(true);
  EXPECT_EQ(f.Access().Token, "");
  EXPECT_TRUE(f.timerConexaoAPI->Enabled());
  EXPECT_TRUE(dialogs_.shown.empty());
}

// Stops before the role check: only the version and the tab are set.
TEST_F(StartUp, HostSetupUnreadableShowsTheErrorReport) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"missing", [&] { QFile::remove(dir_.File("HostSetup.ini")); }},
      {"a folder",
       [&] {
         QFile::remove(dir_.File("HostSetup.ini"));
         dir_.Folder("HostSetup.ini");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_.shown.clear();
    c.prepare();
    auto& f = Create();
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].kind, "error");
    EXPECT_EQ(dialogs_.shown[0].caption, ApplicationTitle());  // the application title
    EXPECT_TRUE(dialogs_.shown[0].text.contains("HostSetup.ini"));
    EXPECT_EQ(f.lbVersao->text(), "V.2023.06.01");
    EXPECT_EQ(f.lbConexao->text(), "lbConexao");
    EXPECT_EQ(f.lbCliente->text(), "lbCliente");
    EXPECT_FALSE(f.BancoLocal());
    EXPECT_TRUE(f.memoLog->Lines().isEmpty());
    EXPECT_TRUE(f.btSincronizar->isEnabled());
    EXPECT_FALSE(AnyTimerEnabled(f));
    EXPECT_FALSE(f.TerminationRequested());
  }
}

TEST_F(StartUp, OffTheServerTheAgentRefusesToRun) {
  for (const char* content : {"IPSERVER=192.168.0.10\n", "IPSERVER= 127.0.0.1\n", "NADA\n"}) {
    SCOPED_TRACE(content);
    dialogs_.shown.clear();
    WriteHostSetup(content);
    auto& f = Create();
    ASSERT_EQ(dialogs_.shown.size(), 1u);
    EXPECT_EQ(dialogs_.shown[0].kind, "warning");
    EXPECT_EQ(dialogs_.shown[0].caption, "Comandex Replication");
    EXPECT_EQ(dialogs_.shown[0].text, "O replicador só pode ser aberto no servidor do Comandex!");
    EXPECT_EQ(f.TipoMaquina(), "TERM");
    EXPECT_TRUE(f.TerminationRequested());
    EXPECT_FALSE(f.BancoLocal());
    EXPECT_FALSE(AnyTimerEnabled(f));
  }
}

TEST_F(StartUp, LocalDatabaseDownLeavesAnIdleWindow) {
  // Restores the real server's address however the test ends.
  struct Saved {
    std::string socket = getenv("SYNCORA_DB_SOCKET") ? getenv("SYNCORA_DB_SOCKET") : "";
    std::string port = getenv("SYNCORA_DB_PORT") ? getenv("SYNCORA_DB_PORT") : "";
    ~Saved() {
      setenv("SYNCORA_DB_SOCKET", socket.c_str(), 1);
      setenv("SYNCORA_DB_PORT", port.c_str(), 1);
      ReloadAppSettings();
    }
  } saved;
  setenv("SYNCORA_DB_SOCKET", dir_.File("no.sock").toStdString().c_str(), 1);
  setenv("SYNCORA_DB_PORT", "1", 1);
  ReloadAppSettings();
  auto& f = Create();
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].kind, "warning");
  EXPECT_EQ(dialogs_.shown[0].text, "Erro ao conectar banco de dados local!");
  EXPECT_FALSE(f.BancoLocal());
  EXPECT_TRUE(f.memoLog->Lines().isEmpty());
  EXPECT_FALSE(AnyTimerEnabled(f));
  EXPECT_FALSE(f.TerminationRequested());
  EXPECT_EQ(f.lbConexao->text(), "Conectando com o servidor da API...");
}

TEST_F(StartUp, ConfigQueryFailureShowsTheDatabaseError) {
  Exec("alter table config drop column SINCRONIZARWEB");
  auto& f = Create();
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].kind, "error");
  EXPECT_TRUE(dialogs_.shown[0].text.contains("SINCRONIZARWEB"))
      << dialogs_.shown[0].text.toStdString();
  EXPECT_TRUE(f.BancoLocal());
  EXPECT_TRUE(f.Access().UrlApiReplicador.isEmpty());
  EXPECT_TRUE(f.Access().Token.isEmpty());
  EXPECT_TRUE(f.memoLog->Lines().isEmpty());
  EXPECT_FALSE(AnyTimerEnabled(f));
}

// The window as created, before the start-up sequence touched it.
TEST_F(StartUp, LoadStateOfTheWindow) {
  WriteHostSetup("IPSERVER=10.0.0.1\n");  // stops right after the role check
  auto& f = Create();
  EXPECT_EQ(f.windowTitle(), "Comandex Replication");
  EXPECT_EQ(f.size(), QSize(501, 256));
  EXPECT_EQ(f.PageControl1->count(), 3);
  EXPECT_EQ(f.PageControl1->tabText(0), "Replicação");
  EXPECT_EQ(f.PageControl1->tabText(1), "Sincronização");
  EXPECT_EQ(f.PageControl1->tabText(2), "Log");
  EXPECT_EQ(f.lbStatus->text(), "...");
  EXPECT_EQ(f.lbPercentualFile->text(), "");
  EXPECT_FALSE(f.cbLog->isChecked());
  EXPECT_EQ(f.ProgressBar->Maximum(), 100);
  EXPECT_EQ(f.ProgressBar->Position(), 0);
  EXPECT_TRUE(f.btSincronizar->isEnabled());
  EXPECT_TRUE(f.TrayIconMirror->Visible());
  EXPECT_EQ(f.timerCriaRequisicoes->Interval(), 5000);
  EXPECT_EQ(f.timerStatusSync->Interval(), 2000);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(StartUp, TrayCycle) {
  auto& f = Create();
  f.show();
  f.Button2Click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.TrayIconMirror->Visible());
  if (TrayIcon::Available()) {
    EXPECT_FALSE(f.isVisible());
  }
  EXPECT_TRUE(f.windowState() & Qt::WindowMinimized);
  f.TrayIconMirrorDblClick();
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.TrayIconMirror->Visible());
  EXPECT_TRUE(f.isVisible());
  EXPECT_FALSE(f.windowState() & Qt::WindowMinimized);
  f.Button3Click();
  EXPECT_TRUE(f.TerminationRequested());
}

// Alt+F4 or the taskbar's "Close window" is the tray's minimise, never a
// hidden agent without its tray icon; only "Fechar" ends the program.
TEST_F(StartUp, ClosingTheWindowMinimisesToTheTray) {
  auto& f = Create();
  f.show();
  f.TrayIconMirrorDblClick();
  QCoreApplication::processEvents();
  ASSERT_FALSE(f.TrayIconMirror->Visible());

  EXPECT_FALSE(f.close());
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.TrayIconMirror->Visible());
  EXPECT_TRUE(f.windowState() & Qt::WindowMinimized);
  EXPECT_EQ(f.isVisible(), !TrayIcon::Available());
  EXPECT_FALSE(f.TerminationRequested());

  // Once the program ends, its window closes.
  f.Button3Click();
  EXPECT_TRUE(f.close());
}

}  // namespace
}  // namespace syncora::test
