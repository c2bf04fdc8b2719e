// The local database server goes away under the running program, cleanly and
// by a crash, while it ships and while it carries out a full synchronisation.
// The agent never restarts itself: its next ticks must pick up the work, and
// nothing may be lost or archived without the service's acceptance.
#include <QFile>
#include <QProcess>
#include <future>
#include <iostream>
#include <mutex>

#include "FaultKit.h"
#include "support/Backlog.h"
#include "support/TestDb.h"

namespace syncora::test {
namespace {

class DbRestart : public FaultsDbTest {
 protected:
  void TearDown() override {
    // Whatever happened, the next test finds the server up.
    FaultsDb::Start();
  }
};

TEST_F(DbRestart, ShippingRecoversAcrossServerRestarts) {
  TestHttpServer server;
  Ledger ledger;
  std::mutex mutex;
  int requests = 0;
  std::vector<std::string> restarts;
  std::vector<std::future<void>> background;

  server.setHandler("GET", "/v1/config/pegardados", ConfigAnswer("50", "5"));
  server.setHandler("POST", "/v1/requisicoes/sql", [&](const RecordedRequest& r) {
    const auto req = ledger.Read(r);
    if (!req) return HttpReply{400, {}, "bad"};
    ledger.CheckPending(*req, /*packedLeftSqllog=*/false);
    int i;
    {
      std::lock_guard lock(mutex);
      i = ++requests;
    }
    const HttpReply ok{200, {{"Content-Type", "application/json"}}, R"({"msg":"ok"})"};
    std::lock_guard lock(mutex);
    switch (i) {
      case 15:
        // Accepted while the server is down: the archive after the answer
        // fails, and the requisition must go out again once it is back.
        restarts.push_back("stopped before a 200 answer, started 1.5 s later");
        FaultsDb::Stop();
        background.push_back(std::async(std::launch::async, [] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          FaultsDb::Start();
        }));
        break;
      case 40:
        restarts.push_back("restarted while the agent waited for an answer");
        FaultsDb::Restart();
        break;
      case 65:
        // Whatever the agent is doing next (packing, selecting, archiving).
        restarts.push_back("restarted during the following runs");
        background.push_back(std::async(std::launch::async, [] { FaultsDb::Restart(); }));
        break;
      case 90:
        restarts.push_back("killed (crash recovery) during the following runs");
        background.push_back(std::async(std::launch::async, [] { FaultsDb::Crash(); }));
        break;
    }
    ledger.Accept(*req);
    return ok;
  });
  server.start();

  StatementWriter writer(7);
  writer.Start();
  ScratchFolder dir;
  UnattendedAgent agent(SYNCORA_PROGRAM);
  ASSERT_TRUE(PrepareAgent(agent, dir, server.url("/v1/")));
  ASSERT_TRUE(agent.Start());

  const auto count = [&] {
    std::lock_guard lock(mutex);
    return requests;
  };
  const bool shipped = agent.WaitUntil([&] { return count() >= 120; }, std::chrono::seconds(150));
  {
    std::lock_guard lock(mutex);
    for (auto& f : background) f.wait();
  }
  writer.Stop();
  const int written = writer.Written();
  const bool drained =
      WaitUntilDrained([&] { return ledger.Delivered() >= written; }, std::chrono::seconds(60),
                       {.every = 100ms}, [&] { return !agent.Running(); });
  const bool alive = agent.Running();
  agent.Stop();
  server.stop();

  EXPECT_TRUE(alive) << agent.Errors().toStdString();
  EXPECT_TRUE(shipped) << count() << " exchanges";
  EXPECT_TRUE(drained) << ledger.Delivered() << " of " << written << " statements delivered; "
                       << BacklogText();
  const int repeats = ledger.CheckDelivery(written);
  // The requisition answered while the server was down went out again.
  EXPECT_GE(repeats, 1);
  ledger.CheckArchive();
  for (const auto& v : ledger.Violations()) ADD_FAILURE() << v;
  EXPECT_EQ(CountRows("sqllogam"), written);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
  EXPECT_EQ(restarts.size(), 4u);
  EXPECT_TRUE(agent.Surface("error").isEmpty());
  ExpectNoSecrets(agent);
  std::cout << "[ figures  ] " << count() << " exchanges, " << written << " statements, "
            << restarts.size() << " server restarts, " << repeats
            << " statements delivered again\n";
}

// Statements captured before the synchronisation travel in the dump, not as
// requisitions: a form the ledger does not know, so shipping one would show.
std::string EarlierStatement(int n) {
  return "update mesas set LUGARES=" + std::to_string(n) + " where CODIGO=1";
}

TEST_F(DbRestart, FullSynchronisationCompletesAcrossServerRestarts) {
  constexpr int kEarlier = 20;
  Exec("update config set SINCRONIZARWEB='S'");
  for (int n = 1; n <= kEarlier; ++n)
    Exec("insert into sqllog (SQLTEXT) values ('" + EarlierStatement(n) + "')");

  TestHttpServer server;
  Ledger ledger;
  std::atomic<int> uploads{0}, polls{0};
  std::atomic<bool> restartedDuringWatch{false};
  const HeaderList json = {{"Content-Type", "application/json"}};
  server.setHandler("GET", "/v1/config/pegardados", ConfigAnswer("50", "5"));
  server.setHandler("DELETE", "/v1/requisicoes/delete", HttpReply{200, json, "{}"});
  server.setHandler("POST", "/sync/v1/upload", [&](const RecordedRequest&) {
    ++uploads;
    FaultsDb::Restart();
    return HttpReply{200, json, R"({"files":[{"status":"ok"}]})"};
  });
  server.setHandler("GET", "/v1/sincronismo/restaurar/status", [&](const RecordedRequest&) {
    const int n = ++polls;
    if (n == 1) return HttpReply{200, json, R"({"progresso":50,"acao":"RESTORE"})"};
    if (n == 2) {
      // The long-lived connection dies here; the completion must still mark.
      FaultsDb::Restart();
      restartedDuringWatch = true;
    }
    if (!restartedDuringWatch)
      return HttpReply{200, json, R"({"progresso":99,"acao":"MYISAM_TO_INNODB"})"};
    return HttpReply{200, json, R"({"progresso":100,"acao":"MYISAM_TO_INNODB"})"};
  });
  server.setHandler("POST", "/v1/requisicoes/sql", [&](const RecordedRequest& r) {
    const auto req = ledger.Read(r);
    if (!req) return HttpReply{400, {}, "bad"};
    ledger.CheckPending(*req, /*packedLeftSqllog=*/true);
    ledger.Accept(*req);
    return HttpReply{200, json, R"({"msg":"ok"})"};
  });
  server.start();

  ScratchFolder dir;
  UnattendedAgent agent(SYNCORA_PROGRAM);
  ASSERT_TRUE(PrepareAgent(agent, dir, server.url("/v1/"), server.url("/sync/")));
  ASSERT_TRUE(agent.Start());
  const bool completed = agent.WaitForLine(
      "notice\tiMaginary\tSincronização realizada com sucesso!", std::chrono::seconds(120));
  EXPECT_TRUE(completed);
  // The mark is written right after the notice, on the reconnected long-lived
  // connection.
  const auto mark = [] { return Scalar("select SINCRONIZARWEB from config"); };
  agent.WaitUntil([&] { return mark() == "N"; }, std::chrono::seconds(30));
  EXPECT_EQ(mark(), "N");

  // Comandex is open again: what it captures now is shipped once the
  // configuration poll has let shipping resume.
  StatementWriter writer(11);
  writer.Start();
  const bool resumed =
      agent.WaitUntil([&] { return ledger.Delivered() >= 30; }, std::chrono::seconds(60));
  writer.Stop();
  const int written = writer.Written();
  const bool drained =
      WaitUntilDrained([&] { return ledger.Delivered() >= written; }, std::chrono::seconds(60),
                       {.every = 100ms}, [&] { return !agent.Running(); });
  const bool alive = agent.Running();
  agent.Stop();
  server.stop();

  EXPECT_TRUE(alive) << agent.Errors().toStdString();
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(drained) << ledger.Delivered() << " of " << written << "; " << BacklogText();
  EXPECT_EQ(ledger.CheckDelivery(written), 0);
  ledger.CheckArchive();
  for (const auto& v : ledger.Violations()) ADD_FAILURE() << v;
  EXPECT_EQ(uploads.load(), 1);
  EXPECT_TRUE(
      agent.Lines().contains("question\tDeseja continuar com o sincronismo do banco?\tYes"));
  EXPECT_TRUE(agent.Surface("error").isEmpty());
  EXPECT_TRUE(agent.Surface("warning").isEmpty());

  // Nothing captured before the synchronisation is lost: it left the outbox
  // for the archive, unshipped, and travelled in the uploaded dump.
  EXPECT_EQ(CountRows("sqllogam", "SQLTEXT like 'update mesas%'"), kEarlier);
  QProcess unzip;
  unzip.start("unzip", {"-p", agent.Folder() + "/Backup/nuvem_faults.zip"});
  ASSERT_TRUE(unzip.waitForFinished(60000));
  const QByteArray script = unzip.readAllStandardOutput();
  for (int n = 1; n <= kEarlier; ++n)
    EXPECT_TRUE(script.contains(QByteArray::fromStdString(EarlierStatement(n)))) << n;
  ExpectNoSecrets(agent);
}

}  // namespace
}  // namespace syncora::test
