// The three archive operations against real tables.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/Settings.h"
#include "store/Archive.h"
#include "store/Connection.h"
#include "support/ScopedSetting.h"
#include "support/TestDb.h"

namespace syncora::store {
namespace {

using test::Column;
using test::CountRows;
using test::Exec;

class ArchiveTest : public test::DbTest {
 protected:
  // sqllog rows 10, 20, 30 as Comandex would have captured them.
  static void SeedSqlLog() {
    Exec("INSERT INTO sqllog (COD, SQLTEXT) VALUES (10, 'um'), (20, 'dois'), (30, 'tr\xEAs')");
  }
  // One requisition with two details.
  static void SeedOutbox() {
    Exec(
        "INSERT INTO requisicoesapi (COD, DATAHORA) VALUES (4, '2023-06-01 10:00:00');\n"
        "INSERT INTO detrequisicoesapi (COD, CODREQUISICAO, SQLTEXT, CODSQLLOG) VALUES "
        "(1, 4, 'um', 10), (2, 4, 'dois', 20);");
  }
};

TEST_F(ArchiveTest, EmptyTablesAreNoError) {
  EXPECT_NO_THROW(ArquivarSqlLog(INT32_MAX));
  EXPECT_NO_THROW(ArquivarDetRequisicoes());
  EXPECT_NO_THROW(ArquivarRequisicoes());
  for (const char* table : {"sqllogam", "detrequisicoesapiam", "requisicoesapiam"}) {
    EXPECT_EQ(CountRows(table), 0) << table;
  }
}

TEST_F(ArchiveTest, SqlLogMovesRowsUpToTheBound) {
  struct Case {
    int32_t n;
    std::vector<std::string> staying;
    std::vector<std::string> archived;
  };
  const Case cases[] = {
      {INT32_MAX, {}, {"10|um", "20|dois", "30|tr\xEAs"}},
      {20, {"30|tr\xEAs"}, {"10|um", "20|dois"}},  // rows above the bound stay
      {9, {"10|um", "20|dois", "30|tr\xEAs"}, {}},
      {INT32_MIN, {"10|um", "20|dois", "30|tr\xEAs"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.n);
    test::ResetAgentTables();
    SeedSqlLog();
    ArquivarSqlLog(tc.n);
    EXPECT_EQ(Column("SELECT CONCAT(COD, '|', SQLTEXT) FROM sqllog ORDER BY COD"), tc.staying);
    EXPECT_EQ(Column("SELECT CONCAT(COD, '|', SQLTEXT) FROM sqllogam ORDER BY COD"), tc.archived);
  }
}

TEST_F(ArchiveTest, RowAlreadyArchivedIsSkippedAndStillDeleted) {
  // As after a run whose copy succeeded and whose delete failed.
  SeedSqlLog();
  Exec("INSERT INTO sqllogam (COD, SQLTEXT) VALUES (10, 'um'), (20, 'dois')");
  ArquivarSqlLog(30);
  EXPECT_EQ(CountRows("sqllog"), 0);
  EXPECT_EQ(Column("SELECT CONCAT(COD, '|', SQLTEXT) FROM sqllogam ORDER BY COD"),
            (std::vector<std::string>{"10|um", "20|dois", "30|tr\xEAs"}));

  SeedOutbox();
  Exec("INSERT INTO detrequisicoesapiam SELECT * FROM detrequisicoesapi WHERE COD=1");
  Exec("INSERT INTO requisicoesapiam SELECT * FROM requisicoesapi");
  ArquivarDetRequisicoes();
  ArquivarRequisicoes();
  EXPECT_EQ(CountRows("detrequisicoesapi") + CountRows("requisicoesapi"), 0);
  EXPECT_EQ(CountRows("detrequisicoesapiam"), 2);
  EXPECT_EQ(CountRows("requisicoesapiam"), 1);
}

TEST_F(ArchiveTest, OutboxMovesWholeWithEveryColumn) {
  SeedOutbox();
  ArquivarDetRequisicoes();
  ArquivarRequisicoes();
  EXPECT_EQ(CountRows("detrequisicoesapi") + CountRows("requisicoesapi"), 0);
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', COD, CODREQUISICAO, SQLTEXT, CODSQLLOG) "
                   "FROM detrequisicoesapiam ORDER BY COD"),
            (std::vector<std::string>{"1|4|um|10", "2|4|dois|20"}));
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', COD, DATAHORA) FROM requisicoesapiam"),
            std::vector<std::string>{"4|2023-06-01 10:00:00"});
}

TEST_F(ArchiveTest, MissingArchiveTableFailsAndKeepsTheSource) {
  struct Case {
    const char* archive;
    const char* source;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"sqllogam", "sqllog", [] { ArquivarSqlLog(INT32_MAX); }},
      {"detrequisicoesapiam", "detrequisicoesapi", [] { ArquivarDetRequisicoes(); }},
      {"requisicoesapiam", "requisicoesapi", [] { ArquivarRequisicoes(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.archive);
    test::ResetAgentTables();
    SeedSqlLog();
    SeedOutbox();
    const int64_t before = CountRows(tc.source);
    Exec(std::string("DROP TABLE ") + tc.archive);
    try {
      tc.run();
      ADD_FAILURE() << "no error raised";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.archive), std::string::npos) << e.what();
    }
    EXPECT_EQ(CountRows(tc.source), before);
  }
}

// Another session holds uncommitted rows beside the agent's: a Comandex
// terminal's statements (one with a COD between archived ones) and the outbox
// rows of a session left open by a killed agent. Every operation moves the
// committed rows without waiting for those, and leaves them in place for
// when they commit.
TEST_F(ArchiveTest, UncommittedRowsOfOtherSessionsAreNeitherAwaitedNorTouched) {
  test::ScopedSetting lockWait("SYNCORA_DB_LOCK_WAIT_S", "2");
  const std::function<void()> operations[] = {
      [] { ArquivarSqlLog(INT32_MAX); },   [] { ArquivarSqlLogCodigos({10, 20, 30}); },
      [] { ArquivarDetRequisicoes(); },    [] { ArquivarRequisicoes(); },
      [] { ArquivarDetRequisicoes({4}); }, [] { ArquivarRequisicoes({4}); },
  };
  for (size_t i = 0; i < std::size(operations); ++i) {
    SCOPED_TRACE(i);
    test::ResetAgentTables();
    SeedSqlLog();
    SeedOutbox();
    Connection other;
    other.Begin();
    other.Execute(
        "INSERT INTO sqllog (COD, SQLTEXT) VALUES (25, 'tarde'), (40, 'depois');\n"
        "INSERT INTO requisicoesapi (COD, DATAHORA) VALUES (5, NOW());\n"
        "INSERT INTO detrequisicoesapi (COD, CODREQUISICAO, SQLTEXT, CODSQLLOG) "
        "VALUES (3, 5, 'tarde', 25)");
    EXPECT_NO_THROW(operations[i]());
    other.Commit();
    EXPECT_EQ(CountRows("sqllog", "COD IN (25, 40)"), 2);
    EXPECT_EQ(CountRows("requisicoesapi", "COD = 5"), 1);
    EXPECT_EQ(CountRows("detrequisicoesapi", "COD = 3"), 1);
  }
}

// Only the named codes move, whatever lies between them.
TEST_F(ArchiveTest, SqlLogByCodesMovesExactlyThose) {
  SeedSqlLog();
  ArquivarSqlLogCodigos({30, 10, 10});
  EXPECT_EQ(Column("SELECT COD FROM sqllog"), std::vector<std::string>{"20"});
  EXPECT_EQ(Column("SELECT COD FROM sqllogam ORDER BY COD"),
            (std::vector<std::string>{"10", "30"}));
}

TEST_F(ArchiveTest, UnreachableServerRaisesTheConnectionError) {
  test::ScopedSetting host("SYNCORA_DB_HOST", "localhost");
  test::ScopedSetting socket("SYNCORA_DB_SOCKET", "/nonexistent/mysqld.sock");
  try {
    ArquivarSqlLog(1);
    ADD_FAILURE() << "no error raised";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/mysqld.sock"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace syncora::store
