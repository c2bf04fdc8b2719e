// The check of the cloud copy against the reference cloud: checks written into
// sqllog by the local server, shipped as the agent ships, applied by the
// cloud and judged from what the cloud reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CheckKit.h"
#include "CloudFixture.h"
#include "check/CloudResults.h"

namespace syncora::test {
namespace {

using check::Chunk;
using check::CopyCheck;

constexpr int kChunkRows = 4;

std::vector<std::string> Described(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.Describe());
  return out;
}

TEST_F(CheckTest, EqualCopyChecksCleanWhileTheRestaurantWrites) {
  // The restaurant changes orders all along, each change and its captured
  // statement in one transaction: a few changes during every step of the
  // check, so that shipping keeps up.
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0}, allowed{0};
  std::thread writer([&] {
    store::Connection w;
    for (int i = 0; !stop; ++i) {
      if (writes >= allowed) {
        std::this_thread::yield();
        continue;
      }
      const std::string sql =
          "UPDATE pedidos SET TOTAL = TOTAL + 1 WHERE CODIGO = " + std::to_string(i % 14 + 1);
      w.Begin();
      w.Execute(sql);
      w.Execute("INSERT INTO sqllog (SQLTEXT) VALUES (:s)", {{"s", sql}});
      w.Commit();
      ++writes;
    }
  });
  CopyCheck check(kChunkRows);
  std::optional<check::PassVerdict> verdict;
  for (int i = 0; i < 200 && !verdict; ++i) {
    allowed += 20;
    Round(check);
    verdict = check.TakeFinishedPass();
  }
  stop = true;
  writer.join();
  ASSERT_TRUE(verdict);
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(verdict->tables, 5);
  EXPECT_EQ(Described(verdict->drifting), std::vector<std::string>{});
  EXPECT_EQ(verdict->EqualTables(), 5);
  EXPECT_EQ(check.Repairs(), 0);
  // The checks were written as statements, and went the way of every other.
  EXPECT_GT(CountRows("sqllogam", "SQLTEXT LIKE 'REPLACE INTO syncora_check %'"), 5);
  Ship();
  EXPECT_EQ(Checksums(Copy()), Checksums("comanda"));
}

struct Drift {
  const char* name;
  // What makes the copy differ: a statement on the copy, or a captured
  // statement that the cloud applies differently.
  std::string inCopy;
  std::string local, captured;
  const char* chunk;
};

class DriftTest : public CheckTest, public ::testing::WithParamInterface<Drift> {};

TEST_P(DriftTest, IsFoundAndRepairedWithinOnePass) {
  const Drift& d = GetParam();
  if (!d.inCopy.empty()) InCopy(d.inCopy);
  if (!d.local.empty()) {
    Exec(d.local);
    Exec("INSERT INTO sqllog (SQLTEXT) VALUES ('" + d.captured + "')");
    Ship();
  }
  ASSERT_NE(Checksums(Copy()), Checksums("comanda"));

  CopyCheck check(kChunkRows);
  std::vector<std::string> found;
  std::optional<check::PassVerdict> verdict;
  for (int i = 0; i < 200 && !verdict; ++i) {
    for (const auto& c : Round(check)) found.push_back(c.Describe());
    verdict = check.TakeFinishedPass();
  }
  ASSERT_TRUE(verdict);
  EXPECT_EQ(found, std::vector<std::string>{d.chunk});
  EXPECT_GE(check.Repairs(), 1);
  // The repair went out with the pass and was checked again: equal now.
  EXPECT_EQ(Described(verdict->drifting), std::vector<std::string>{});
  EXPECT_EQ(Checksums(Copy()), Checksums("comanda"));
  // And the next pass agrees.
  verdict = Pass(check);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->EqualTables(), 5);
}

INSTANTIATE_TEST_SUITE_P(
    CopyCheck, DriftTest,
    ::testing::Values(
        Drift{"RowChangedInTheCloud", "UPDATE pedidos SET GARCOM = 'Bia' WHERE CODIGO = 6", "", "",
              "pedidos (4, 8]"},
        Drift{"RowDeletedInTheCloud", "DELETE FROM produtos WHERE CODIGO = 2", "", "",
              "produtos (início, 4]"},
        Drift{"StatementWithNow", "",
              "UPDATE pedidos SET FECHAMENTO = '2026-12-01 13:00:00' WHERE CODIGO = 13",
              "UPDATE pedidos SET FECHAMENTO = NOW() WHERE CODIGO = 13", "pedidos (12, fim]"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(CheckTest, TableWithoutKeyIsReportedNotRepaired) {
  Exec("CREATE TABLE semchave (MESA INT, NOTA VARCHAR(20)) ENGINE=InnoDB");
  Exec("INSERT INTO semchave VALUES (1, 'janela'), (2, NULL)");
  InCopy("CREATE TABLE semchave (MESA INT, NOTA VARCHAR(20)) ENGINE=InnoDB");
  InCopy("INSERT INTO semchave VALUES (1, 'janela'), (2, 'porta')");
  CopyCheck check(kChunkRows);
  auto verdict = Pass(check);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(Described(verdict->drifting), std::vector<std::string>{"semchave"});
  EXPECT_EQ(verdict->unkeyed, std::vector<std::string>{"semchave"});
  EXPECT_EQ(verdict->tables, 6);
  EXPECT_EQ(verdict->EqualTables(), 5);
  EXPECT_EQ(check.Repairs(), 0);
  EXPECT_EQ(cloudtest::Rows(Copy(), "SELECT NOTA FROM semchave WHERE MESA = 2")[0][0], "porta");
  Exec("DROP TABLE semchave");
}

}  // namespace
}  // namespace syncora::test
