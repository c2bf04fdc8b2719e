// Full synchronisation from the button on, against the private MariaDB and
// the HTTPS test service: the requisition deletion on the wire and how its
// answer decides, the guard on the backup name, and the whole chain from the
// click to the restore at 100 % and change shipping running again.
#include <sys/stat.h>

#include <QByteArray>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "AppFixture.h"
#include "platform/NoticePresenter.h"
#include "platform/ProgressBar.h"
#include "platform/Settings.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "support/LockHolder.h"
#include "support/Wait.h"

namespace syncora::test {
namespace {

constexpr const char* kDeletePath = "/v1/requisicoes/delete";
// Nothing listens there: every request fails before an answer.
constexpr const char* kClosedApi = "https://127.0.0.1:1/v1/";
constexpr const char* kFailureText = "Falha na comunicação com o servidor, tente novamente!";

class FullSync : public AppTest {
 protected:
  // A window whose configuration poll accepted the client and started shipping.
  AgentView& Ready(const QString& banco) {
    auto& f = Create();
    f.agent.ConfigPollJob().Adopt(ClientConfig(banco));
    f.agent.timerStatusSync().SetInterval(kByHand);
    f.agent.timerConexaoAPI().SetInterval(kByHand);
    return f;
  }
  void AnswerDelete(int status, const std::string& body) {
    server_.setHandler("DELETE", kDeletePath, ConfigReply(body, status));
  }
  static std::string Mark() { return Scalar("select SINCRONIZARWEB from config"); }
  // What the run left in the test folder besides the two setup files and the
  // log on disk.
  QStringList Written() const {
    QStringList out;
    QDirIterator it(dir_.Path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = QDir(dir_.Path()).relativeFilePath(it.next());
      if (path != "HostSetup.ini" && path != "Setup.ini" && path != "Log" &&
          !path.startsWith("Log/"))
        out << path;
    }
    return out;
  }
  int DeleteRequests() const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.path == kDeletePath;
    return n;
  }
  // An answer the test service holds back until the test opens its gate (or
  // the test ends).
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lock(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<Gate> Hold(const std::string& method, const std::string& path, HttpReply reply) {
    auto gate = std::make_shared<Gate>();
    gates_.push_back(gate);
    server_.setHandler(method, path, [gate, reply](const RecordedRequest&) {
      std::unique_lock lock(gate->m);
      gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->open; });
      return reply;
    });
    return gate;
  }
  void TearDown() override {
    for (const auto& gate : gates_) gate->Open();
    AppTest::TearDown();
  }
  // The backup stage failed as the user sees it (notice, status) and the log
  // says why: a line "Falha ao fazer backup no banco de dados - " + `reason`...
  static void ExpectBackupFailed(AgentView& f, const QString& reason) {
    const auto notice = f.notices->LastNotice();
    EXPECT_EQ(notice.skin, "Office2007Pink");
    EXPECT_EQ(notice.text, "Falha ao fazer backup no banco de dados...!");
    EXPECT_EQ(f.lbStatus->Caption(), "Falha ao fazer backup no banco de dados...");
    const QStringList log = f.memoLog->Lines();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const QString& line) {
      return line.startsWith("Falha ao fazer backup no banco de dados - " + reason);
    })) << log.join("\n").toStdString();
  }
  // A configuration poll that accepts the client, answered and handled.
  void PollAnswersGood(AgentView& f) {
    server_.setHandler("GET", "/v1/config/pegardados", ConfigReply(kGoodConfig));
    f.agent.timerConexaoAPITimer();
    ASSERT_FALSE(f.agent.ConfigPollJob().FluxoConexaoAPI());
    ASSERT_TRUE(WaitUntil([&] { return f.agent.ConfigPollJob().FluxoConexaoAPI(); }));
    ASSERT_TRUE(f.agent.ConfigPollJob().Current().ClienteOK);
  }
  // A shipping run that stored its requisition and now waits for the
  // service's answer, which fails once the gate opens.
  std::shared_ptr<Gate> ShippingRunInFlight(AgentView& f) {
    Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=7')");
    auto gate = Hold("POST", "/v1/requisicoes/sql", ConfigReply("indisponível", 503));
    f.agent.timerCriaRequisicoesTimer();
    EXPECT_TRUE(WaitUntil([&] { return server_.requestCount() >= 1; }));
    EXPECT_EQ(CountRows("requisicoesapi"), 1);
    return gate;
  }
  static constexpr const char* kGoodConfig =
      R"({"tempocriareq":"3600000","tempoenviaeq":"1000","tempoconsultareq":"2000",)"
      R"("pacote":"50","msgretorno":"OK","banco":"nuvem_cliente","conectbanco":"true","errobanco":""})";

 private:
  std::vector<std::shared_ptr<Gate>> gates_;
};

TEST_F(FullSync, ClickOnTheWireAndSuccessWithoutCloudDatabase) {
  Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=4')");
  AnswerDelete(200, "");
  auto& f = Ready("");
  f.lbPercentualFile->SetCaption("45 / 100");
  const auto before = f.memoLog->Lines();

  f.agent.btSincronizarClick();
  // The click itself stops shipping and marks the synchronisation.
  EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
  EXPECT_EQ(Mark(), "S");
  Settle();

  ASSERT_EQ(server_.requests().size(), 1u);
  const auto r = server_.requests()[0];
  EXPECT_EQ(r.requestLine, "DELETE /v1/requisicoes/delete?token=TOKEN-1 HTTP/1.1");
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(r.Header("Authorization"), "Basic bm9ydmlrOmt0NDE3MDkz");
  EXPECT_EQ(r.bodySize, 0u);

  // 200 with an empty body is success: one empty log line, both texts.
  EXPECT_EQ(f.memoLog->Lines(), before + QStringList{""});
  EXPECT_EQ(f.lbStatus->Caption(), "Realizando backup...");
  EXPECT_EQ(f.lbCliente->Caption(), "Sincronização sendo realizada...");
  EXPECT_FALSE(f.lbPercentualFile->Shown());
  EXPECT_EQ(f.lbPercentualFile->Caption(), "");
  // Without the name of the cloud database nothing follows.
  EXPECT_TRUE(f.notices->LastNotice().text.isEmpty());
  EXPECT_EQ(CountRows("sqllog"), 1);
  EXPECT_EQ(Written(), QStringList{});
  EXPECT_EQ(Mark(), "S");
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
  EXPECT_FALSE(f.agent.timerStatusSync().Enabled());
}

TEST_F(FullSync, AnythingButStatus200IsAFailure) {
  struct Case {
    const char* name;
    int status;  // 0: no answer at all
    std::string body;
  } cases[] = {
      {"201", 201, "criado"},
      {"204", 204, ""},
      {"500", 500, "erro interno"},
      {"no connection", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("update config set SINCRONIZARWEB='N'");
    server_.clearRequests();
    AnswerDelete(c.status, c.body);
    frm_.reset();
    SetApiUrl(c.status == 0 ? kClosedApi : "");
    auto& f = Ready("nuvem_cliente");
    const auto before = f.memoLog->Lines();

    f.agent.btSincronizarClick();
    Settle();

    // Exactly one log line: the answer's body, or the request error.
    const auto added = f.memoLog->Lines().mid(before.size());
    ASSERT_EQ(added.size(), 1);
    if (c.status == 0)
      EXPECT_TRUE(added[0].startsWith("REST request failed: ")) << added[0].toStdString();
    else
      EXPECT_EQ(added[0], QString::fromStdString(c.body));
    const auto notice = f.notices->LastNotice();
    EXPECT_EQ(notice.skin, "Office2007Pink");
    EXPECT_EQ(notice.caption, "Replicação");
    EXPECT_EQ(notice.text, kFailureText);
    EXPECT_EQ(notice.picture, 0);
    EXPECT_EQ(f.lbStatus->Caption(), "Falha na sincronização...");
    // The mark stays, shipping stays stopped, no backup is made.
    EXPECT_EQ(Mark(), "S");
    EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
    EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
    EXPECT_EQ(server_.requestCount(), c.status == 0 ? 0u : 1u);
    EXPECT_EQ(Written(), QStringList{});
  }
}

TEST_F(FullSync, FailedLocalStatementSendsNoRequest) {
  AnswerDelete(200, "{}");
  auto& f = Ready("");
  Exec("rename table config to config_fora");
  struct PutBack {
    ~PutBack() {
      try {
        Exec("rename table config_fora to config");
      } catch (...) {
      }
    }
  } putBack;

  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].kind, "error");
  EXPECT_TRUE(dialogs_.shown[0].text.contains("config")) << dialogs_.shown[0].text.toStdString();

  // Nothing is left half-started: with the table back the button works.
  Exec("rename table config_fora to config");
  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(Mark(), "S");
}

// The name of the cloud database comes from the network and names two files:
// one that would leave the Backup folder, or is no file name at all, fails the
// backup stage before the outbox is archived or anything is written.
TEST_F(FullSync, HostileCloudDatabaseNameWritesNothing) {
  Exec(
      "insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=1'), ('update mesas set "
      "LUGARES=2')");
  Exec("insert into requisicoesapi (DATAHORA) values (now())");
  AnswerDelete(200, "ok");
  for (const char* name : {"../x", "a/b", "a\\b", "   ", "..", "a\x01z", "a\nz"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(name)));
    server_.clearRequests();
    frm_.reset();
    auto& f = Ready(name);
    f.agent.btSincronizarClick();
    Settle();
    const auto notice = f.notices->LastNotice();
    EXPECT_EQ(notice.skin, "Office2007Pink");
    EXPECT_EQ(notice.text, "Falha ao fazer backup no banco de dados...!");
    EXPECT_EQ(f.lbStatus->Caption(), "Falha ao fazer backup no banco de dados...");
    EXPECT_EQ(CountRows("sqllog"), 2);
    EXPECT_EQ(CountRows("sqllogam"), 0);
    EXPECT_EQ(CountRows("requisicoesapi"), 1);
    EXPECT_EQ(Written(), QStringList{});
    EXPECT_EQ(server_.requestCount(), 1u);  // the deletion only, no upload
    EXPECT_FALSE(f.agent.timerStatusSync().Enabled());
  }
  // A failed backup ends the run: the button starts a new one.
  frm_->agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(DeleteRequests(), 2);
}

// An archive step before the dump that fails (here a missing archive table;
// in the field a lock that never comes free) ends the backup stage with its
// notice and a log line saying why, instead of leaving "Realizando backup..."
// on the screen for good; nothing is written or uploaded, and the button
// starts a new run.
TEST_F(FullSync, FailedArchiveStepFailsTheStageWithItsReason) {
  Exec("insert into requisicoesapi (DATAHORA) values (now())");
  Exec("rename table requisicoesapiam to requisicoesapiam_fora");
  AnswerDelete(200, "ok");
  auto& f = Ready("nuvem_cliente");
  f.agent.btSincronizarClick();
  Settle();
  Exec("rename table requisicoesapiam_fora to requisicoesapiam");
  // The server's message names the table it missed.
  ExpectBackupFailed(f, "arquivamento de requisicoesapi: ");
  EXPECT_TRUE(f.memoLog->Lines().join('\n').contains("requisicoesapiam"));
  EXPECT_EQ(CountRows("requisicoesapi"), 1);
  EXPECT_EQ(Written(), QStringList{});
  EXPECT_EQ(server_.requestCount(), 1u);  // the deletion only, no upload

  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(DeleteRequests(), 2);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
}

// Comandex holding a table with LOCK TABLES ... WRITE holds the dump up: the
// global read lock where the account may take it, the reading of that table
// where it may not. The stage fails once the backup's own lock wait has passed
// (not the longer one of the agent's other sessions), with a log line that
// says what it waited for; nothing is uploaded.
TEST_F(FullSync, ALockComandexKeepsFailsTheBackupWithinItsBound) {
  Set("SYNCORA_BACKUP_LOCK_WAIT_S", "2");
  Set("SYNCORA_DB_LOCK_WAIT_S", "3600");
  Exec(
      "DROP TABLE IF EXISTS comandas_abertas; CREATE TABLE comandas_abertas (n INT) ENGINE=MyISAM");
  const struct {
    const char* privileges;  // given to the agent's account for the case
    const char* waitedFor;
  } cases[] = {
      {"RELOAD", "FLUSH TABLES WITH READ LOCK: "},
      {nullptr, "table comandas_abertas: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.privileges ? c.privileges : "the restaurant's privileges");
    std::optional<AgentGrant> grant;
    if (c.privileges) grant.emplace(c.privileges, "*.*");
    server_.clearRequests();
    frm_.reset();
    AnswerDelete(200, "ok");
    auto& f = Ready("nuvem_cliente");
    {
      LockHolder comandex("comanda", "LOCK TABLES comandas_abertas WRITE; SELECT SLEEP(600)");
      f.agent.btSincronizarClick();
      Settle();
    }
    ExpectBackupFailed(f, QString("dump das tabelas: bloqueio não obtido em 2 s - ") + c.waitedFor);
    EXPECT_EQ(server_.requestCount(), 1u);  // the deletion only, no upload
  }
  Exec("DROP TABLE comandas_abertas");
}

// Each failed stage says in the log which step failed and why, beside the
// notice the user sees.
TEST_F(FullSync, FailedStageLogsItsStepAndReason) {
  const struct {
    const char* what;
    const char* banco;
    const char* folderInTheWay;  // made under Backup/ before the click
    const char* notice;
    QString line;  // the start of the log line
  } cases[] = {
      {"a name that is no file name", "a/b", nullptr, "Falha ao fazer backup no banco de dados",
       "Falha ao fazer backup no banco de dados - nome do banco na nuvem: \"a/b\" não serve"},
      {"a script that cannot be written", "nuvem_cliente", "nuvem_cliente.sql",
       "Falha ao fazer backup no banco de dados",
       "Falha ao fazer backup no banco de dados - dump das tabelas: "},
      {"an archive that cannot be written", "nuvem_cliente", "nuvem_cliente.zip",
       "Falha ao compactar o backup", "Falha ao compactar o backup - compactação: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QDir(exeFolder_ + "Backup").removeRecursively();
    if (c.folderInTheWay) QDir().mkpath(exeFolder_ + "Backup/" + c.folderInTheWay);
    server_.clearRequests();
    frm_.reset();
    AnswerDelete(200, "ok");
    auto& f = Ready(c.banco);
    f.agent.btSincronizarClick();
    Settle();
    EXPECT_EQ(f.notices->LastNotice().text, QString(c.notice) + "...!");
    const QStringList log = f.memoLog->Lines();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const QString& line) { return line.startsWith(c.line); }),
              1)
        << log.join("\n").toStdString();
    EXPECT_EQ(server_.requestCount(), 1u);  // the deletion only, no upload
  }
  QDir(exeFolder_ + "Backup").removeRecursively();
}

TEST_F(FullSync, SecondClickWhileOneRunsIsIgnored) {
  auto gate = Hold("DELETE", kDeletePath, ConfigReply("recusado", 500));
  auto& f = Ready("nuvem_cliente");
  const auto before = f.memoLog->Lines();
  f.agent.btSincronizarClick();
  ASSERT_TRUE(server_.waitForRequests(1));
  f.agent.btSincronizarClick();  // the deletion is still waiting for its answer
  gate->Open();
  Settle();
  EXPECT_EQ(server_.requestCount(), 1u);
  // The ignored click says so in the log.
  const auto lines = f.memoLog->Lines();
  ASSERT_EQ(lines.size(), before.size() + 2);
  EXPECT_TRUE(lines[before.size()].startsWith(
      "Sincronização já em andamento, nova solicitação ignorada - "));
  EXPECT_EQ(lines.last(), "recusado");

  // Once the first run has ended, the button starts a new one.
  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(server_.requestCount(), 2u);
}

// "Fechar" served while the deletion's answer is handled (the handler lets
// events through after it shows "Realizando backup...") starts no backup:
// nothing is archived, dumped or uploaded, and no failure is shown.
TEST_F(FullSync, FecharDuringTheDeletionsAnswerStartsNoBackup) {
  Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=3')");
  AnswerDelete(200, "{}");
  auto& f = Ready("nuvem_cliente");
  f.notices->SetSkin("iMaginary");
  // Clicks "Fechar" at the first turn of events after the status says so.
  QTimer closer;
  closer.setInterval(0);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (f.lbStatus->Caption() != "Realizando backup...") return;
    closer.stop();
    f.closeButton->click();
  });
  closer.start();
  f.agent.btSincronizarClick();
  Settle();

  EXPECT_TRUE(f.agent.TerminationRequested());
  EXPECT_EQ(CountRows("sqllogam"), 0);
  EXPECT_EQ(CountRows("sqllog"), 1);
  EXPECT_EQ(server_.requestCount(), 1u);  // the deletion only
  EXPECT_EQ(f.notices->Skin(), "iMaginary");
  EXPECT_FALSE(f.agent.SyncInFlight());
}

// The guard covers the click until the upload's answer, not the restore
// watch: a watch that never ends (404 for ever) leaves the button working, and
// a click then starts a new synchronisation whose watch replaces the old one.
// Meanwhile the update check waits (an installation ends the agent), for a
// bounded time only.
TEST_F(FullSync, RestoreWatchThatNeverEndsLeavesTheButtonWorking) {
  AnswerDelete(200, "{}");
  server_.setHandler("POST", "/sync/v1/upload", ConfigReply(R"({"files":[{"status":"ok"}]})"));
  server_.setHandler("GET", "/v1/sincronismo/restaurar/status",
                     ConfigReply("<html>not found</html>", 404));
  auto& f = Ready("nuvem_cliente");
  int checks = 0;
  f.agent.SetUpdateCheck([&] { ++checks; });

  f.agent.btSincronizarClick();
  f.agent.timerChecaAtualizacaoTimer();  // during the deletion
  Settle();
  ASSERT_TRUE(f.agent.timerStatusSync().Enabled());
  for (int i = 0; i < 3; ++i) {
    f.agent.timerStatusSyncTimer();
    Settle();
  }
  EXPECT_TRUE(f.agent.SyncInFlight());
  f.agent.timerChecaAtualizacaoTimer();  // during the restore watch
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(
      f.memoLog->Lines().last().startsWith("Atualização adiada: sincronização em andamento - "));
  // ... but not for ever: once the restore has made no progress for
  // SYNCORA_UPDATE_DEFERRAL_S, the timer's update check is made.
  auto deferral = std::make_unique<ScopedSetting>("SYNCORA_UPDATE_DEFERRAL_S", "1");
  ASSERT_TRUE(WaitUntil(
      [&] { return f.agent.RestoreWatchJob().TimeWithoutProgress() >= std::chrono::seconds(1); },
      10s));
  f.agent.timerChecaAtualizacaoTimer();
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(f.memoLog->Lines().last().startsWith(
      "Atualização não mais adiada: restauração sem progresso há 0 min - "))
      << f.memoLog->Lines().last().toStdString();
  deferral.reset();

  // A new click: a new deletion, backup and upload, and the new watch.
  f.agent.btSincronizarClick();
  EXPECT_FALSE(f.agent.timerStatusSync().Enabled());  // the old watch ended
  Settle();
  EXPECT_EQ(DeleteRequests(), 2);
  ASSERT_TRUE(f.agent.timerStatusSync().Enabled());

  server_.setHandler("GET", "/v1/sincronismo/restaurar/status",
                     ConfigReply(R"({"progresso":100,"acao":"MYISAM_TO_INNODB"})"));
  f.agent.timerStatusSyncTimer();
  Settle();
  EXPECT_EQ(Mark(), "N");
  EXPECT_FALSE(f.agent.SyncInFlight());
  f.agent.timerChecaAtualizacaoTimer();
  EXPECT_EQ(checks, 2);
}

TEST_F(FullSync, FromTheClickToShippingResumed) {
  // Work pending in the outbox: captured statements and a requisition that the
  // service has not accepted yet.
  Exec(
      "insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=1'), ('update mesas set "
      "LUGARES=2')");
  Exec("insert into requisicoesapi (DATAHORA) values (now())");
  Exec(
      "insert into detrequisicoesapi (CODREQUISICAO, SQLTEXT, CODSQLLOG) values (1, 'update mesas "
      "set LUGARES=0', 0)");
  const std::string accepted = R"({"files":[{"status":"ok"}]})";
  AnswerDelete(200, "{}");
  server_.setHandler("POST", "/sync/v1/upload", ConfigReply(accepted));
  auto polls = std::make_shared<std::atomic<int>>(0);
  server_.setHandler("GET", "/v1/sincronismo/restaurar/status", [polls](const RecordedRequest&) {
    static const char* const answers[] = {R"({"progresso":50,"acao":"RESTORE"})",
                                          R"({"progresso":99,"acao":"MYISAM_TO_INNODB"})",
                                          R"({"progresso":100,"acao":"MYISAM_TO_INNODB"})"};
    return ConfigReply(answers[std::min((*polls)++, 2)]);
  });

  // A Backup folder and a script left open to everyone by an earlier version.
  ASSERT_TRUE(QDir().mkpath(exeFolder_ + "Backup"));
  ::chmod(QFile::encodeName(exeFolder_ + "Backup").constData(), 0755);
  {
    QFile old(exeFolder_ + "Backup/nuvem_cliente.sql");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("-- old");
  }
  ::chmod(QFile::encodeName(exeFolder_ + "Backup/nuvem_cliente.sql").constData(), 0644);

  auto& f = Ready("nuvem_cliente");
  // The user answered Yes to continuing a synchronisation left from before.
  f.agent.ConfigPollJob().SetSincroBanco(true);
  f.tabs->SelectTab(1);
  f.agent.btSincronizarClick();
  Settle();

  // The outbox went to the archives unshipped: the cloud gets the whole database.
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("sqllogam"), 2);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("requisicoesapiam"), 1);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), 1);

  // The dump and its archive lie in Backup beside the executable.
  const QString script = exeFolder_ + "Backup/nuvem_cliente.sql";
  const QString zip = exeFolder_ + "Backup/nuvem_cliente.zip";
  EXPECT_GT(QFileInfo(script).size(), 0);
  // The whole database in clear: readable by the owner only.
  const auto mode = [](const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 01000u;
  };
  EXPECT_EQ(mode(exeFolder_ + "Backup"), 0700u);
  EXPECT_EQ(mode(script), 0600u);
  EXPECT_EQ(mode(zip), 0600u);
  for (const QStringList& args : {QStringList{"-t", zip}, QStringList{"-Z1", zip}}) {
    QProcess unzip;
    unzip.start("unzip", args);
    ASSERT_TRUE(unzip.waitForFinished(60000));
    EXPECT_EQ(unzip.exitCode(), 0) << unzip.readAllStandardError().toStdString();
    if (args[0] == "-Z1") {
      EXPECT_EQ(unzip.readAllStandardOutput(), "nuvem_cliente.sql\n");
    }
  }

  // The upload carried that archive.
  const auto requests = server_.requests();
  const auto upload = std::find_if(requests.begin(), requests.end(),
                                   [](const auto& r) { return r.path == "/sync/v1/upload"; });
  ASSERT_NE(upload, requests.end());
  EXPECT_EQ(upload->method, "POST");
  EXPECT_EQ(upload->HeaderCount("Content-Type"), 2);
  EXPECT_NE(upload->body.find("name=\"file\"; filename=\"nuvem_cliente.zip\""), std::string::npos);
  EXPECT_NE(upload->body.find("name=\"token\""), std::string::npos);
  QFile archive(zip);
  ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
  EXPECT_NE(upload->body.find(archive.readAll().toStdString()), std::string::npos);

  // Accepted: the log holds only the answer and the restore watch runs.
  EXPECT_EQ(f.memoLog->Lines(), QStringList{QString::fromStdString(accepted)});
  EXPECT_TRUE(f.agent.timerStatusSync().Enabled());
  EXPECT_EQ(f.lbStatus->Caption(), "Realizando sincronização...");
  EXPECT_EQ(f.notices->LastNotice().text, "Replicação sendo realizada em segundo plano!");
  EXPECT_EQ(Mark(), "S");

  // The restore, poll by poll.
  struct Step {
    const char* status;
    const char* percent;
  } steps[] = {
      {"Restaurando o banco de dados...", "50 / 100"},
      {"Convertendo banco para InnoDB...", "99 / 100"},
      {"Banco de dados restaurado com sucesso na nuvem!", "100 / 100"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.percent);
    f.agent.timerStatusSyncTimer();
    Settle();
    EXPECT_EQ(f.lbStatus->Caption(), s.status);
    EXPECT_EQ(f.lbPercentualFile->Caption(), s.percent);
  }
  EXPECT_EQ(f.progressBar->Position(), 100);
  EXPECT_FALSE(f.agent.timerStatusSync().Enabled());
  const auto notice = f.notices->LastNotice();
  EXPECT_EQ(notice.skin, "iMaginary");
  EXPECT_EQ(notice.caption, "Replicação");
  EXPECT_EQ(notice.text, "Sincronização realizada com sucesso!");
  EXPECT_EQ(notice.picture, 0);
  EXPECT_EQ(Mark(), "N");
  EXPECT_FALSE(f.agent.ConfigPollJob().SincroBanco());
  EXPECT_TRUE(f.agent.timerConexaoAPI().Enabled());
  EXPECT_EQ(f.tabs->currentIndex(), 0);

  // The next configuration answer lets shipping resume.
  server_.setHandler(
      "GET", "/v1/config/pegardados",
      ConfigReply(
          R"({"tempocriareq":"60000","tempoenviaeq":"1000","tempoconsultareq":"2000",)"
          R"("pacote":"50","msgretorno":"OK","banco":"nuvem_cliente","conectbanco":"true","errobanco":""})"));
  f.agent.timerConexaoAPITimer();
  Settle();
  EXPECT_TRUE(f.agent.ShippingJob().FluxoRequisicoes());
  EXPECT_TRUE(f.agent.timerCriaRequisicoes().Enabled());

  server_.setHandler("POST", "/v1/requisicoes/sql", ConfigReply(R"({"msg":"ok"})"));
  Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=9')");
  f.agent.timerCriaRequisicoesTimer();
  Settle();
  const auto last = server_.requests().back();
  EXPECT_EQ(last.path, "/v1/requisicoes/sql");
  EXPECT_NE(last.body.find(QByteArray("update mesas set LUGARES=9").toBase64().toStdString()),
            std::string::npos);
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("sqllogam"), 3);
  EXPECT_EQ(CountRows("requisicoesapiam"), 2);
}

// Every completed synchronisation triggers one more configuration poll, so a
// new synchronisation can start while that poll is out. From the click until the restore reached
// 100 % its answer leaves shipping off: a statement captured after the dump's
// moment and shipped before the restore would be wiped by it. The completion
// lets the next answer start shipping again.
TEST_F(FullSync, ConfigurationAnswerKeepsShippingOffUntilTheRestoreCompletes) {
  constexpr const char* kStatusPath = "/v1/sincronismo/restaurar/status";
  const auto accepted = ConfigReply(R"({"files":[{"status":"ok"}]})");
  enum class Moment { Deletion, Upload, RestoreWatch };
  const std::pair<const char*, Moment> moments[] = {
      {"during the deletion", Moment::Deletion},
      {"during the upload", Moment::Upload},
      {"during the restore", Moment::RestoreWatch},
  };
  for (const auto& [name, moment] : moments) {
    SCOPED_TRACE(name);
    frm_.reset();
    Exec("update config set SINCRONIZARWEB='N'");
    server_.clearRequests();
    AnswerDelete(200, "{}");
    server_.setHandler("POST", "/sync/v1/upload", accepted);
    server_.setHandler("GET", kStatusPath, ConfigReply(R"({"progresso":50,"acao":"RESTORE"})"));
    std::shared_ptr<Gate> gate;
    if (moment == Moment::Deletion) gate = Hold("DELETE", kDeletePath, ConfigReply("{}"));
    if (moment == Moment::Upload) gate = Hold("POST", "/sync/v1/upload", accepted);
    auto& f = Ready("nuvem_cliente");

    f.agent.btSincronizarClick();
    if (gate) {
      const std::size_t held = moment == Moment::Deletion ? 1 : 2;
      ASSERT_TRUE(WaitUntil([&] { return server_.requestCount() >= held; }));
    } else {
      Settle();
      ASSERT_TRUE(f.agent.timerStatusSync().Enabled());
      f.agent.timerStatusSyncTimer();
      Settle();
    }
    PollAnswersGood(f);
    EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
    EXPECT_FALSE(f.agent.ShippingJob().FluxoRequisicoes());
    if (gate) gate->Open();
    Settle();
    EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
    ASSERT_TRUE(f.agent.timerStatusSync().Enabled());

    server_.setHandler("GET", kStatusPath,
                       ConfigReply(R"({"progresso":100,"acao":"MYISAM_TO_INNODB"})"));
    f.agent.timerStatusSyncTimer();
    Settle();
    EXPECT_EQ(Mark(), "N");
    PollAnswersGood(f);
    EXPECT_TRUE(f.agent.timerCriaRequisicoes().Enabled());
  }
}

// Closing the shipping gate does not stop a run that is already sending. The
// backup waits until that run has ended: what it stored is then archived with
// the rest of the outbox before the dump, and never stays pending beside a
// dump that holds it already (it would go out again after the restore and be
// applied twice).
TEST_F(FullSync, BackupWaitsForTheShippingRunInFlight) {
  AnswerDelete(200, "{}");
  server_.setHandler("POST", "/sync/v1/upload", ConfigReply(R"({"files":[{"status":"ok"}]})"));
  auto& f = Ready("nuvem_cliente");
  auto run = ShippingRunInFlight(f);

  f.agent.btSincronizarClick();
  const auto waiting = [&] {
    const QStringList log = f.memoLog->Lines();
    return !log.isEmpty() &&
           log.last().startsWith("Aguardando o fim do envio de requisições em andamento - ");
  };
  ASSERT_TRUE(WaitUntil(waiting)) << f.memoLog->Lines().join("\n").toStdString();
  EXPECT_EQ(f.lbStatus->Caption(), "Realizando backup...");
  EXPECT_EQ(CountRows("requisicoesapi"), 1);
  EXPECT_EQ(CountRows("sqllogam"), 1);
  EXPECT_EQ(Written(), QStringList{});
  EXPECT_TRUE(f.agent.FullSyncJob().Running());

  // The run's send fails; then the backup goes ahead.
  run->Open();
  Settle();
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
  EXPECT_EQ(CountRows("requisicoesapiam"), 1);
  EXPECT_EQ(f.notices->LastNotice().text, "Replicação sendo realizada em segundo plano!");
  EXPECT_TRUE(f.agent.timerStatusSync().Enabled());
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());
}

// A run that does not end within the wait fails the backup stage with its
// notice and a log line saying why; nothing is archived or written, the run's
// late end starts nothing, and the button starts a new synchronisation.
TEST_F(FullSync, ShippingRunThatDoesNotEndInTimeFailsTheBackup) {
  Set("SYNCORA_SYNC_SHIPPING_WAIT_S", "1");
  AnswerDelete(200, "{}");
  auto& f = Ready("nuvem_cliente");
  auto run = ShippingRunInFlight(f);

  f.agent.btSincronizarClick();
  ASSERT_TRUE(WaitUntil([&] { return !f.agent.FullSyncJob().Running(); }));
  ExpectBackupFailed(f, "o envio de requisições em andamento não terminou em 1 s - ");
  EXPECT_EQ(CountRows("requisicoesapi"), 1);
  EXPECT_EQ(CountRows("requisicoesapiam"), 0);
  EXPECT_EQ(Written(), QStringList{});

  run->Open();
  Settle();
  EXPECT_EQ(CountRows("requisicoesapi"), 1);
  EXPECT_EQ(Written(), QStringList{});
  EXPECT_EQ(server_.requestCount(), 2u);  // the shipping run and the deletion
  EXPECT_FALSE(f.agent.timerCriaRequisicoes().Enabled());

  server_.setHandler("POST", "/sync/v1/upload", ConfigReply(R"({"files":[{"status":"ok"}]})"));
  f.agent.btSincronizarClick();
  Settle();
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_TRUE(f.agent.timerStatusSync().Enabled());
}

// Comandex keeps working while a synchronisation runs (nothing stops it): a
// writer adds keys to a MyISAM and an InnoDB table, each insert captured in
// sqllog in the same unit (table locks for MyISAM, a transaction for InnoDB),
// from before the click until the upload has been answered. The script
// replayed into a copy, then every statement still in sqllog applied to it the
// way the cloud applies shipped ones: the copy equals the local tables and no
// statement fails (an insert applied twice meets its own key). For both
// engines of the capture table, with the global read lock and PROCESS given
// to the agent's account. With the restaurant's privileges only (no global
// lock, sqllog in InnoDB) nothing is lost either, and only a MyISAM write of
// the few milliseconds between the snapshot and that table's reading may come
// twice; the log says how the backup went.
TEST_F(FullSync, WorkDuringTheBackupReachesTheCopyExactlyOnce) {
  const std::string copy = "nuvem_escrita_" + std::to_string(::getpid());
  struct Cleanup {
    std::string copy;
    ~Cleanup() {
      try {
        Exec("DROP TABLE IF EXISTS aa_carga, chaves_m, chaves_i; DROP DATABASE IF EXISTS " + copy);
      } catch (...) {
      }
    }
  } cleanup{copy};
  // A big table before the keys, so that the dump takes a while.
  Exec(
      "DROP TABLE IF EXISTS aa_carga, chaves_m, chaves_i;"
      "CREATE TABLE aa_carga (id INT PRIMARY KEY, txt VARCHAR(100)) ENGINE=InnoDB;"
      "INSERT INTO aa_carga SELECT seq, REPEAT('x', 90) FROM seq_1_to_150000;"
      "CREATE TABLE chaves_m (k INT PRIMARY KEY) ENGINE=MyISAM;"
      "CREATE TABLE chaves_i (k INT PRIMARY KEY) ENGINE=InnoDB;");
  const auto& settings = AppSettings();
  const std::string client =
      std::string("mariadb --no-defaults -u") + kSetupUser + " -p" + kSetupPassword + " " +
      (settings.dbSocket.empty()
           ? "--protocol=tcp -h 127.0.0.1 -P " + std::to_string(settings.dbPort)
           : "--protocol=socket --socket='" + settings.dbSocket + "'");

  const struct {
    const char* engine;      // of sqllog
    const char* privileges;  // given to the agent's account; none: the restaurant's only
  } cases[] = {{"InnoDB", "RELOAD, PROCESS"}, {"MyISAM", "RELOAD, PROCESS"}, {"InnoDB", nullptr}};
  for (const auto& [engine, privileges] : cases) {
    SCOPED_TRACE(std::string("sqllog in ") + engine + ", " + (privileges ? privileges : "no more"));
    std::optional<AgentGrant> grant;
    if (privileges) grant.emplace(privileges, "*.*");
    ResetAgentTables();
    Exec(std::string("ALTER TABLE sqllog ENGINE=") + engine +
         "; TRUNCATE chaves_m; TRUNCATE chaves_i; DROP DATABASE IF EXISTS " + copy +
         "; CREATE DATABASE " + copy);
    AnswerDelete(200, "{}");
    server_.setHandler("POST", "/sync/v1/upload", ConfigReply(R"({"files":[{"status":"ok"}]})"));

    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::string failure;
    std::thread writer([&] {
      try {
        // Comandex's session, which may lock tables.
        store::Connection c(SetupParams());
        for (int k = 1; !stop; ++k) {
          const std::string m = "INSERT INTO chaves_m VALUES (" + std::to_string(k) + ")";
          const std::string i = "INSERT INTO chaves_i VALUES (" + std::to_string(k) + ")";
          c.Execute("LOCK TABLES chaves_m WRITE, sqllog WRITE; " + m +
                    "; INSERT INTO sqllog (SQLTEXT) VALUES ('" + m + "'); UNLOCK TABLES");
          c.Execute("START TRANSACTION; " + i + "; INSERT INTO sqllog (SQLTEXT) VALUES ('" + i +
                    "'); COMMIT");
          written = k;
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    // The main thread's events wait: the window of the last round is still there.
    EXPECT_TRUE(WaitUntil([&] { return written >= 20 || !failure.empty(); }, 60s,
                          {.every = 5ms, .events = Events::Hold}));

    frm_.reset();
    auto& f = Ready(QString::fromStdString(copy));
    f.agent.btSincronizarClick();
    Settle();
    stop = true;
    writer.join();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(f.notices->LastNotice().text, "Replicação sendo realizada em segundo plano!")
        << f.memoLog->Lines().join("\n").toStdString();

    // The cloud restores the script, then applies what is shipped afterwards.
    const std::string script =
        (exeFolder_ + "Backup/" + QString::fromStdString(copy) + ".sql").toStdString();
    EXPECT_EQ(Capture(client + " " + copy + " < '" + script + "' 2>&1"), "");
    store::Connection cloud(SetupParams(copy));
    int shipped = 0;
    std::vector<std::string> twice;
    for (const std::string& sql : Column("SELECT SQLTEXT FROM sqllog ORDER BY COD")) {
      ++shipped;
      try {
        cloud.Execute(sql);
      } catch (const store::DbError& e) {
        twice.push_back(sql + ": " + e.what());
      }
    }
    EXPECT_GT(shipped, 0) << "the writer went on after the dump";
    if (privileges) {
      EXPECT_EQ(twice.size(), 0u) << ::testing::PrintToString(twice);
    } else {
      for (const std::string& again : twice)
        EXPECT_EQ(again.rfind("INSERT INTO chaves_m ", 0), 0u) << again;
    }
    // The upload's answer replaced the window's log: the file has it all.
    frm_.reset();  // the file is complete once the window is gone
    QFile today(exeFolder_ + "Log/Syncora-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
    ASSERT_TRUE(today.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(today.readAll()).count("Backup sem o privilégio RELOAD: "),
              privileges ? 0 : 1);
    for (const char* table : {"chaves_m", "chaves_i"}) {
      SCOPED_TRACE(table);
      EXPECT_EQ(Column(std::string("SELECT GROUP_CONCAT(k ORDER BY k) FROM ") + table),
                Column("SELECT GROUP_CONCAT(k ORDER BY k) FROM " + copy + "." + table));
      EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + table),
                std::to_string(written.load()));
    }
  }
}

}  // namespace
}  // namespace syncora::test
