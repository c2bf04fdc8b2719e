// The check of the cloud copy against the reference cloud: checks written into
// sqllog by the local server, shipped as the agent ships, applied by the
// cloud and judged from what the cloud reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CheckKit.h"
#include "CloudFixture.h"
#include "check/ChunkStatements.h"
#include "check/CloudResults.h"
#include "check/TableShape.h"
#include "cloud/Db.h"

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
  const auto verdict = PassFinding(check, found);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(found, std::vector<std::string>{d.chunk});
  EXPECT_GE(check.Repairs(), 1);
  // The repair went out with the pass and was checked again: equal now.
  EXPECT_EQ(Described(verdict->drifting), std::vector<std::string>{});
  EXPECT_EQ(Checksums(Copy()), Checksums("comanda"));
  // And the next pass agrees.
  const auto next = Pass(check);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->EqualTables(), 5);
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

// A table's name travels in the check's statement as a literal: a quote or a
// backslash in it must not end the literal, under either SQL mode; and an
// accent in it comes back from the cloud in UTF-8, whatever the character set
// the agent's connection spells it in.
TEST_F(CheckTest, TableNamedWithQuoteAndBackslashIsCheckedAndRepaired) {
  const std::string name = "caixa d'água\\";
  const std::string create = "CREATE TABLE `" + name + "` (CODIGO INT PRIMARY KEY, VALOR INT)";
  const std::string insert = "INSERT INTO `" + name + "` VALUES (1, 10), (2, 20), (3, 30)";
  struct Drop {
    std::string name;
    ~Drop() { cloudtest::Rows("comanda", "DROP TABLE IF EXISTS `" + name + "`"); }
  } drop{name};
  for (const auto& sql : {create, insert}) {
    cloudtest::Rows("comanda", sql);
    InCopy(sql);
  }
  InCopy("UPDATE `" + name + "` SET VALOR = 99 WHERE CODIGO = 2");

  CopyCheck check(kChunkRows);
  std::vector<std::string> found;
  const auto verdict = PassFinding(check, found);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(found, std::vector<std::string>{name});
  EXPECT_EQ(Described(verdict->drifting), std::vector<std::string>{});
  const std::string rows = "SELECT CODIGO, VALOR FROM `" + name + "` ORDER BY CODIGO";
  EXPECT_EQ(cloudtest::Rows(Copy(), rows), cloudtest::Rows("comanda", rows));
}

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

// Customers keyed by name, in a case-insensitive collation whose order is not
// the bytes' order, with a quote, a backslash and accents among the keys and
// the notes.
const char* const kClientes[] = {
    "Ana", "barra\\\\invertida", "bia", "carlos", "Dora", "eva", "Fábio", "João", "O''Brien", "Zé"};

std::string ClientesRows(const std::string& database) {
  std::string out;
  for (const auto& row : cloudtest::Rows(database,
                                         "SELECT HEX(NOME), HEX(IFNULL(NOTA, '-')) "
                                         "FROM clientes ORDER BY NOME"))
    out += row[0] + "=" + row[1] + " ";
  return out;
}

struct StringKey {
  const char* name;
  const char* table;  // the clientes table's options
};

class StringKeyTest : public CheckTest, public ::testing::WithParamInterface<StringKey> {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    const std::string create = std::string(
                                   "CREATE TABLE clientes (NOME VARCHAR(40) PRIMARY KEY, "
                                   "NOTA VARCHAR(60)) ") +
                               GetParam().table;
    std::string insert = "INSERT INTO clientes VALUES ";
    for (const char* nome : kClientes)
      insert += std::string(insert.back() == ' ' ? "" : ", ") + "('" + nome + "', 'nota de " +
                nome + "')";
    // Both sides as UTF-8 text, the way the copy is written.
    for (const auto& sql : {create, insert}) {
      cloudtest::Rows("comanda", sql);
      InCopy(sql);
    }
  }
  void TearDown() override {
    Exec("DROP TABLE IF EXISTS clientes");
    CheckTest::TearDown();
  }
};

TEST_P(StringKeyTest, IsCheckedInKeyRangesAndRepairedByteForByte) {
  InCopy("UPDATE clientes SET NOTA = 'mudada na nuvem' WHERE NOME = 'Dora'");
  InCopy("DELETE FROM clientes WHERE NOME = 'O''Brien'");
  ASSERT_NE(ClientesRows(Copy()), ClientesRows("comanda"));

  CopyCheck check(kChunkRows);
  std::vector<std::string> found;
  const auto verdict = PassFinding(check, found);
  ASSERT_TRUE(verdict);
  // In the collation's order: Ana barra\invertida bia carlos | Dora eva Fábio
  // João | O'Brien Zé. Only the two chunks that differ are found.
  if (std::string(GetParam().name) == "InnoDBUtf8") {
    EXPECT_EQ(found,
              (std::vector<std::string>{"clientes ('carlos', 'João']", "clientes ('João', fim]"}));
  } else {
    EXPECT_EQ(found.size(), 2u);
  }
  EXPECT_EQ(Described(verdict->drifting), std::vector<std::string>{});
  EXPECT_EQ(ClientesRows(Copy()), ClientesRows("comanda"));
  EXPECT_EQ(verdict->tables, 6);
}

INSTANTIATE_TEST_SUITE_P(
    CopyCheck, StringKeyTest,
    ::testing::Values(StringKey{"InnoDBUtf8",
                                "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE utf8mb4_general_ci"},
                      StringKey{"MyISAMLatin1", "ENGINE=MyISAM DEFAULT CHARSET=latin1"}),
    [](const auto& param) { return std::string(param.param.name); });

// A repair replays byte for byte whatever the SQL mode of the server that
// applies it: with backslash escapes off, an escaped quote or backslash would
// be stored as written.
TEST_P(StringKeyTest, RepairReadsTheSameWithoutBackslashEscapes) {
  InCopy("DELETE FROM clientes");
  check::TableShape table;
  for (const auto& t : check::CheckedTables(conn_))
    if (t.name == "clientes") table = t;
  ASSERT_TRUE(table.textKey);
  const std::string after = Scalar("SELECT IFNULL(MAX(COD), 0) FROM sqllog");
  check::WriteRepair(conn_, table, Chunk{"clientes", "", ""});
  cloud::DbConnection copy(cloudtest::TestDb(), "utf8mb4");
  copy.Use(Copy());
  copy.Exec("SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')");
  for (const auto& row : cloudtest::Rows(
           "comanda", "SELECT SQLTEXT FROM sqllog WHERE COD > " + after + " ORDER BY COD"))
    copy.Exec(row[0]);
  EXPECT_EQ(ClientesRows(Copy()), ClientesRows("comanda"));
  Exec("DELETE FROM sqllog WHERE COD > " + after);
}

}  // namespace
}  // namespace syncora::test
