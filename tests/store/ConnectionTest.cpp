// The local connection against the private MariaDB server: multi-statement
// texts, bound parameters, batches, insert ids, streamed and buffered results,
// connection errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Settings.h"
#include "store/Connection.h"
#include "support/TestDb.h"

namespace syncora::store {
namespace {

using namespace std::string_literals;
using test::Column;
using test::CountRows;
using test::Exec;
using test::Scalar;

// The tests assume each one starts with empty agent tables whose keys count from 1: the first
// Insert returns 1, and CountRows reads 0 before anything is written.
class ConnectionTest : public test::DbTest {};

// Gives two upper-case hex digits per byte, high nibble first, in the same form as SQL HEX(), so
// the two compare directly and the result can go into an X'...' literal. For example, byte 0xE7
// gives "E7", and an empty input gives "".
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Holds the 256 byte values in order from 0, so NUL and every high byte also pass through binding.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Values that break statements pasted together as text, or that a character
// set conversion would alter.
const std::pair<const char*, std::string> kAwkwardTexts[] = {
    {"quotes", "UPDATE mesas SET OBS='O''Brien \"x\"' WHERE `CODIGO`=1; '"s},
    {"backslashes", "C:\\Comandex\\ \\' \\\\ \\0 \\n"s},
    {"NUL bytes", "a\0b\0\0c"s},
    {"latin1 text",
     "INSERT INTO produtos VALUES ('A\xE7\xE3o \xE0 moda, p\xE3o de a\xE7\xFA\x63\x61r')"s},
    {"invalid UTF-8", "\xC3\x28 \xA0\xA1 \xFF\xFE \x80\x81\x8D\x8F\x90\x9D \xED\xA0\x80"s},
    {"every byte", AllBytes()},
    {"empty", ""s},
    {"colon words", ":sqltext :codrequisicao ::x"s},
};

// The connection sets no character set of its own: the client, connection and result sets all
// equal the server's default, so bytes cross without conversion.
TEST_F(ConnectionTest, ConnectionUsesTheServersDefaultCharacterSet) {
  Connection c;
  Result r = c.Query(
      "SELECT @@character_set_client AS client, @@character_set_connection AS conn, "
      "@@character_set_results AS results, @@global.character_set_server AS server");
  ASSERT_FALSE(r.Eof());
  EXPECT_EQ(r.AsString("server"), "latin1");  // the test server's default
  EXPECT_EQ(r.AsString("client"), r.AsString("server"));
  EXPECT_EQ(r.AsString("conn"), r.AsString("server"));
  EXPECT_EQ(r.AsString("results"), r.AsString("server"));
}

// Each awkward text goes in through named parameters of both Execute and Insert. It is then
// checked as hex on the server and read back both buffered and streamed.
TEST_F(ConnectionTest, BoundTextArrivesAndReturnsByteForByte) {
  Connection c;
  for (const auto& [name, text] : kAwkwardTexts) {
    SCOPED_TRACE(name);
    // A new request row for each text gives every pass its own CODREQUISICAO, so the WHERE below
    // matches only this pass's detail row.
    const int64_t requisicao = c.Insert("insert into requisicoesapi (DATAHORA) values (NOW())");
    c.Execute(
        "insert into detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) values "
        "(:codrequisicao,:sqltext,:codsqllog);",
        {{"codrequisicao", requisicao}, {"sqltext", text}, {"codsqllog", int64_t{77}}});
    const int64_t cod =
        c.Insert("insert into sqllog (SQLTEXT) values (:sqltext)", {{"sqltext", text}});

    // Stored without conversion: the server holds exactly these bytes.
    const std::string where = " WHERE CODREQUISICAO=" + std::to_string(requisicao);
    // HEX() is computed on the server, so no read-side conversion can hide a change. Equal hex
    // means the bound bytes were stored unchanged.
    EXPECT_EQ(Scalar("SELECT HEX(SQLTEXT) FROM detrequisicoesapi" + where), Hex(text));
    EXPECT_EQ(Scalar("SELECT CODSQLLOG FROM detrequisicoesapi" + where), "77");
    EXPECT_EQ(Scalar("SELECT HEX(SQLTEXT) FROM sqllog WHERE COD=" + std::to_string(cod)),
              Hex(text));

    // Read back as the bytes stored, buffered and streamed.
    for (bool streamed : {false, true}) {
      // The second argument selects a streamed result, and both modes must give the same bytes.
      Result r =
          c.Query("select SQLTEXT from detrequisicoesapi" + where + " order by COD;", streamed);
      ASSERT_FALSE(r.Eof());
      EXPECT_EQ(r.AsString("SQLTEXT"), text);
      // The empty-string case stores '', which must read as an empty value and not as NULL.
      EXPECT_FALSE(r.IsNull("SQLTEXT"));
      r.Next();
      EXPECT_TRUE(r.Eof());
    }
  }
}

TEST_F(ConnectionTest, TextWrittenByOthersReadsBackAsStoredBytes) {
  // Comandex writes its statements itself, here as hex so no client conversion
  // is involved: the agent must see the stored latin1 bytes.
  const std::string text = "UPDATE produtos SET DESCRIPCAO='Caf\xE9 \xE0 la carte' \xFF"s;
  // The helper's Exec with an X'' literal stores the bytes directly, bypassing any client
  // conversion, which is how text written by another program is simulated here.
  Exec("INSERT INTO sqllog (SQLTEXT) VALUES (X'" + Hex(text) + "')");
  Connection c;
  // The lower-case name "sqltext" still finds SQLTEXT because field lookup ignores case.
  Result r = c.Query("select COD,SQLTEXT from sqllog order by COD asc;", true);
  ASSERT_FALSE(r.Eof());
  EXPECT_EQ(r.AsString("sqltext"), text);
}

// A placeholder is recognised only outside quoted literals, whether single- or double-quoted and
// whether or not they contain escaped quotes. Here only :v is bound, and the expected text keeps
// every other colon word as written.
TEST_F(ConnectionTest, ColonsInLiteralsAreNotParameters) {
  Connection c;
  c.Execute(
      "insert into sqllog (SQLTEXT) values (CONCAT(':nada \":x\" ', :v, ' it\\'s :y', \"-- :z\"))",
      {{"V", "valor"s}});  // names match case-insensitively
  EXPECT_EQ(Column("SELECT SQLTEXT FROM sqllog"),
            std::vector<std::string>{":nada \":x\" valor it's :y-- :z"});
}

// Each mistake throws DbError before anything is stored: a placeholder with no value, a value with
// no placeholder, a parameter given to a text with no placeholder, and a '?' mixed with named
// ones. A nullopt value, by contrast, binds SQL NULL.
TEST_F(ConnectionTest, ParameterMistakesAreErrorsAndStoreNothing) {
  Connection c;
  const std::pair<const char*, Params> cases[] = {
      {"insert into sqllog (SQLTEXT) values (:sqltext)", {}},
      {"insert into sqllog (SQLTEXT) values (:sqltext)", {{"sqltext", "a"s}, {"extra", "b"s}}},
      {"insert into sqllog (SQLTEXT) values ('x')", {{"sqltext", "a"s}}},
      {"insert into sqllog (SQLTEXT) values (CONCAT(?, :sqltext))", {{"sqltext", "a"s}}},
  };
  for (const auto& [sql, params] : cases) {
    EXPECT_THROW(c.Execute(sql, params), DbError) << sql;
  }
  EXPECT_EQ(CountRows("sqllog"), 0);
  c.Execute("insert into sqllog (SQLTEXT) values (:sqltext)", {{"sqltext", std::nullopt}});
  EXPECT_EQ(CountRows("sqllog", "SQLTEXT IS NULL"), 1);
}

// Execute reads the outcome of each statement in a multi-statement text. The failing statement's
// error is thrown even when earlier statements succeeded or returned result sets.
TEST_F(ConnectionTest, EveryStatementOfATextIsChecked) {
  struct Case {
    const char* name;
    const char* sql;
    // Statements after the failing one do not run.
    int64_t rowsAfter;  // statements before the failing one have run
  };
  const Case cases[] = {
      {"first fails",
       "INSERT INTO nosuchtable VALUES (1);\nINSERT INTO sqllog (SQLTEXT) VALUES ('b');", 0},
      {"second fails",
       "INSERT INTO sqllog (SQLTEXT) VALUES ('a');\nINSERT INTO nosuchtable VALUES (1);\n"
       "INSERT INTO sqllog (SQLTEXT) VALUES ('c');",
       1},
      {"after a result set", "SELECT * FROM sqllog;\nSELECT 1;\nDELETE FROM nosuchtable;", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from empty tables, so rowsAfter counts only its own inserts.
    test::ResetAgentTables();
    Connection c;
    try {
      c.Execute(tc.sql);
      ADD_FAILURE() << "no error raised";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("nosuchtable"), std::string::npos) << e.what();
      EXPECT_EQ(e.code(), 1146u);  // ER_NO_SUCH_TABLE
    }
    EXPECT_EQ(CountRows("sqllog"), tc.rowsAfter);
    // Still in step with the server.
    c.Execute("INSERT INTO sqllog (SQLTEXT) VALUES ('after')");
    EXPECT_EQ(c.Query("SELECT COUNT(*) AS n FROM sqllog").AsInteger("n"), tc.rowsAfter + 1);
  }
}

// Query accepts exactly one statement, streamed or buffered. A second statement makes it throw,
// and none of the text runs, so config keeps its single row.
TEST_F(ConnectionTest, QueryRefusesASecondStatement) {
  // As a batch size taken verbatim from the service's answer would build it.
  const char* injected[] = {
      "select COD,SQLTEXT from sqllog order by COD asc limit 1; DROP TABLE config;",
      "select COD,SQLTEXT from sqllog order by COD asc limit 1;DELETE FROM config",
  };
  Connection c;
  for (bool streamed : {false, true}) {
    for (const char* sql : injected) {
      EXPECT_THROW(c.Query(sql, streamed), DbError) << sql;
    }
  }
  EXPECT_EQ(CountRows("config"), 1);
  // One statement with its final ';', comments or a ';' inside a literal is fine.
  EXPECT_EQ(c.Query("select ';' AS a; -- done").AsString("a"), ";");
  EXPECT_TRUE(c.Query("select COD,SQLTEXT from sqllog order by COD asc limit 50;").Eof());
}

// Insert returns the server's insert id. The single inserts get keys 1 and 2, the three-row insert
// takes 3, 4 and 5 and reports 3, so the next single insert gets 6.
TEST_F(ConnectionTest, InsertReturnsTheServersKey) {
  Connection c;
  EXPECT_EQ(c.Insert("insert into requisicoesapi (DATAHORA) values (NOW())"), 1);
  EXPECT_EQ(c.Insert("insert into requisicoesapi (DATAHORA) values (:d)",
                     {{"d", "2023-06-01 10:30:00"s}}),
            2);
  // A multi-row insert reports the first key of its rows.
  EXPECT_EQ(c.Insert("insert into requisicoesapi (DATAHORA) values (NOW()),(NOW()),(NOW())"), 3);
  EXPECT_EQ(c.Insert("insert into requisicoesapi (DATAHORA) values (NOW())"), 6);
  EXPECT_EQ(Scalar("SELECT DATAHORA FROM requisicoesapi WHERE COD=2"), "2023-06-01 10:30:00");
}

// Lowers the server's packet limit for the connections opened meanwhile.
class SmallPackets {
 public:
  // Reads the global limit before lowering it, and the destructor puts that value back.
  explicit SmallPackets(int bytes) : old_(Scalar("SELECT @@global.max_allowed_packet")) {
    Exec("SET GLOBAL max_allowed_packet=" + std::to_string(bytes));
  }
  ~SmallPackets() { Exec("SET GLOBAL max_allowed_packet=" + old_); }

 private:
  // Kept as the text Scalar returned and pasted back unchanged into SET GLOBAL.
  std::string old_;
};

// ExecuteBatch must store all 20000 rows in input order. This is tested once with default packets
// and once with 64 KiB packets, where the rows must be split into several chunks.
TEST_F(ConnectionTest, BatchInsertsEveryRowInOrder) {
  const char* kDetail =
      "insert into detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) values "
      "(:codrequisicao,:sqltext,:codsqllog);";
  const int kRows = 20000;
  std::vector<std::vector<ParamValue>> rows;
  std::vector<std::string> texts;
  for (int i = 0; i < kRows; ++i) {
    std::string text = "UPDATE mesas SET SITUACAO='OCUPADA', OBS='p\xE3o " + std::to_string(i) +
                       "' WHERE CODIGO=" + std::to_string(i % 40);
    // One row in every thousand, at offset 7, takes the awkward texts in turn. For example, i =
    // 3007 gives 3007 / 1000 % 8 = 3, the fourth entry.
    if (i % 1000 == 7) text = kAwkwardTexts[i / 1000 % std::size(kAwkwardTexts)].second;
    if (i == 12345) text.assign(40000, 'x');  // larger than a whole chunk under SmallPackets
    texts.push_back(text);
    // Values follow the placeholder order: codrequisicao, sqltext, codsqllog. codsqllog = i + 1
    // records each row's input position.
    rows.push_back({int64_t{1}, text, int64_t{i + 1}});
  }

  // 0 means no SmallPackets, which leaves the server default; 64 * 1024 is 65536 bytes.
  for (int packet : {0, 64 * 1024}) {
    SCOPED_TRACE(packet ? "small server packets: many chunks" : "default packets");
    test::ResetAgentTables();
    // Declared before the connection, so it is destroyed after it and restores the limit only once
    // that connection is gone.
    std::optional<SmallPackets> small;
    if (packet) small.emplace(packet);
    Connection c;
    c.ExecuteBatch(kDetail, rows);
    EXPECT_EQ(Column("SELECT SQLTEXT FROM detrequisicoesapi ORDER BY COD"), texts);
    const std::vector<std::string> order =
        Column("SELECT CODSQLLOG FROM detrequisicoesapi ORDER BY COD");
    ASSERT_EQ(order.size(), size_t{kRows});
    // ASSERT stops at the first row out of place instead of reporting thousands of failures.
    for (int i = 0; i < kRows; ++i) ASSERT_EQ(order[i], std::to_string(i + 1));
    EXPECT_EQ(CountRows("detrequisicoesapi", "CODREQUISICAO=1"), kRows);
  }
}

// The value kinds need not match the columns and may vary from row to row. Here "6" goes into an
// integer column and 42 into a text column.
TEST_F(ConnectionTest, BatchTakesNullsMixedValuesAndRejectsShortRows) {
  Connection c;
  const char* sql =
      "insert into detrequisicoesapi (CODREQUISICAO,SQLTEXT,CODSQLLOG) values (:a,:b,:c)";
  c.ExecuteBatch(sql, {
                          {int64_t{5}, std::nullopt, std::nullopt},
                          {"6"s, int64_t{42}, int64_t{-1}},
                          {std::nullopt, "t"s, int64_t{9}},
                      });
  // IFNULL turns NULL into 'N', so each row shows all three cells; for example, the second row
  // reads "6|42|-1".
  EXPECT_EQ(Column("SELECT CONCAT_WS('|', IFNULL(CODREQUISICAO,'N'), IFNULL(SQLTEXT,'N'), "
                   "IFNULL(CODSQLLOG,'N')) FROM detrequisicoesapi ORDER BY COD"),
            (std::vector<std::string>{"5|N|N", "6|42|-1", "N|t|9"}));

  // A row with fewer values than placeholders throws. The count staying at 3 afterwards shows that
  // not even the batch's complete first row was stored, and that an empty batch adds nothing.
  EXPECT_THROW(c.ExecuteBatch(sql, {{int64_t{1}, "x"s, int64_t{1}}, {int64_t{1}, "x"s}}), DbError);
  c.ExecuteBatch(sql, {});
  EXPECT_EQ(CountRows("detrequisicoesapi"), 3);
}

TEST_F(ConnectionTest, StreamedQueryDeliversEveryRowWhileHoldingTheConnection) {
  const int kRows = 300000;
  // MariaDB's seq_1_to_N sequence table supplies 1..N, so COD runs from 1 to 300000 with 100-byte
  // texts.
  Exec("INSERT INTO sqllog (COD, SQLTEXT) SELECT seq, REPEAT('s', 100) FROM seq_1_to_" +
       std::to_string(kRows));
  Connection c;
  int64_t count = 0;
  int64_t sum = 0;
  {
    Result r = c.Query("select COD,SQLTEXT from sqllog order by COD asc;", true);
    // Rows come from the server as they are read: the connection is busy.
    EXPECT_THROW(c.Execute("SELECT 1"), DbError);
    for (; !r.Eof(); r.Next()) {
      ++count;
      sum += r.AsInteger("cod");
      ASSERT_EQ(r.View("SQLTEXT").size(), 100u);
    }
  }
  EXPECT_EQ(count, kRows);
  // Each COD counted once sums to N(N+1)/2, which is 300000 × 300001 / 2 = 45000150000.
  EXPECT_EQ(sum, int64_t{kRows} * (kRows + 1) / 2);

  // A stream dropped half-way leaves the connection usable.
  {
    // Dropping this result after one row must leave the connection able to run the count below.
    Result r = c.Query("select COD from sqllog order by COD asc;", true);
    r.Next();
    // After a single Next, the current row is the second one, whose COD is 2.
    EXPECT_EQ(r.AsInteger("COD"), 2);
  }
  EXPECT_EQ(c.Query("SELECT COUNT(*) AS n FROM sqllog").AsInteger("n"), kRows);

  // A stream that outlives its connection reports an error instead of crashing.
  Result orphan = c.Query("select COD from sqllog;", true);
  // Closing the connection while the streamed result still exists makes the result's later calls
  // throw DbError.
  c.Close();
  EXPECT_THROW(orphan.Next(), DbError);
  EXPECT_THROW(orphan.View("COD"), DbError);
}

// Field names match regardless of case. AsInteger throws on text that is not a whole integer, such
// as 'abc' or '12x'. NULL reads as "" and 0, and reading past the last row throws.
TEST_F(ConnectionTest, ResultFieldsByNameAsTextOrInteger) {
  Exec("INSERT INTO sqllog (COD, SQLTEXT) VALUES (7, 'abc'), (8, NULL)");
  // The lambda's connection closes on return, so the rows must be held by the buffered Result
  // itself.
  Result r = [] {
    Connection c;  // a buffered result outlives its connection
    return c.Query("select COD, SQLTEXT, '12x' AS bad from sqllog order by COD");
  }();
  // FieldNames keeps the spelling and case of the select list.
  EXPECT_EQ(r.FieldNames(), (std::vector<std::string>{"COD", "SQLTEXT", "bad"}));
  ASSERT_FALSE(r.Eof());
  EXPECT_EQ(r.AsInteger("cod"), 7);
  EXPECT_EQ(r.AsString("Cod"), "7");
  EXPECT_EQ(r.AsString("sqltext"), "abc");
  EXPECT_THROW(r.AsInteger("SQLTEXT"), DbError);
  EXPECT_THROW(r.AsInteger("bad"), DbError);
  EXPECT_THROW(r.AsString("missing"), DbError);
  r.Next();
  EXPECT_TRUE(r.IsNull("SQLTEXT"));
  EXPECT_EQ(r.AsString("SQLTEXT"), "");
  EXPECT_EQ(r.AsInteger("SQLTEXT"), 0);
  r.Next();
  EXPECT_TRUE(r.Eof());
  EXPECT_THROW(r.AsString("COD"), DbError);

  Connection c;
  // A query that matches nothing and a statement that returns no result set both give a Result
  // already at Eof.
  EXPECT_TRUE(c.Query("select * from requisicoesapi where cod=0").Eof());
  EXPECT_TRUE(c.Query("update config set SINCRONIZARWEB='N';").Eof());
}

// No connection exists until the first statement. Reconnect opens a new server session with a new
// CONNECTION_ID, and after Close the next query connects again to the configured database.
TEST_F(ConnectionTest, ConnectsLazilyAndAgainAfterReconnect) {
  Connection c;
  EXPECT_FALSE(c.Connected());
  const int64_t first = c.Query("SELECT CONNECTION_ID() AS id").AsInteger("id");
  EXPECT_TRUE(c.Connected());
  c.Reconnect();
  const int64_t second = c.Query("SELECT CONNECTION_ID() AS id").AsInteger("id");
  EXPECT_NE(first, second);
  c.Close();
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Query("SELECT DATABASE() AS db").AsString("db"), "comanda");
}

// Rollback discards the first insert and Commit keeps the second, so exactly one row remains.
TEST_F(ConnectionTest, TransactionsCommitOrRollBack) {
  Connection c;
  c.Begin();
  c.Execute("INSERT INTO sqllog (SQLTEXT) VALUES ('rolled back')");
  c.Rollback();
  c.Begin();
  c.Execute("INSERT INTO sqllog (SQLTEXT) VALUES ('kept')");
  c.Commit();
  EXPECT_EQ(Column("SELECT SQLTEXT FROM sqllog"), std::vector<std::string>{"kept"});
}

// Bad parameters fail at the first statement, not when the Connection is built. The DbError
// carries the message and a non-zero code, Connected stays false, and Connect throws again.
TEST_F(ConnectionTest, ConnectionErrorsCarryTheMessage) {
  const ConnectionParams good = ConnectionParams::FromSettings();
  struct Case {
    const char* name;
    ConnectionParams params;
    const char* message;
  };
  std::vector<Case> cases;
  ConnectionParams p = good;
  p.host = "localhost";
  p.socket = "/nonexistent/mysqld.sock";
  cases.push_back({"missing socket", p, "/nonexistent/mysqld.sock"});
  p = good;
  p.host = "127.0.0.1";
  p.port = 1;
  cases.push_back({"closed port", p, "Can't connect to server on '127.0.0.1'"});
  p = good;
  p.password = "wrong";
  cases.push_back({"wrong password", p, "Access denied for user 'norvik'"});
  p = good;
  p.database = "nosuchdb";
  // The account has rights on "comanda" only: the server does not say whether
  // another database exists.
  cases.push_back({"another database", p,
                   "Access denied for user 'norvik'@'localhost' to database 'nosuchdb'"});

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c(tc.params);  // nothing happens before the first statement
    EXPECT_FALSE(c.Connected());
    try {
      c.Execute("SELECT 1");
      ADD_FAILURE() << "connected";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.message), std::string::npos) << e.what();
      EXPECT_NE(e.code(), 0u);
    }
    EXPECT_FALSE(c.Connected());
    EXPECT_THROW(c.Connect(), DbError);
  }
}

// FromSettings takes host, port and socket from the settings, while database, user and password
// are fixed values.
TEST(ConnectionParams, FixedValuesWithTheServerAddressFromSettings) {
  test::EnsureTestDb();
  const Settings& s = AppSettings();
  const ConnectionParams p = ConnectionParams::FromSettings();
  EXPECT_EQ(p.host, s.dbHost);
  EXPECT_EQ(p.port, s.dbPort);
  EXPECT_EQ(p.socket, s.dbSocket);
  EXPECT_EQ(p.database, "comanda");
  EXPECT_EQ(p.user, "norvik");
  EXPECT_EQ(p.password, "83069");
}

}  // namespace
}  // namespace syncora::store
