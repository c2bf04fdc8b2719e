// The real program ships through more than a thousand exchanges with a
// replication service that misbehaves in every way a network and a server can:
// errors, answers cut off or corrupt, silence past the time-out, and no
// service at all for a while, while Comandex keeps capturing statements.
#include <QString>
#include <iostream>
#include <map>
#include <mutex>
#include <random>

#include "FaultKit.h"
#include "support/Backlog.h"
#include "support/TestDb.h"

namespace syncora::test {
namespace {

class ServiceFaults : public FaultsDbTest {};

enum class Fault { Ok, Status500, Status503Html, ClosedMidAnswer, TruncatedBody, CorruptGzip };

const char* Name(Fault f) {
  switch (f) {
    case Fault::Ok:
      return "200";
    case Fault::Status500:
      return "500";
    case Fault::Status503Html:
      return "503 with an HTML page";
    case Fault::ClosedMidAnswer:
      return "200 closed mid-answer";
    case Fault::TruncatedBody:
      return "200 with a truncated body";
    case Fault::CorruptGzip:
      return "200 with a corrupt gzip body";
  }
  return "?";
}

// The line the configuration presenter writes last.
constexpr const char* kLastConfigLine = "msgretorno: OK";

TEST_F(ServiceFaults, ShippingSurvivesAThousandFaultyExchanges) {
  constexpr unsigned kSeed = 20230601;
  constexpr int kExchanges = 1000;
  // Silence past the 10 s time-out costs the run 10 s each: a few only.
  const std::set<int> hangAt = {250, 700};
  // The service stops listening for a while after these requests.
  const std::set<int> downAt = {400, 850};

  TestHttpServer server;
  server.setMaxRecordedBody(1 << 16);
  Ledger ledger;
  std::mutex mutex;
  std::mt19937 rng(kSeed);
  std::map<std::string, int> injected;
  std::vector<std::string> logged;  // contents of the non-200 answers the agent got whole
  int requests = 0;
  std::unique_ptr<PortForwarder> front;

  // The first configuration poll is cut off too: its error is logged.
  std::atomic<int> polls{0};
  server.setHandler("GET", "/v1/config/pegardados", [&](const RecordedRequest&) {
    if (polls++ == 0)
      return HttpReply{200, {{"Transfer-Encoding", "chunked"}}, "40\r\n{\"tempocriareq\""};
    return ConfigAnswer("20", "12");
  });
  server.setHandler("POST", "/v1/requisicoes/sql", [&](const RecordedRequest& r) {
    const auto req = ledger.Read(r);
    if (!req) return HttpReply{400, {}, "bad"};
    ledger.CheckPending(*req, /*packedLeftSqllog=*/true);

    std::lock_guard lock(mutex);
    const int i = ++requests;
    const std::string tag = " #" + std::to_string(i);
    if (hangAt.count(i)) {
      ++injected["silence past the 10 s time-out"];
      HttpReply late{200, {{"Content-Type", "application/json"}}, R"({"msg":"ok"})"};
      late.delay = std::chrono::seconds(13);
      return late;
    }
    if (downAt.count(i)) {
      ++injected["service down for 1.5 s"];
      front->DownFor(std::chrono::milliseconds(1500));
    }
    std::discrete_distribution<int> mix({50, 12, 6, 10, 10, 12});
    const auto fault = static_cast<Fault>(mix(rng));
    ++injected[Name(fault)];
    const HeaderList json = {{"Content-Type", "application/json"}};
    switch (fault) {
      case Fault::Ok:
        ledger.Accept(*req);
        return HttpReply{200, json, R"({"msg":"ok"})"};
      case Fault::Status500:
        logged.push_back("falha 500" + tag);
        return HttpReply{500, {{"Content-Type", "text/plain"}}, logged.back()};
      case Fault::Status503Html:
        logged.push_back("<html><body>Serviço indisponível" + tag + "</body></html>");
        return HttpReply{503, {{"Content-Type", "text/html; charset=utf-8"}}, logged.back()};
      case Fault::ClosedMidAnswer:
        // A chunk announced longer than what comes before the connection ends.
        return HttpReply{200,
                         {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                         "20\r\n{\"msg\":\"o"};
      case Fault::TruncatedBody:
        return HttpReply{200,
                         {{"Content-Type", "application/json"}, {"Content-Length", "64"}},
                         R"({"msg":"ok")"};
      case Fault::CorruptGzip:
        // A gzip header followed by a block of the reserved type, or no gzip at all.
        return HttpReply{200,
                         {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                         i % 2 ? std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07junk", 15)
                               : "not gzip" + tag};
    }
    return HttpReply{500, {}, "?"};
  });
  server.start();
  front = std::make_unique<PortForwarder>(server.port());

  StatementWriter writer(kSeed);
  writer.Start();
  ScratchFolder dir;
  UnattendedAgent agent(SYNCORA_PROGRAM);
  ASSERT_TRUE(
      PrepareAgent(agent, dir, "https://127.0.0.1:" + std::to_string(front->port()) + "/v1/"));
  ASSERT_TRUE(agent.Start());

  const auto count = [&] {
    std::lock_guard lock(mutex);
    return requests;
  };
  // Comandex keeps writing until the agent has been through the exchanges;
  // then everything captured must get through.
  const bool exchanged =
      agent.WaitUntil([&] { return count() >= kExchanges; }, std::chrono::seconds(170));
  writer.Stop();
  const int written = writer.Written();
  const bool drained =
      WaitUntilDrained([&] { return ledger.Delivered() >= written; }, std::chrono::seconds(90),
                       {.every = 100ms}, [&] { return !agent.Running(); });
  const bool alive = agent.Running();
  agent.Stop();
  server.stop();
  front.reset();

  EXPECT_TRUE(alive) << "the agent ended by itself:\n" << agent.Errors().toStdString();
  EXPECT_TRUE(exchanged) << count() << " exchanges";
  EXPECT_TRUE(drained) << ledger.Delivered() << " of " << written << " statements delivered; "
                       << BacklogText();
  EXPECT_EQ(ledger.CheckDelivery(written), 0) << "statements accepted more than once";
  ledger.CheckArchive();
  for (const auto& v : ledger.Violations()) ADD_FAILURE() << v;
  EXPECT_EQ(CountRows("sqllogam"), written);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), written);
  EXPECT_EQ(CountRows("detrequisicoesapi"), 0);
  for (const char* kind :
       {"500", "503 with an HTML page", "200 closed mid-answer", "200 with a truncated body",
        "200 with a corrupt gzip body", "silence past the 10 s time-out", "service down for 1.5 s"})
    EXPECT_GT(injected[kind], 0) << kind;

  // The log: after the configuration, one entry per non-200 answer received
  // whole, in order, and nothing for an accepted requisition nor for an
  // exchange that broke off. The update check, which cannot reach its
  // service, logs its error line with the company's CNPJ.
  const QStringList log = agent.Surface("memoLog");
  const auto configured = log.indexOf(kLastConfigLine);
  ASSERT_GE(configured, 0);
  EXPECT_TRUE(std::any_of(log.begin(), log.begin() + configured,
                          [](const QString& l) { return l.startsWith("REST request failed: "); }));
  const auto isUpdateLine = [](const QString& line) {
    return line.contains(" | /atualizacoes/checar | Token: 12345678000190 | Erro: ");
  };
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), isUpdateLine));
  QStringList shipping;
  for (const QString& line : log.mid(configured + 1))
    if (!isUpdateLine(line)) shipping << line;
  QStringList expected;
  for (const auto& body : logged) expected << QString::fromStdString(body);
  EXPECT_EQ(shipping, expected);
  ExpectNoSecrets(agent);

  std::cout << "[ figures  ] " << count() << " exchanges, " << written << " statements, "
            << ledger.AcceptedRequisitions() << " requisitions accepted; injected:";
  int faults = 0;
  for (const auto& [kind, n] : injected) {
    std::cout << " " << kind << "=" << n;
    if (kind != "200") faults += n;
  }
  std::cout << " (" << faults << " faults)\n";
  RecordProperty("exchanges", count());
  RecordProperty("faults", faults);
}

}  // namespace
}  // namespace syncora::test
