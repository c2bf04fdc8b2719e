// Change shipping end to end: captured statements travel from sqllog through
// numbered requisitions to the HTTPS test service and are archived only once
// the service accepted them.
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <mutex>
#include <thread>

#include "AppFixture.h"
#include "platform/StatusWidgets.h"
#include "platform/ThreadedTimer.h"
#include "service/Outbox.h"
#include "store/Connection.h"
#include "support/Wait.h"

namespace syncora::test {
namespace {

class Shipping : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Accept(200, "{\"msg\":\"ok\"}");
  }
  void Accept(int status, const std::string& body) {
    server_.setHandler("POST", "/v1/requisicoes/sql", ConfigReply(body, status));
  }
  // A window whose configuration poll accepted the client.
  AgentView& Ready(const QString& pacote) {
    auto& f = Create();
    f.agent.ConfigPollJob().Adopt(ClientConfig("nuvem_cliente", pacote));
    return f;
  }
  void Tick() {
    frm_->agent.timerCriaRequisicoesTimer();
    Settle();
  }
  void Capture(int n) {
    for (int i = 1; i <= n; ++i)
      Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=" + std::to_string(i) +
           "')");
  }
  // The statements of a shipped body, decoded.
  static std::vector<std::string> Statements(const RecordedRequest& r) {
    std::vector<std::string> out;
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body));
    for (const auto& item : doc.object()["sqls"].toArray())
      out.push_back(
          QByteArray::fromBase64(item.toObject()["SQL"].toString().toLatin1()).toStdString());
    return out;
  }
  // Packs in a child process that is killed once the requisition is stored,
  // before its sqllog rows are archived: the state a crash leaves there.
  static void PackAndDie(const std::string& pacote) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        store::Connection conn;
        service::Outbox outbox(conn);
        outbox.SetAfterStored([] { ::raise(SIGKILL); });
        outbox.PackRequisition(service::ParseBatchSize(pacote));
      } catch (...) {
      }
      ::_exit(3);  // never reached the point of the kill
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  static std::string Codreq(const RecordedRequest& r) {
    const auto at = r.query.find("codreq=");
    return r.query.substr(at + 7);
  }
};

TEST_F(Shipping, BatchesOfFiftyInCodOrder) {
  Capture(120);
  Ready("50");
  for (int i = 0; i < 4; ++i) Tick();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  int next = 1;
  std::set<std::string> codes;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto statements = Statements(requests[i]);
    ASSERT_EQ(statements.size(), i < 2 ? 50u : 20u);
    for (const auto& s : statements)
      EXPECT_EQ(s, "update mesas set LUGARES=" + std::to_string(next++));
    codes.insert(Codreq(requests[i]));
  }
  EXPECT_EQ(codes.size(), 3u);
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("sqllogam"), 120);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
  EXPECT_EQ(CountRows("requisicoesapiam"), 3);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), 120);
  EXPECT_TRUE(frm_->agent.ShippingJob().FluxoRequisicoes());
}

// Runs never overlap, however close the ticks: two ticks in a row before any
// worker got going, then a shipping interval of 1 ms against a slow service.
// Every statement is accepted exactly once, in order, and never two requests
// are in flight together.
TEST_F(Shipping, TicksCloserThanAThreadStartNeverOverlap) {
  struct Wire {
    std::mutex m;
    std::vector<std::string> accepted;
    int inFlight = 0;
    int maxInFlight = 0;
  };
  auto wire = std::make_shared<Wire>();
  server_.setHandler("POST", "/v1/requisicoes/sql", [wire](const RecordedRequest& r) {
    {
      std::lock_guard lock(wire->m);
      wire->maxInFlight = std::max(wire->maxInFlight, ++wire->inFlight);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(wire->m);
    --wire->inFlight;
    for (auto& s : Statements(r)) wire->accepted.push_back(s);
    return ConfigReply(R"({"msg":"ok"})");
  });
  constexpr int kStatements = 60;
  Capture(kStatements);
  auto& f = Ready("7");
  f.agent.timerCriaRequisicoesTimer();
  f.agent.timerCriaRequisicoesTimer();
  Settle();
  EXPECT_EQ(server_.requestCount(), 1u);

  f.agent.timerCriaRequisicoes().SetInterval(1);
  f.agent.timerCriaRequisicoes().SetEnabled(true);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(wire->m);
        return wire->accepted.size() >= kStatements;
      },
      120s));
  f.agent.timerCriaRequisicoes().SetEnabled(false);
  Settle();
  std::lock_guard lock(wire->m);
  EXPECT_EQ(wire->maxInFlight, 1);
  ASSERT_EQ(wire->accepted.size(), static_cast<size_t>(kStatements));
  for (int i = 0; i < kStatements; ++i)
    EXPECT_EQ(wire->accepted[i], "update mesas set LUGARES=" + std::to_string(i + 1));
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), kStatements);
}

TEST_F(Shipping, RequestOnTheWire) {
  Exec(
      "insert into sqllog (COD, SQLTEXT) values (7, 'insert into mesas values (9, 2, ''LIVRE'')')");
  Ready("");
  Tick();
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto r = server_.requests()[0];
  const std::string cod = Scalar("select max(COD) from requisicoesapiam");
  EXPECT_EQ(
      r.requestLine,
      "POST "
      "/v1/requisicoes/sql?token=TOKEN-1&urlbanco=nuvem.test&bancocliente=nuvem_cliente&codreq=" +
          cod + " HTTP/1.1");
  EXPECT_EQ(r.Header("Content-Type"), "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 1);
  EXPECT_EQ(r.Header("Accept"), "*/*");
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate, br");
  EXPECT_EQ(r.Header("Authorization"), "Basic bm9ydmlrOmt0NDE3MDkz");
  EXPECT_EQ(r.body,
            R"({"sqls": [{"SQL":"aW5zZXJ0IGludG8gbWVzYXMgdmFsdWVzICg5LCAyLCAnTElWUkUnKQ=="}]})");
}

// The raw bytes of SQLTEXT travel as they are stored: latin1 stays latin1.
TEST_F(Shipping, BodyCarriesTheRawBytes) {
  Exec(
      "insert into sqllog (SQLTEXT) values (_latin1 "
      "0x7570646174652070726f6475746f73207365742044455343524943414f3d2750e36f27)");
  Exec("insert into sqllog (SQLTEXT) values ('')");
  Ready("0");
  Tick();
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto statements = Statements(server_.requests()[0]);
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0], "update produtos set DESCRICAO='P\xe3o'");
  EXPECT_EQ(statements[1], "");
  EXPECT_NE(server_.requests()[0].body.find(",{\"SQL\":\"\"}]}"), std::string::npos);
}

TEST_F(Shipping, RejectedRequisitionGoesOutAgainUntilAccepted) {
  Capture(3);
  Accept(500, "erro interno");
  auto& f = Ready("0");
  Tick();
  Tick();
  EXPECT_EQ(CountRows("requisicoesapi"), 1);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 3);
  EXPECT_EQ(CountRows("sqllog"), 0);  // packed, not yet accepted
  Accept(200, "aceita");
  Tick();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(Codreq(requests[0]), Codreq(requests[1]));
  EXPECT_EQ(Codreq(requests[1]), Codreq(requests[2]));
  EXPECT_EQ(requests[0].body, requests[2].body);
  // Rejections are always logged; the acceptance only with "Habilitar Log".
  EXPECT_EQ(f.memoLog->Lines().mid(3), (QStringList{"erro interno", "erro interno"}));
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), 3);

  Capture(1);
  f.cbLog->setChecked(true);
  Tick();
  EXPECT_EQ(f.memoLog->Lines().last(), "aceita");
}

// A redirect in answer to a requisition is no acceptance, whatever the status:
// followed, it would turn into a GET without the statements (301, 302, 303) or
// a POST to another resource (307, 308) whose 200 would archive statements the
// service never took. The redirect is logged like any other refusal and the
// requisition goes out again.
TEST_F(Shipping, ARedirectIsNoAcceptance) {
  for (const char* method : {"GET", "POST"})
    server_.setHandler(method, "/v1/requisicoes/outra", ConfigReply("{\"msg\":\"ok\"}"));
  Capture(2);
  auto& f = Ready("0");
  const int statuses[] = {301, 302, 303, 307, 308};
  for (int status : statuses) {
    SCOPED_TRACE(status);
    server_.setHandler("POST", "/v1/requisicoes/sql",
                       HttpReply{status, {{"Location", "/v1/requisicoes/outra"}}, "movida"});
    Tick();
    EXPECT_EQ(CountRows("requisicoesapi"), 1);
    EXPECT_EQ(CountRows("detrequisicoesapi"), 2);
    EXPECT_EQ(f.memoLog->Lines().last().toStdString(), "movida");
  }
  const auto requests = server_.requests();
  EXPECT_EQ(requests.size(), std::size(statuses));
  for (const auto& r : requests) EXPECT_EQ(r.requestLine.substr(0, 24), "POST /v1/requisicoes/sql");
}

// An unlimited batch still packs at most 8 MiB of SQL text into one
// requisition, so that a long backlog travels in pieces a slow line can carry;
// a statement larger than that goes alone.
TEST_F(Shipping, ARequisitionHoldsAtMostEightMiB) {
  constexpr int kMiB = 1 << 20;
  const int sizes[] = {3 * kMiB, 3 * kMiB, 3 * kMiB, 9 * kMiB, 10};
  for (size_t i = 0; i < std::size(sizes); ++i)
    Exec("insert into sqllog (SQLTEXT) values (concat('-- " + std::to_string(i) +
         "', repeat('x', " + std::to_string(sizes[i] - 4) + ")))");
  Ready("0");
  for (int i = 0; i < 5; ++i) Tick();
  std::vector<std::vector<size_t>> requisitions;
  for (const auto& r : server_.requests()) {
    requisitions.emplace_back();
    for (const auto& statement : Statements(r)) requisitions.back().push_back(statement.size());
  }
  const size_t m3 = 3 * kMiB, m9 = 9 * kMiB;
  EXPECT_EQ(requisitions, (std::vector<std::vector<size_t>>{{m3, m3}, {m3}, {m9}, {10}}));
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), 5);
}

TEST_F(Shipping, NothingPendingSendsNothing) {
  Ready("50");
  Tick();
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_TRUE(frm_->agent.ShippingJob().FluxoRequisicoes());
}

TEST_F(Shipping, GatesAndTheMissingCloudDatabaseQuestion) {
  Capture(1);
  auto& f = Ready("50");
  auto& shipping = f.agent.ShippingJob();
  shipping.Disable();  // the gate closed
  Tick();
  shipping.Enable();
  auto config = ClientConfig();
  config.conectbanco = app::CloudDb::Unknown;  // no configuration answer yet
  shipping.Configure(config);
  Tick();
  EXPECT_EQ(server_.requestCount(), 0u);

  config.conectbanco = app::CloudDb::Missing;
  shipping.Configure(config);
  dialogs_.answer = false;
  Tick();
  ASSERT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(dialogs_.shown[0].text, "Banco de dados nuvem não criado, deseja criar agora?");
  EXPECT_EQ(shipping.BancoConnect(), app::CloudDb::Unknown);
  Tick();
  EXPECT_EQ(dialogs_.shown.size(), 1u);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(CountRows("sqllog"), 1);
}

// The batch size comes from the network: anything but a decimal number fails
// the run before any statement is built from it.
TEST_F(Shipping, HostileBatchSizeIsRefused) {
  Capture(2);
  for (const char* pacote : {"1; drop table sqllog", "-1", "5e2", " 5", "abc"}) {
    SCOPED_TRACE(pacote);
    frm_.reset();
    auto& f = Ready(pacote);
    Tick();
    EXPECT_TRUE(f.agent.ShippingJob().FluxoRequisicoes());
    EXPECT_EQ(CountRows("sqllog"), 2);
    EXPECT_EQ(CountRows("requisicoesapi"), 0);
    EXPECT_EQ(server_.requestCount(), 0u);
  }
}

// A statement that cannot be stored leaves no half requisition behind, on
// transactional and on MyISAM outbox tables alike, and nothing leaves sqllog.
TEST_F(Shipping, FailedDetailLeavesNoPartialRequisition) {
  for (const char* engine : {"InnoDB", "MyISAM"}) {
    SCOPED_TRACE(engine);
    ResetAgentTables();
    Exec(std::string("alter table requisicoesapi engine=") + engine);
    Exec(std::string("alter table detrequisicoesapi engine=") + engine);
    Exec("alter table detrequisicoesapi modify SQLTEXT varchar(40)");
    Exec("set global sql_mode='STRICT_ALL_TABLES'");
    Exec("insert into sqllog (SQLTEXT) values ('curta'), ('" + std::string(100, 'x') +
         "'), ('outra')");
    frm_.reset();
    auto& f = Ready("0");
    Tick();
    Exec("set global sql_mode=DEFAULT");
    EXPECT_TRUE(f.memoLog->Lines().last().startsWith("erro criar detalhe da requisição - "))
        << f.memoLog->Lines().last().toStdString();
    EXPECT_EQ(CountRows("requisicoesapi"), 0);
    EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
    EXPECT_EQ(CountRows("sqllog"), 3);
    EXPECT_EQ(server_.requestCount(), 0u);
  }
}

// Packing stores the requisition first and archives its sqllog rows after;
// sqllog and the outbox may sit on any storage engines. A failure or a crash
// between the two steps leaves the rows in sqllog beside their complete
// requisition: they are shipped once, with that requisition, and archived by
// the next packing instead of being packed again.
TEST_F(Shipping, StatementsSurviveAStopBetweenPackingAndArchiving) {
  struct Engines {
    const char* sqllog;  // sqllog and sqllogam
    const char* outbox;  // requisicoesapi, detrequisicoesapi and their archives
  };
  const Engines mixes[] = {
      {"InnoDB", "InnoDB"}, {"MyISAM", "MyISAM"}, {"MyISAM", "InnoDB"}, {"InnoDB", "MyISAM"}};
  for (const Engines& engines : mixes) {
    for (const bool kill : {false, true}) {
      SCOPED_TRACE(std::string(engines.sqllog) + " sqllog, " + engines.outbox + " outbox, " +
                   (kill ? "killed" : "archive failed"));
      ResetAgentTables();
      server_.clearRequests();
      for (const char* t : {"sqllog", "sqllogam"})
        Exec(std::string("alter table ") + t + " engine=" + engines.sqllog);
      for (const char* t :
           {"requisicoesapi", "requisicoesapiam", "detrequisicoesapi", "detrequisicoesapiam"})
        Exec(std::string("alter table ") + t + " engine=" + engines.outbox);
      Capture(5);
      frm_.reset();
      Ready("3");

      if (kill) {
        PackAndDie("3");
      } else {
        Exec("rename table sqllogam to sqllogam_fora");
        Tick();
        Exec("rename table sqllogam_fora to sqllogam");
        EXPECT_EQ(server_.requestCount(), 0u);
      }
      // The first three statements are stored in their requisition and still
      // in sqllog.
      EXPECT_EQ(CountRows("requisicoesapi"), 1);
      EXPECT_EQ(Column("select CODSQLLOG from detrequisicoesapi order by COD"),
                (std::vector<std::string>{"1", "2", "3"}));
      EXPECT_EQ(CountRows("sqllog"), 5);

      Tick();  // the stored requisition goes out
      Exec("insert into sqllog (SQLTEXT) values ('update mesas set LUGARES=6')");
      for (int i = 0; i < 4; ++i) Tick();

      std::vector<std::string> shipped;
      for (const auto& r : server_.requests())
        for (auto& statement : Statements(r)) shipped.push_back(statement);
      std::vector<std::string> expected;
      for (int i = 1; i <= 6; ++i)
        expected.push_back("update mesas set LUGARES=" + std::to_string(i));
      EXPECT_EQ(shipped, expected);
      EXPECT_EQ(CountRows("sqllog"), 0);
      EXPECT_EQ(CountRows("sqllogam"), 6);
      EXPECT_EQ(CountRows("detrequisicoesapiam"), 6);
      EXPECT_EQ(CountRows("requisicoesapi"), 0);
    }
  }
}

// A COD that the server hands out again (an auto-increment counter that
// restarted with sqllog empty) is a new statement, even though an archived
// detail carries the same COD, and even with the very text of the old one
// (restaurants repeat their statements): only the statements of the newest
// requisition, all of them still in sqllog, are what a stopped run left.
TEST_F(Shipping, AReusedCodIsShipped) {
  const char* archived[] = {
      "(1, 'update mesas set LUGARES=40', 1), (1, 'update mesas set LUGARES=41', 2)",
      "(1, 'update mesas set LUGARES=1', 1), (1, 'update mesas set LUGARES=2', 2), "
      "(2, 'update mesas set LUGARES=9', 7)"};
  for (const char* details : archived) {
    SCOPED_TRACE(details);
    ResetAgentTables();
    server_.clearRequests();
    Exec(std::string("insert into detrequisicoesapiam (CODREQUISICAO, SQLTEXT, CODSQLLOG) "
                     "values ") +
         details);
    Capture(3);
    frm_.reset();
    Ready("0");
    Tick();
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(Statements(server_.requests()[0]),
              (std::vector<std::string>{"update mesas set LUGARES=1", "update mesas set LUGARES=2",
                                        "update mesas set LUGARES=3"}));
    EXPECT_EQ(CountRows("sqllog"), 0);
  }
}

// A backlog far beyond one requisition: each packing reads about what it
// ships, not the rest of sqllog (a result cut off by the size bound would
// have the client library read every remaining row to release it), so a
// large backlog drains at the cost of its requisitions.
TEST_F(Shipping, PackingReadsWhatItShips) {
  Exec(
      "insert into sqllog (SQLTEXT) select concat('update mesas set LUGARES=', seq, ' -- ', "
      "repeat('x', 200)) from seq_1_to_20000");
  // Rows the server's storage engines handed out, in all.
  const auto rowsRead = [] {
    return std::stoll(
        Scalar("select sum(VARIABLE_VALUE) from information_schema.GLOBAL_STATUS where "
               "VARIABLE_NAME like 'HANDLER\\_READ\\_%'"));
  };
  store::Connection conn;
  service::Outbox outbox(conn);
  outbox.SetMaxRequisitionBytes(64 * 1024);  // about 300 statements
  for (const char* pacote : {"0", "100000"}) {
    SCOPED_TRACE(std::string("pacote ") + pacote);
    const int64_t left = CountRows("sqllog");
    const int64_t before = rowsRead();
    ASSERT_TRUE(outbox.PackRequisition(service::ParseBatchSize(pacote)));
    const int64_t read = rowsRead() - before;
    const int64_t packed = left - CountRows("sqllog");
    EXPECT_GT(packed, 200);
    EXPECT_LT(read, 5 * packed + 2000);
    Exec("delete from detrequisicoesapi; delete from requisicoesapi");
  }
}

// Other sessions keep transactions open on the agent's tables: a terminal of
// Comandex whose statement (with a COD lower than ones already committed)
// commits late, and the session of an agent killed while it stored a
// requisition, which the server still believes alive. The run ships and
// archives exactly what it packed without waiting for either, and the late
// statement is shipped by the next run, not archived unsent.
TEST_F(Shipping, OpenTransactionsElsewhereNeitherStallNorLoseStatements) {
  // A lock wait would fail the archive after 3 s instead of 50.
  Set("SYNCORA_DB_LOCK_WAIT_S", "3");
  Exec("insert into sqllog (COD, SQLTEXT) values (10, 's10'), (30, 's30')");
  store::Connection terminal;
  terminal.Begin();
  terminal.Execute("insert into sqllog (COD, SQLTEXT) values (20, 's20')");
  store::Connection lingering;
  lingering.Begin();
  lingering.Execute(
      "insert into requisicoesapi (COD, DATAHORA) values (90, now());\n"
      "insert into detrequisicoesapi (CODREQUISICAO, SQLTEXT, CODSQLLOG) values "
      "(90, 's10', 10), (90, 's30', 30)");

  auto& f = Ready("0");
  Tick();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(Statements(server_.requests()[0]), (std::vector<std::string>{"s10", "s30"}));
  EXPECT_EQ(Column("select COD from sqllogam order by COD"),
            (std::vector<std::string>{"10", "30"}));
  EXPECT_EQ(CountRows("detrequisicoesapiam"), 2);
  EXPECT_EQ(CountRows("requisicoesapiam"), 1);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);

  terminal.Commit();
  Tick();
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(Statements(server_.requests()[1]), std::vector<std::string>{"s20"});
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("sqllogam"), 3);
  for (const QString& line : f.memoLog->Lines())
    EXPECT_FALSE(line.startsWith("erro")) << line.toStdString();
  lingering.Rollback();
}

}  // namespace
}  // namespace syncora::test
