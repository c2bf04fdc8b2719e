// The agent's main job with the real programs, each a process of its own: the
// agent Syncora (unattended, its surfaces on standard output), the reference
// cloud service syncora-cloud behind its front server (nginx, through
// scripts/cloud-front.sh) and the restaurant simulator comandex-sim. The
// local database is "comanda" on the private test MariaDB; the cloud copy is a
// database of the same server. Conditions are awaited by polling the
// databases and the programs' output files with generous deadlines; nothing
// here measures time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "RecordingPresentation.h"
#include "app/Agent.h"
#include "app/Shipping.h"
#include "platform/Settings.h"
#include "platform/ThreadedTimer.h"
#include "platform/Threads.h"
#include "store/Connection.h"
#include "support/AgentProgram.h"
#include "support/Backlog.h"
#include "support/FrontServer.h"
#include "support/ScopedSetting.h"
#include "support/ScratchFolder.h"
#include "support/TestDb.h"
#include "support/UnattendedAgent.h"
#include "support/Wait.h"

namespace syncora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "E2E-TOKEN-hV3kQ9zL2xW7pN4mB8";
constexpr const char* kBusinessTables = "produtos, mesas, pedidos, itenspedido, pagamentos";
constexpr const char* kDbPrefix = "nuvem_e2e_";

// Surface lines of the agent (surface, tab, text).
const std::string kQuestionCreate =
    "question\tBanco de dados nuvem não criado, deseja criar agora?\tYes\n";
const std::string kRestored = "lbStatus\tBanco de dados restaurado com sucesso na nuvem!\n";
const std::string kApiConnected = "lbConexao\tServidor API conectado com sucesso...\n";
const std::string kCloudConnected =
    "lbCliente\tConfigurações recebidas - Banco nuvem conectado com sucesso!\n";
const std::string kCloudMissing = "lbCliente\tConfigurações recebidas - Banco nuvem não existe!\n";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReadFrom(const QString& path, qint64 offset = 0) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly) || !f.seek(offset)) return {};
  return f.readAll().toStdString();
}

std::string Tail(const std::string& text, int lines = 30) {
  size_t at = text.size();
  while (lines-- > 0 && at > 0) {
    const size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waiting serves the events, so the child processes' notifications get a
// turn; the checks read files and count rows, so not too often.
constexpr Polling kPoll{.every = 150ms};

// A child that outlives a test program killed by its time limit would keep
// its port, its database work or its lock: it goes with the program.
void DiesWithTheTest(QProcess& p) {
  p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// The set-up account: the cloud's databases are not the agent's to read.
store::Connection ConnectTo(const std::string& database) {
  return store::Connection(SetupParams(database));
}

// "produtos=123 mesas=456 ..." for the business tables of `database`.
std::string Checksums(const std::string& database) {
  std::string all;
  store::Connection conn = ConnectTo(database);
  for (auto r = conn.Query(std::string("CHECKSUM TABLE ") + kBusinessTables + " EXTENDED");
       !r.Eof(); r.Next()) {
    const std::string table = r.AsString("Table");
    all += table.substr(table.find('.') + 1) + "=" + r.AsString("Checksum") + " ";
  }
  return all;
}

void DropDatabase(const std::string& name) {
  Exec("DROP DATABASE IF EXISTS `" + name + "`");
}

// Cloud copies of this test program, and those left by runs that died.
void DropStaleDatabases() {
  const std::string own = kDbPrefix + std::to_string(::getpid());
  for (const std::string& name :
       Column("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
              "'nuvem\\_e2e\\_%'")) {
    const long pid = std::atol(name.c_str() + std::string(kDbPrefix).size());
    const bool dead = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    if (name == own || name == own + "_estado" || dead) DropDatabase(name);
  }
}

// The business tables as scripts/sql/restaurant.sql makes them.
void ResetBusinessTables() {
  static const std::string script = ReadText(SYNCORA_SOURCE_DIR "/scripts/sql/restaurant.sql");
  Exec(std::string("DROP VIEW IF EXISTS v_abertos; DROP TABLE IF EXISTS ") + kBusinessTables);
  Exec("SET NAMES utf8mb4;\n" + script);
}

// Sum of the statement counts of the requisitions the service applied. A
// requisition it recognises as already applied is logged apart and adds
// nothing.
int64_t AppliedStatements(const std::string& cloudLog) {
  static const std::regex applied("requisição \\d+ de \\w+ aplicada \\((\\d+) instruções\\)");
  int64_t sum = 0;
  for (std::sregex_iterator it(cloudLog.begin(), cloudLog.end(), applied), end; it != end; ++it)
    sum += std::stoll((*it)[1]);
  return sum;
}

class EndToEnd : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ResetBusinessTables();
    DropStaleDatabases();
    banco_ = kDbPrefix + std::to_string(::getpid());
    stateDb_ = banco_ + "_estado";
    // The agent runs from a folder named as on a restaurant PC: the setup
    // program installs into the user's profile, whose name may hold letters
    // outside any Windows code page.
    agentDir_ = dir_.Folder(QString::fromUtf8("Usuário/Área de Trabalho/同步/Syncora"));
    ASSERT_TRUE(agent_.CopyInto(agentDir_));
    ASSERT_TRUE(agent_.WriteToken(kToken));
    WriteFile(dir_.File("Comandex.ini"), "IPSERVER=127.0.0.1\r\n");
    ASSERT_NO_FATAL_FAILURE(StartCloud());
    // The agent's output, of all its starts, goes to agent.out.
    agent_.SetRuntimeFolder(dir_.Path());
    agent_.OutputToFiles(Path("agent.out"));
    agent_.Set("SYNCORA_HOST_SETUP", Path("Comandex.ini"));
    agent_.Set("SYNCORA_API_URL", urls_["replication"]);
    agent_.Set("SYNCORA_SYNC_URL", urls_["upload"]);
    agent_.Set("SYNCORA_UPDATE_URL", urls_["update"]);
    agent_.Set("SYNCORA_DOWNLOAD_URL", urls_["download"]);
    agent_.Set("SYNCORA_CLOUD_DB_HOST", "127.0.0.1");
    agent_.Set("SYNCORA_CA_FILE", urls_["CA file"]);
  }

  void TearDown() override {
    if (sim_.state() != QProcess::NotRunning) {
      sim_.kill();
      sim_.waitForFinished(10000);
    }
    agent_.Kill();
    front_.reset();
    if (cloud_.state() != QProcess::NotRunning) {
      cloud_.terminate();
      if (!cloud_.waitForFinished(20000)) {
        cloud_.kill();
        cloud_.waitForFinished(5000);
      }
    }
    DropDatabase(banco_);
    DropDatabase(stateDb_);
    ResetBusinessTables();
    // The programs' output and logs stay for a look after a failure
    // (SYNCORA_E2E_KEEP keeps them always).
    if (HasFailure() || std::getenv("SYNCORA_E2E_KEEP")) {
      dir_.Keep();
      std::cout << "[ e2e      ] output kept in " << dir_.Path().toStdString() << "\n";
    }
  }

  static void WriteFile(const QString& path, const std::string& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }

  QString Path(const char* name) const { return dir_.File(name); }
  std::string AgentOutput() { return agent_.Output().toStdString(); }
  std::string AgentOutputSinceStart() { return agent_.OutputSinceStart().toStdString(); }
  // Waits until the agent started last reports the cloud restore done and
  // the cloud connected again after it.
  bool FullSynchronisationCompleted() {
    return WaitUntil(
        [&] {
          const std::string out = AgentOutputSinceStart();
          const size_t restored = out.find(kRestored);
          return restored != std::string::npos &&
                 out.find(kCloudConnected, restored) != std::string::npos;
        },
        150s, kPoll);
  }
  std::string CloudLog() const { return ReadFrom(Path("cloud.log")); }
  // The cloud refused a statement of a requisition.
  bool CloudRefused() const { return CloudLog().find("falhou na instrução") != std::string::npos; }

  std::string Diagnostics() {
    return "\n--- agent (last lines) ---" + Tail(AgentOutput()) + "\n--- syncora-cloud ---" +
           Tail(CloudLog()) + "\n--- front server ---" + Tail(front_ ? front_->ErrorLog() : "", 5) +
           "\n--- comandex-sim ---" + Tail(ReadFrom(Path("sim.out")), 5);
  }

  // syncora-cloud on ports the system chooses, its cloud databases on the
  // test server. The client's cloud database does not exist yet.
  void StartCloud() {
    // Short shipping ticks and batches of a few hundred keep thousands of
    // statements within seconds.
    // The clients file holds the token: its owner's alone.
    WriteFile(Path("clientes.ini"),
              std::string("[") + kToken + "]\nbanco=" + banco_ +
                  "\ntempocriareq=200\ntempoenviaeq=200\ntempoconsultareq=200\npacote=300\n");
    QFile::setPermissions(Path("clientes.ini"), QFile::ReadOwner | QFile::WriteOwner);
    QStringList args = {"--data",          Path("cloud"),
                        "--api-port",      "0",
                        "--update-port",   "0",
                        "--download-port", "0",
                        "--state-db",      QString::fromStdString(stateDb_),
                        "--clients",       Path("clientes.ini"),
                        "--log",           Path("cloud.log"),
                        "--front",         "127.0.0.1"};
    const auto& s = AppSettings();
    if (!s.dbSocket.empty())
      args << "--db-socket" << QString::fromStdString(s.dbSocket);
    else
      args << "--db-host" << QString::fromStdString(s.dbHost) << "--db-port"
           << QString::number(s.dbPort);
    DiesWithTheTest(cloud_);
    cloud_.setStandardOutputFile(Path("cloud.out"));
    cloud_.setStandardErrorFile(QProcess::nullDevice());
    cloud_.start(SYNCORA_CLOUD_PROGRAM, args);
    ASSERT_TRUE(cloud_.waitForStarted());
    ASSERT_TRUE(WaitUntil(
        [&] {
          return cloud_.state() == QProcess::NotRunning ||
                 ReadFrom(Path("cloud.out")).find("CA file:") != std::string::npos;
        },
        60s, kPoll));
    ASSERT_EQ(cloud_.state(), QProcess::Running) << CloudLog();
    // "  replication: https://127.0.0.1:PORT/v1/" and the like.
    std::istringstream lines(ReadFrom(Path("cloud.out")));
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string label =
          QString::fromStdString(line.substr(0, colon)).trimmed().toStdString();
      const QString value = QString::fromStdString(line.substr(colon + 2)).trimmed();
      urls_[label] = value;
    }
    for (const char* label :
         {"replication", "upload", "update", "download", "CA file", "certificate", "key"})
      ASSERT_FALSE(urls_[label].isEmpty()) << label << "\n" << ReadFrom(Path("cloud.out"));
    // The agent reaches the service through its front server, as in
    // production: nginx terminates TLS and passes whole requests on.
    const auto port = [&](const char* label) { return QUrl(urls_[label]).port(); };
    front_ = std::make_unique<FrontServer>(
        Path("front").toStdString(),
        FrontServer::Upstream{port("replication"), port("update"), port("download"),
                              urls_["certificate"].toStdString(), urls_["key"].toStdString()});
    urls_["replication"] = QString::fromStdString(front_->ApiUrl());
    urls_["upload"] = QString::fromStdString(front_->SyncUrl());
    urls_["update"] = QString::fromStdString(front_->UpdateUrl());
    urls_["download"] = QString::fromStdString(front_->DownloadUrl());
  }

  void StartAgent() { ASSERT_TRUE(agent_.Start()); }

  // The agent's database sessions at this moment: under Wine it reaches the
  // server over TCP, while the test, the cloud and the simulator use the
  // socket.
  static std::vector<std::string> AgentSessions() {
    if (!AgentUnderLauncher()) return {};
    return Column(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE HOST LIKE '127.0.0.1:%' "
        "AND ID <> CONNECTION_ID()");
  }

  // Kills the agent and watches the sessions it had open: the server should
  // see them end with the process. How long they took, and any that outlived
  // it by seconds with what their transaction held, end up in the test's
  // output.
  void KillAgent() {
    const std::vector<std::string> sessions = AgentSessions();
    ASSERT_TRUE(agent_.Kill());
    if (sessions.empty()) return;
    std::string list;
    for (const auto& id : sessions) list += (list.empty() ? "" : ",") + id;
    const auto killed = std::chrono::steady_clock::now();
    const auto alive = [&] {
      return CountRows("information_schema.PROCESSLIST", "ID IN (" + list + ")");
    };
    WaitUntil([&] { return alive() == 0; }, 5s, Polling{.every = 50ms});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed);
    killedSessions_ += static_cast<int>(sessions.size());
    slowestSessionEnd_ = std::max(slowestSessionEnd_, took);
    if (alive() == 0) return;
    ++sessionsOutlived_;
    for (const auto& row :
         Column("SELECT CONCAT_WS(' ', 'session', p.ID, p.HOST, p.COMMAND, 'for', p.TIME, 's;', "
                "'transaction:', IFNULL(t.trx_state, 'none'), 'rows locked', "
                "IFNULL(t.trx_rows_locked, 0), 'rows modified', IFNULL(t.trx_rows_modified, 0), "
                "'waiting sessions', (SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS w "
                "WHERE w.blocking_trx_id = t.trx_id)) "
                "FROM information_schema.PROCESSLIST p LEFT JOIN information_schema.INNODB_TRX t "
                "ON t.trx_mysql_thread_id = p.ID WHERE p.ID IN (" +
                list + ")"))
      std::cout << "[ e2e      ] a killed agent's " << row << "\n";
  }

  void StartSim(const QStringList& args) {
    DiesWithTheTest(sim_);
    sim_.setProcessChannelMode(QProcess::MergedChannels);
    sim_.setStandardOutputFile(Path("sim.out"));
    sim_.start(SYNCORA_SIM_PROGRAM, QStringList{"--quiet"} + args);
    ASSERT_TRUE(sim_.waitForStarted());
  }

  // Statements the simulator says it recorded in sqllog (it prints them as it
  // ends, on its count or on SIGTERM).
  int64_t SimStatements() const {
    static const std::regex done("(\\d+) instruções registradas em sqllog");
    const std::string out = ReadFrom(Path("sim.out"));
    std::smatch m;
    return std::regex_search(out, m, done) ? std::stoll(m[1]) : -1;
  }

  // First start of the agent against a cloud without the client's database:
  // it offers to create it (answered Yes), drops its requisitions in the
  // cloud, dumps, zips, uploads, follows the restore to 100, clears the mark
  // and asks for its configuration again, which now finds the cloud copy.
  // `interrupted`: the agent is killed once the backup has begun, before the
  // restore is seen complete (while it dumps, uploads or watches); the mark
  // survives, and the next start offers to continue and does it all again.
  void RunFullSynchronisation(bool interrupted = false) {
    ASSERT_EQ(Scalar("select SINCRONIZARWEB from config"), "N");
    StartAgent();
    if (interrupted) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            return AgentOutput().find("lbStatus\tRealizando backup...\n") != std::string::npos;
          },
          60s, kPoll))
          << Diagnostics();
      ASSERT_NO_FATAL_FAILURE(KillAgent());
      EXPECT_EQ(Scalar("select SINCRONIZARWEB from config"), "S");
      ASSERT_NO_FATAL_FAILURE(StartAgent());
    }
    ASSERT_TRUE(FullSynchronisationCompleted())
        << "the full synchronisation did not complete" << Diagnostics();

    const std::string out = AgentOutput();
    const std::string cloudLog = CloudLog();
    EXPECT_NE(out.find(kCloudMissing), std::string::npos) << Diagnostics();
    if (interrupted) {
      EXPECT_NE(AgentOutputSinceStart().find(
                    "question\tDeseja continuar com o sincronismo do banco?\tYes\n"),
                std::string::npos)
          << Diagnostics();
      EXPECT_EQ(Occurrences(cloudLog, "requisicoes/delete: histórico de " + banco_), 2u)
          << Diagnostics();
    }
    EXPECT_LT(out.find(kCloudMissing), out.find(kQuestionCreate)) << Diagnostics();
    EXPECT_NE(cloudLog.find("requisicoes/delete: histórico de " + banco_ + " apagado"),
              std::string::npos)
        << Diagnostics();
    EXPECT_NE(cloudLog.find("upload de " + banco_ + ".zip aceito"), std::string::npos)
        << Diagnostics();
    EXPECT_NE(cloudLog.find("restauração de " + banco_ + ": concluída"), std::string::npos)
        << Diagnostics();
    const QString backup = agentDir_ + "/Backup/" + QString::fromStdString(banco_);
    EXPECT_TRUE(QFileInfo::exists(backup + ".sql"));
    EXPECT_TRUE(QFileInfo::exists(backup + ".zip"));
    // The whole database in clear: the user's alone.
    EXPECT_EQ(AgentAccessOf(agentDir_ + "/Backup"), AgentOwnerOnly().folder);
    EXPECT_EQ(AgentAccessOf(backup + ".sql"), AgentOwnerOnly().file);
    EXPECT_EQ(AgentAccessOf(backup + ".zip"), AgentOwnerOnly().file);
    // The log on disk, beside the program, holds the synchronisation too.
    const QString log =
        agentDir_ + "/Log/Syncora-" + QDate::currentDate().toString("yyyy-MM-dd") + ".log";
    EXPECT_NE(ReadFrom(log).find("Entrou timer tentativa conexão"), std::string::npos)
        << log.toStdString();
    EXPECT_NE(out.find("lbPercentualFile\t100 / 100\n"), std::string::npos) << Diagnostics();
    EXPECT_NE(out.find("notice\tiMaginary\tSincronização realizada com sucesso!\n"),
              std::string::npos)
        << Diagnostics();
    EXPECT_EQ(Scalar("select SINCRONIZARWEB from config"), "N");
    // Two good configuration answers: before and after the synchronisation.
    EXPECT_EQ(Occurrences(AgentOutputSinceStart(), kApiConnected), 2u) << Diagnostics();

    // The cloud copy: the restored tables, all converted to InnoDB, with the
    // local rows.
    EXPECT_EQ(
        Scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='" + banco_ +
               "' AND ENGINE='InnoDB' AND TABLE_NAME IN ('produtos','mesas',"
               "'pedidos','itenspedido','pagamentos')"),
        "5");
    EXPECT_EQ(Checksums(banco_), Checksums("comanda"));
  }

  // Waits until every captured statement has left the local outbox, then
  // checks that each reached the cloud exactly once and the copies agree.
  void ExpectEverythingShippedOnce(int64_t captured) {
    ASSERT_GT(captured, 0) << Diagnostics();
    // A requisition the cloud cannot apply stays pending for good: no use
    // waiting for the rest then.
    ASSERT_TRUE(WaitUntilDrained({}, 150s, kPoll, [&] { return CloudRefused(); }))
        << "statements still pending: " << BacklogText() << Diagnostics();

    // Nothing lost on the way: every captured statement was packed, accepted
    // and archived, and the service applied exactly that many statements.
    EXPECT_EQ(CountRows("sqllogam"), captured);
    EXPECT_EQ(CountRows("detrequisicoesapiam"), captured);
    const std::string cloudLog = CloudLog();
    EXPECT_EQ(AppliedStatements(cloudLog), captured) << Diagnostics();

    // No requisition was refused: a statement applied twice would fail (the
    // inserts carry their keys) and come back as an error. The only refusal
    // allowed is a body cut short by a killed agent, which nobody received.
    EXPECT_EQ(Occurrences(cloudLog, "falhou na instrução"), 0u) << Diagnostics();
    static const std::regex answer("api POST /v1/requisicoes/sql -> (\\d+)");
    size_t refused = 0;
    for (std::sregex_iterator it(cloudLog.begin(), cloudLog.end(), answer), end; it != end; ++it)
      if ((*it)[1] != "200") ++refused;
    EXPECT_EQ(refused, Occurrences(cloudLog, "requisicoes/sql recusada: corpo incompleto"))
        << Diagnostics();
    // The agent logs the content of every answer other than 200.
    const std::string out = AgentOutput();
    EXPECT_EQ(Occurrences(out, "\"erro\":"), 0u) << Diagnostics();
    EXPECT_EQ(Occurrences(out, "memoLog\terro criar"), 0u) << Diagnostics();

    const std::string local = Checksums("comanda");
    EXPECT_EQ(Occurrences(local, "= "), 0u) << local;  // every table has a checksum
    EXPECT_EQ(Checksums(banco_), local);
  }

  // What the kills left on the server (Windows program only).
  int killedSessions_ = 0;
  int sessionsOutlived_ = 0;
  std::chrono::milliseconds slowestSessionEnd_{0};

  ScratchFolder dir_;
  QString agentDir_;
  std::string banco_, stateDb_;
  std::map<std::string, QString> urls_;
  QProcess cloud_, sim_;
  UnattendedAgent agent_{SYNCORA_PROGRAM};
  std::unique_ptr<FrontServer> front_;
};

TEST_F(EndToEnd, FullSynchronisationCreatesTheCloudCopyAndShippingKeepsItEqual) {
  ASSERT_NO_FATAL_FAILURE(RunFullSynchronisation());

  // Thousands of statements at full speed while the agent ships.
  ASSERT_NO_FATAL_FAILURE(StartSim({"--rate", "0", "--count", "3000", "--seed", "11"}));
  ASSERT_TRUE(WaitUntil([&] { return sim_.state() == QProcess::NotRunning; }, 120s, kPoll))
      << Diagnostics();
  EXPECT_EQ(sim_.exitCode(), 0) << Diagnostics();
  const int64_t captured = SimStatements();
  EXPECT_GE(captured, 3000);
  ExpectEverythingShippedOnce(captured);
  EXPECT_TRUE(agent_.Running()) << Diagnostics();

  // The agent's own verdict agrees: started again with its check of the
  // copy, fast, its first pass finds every table equal.
  ASSERT_NO_FATAL_FAILURE(KillAgent());
  agent_.Set("SYNCORA_CHECK_CHUNKS_PER_MINUTE", "600");
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  static const std::regex verdict("lbConferencia\tCópia na nuvem conferida [^\n]*\n");
  std::string out;
  std::smatch found;
  ASSERT_TRUE(WaitUntil(
      [&] {
        out = AgentOutputSinceStart();
        return std::regex_search(out, found, verdict);
      },
      60s, kPoll))
      << Diagnostics();
  EXPECT_TRUE(std::regex_match(found.str(), std::regex("lbConferencia\tCópia na nuvem conferida "
                                                       "\\d\\d:\\d\\d — \\d+ tabelas iguais\n")))
      << found.str();
  EXPECT_EQ(Checksums(banco_), Checksums("comanda"));
}

TEST_F(EndToEnd, AgentKilledAtRandomWhileShippingLosesAndRepeatsNothing) {
  // Killed once already before its full synchronisation completed.
  ASSERT_NO_FATAL_FAILURE(RunFullSynchronisation(/*interrupted=*/true));

  // The seed of the kill moments; SYNCORA_E2E_SEED replays a run.
  unsigned seed = 20240611;
  if (const char* s = std::getenv("SYNCORA_E2E_SEED")) seed = static_cast<unsigned>(std::atol(s));
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("SYNCORA_E2E_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // A shipping run every 200 ms once the configuration has arrived: kills
  // within 1.5 s of it land before, inside and after runs, while packing,
  // sending or archiving.
  std::uniform_int_distribution<int> delayMs(0, 1500);

  ASSERT_NO_FATAL_FAILURE(StartSim({"--rate", "25", "--seed", "12"}));
  constexpr int kKills = 20;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    ASSERT_TRUE(
        WaitUntil([&] { return AgentOutputSinceStart().find(kApiConnected) != std::string::npos; },
                  60s, kPoll))
        << "no configuration after restart" << Diagnostics();
    QThread::msleep(static_cast<unsigned long>(delayMs(rng)));
    QCoreApplication::processEvents();
    ASSERT_TRUE(agent_.Running()) << "the agent ended by itself" << Diagnostics();
    ASSERT_NO_FATAL_FAILURE(KillAgent());
    ASSERT_NO_FATAL_FAILURE(StartAgent());
  }
  QCoreApplication::processEvents();
  ASSERT_EQ(sim_.state(), QProcess::Running) << "the simulator ended by itself" << Diagnostics();
  sim_.terminate();
  ASSERT_TRUE(sim_.waitForFinished(30000)) << Diagnostics();
  EXPECT_EQ(sim_.exitCode(), 0) << Diagnostics();

  ExpectEverythingShippedOnce(SimStatements());
  // How many requisitions a kill caught between the cloud's answer and the
  // local archiving: sent again, recognised, not applied twice.
  const size_t repeats = Occurrences(CloudLog(), "já aplicada: ignorada");
  RecordProperty("repeats_recognised", static_cast<int>(repeats));
  std::cout << "[ e2e      ] " << kKills << " kills, " << SimStatements()
            << " statements, requisitions sent again after a kill and recognised: " << repeats
            << "\n";
  if (AgentUnderLauncher())
    std::cout << "[ e2e      ] the killed agents' " << killedSessions_
              << " database sessions: the slowest ended " << slowestSessionEnd_.count()
              << " ms after its kill; kills after which a session outlived the agent by 5 s: "
              << sessionsOutlived_ << "\n";

  // One more full synchronisation while Comandex keeps working (its pause on
  // the mark switched off): the copy is made anew from a dump taken while the
  // simulator writes, and what it captures after the dump's moment is shipped
  // on top. A view and a trigger of the local database come along: the
  // account may read triggers here (without that privilege the backup leaves
  // them out, see the dump's tests); it has no global privilege, so the dump
  // takes its moment without the global read lock.
  AgentGrant triggers("TRIGGER", "comanda.*");
  const int64_t before = SimStatements();
  Exec(
      "CREATE VIEW v_abertos AS SELECT CODIGO, MESA FROM pedidos WHERE FECHAMENTO IS NULL;"
      "CREATE TRIGGER pagamentos_valor BEFORE INSERT ON pagamentos FOR EACH ROW BEGIN "
      "IF NEW.VALOR < 0 THEN SET NEW.VALOR = 0; END IF; END");
  ASSERT_NO_FATAL_FAILURE(KillAgent());
  DropDatabase(banco_);
  ASSERT_NO_FATAL_FAILURE(StartSim({"--rate", "50", "--seed", "13", "--ignore-sync"}));
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  ASSERT_TRUE(FullSynchronisationCompleted())
      << "the full synchronisation under way did not complete" << Diagnostics();
  // Work captured after the dump goes out on top of the new copy.
  const int64_t appliedBefore = AppliedStatements(CloudLog());
  ASSERT_TRUE(
      WaitUntil([&] { return AppliedStatements(CloudLog()) > appliedBefore + 50; }, 60s, kPoll))
      << Diagnostics();
  sim_.terminate();
  ASSERT_TRUE(sim_.waitForFinished(30000)) << Diagnostics();
  EXPECT_EQ(sim_.exitCode(), 0) << Diagnostics();
  const int64_t captured = before + SimStatements();
  WaitUntilDrained({}, 150s, kPoll, [&] { return CloudRefused(); });
  EXPECT_EQ(CountRows("sqllog"), 0) << Diagnostics();
  // Every statement archived once: shipped, or in the dump.
  EXPECT_EQ(CountRows("sqllogam"), captured);
  // Nothing applied twice: an insert would meet its own key.
  EXPECT_EQ(Occurrences(CloudLog(), "falhou na instrução"), 0u) << Diagnostics();
  EXPECT_EQ(Checksums(banco_), Checksums("comanda"));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_SCHEMA='" + banco_ +
                   "' AND TABLE_NAME='v_abertos'"),
            "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='" +
                   banco_ + "' AND TRIGGER_NAME='pagamentos_valor'"),
            "1");
}

// The user clicks "Sincronizar" while a shipping run is sending and the
// restaurant keeps working throughout (its pause on the mark switched off),
// and configuration answers
// keep arriving until the restore is done. The agent runs in this process,
// without its window (the click is its handler; the cloud and the simulator
// are the real programs). No new requisition reaches the cloud between the deletion of its
// history and the restore's end (it would be wiped), everything captured is
// archived exactly once, and nothing sent after the restore was applied
// before: the copy equals the local database.
TEST_F(EndToEnd, SynchronisationClickedWhileShippingIsBusy) {
  if (AgentUnderLauncher()) GTEST_SKIP() << "the agent of this scenario runs in the test itself";
  std::vector<std::unique_ptr<ScopedSetting>> env;
  const auto set = [&](const char* name, const QString& value) {
    env.push_back(std::make_unique<ScopedSetting>(name, value.toStdString()));
  };
  set("SYNCORA_HOST_SETUP", Path("Comandex.ini"));
  set("SYNCORA_API_URL", urls_["replication"]);
  set("SYNCORA_SYNC_URL", urls_["upload"]);
  set("SYNCORA_UPDATE_URL", urls_["update"]);
  set("SYNCORA_DOWNLOAD_URL", urls_["download"]);
  set("SYNCORA_CLOUD_DB_HOST", "127.0.0.1");
  set("SYNCORA_CA_FILE", urls_["CA file"]);
  set("SYNCORA_CONFIG_POLL_MS", "20");

  // A history of 20 MB keeps the dump, the archive and the upload busy long
  // enough for answers and shipping ticks to fall between the dump's moment
  // and the restore.
  Exec(
      "DROP TABLE IF EXISTS historico; CREATE TABLE historico (COD INT PRIMARY KEY, TEXTO "
      "VARCHAR(100)) ENGINE=InnoDB; INSERT INTO historico SELECT seq, REPEAT('h', 100) FROM "
      "seq_1_to_200000");
  struct DropHistory {
    ~DropHistory() { Exec("DROP TABLE IF EXISTS historico"); }
  } dropHistory;

  // The first start finds no cloud copy and makes it (answered Yes).
  RecordingPresentation shown;
  app::Agent agent(shown, app::Agent::Options{agentDir_});
  ASSERT_EQ(agent.FormCreate().outcome, app::StartUpResult::Outcome::Go) << Diagnostics();
  agent.timerChecaAtualizacao().SetEnabled(false);
  const QString restored = "Banco de dados restaurado com sucesso na nuvem!";
  const auto synchronised = [&](size_t restores) {
    return Occurrences(CloudLog(), "restauração de " + banco_ + ": concluída") == restores &&
           shown.Latest("lbStatus") == restored && agent.ShippingJob().Enabled();
  };
  ASSERT_TRUE(WaitUntil([&] { return synchronised(1); }, 150s, kPoll)) << Diagnostics();

  ASSERT_NO_FATAL_FAILURE(StartSim({"--rate", "100", "--seed", "21", "--ignore-sync"}));
  ASSERT_TRUE(WaitUntil([&] { return AppliedStatements(CloudLog()) > 300; }, 60s, kPoll))
      << Diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return agent.ShippingJob().RunInFlight(); }, 30s,
                        Polling{.every = std::chrono::milliseconds(1)}))
      << Diagnostics();
  agent.btSincronizarClick();
  // Configuration answers keep coming while it runs.
  QTimer polls;
  QObject::connect(&polls, &QTimer::timeout, [&] { agent.timerConexaoAPI().SetEnabled(true); });
  polls.start(30);
  ASSERT_TRUE(WaitUntil([&] { return synchronised(2); }, 150s, kPoll)) << Diagnostics();
  polls.stop();
  // Work captured after the dump's moment goes out on top of the new copy.
  const auto appliedSinceRestore = [&] {
    const std::string log = CloudLog();
    return AppliedStatements(log.substr(log.rfind("restauração de " + banco_ + ": concluída")));
  };
  ASSERT_TRUE(WaitUntil([&] { return appliedSinceRestore() > 200; }, 60s, kPoll)) << Diagnostics();
  sim_.terminate();
  ASSERT_TRUE(sim_.waitForFinished(30000)) << Diagnostics();
  EXPECT_EQ(sim_.exitCode(), 0) << Diagnostics();
  const int64_t captured = SimStatements();
  ASSERT_TRUE(WaitUntilDrained({}, 150s, kPoll)) << BacklogText() << Diagnostics();

  const std::string cloudLog = CloudLog();
  const size_t deleted = cloudLog.rfind("requisicoes/delete: histórico de " + banco_);
  const size_t done = cloudLog.rfind("restauração de " + banco_ + ": concluída");
  ASSERT_NE(deleted, std::string::npos);
  ASSERT_LT(deleted, done);
  const std::string during = cloudLog.substr(deleted, done - deleted);
  const std::string after = cloudLog.substr(done);
  EXPECT_GT(Occurrences(during, "api GET /v1/config/pegardados -> 200"), 0u) << during;
  // Shipping stays off from the click to the restore's end: the run in
  // flight at the click may still land, nothing after it.
  EXPECT_LE(Occurrences(during, "api POST /v1/requisicoes/sql ->"), 1u) << during;
  EXPECT_EQ(Occurrences(after, "já aplicada"), 0u) << Diagnostics();
  EXPECT_EQ(Occurrences(cloudLog, "falhou na instrução"), 0u) << Diagnostics();
  // Every statement archived once: shipped, or in the dump.
  EXPECT_EQ(CountRows("sqllogam"), captured);
  EXPECT_EQ(Checksums(banco_), Checksums("comanda"));
  agent.timerConexaoAPI().SetEnabled(false);
  agent.ShippingJob().Disable();
  ASSERT_TRUE(WaitForWorkers(60000));
}

}  // namespace
}  // namespace syncora::test
