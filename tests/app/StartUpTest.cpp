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

bool AnyTimerEnabled(const AgentView& f) {
  return f.agent.timerConexaoAPI().Enabled() || f.agent.timerCriaRequisicoes().Enabled() ||
         f.agent.timerStatusSync().Enabled() || f.agent.timerChecaAtualizacao().Enabled();
}

TEST_F(StartUp, CompleteStart) {
  auto& f = Create(/*keepTimers=*/true);
  EXPECT_TRUE(dialogs_.shown.empty());
  EXPECT_EQ(f.agent.VersaoReplication(), "20230601");
  EXPECT_EQ(f.lbVersao->text(), "V.2023.06.01");
  EXPECT_EQ(f.tabs->currentIndex(), 0);
  EXPECT_EQ(f.agent.TipoMaquina(), "SERV");
  EXPECT_EQ(f.lbConexao->text(), "Conectando com o servidor da API...");
  EXPECT_EQ(f.lbCliente->text(), "");
  ASSERT_TRUE(f.agent.BancoLocal());
  EXPECT_EQ(f.agent.Access().Token, "TOKEN-1");
  EXPECT_EQ(f.memoLog->Lines(),
            (QStringList{"Server (API): " + f.agent.Access().UrlApiReplicador,
                         "SyncBanco: " + f.agent.Access().UrlSyncBanco,
                         "LiveUpdate (API): " + f.agent.Access().UrlApiLiveUpdate}));
  EXPECT_EQ(f.agent.Access().UrlBancoReplicador, "nuvem.test");
  EXPECT_TRUE(f.agent.ConfigPollJob().FluxoConexaoAPI());
  EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_FALSE(f.agent.ConfigPollJob().Current().ClienteOK);
  EXPECT_FALSE(f.btSincronizar->isEnabled());
  EXPECT_TRUE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_EQ(f.agent.timerConexaoAPI().Interval(), 5000);
  EXPECT_TRUE(f.agent.timerChecaAtualizacao().Enabled());
  EXPECT_EQ(f.agent.timerChecaAtualizacao().Interval(), 10000);
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
  EXPECT_FALSE(f.agent.timerStatusSync().Enabled());
  EXPECT_FALSE(f.agent.ConfigPollJob().SincroBanco());
  EXPECT_FALSE(f.agent.TerminationRequested());
}

TEST_F(StartUp, PendingSynchronisationMark) {
  struct Case {
    const char* value;
    bool pending;
  } cases[] = {{"S", true}, {"s", false}, {"N", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Exec(std::string("update config set SINCRONIZARWEB='") + c.value + "'");
    EXPECT_EQ(Create().agent.ConfigPollJob().SincroBanco(), c.pending);
  }
  Exec("delete from config");
  auto& f = Create();
  EXPECT_FALSE(f.agent.ConfigPollJob().SincroBanco());
  EXPECT_TRUE(f.agent.timerConexaoAPI().Interval() == 5000 && f.agent.BancoLocal());
}

TEST_F(StartUp, NoAgentSettingsGiveAnEmptyToken) {
  QFile::remove(exeFolder_ + "Setup.ini");
  auto& f = Create(true);
  EXPECT_EQ(f.agent.Access().Token, "");
  EXPECT_TRUE(f.agent.timerConexaoAPI().Enabled());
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
    EXPECT_FALSE(f.agent.BancoLocal());
    EXPECT_TRUE(f.memoLog->Lines().isEmpty());
    EXPECT_TRUE(f.btSincronizar->isEnabled());
    EXPECT_FALSE(AnyTimerEnabled(f));
    EXPECT_FALSE(f.agent.TerminationRequested());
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
    EXPECT_EQ(f.agent.TipoMaquina(), "TERM");
    EXPECT_TRUE(f.agent.TerminationRequested());
    EXPECT_FALSE(f.agent.BancoLocal());
    EXPECT_FALSE(AnyTimerEnabled(f));
  }
}

TEST_F(StartUp, LocalDatabaseDownLeavesAnIdleWindow) {
  Set("SYNCORA_DB_SOCKET", dir_.File("no.sock").toStdString());
  Set("SYNCORA_DB_PORT", "1");
  auto& f = Create();
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].kind, "warning");
  EXPECT_EQ(dialogs_.shown[0].text, "Erro ao conectar banco de dados local!");
  EXPECT_FALSE(f.agent.BancoLocal());
  EXPECT_TRUE(f.memoLog->Lines().isEmpty());
  EXPECT_FALSE(AnyTimerEnabled(f));
  EXPECT_FALSE(f.agent.TerminationRequested());
  EXPECT_EQ(f.lbConexao->text(), "Conectando com o servidor da API...");
}

TEST_F(StartUp, ConfigQueryFailureShowsTheDatabaseError) {
  Exec("alter table config drop column SINCRONIZARWEB");
  auto& f = Create();
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].kind, "error");
  EXPECT_TRUE(dialogs_.shown[0].text.contains("SINCRONIZARWEB"))
      << dialogs_.shown[0].text.toStdString();
  EXPECT_TRUE(f.agent.BancoLocal());
  EXPECT_TRUE(f.agent.Access().UrlApiReplicador.isEmpty());
  EXPECT_TRUE(f.agent.Access().Token.isEmpty());
  EXPECT_TRUE(f.memoLog->Lines().isEmpty());
  EXPECT_FALSE(AnyTimerEnabled(f));
}

// The window as created, before the start-up sequence touched it.
TEST_F(StartUp, LoadStateOfTheWindow) {
  WriteHostSetup("IPSERVER=10.0.0.1\n");  // stops right after the role check
  auto& f = Create();
  EXPECT_EQ(f.window.windowTitle(), "Comandex Replication");
  EXPECT_EQ(f.window.size(), QSize(501, 256));
  EXPECT_EQ(f.tabs->count(), 3);
  EXPECT_EQ(f.tabs->tabText(0), "Replicação");
  EXPECT_EQ(f.tabs->tabText(1), "Sincronização");
  EXPECT_EQ(f.tabs->tabText(2), "Log");
  EXPECT_EQ(f.lbStatus->text(), "...");
  EXPECT_EQ(f.lbPercentualFile->text(), "");
  EXPECT_FALSE(f.cbLog->isChecked());
  EXPECT_EQ(f.progressBar->Maximum(), 100);
  EXPECT_EQ(f.progressBar->Position(), 0);
  EXPECT_TRUE(f.btSincronizar->isEnabled());
  EXPECT_TRUE(f.trayIcon->Visible());
  EXPECT_EQ(f.agent.timerCriaRequisicoes().Interval(), 5000);
  EXPECT_EQ(f.agent.timerStatusSync().Interval(), 2000);
  EXPECT_FALSE(f.window.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f.window.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(StartUp, TrayCycle) {
  auto& f = Create();
  f.window.show();
  f.minimizeButton->click();
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.trayIcon->Visible());
  if (TrayIcon::Available()) {
    EXPECT_FALSE(f.window.isVisible());
  }
  EXPECT_TRUE(f.window.windowState() & Qt::WindowMinimized);
  emit f.trayIcon->DoubleClicked();
  QCoreApplication::processEvents();
  EXPECT_FALSE(f.trayIcon->Visible());
  EXPECT_TRUE(f.window.isVisible());
  EXPECT_FALSE(f.window.windowState() & Qt::WindowMinimized);
  f.closeButton->click();
  EXPECT_TRUE(f.agent.TerminationRequested());
}

// Alt+F4 or the taskbar's "Close window" is the tray's minimise, never a
// hidden agent without its tray icon; only "Fechar" ends the program.
TEST_F(StartUp, ClosingTheWindowMinimisesToTheTray) {
  auto& f = Create();
  f.window.show();
  emit f.trayIcon->DoubleClicked();
  QCoreApplication::processEvents();
  ASSERT_FALSE(f.trayIcon->Visible());

  EXPECT_FALSE(f.window.close());
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.trayIcon->Visible());
  EXPECT_TRUE(f.window.windowState() & Qt::WindowMinimized);
  EXPECT_EQ(f.window.isVisible(), !TrayIcon::Available());
  EXPECT_FALSE(f.agent.TerminationRequested());

  // Once the program ends, its window closes.
  f.closeButton->click();
  EXPECT_TRUE(f.window.close());
}

}  // namespace
}  // namespace syncora::test
