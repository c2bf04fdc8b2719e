// comandex-sim: what it captures in sqllog, replayed in order on a copy of
// the starting database, must rebuild exactly the same business tables.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "CloudFixture.h"
#include "cloud/SqlScript.h"
#include "cloud/sim/Simulator.h"

namespace cloudtest {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MakeLocalDatabase(const std::string& name) {
  MakeDatabase(name);
  DbConnection conn(TestDb(), "utf8mb4");
  conn.Use(name);
  // The service's connections run one statement per call: the scripts are
  // split as a restore splits them.
  for (const char* file : {SYNCORA_SOURCE_DIR "/scripts/sql/agent-tables.sql",
                           SYNCORA_SOURCE_DIR "/scripts/sql/restaurant.sql"}) {
    syncora::cloud::SqlScriptSplitter splitter;
    auto run = [&](std::string&& sql) { conn.Exec(sql); };
    splitter.Feed(ReadFile(file), run);
    splitter.Finish(run);
  }
}

std::string Checksums(const std::string& db) {
  std::string all;
  for (auto& r :
       Rows(db, "CHECKSUM TABLE produtos, mesas, pedidos, itenspedido, pagamentos EXTENDED"))
    all += r[0].substr(r[0].find('.') + 1) + "=" + r[1] + ";";
  return all;
}

TEST(SimulatorTest, CapturedStatementsReplayedInOrderRebuildTheSameTables) {
  const std::string local = DbName("local"), copy = DbName("copia");
  MakeLocalDatabase(local);
  MakeLocalDatabase(copy);

  syncora::sim::SimOptions o;
  o.db = TestDb();
  o.database = local;
  o.rate = 0;
  o.count = 120;
  o.seed = 7;
  o.quiet = true;
  syncora::sim::Simulator sim(o);
  auto stats = sim.Run([] { return false; });
  EXPECT_EQ(stats.operations, 120u);

  auto captured = Rows(local, "SELECT SQLTEXT FROM sqllog ORDER BY COD", "latin1");
  ASSERT_EQ(captured.size(), stats.statements);
  EXPECT_GT(std::stoi(Rows(local, "SELECT COUNT(*) FROM pagamentos")[0][0]), 0);
  EXPECT_GT(std::stoi(Rows(local, "SELECT COUNT(*) FROM itenspedido")[0][0]), 0);

  // Replayed as the agent ships them: raw latin1 bytes on a latin1 connection.
  DbConnection conn(TestDb(), "latin1");
  conn.Use(copy);
  for (const auto& row : captured) conn.Exec(row[0]);
  const std::string expected = Checksums(local);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Checksums(copy), expected);
}

TEST(SimulatorTest, PausesWhileAFullSynchronisationIsMarked) {
  const std::string local = DbName("pausa");
  MakeLocalDatabase(local);
  DbConnection(TestDb(), "utf8mb4").Exec("UPDATE " + local + ".config SET SINCRONIZARWEB='S'");
  syncora::sim::SimOptions o;
  o.db = TestDb();
  o.database = local;
  o.rate = 0;
  o.count = 3;
  o.quiet = true;
  syncora::sim::Simulator sim(o);
  sim.Run([&] { return sim.Stats().pausedChecks >= 2; });
  EXPECT_EQ(sim.Stats().operations, 0u);
  EXPECT_EQ(Rows(local, "SELECT COUNT(*) FROM sqllog")[0][0], "0");

  DbConnection(TestDb(), "utf8mb4").Exec("UPDATE " + local + ".config SET SINCRONIZARWEB='N'");
  sim.Run([] { return false; });
  EXPECT_EQ(sim.Stats().operations, 3u);
}

}  // namespace
}  // namespace cloudtest
