// The agent as a process, unattended, against the private MariaDB and an
// HTTPS test service: captured statements are shipped end to end, leave
// sqllog only once packed into a requisition, and leave the outbox only once
// the service answered 200.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>
#include <mutex>
#include <set>

#include "store/Connection.h"
#include "support/AgentProgram.h"
#include "support/Backlog.h"
#include "support/ScratchFolder.h"
#include "support/TestCerts.h"
#include "support/TestDb.h"
#include "support/TestHttpServer.h"
#include "support/UnattendedAgent.h"

namespace syncora::test {
namespace {

class AgentRun : public DbTest {};

std::string QueryValue(const RecordedRequest& r, const std::string& name) {
  const std::string key = name + "=";
  size_t at = r.query.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return r.query.substr(at, r.query.find('&', at) - at);
}

TEST_F(AgentRun, ShipsCapturedStatementsEndToEnd) {
  ScratchFolder dir;
  // The program's folder open to others, as one outside a user's profile may
  // be: the log made in it must still be the user's alone.
  ASSERT_TRUE(OpenToEveryone(dir.Path()));
  UnattendedAgent agent(SYNCORA_PROGRAM);
  ASSERT_TRUE(agent.CopyInto(dir.Path()));
  ASSERT_TRUE(agent.WriteToken("TOKEN-RUN"));
  dir.Write("Host.ini", "IPSERVER=127.0.0.1\r\n");

  constexpr int kStatements = 100;
  for (int i = 1; i <= kStatements; ++i)
    Exec("insert into sqllog (SQLTEXT) values ('update produtos set PRECO=" + std::to_string(i) +
         " where CODIGO=1')");

  TestHttpServer server;
  HttpReply config;
  config.headers = {{"Content-Type", "application/json"}};
  config.body =
      R"({"tempocriareq":"300","tempoenviaeq":"1000","tempoconsultareq":"1000","pacote":"40",)"
      R"("msgretorno":"OK","banco":"nuvem_run","conectbanco":"true","errobanco":""})";
  server.setHandler("GET", "/v1/config/pegardados", config);

  std::mutex mutex;
  std::vector<std::string> accepted;  // statements of requisitions answered 200
  std::vector<std::string> violations;
  int calls = 0;
  server.setHandler("POST", "/v1/requisicoes/sql", [&](const RecordedRequest& r) {
    const std::string codreq = QueryValue(r, "codreq");
    std::vector<std::string> statements;
    const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body));
    for (const auto& item : doc.object()["sqls"].toArray())
      statements.push_back(
          QByteArray::fromBase64(item.toObject()["SQL"].toString().toLatin1()).toStdString());
    // What the agent holds while the service has not answered yet.
    store::Connection conn;
    const auto pending = conn.Query("select count(*) n from requisicoesapi where COD=" + codreq);
    const auto inSqllog =
        conn.Query("select count(*) n from sqllog s join detrequisicoesapi d on d.CODSQLLOG=s.COD");
    std::lock_guard lock(mutex);
    if (pending.AsInteger("n") != 1)
      violations.push_back("requisition " + codreq + " not pending while sent");
    if (inSqllog.AsInteger("n") != 0) violations.push_back("packed statements still in sqllog");
    // Every third answer is a failure: that requisition must come again.
    if (++calls % 3 == 0) return HttpReply{500, {}, "falhou"};
    accepted.insert(accepted.end(), statements.begin(), statements.end());
    return HttpReply{200, {}, "ok"};
  });
  server.start();

  agent.Set("SYNCORA_HOST_SETUP", dir.File("Host.ini"));
  agent.Set("SYNCORA_API_URL", QString::fromStdString(server.url("/v1/")));
  agent.Set("SYNCORA_UPDATE_URL", "https://127.0.0.1:1/v1/");
  agent.Set("SYNCORA_CA_FILE", QString::fromStdString(TestCerts::CaFile()));
  ASSERT_TRUE(agent.Start());

  // The first poll leaves after 5 s; then a shipping run every 300 ms.
  WaitUntilDrained(
      [&] {
        std::lock_guard lock(mutex);
        return accepted.size() >= kStatements;
      },
      90s, {.every = 200ms}, [&] { return !agent.Running(); });
  agent.Stop();
  const QString out = agent.Output();

  std::lock_guard lock(mutex);
  EXPECT_TRUE(violations.empty()) << violations.front();
  ASSERT_EQ(accepted.size(), static_cast<size_t>(kStatements)) << out.toStdString();
  for (int i = 0; i < kStatements; ++i)
    EXPECT_EQ(accepted[i],
              "update produtos set PRECO=" + std::to_string(i + 1) + " where CODIGO=1");
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(CountRows("sqllogam"), kStatements);
  EXPECT_EQ(CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), kStatements);
  EXPECT_TRUE(out.contains("lbConexao\tServidor API conectado com sucesso...\n"))
      << out.toStdString();
  EXPECT_TRUE(out.contains("memoLog\tfalhou\n"));
  // Standard output holds surface lines only: Qt's own messages go to
  // standard error.
  const QStringList surfaces = {"lbStatus",      "lbConexao", "lbCliente", "lbPercentualFile",
                                "lbVersao",      "memoLog",   "memoLog=",  "ProgressBar",
                                "btSincronizar", "notice",    "warning",   "question",
                                "PageControl1",  "backlog"};
  for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
    EXPECT_TRUE(surfaces.contains(line.section('\t', 0, 0))) << line.toStdString();

  // The log beside the program names the services and holds their answers:
  // the user's alone.
  const QString log = dir.File("Log");
  EXPECT_EQ(AgentAccessOf(log), AgentOwnerOnly().folder);
  const QStringList days = QDir(log).entryList({"Syncora-*.log"}, QDir::Files);
  ASSERT_FALSE(days.isEmpty());
  for (const QString& day : days)
    EXPECT_EQ(AgentAccessOf(log + "/" + day), AgentOwnerOnly().file) << day.toStdString();
}

}  // namespace
}  // namespace syncora::test
