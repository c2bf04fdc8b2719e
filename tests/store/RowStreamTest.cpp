// The streamed rows of a query read by position: values as the server's bytes
// with their lengths, NULL apart from the empty text, and the connection held
// while the stream is open.
#include <gtest/gtest.h>

#include <string>

#include "store/Connection.h"
#include "store/RowStream.h"
#include "support/TestDb.h"

namespace syncora::store {
namespace {

using namespace std::string_literals;
using test::Exec;

class RowStreamTest : public test::DbTest {};

TEST_F(RowStreamTest, ValuesAreTheStoredBytesWithNullApart) {
  struct Case {
    const char* name;
    const char* literal;  // the SQL of the value
    bool null;
    std::string bytes;
  };
  const Case cases[] = {
      {"NULL", "NULL", true, ""},
      {"empty", "''", false, ""},
      {"NUL bytes", "X'61006200'", false, "a\0b\0"s},
      {"high bytes", "X'80FF9D'", false, "\x80\xFF\x9D"},
      {"long", "REPEAT('x', 70000)", false, std::string(70000, 'x')},
  };
  std::string values;
  for (const Case& c : cases) values += (values.empty() ? "" : ", ") + std::string(c.literal);
  Exec("INSERT INTO sqllog (COD, SQLTEXT) VALUES (1, 'a'), (2, 'b')");

  Connection conn;
  RowStream rows(conn, "SELECT COD, " + values + " FROM sqllog ORDER BY COD");
  ASSERT_EQ(rows.ColumnCount(), std::size(cases) + 1);
  for (const char* cod : {"1", "2"}) {
    ASSERT_TRUE(rows.Next());
    EXPECT_EQ(std::string(rows.Value(0), rows.Length(0)), cod);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(rows.Value(i + 1) == nullptr, cases[i].null);
      if (!cases[i].null) {
        EXPECT_EQ(std::string(rows.Value(i + 1), rows.Length(i + 1)), cases[i].bytes);
      }
    }
  }
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Next());
}

TEST_F(RowStreamTest, HoldsTheConnectionUntilEndedOrDropped) {
  Exec("INSERT INTO sqllog (COD, SQLTEXT) SELECT seq, 's' FROM seq_1_to_1000");
  Connection conn;
  {
    RowStream rows(conn, "SELECT COD FROM sqllog");
    EXPECT_THROW(conn.Execute("SELECT 1"), DbError);
    int count = 0;
    while (rows.Next()) ++count;
    EXPECT_EQ(count, 1000);
    conn.Execute("SELECT 1");  // free once the rows have ended
  }
  {
    RowStream rows(conn, "SELECT COD FROM sqllog");
    ASSERT_TRUE(rows.Next());
  }
  EXPECT_EQ(conn.Query("SELECT COUNT(*) AS n FROM sqllog").AsInteger("n"), 1000);

  // A statement that fails, and a stream whose connection was closed, are
  // errors, never a quiet end of the rows.
  EXPECT_THROW(RowStream(conn, "SELECT * FROM no_such_table"), DbError);
  RowStream orphan(conn, "SELECT COD FROM sqllog");
  conn.Close();
  EXPECT_THROW(orphan.Next(), DbError);
}

}  // namespace
}  // namespace syncora::store
