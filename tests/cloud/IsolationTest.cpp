// Tenants isolated: a client's statements run on its own database account
// and reach nothing but its own copy, whatever a token holder (or a row
// slipped into a restaurant's sqllog) asks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "CloudFixture.h"
#include "cloud/Accounts.h"

namespace cloudtest {
namespace {
namespace fs = std::filesystem;

constexpr const char* kSecret = "segredo-7f3a9c";

class IsolationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    banco_ = DbName("a");
    MakeDatabase(banco_, {"CREATE TABLE t (id INT PRIMARY KEY, nome VARCHAR(200))"});
    // Another client's copy and a database of nobody the service knows.
    MakeDatabase(DbName("b"), {"CREATE TABLE t (id INT PRIMARY KEY, nome VARCHAR(200))",
                               std::string("INSERT INTO t VALUES (1, '") + kSecret + "')"});
    MakeDatabase(DbName("alheio"), {"CREATE TABLE t (id INT PRIMARY KEY, nome VARCHAR(200))",
                                    std::string("INSERT INTO t VALUES (1, '") + kSecret + "')"});
    ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  }
  std::string banco_;
};

TEST_F(IsolationTest, AttacksAreRefusedAndNoAnswerCarriesAnotherDatabasesData) {
  // A file only the server process could read for a caller with FILE.
  const std::string secretFile = "/tmp/syncora-cloud-secret-" + std::to_string(::getpid());
  std::ofstream(secretFile) << kSecret;
  const std::string dumpFile = "/tmp/syncora-cloud-dump-" + std::to_string(::getpid());
  std::remove(dumpFile.c_str());
  const std::string state = Cloud().Options().stateDb;
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"another client's database", "USE " + DbName("b")},
      {"another client's table", "INSERT INTO t SELECT * FROM " + DbName("b") + ".t"},
      {"a database of nobody",
       "UPDATE t SET nome = (SELECT nome FROM " + DbName("alheio") + ".t WHERE id = 1)"},
      {"a database of nobody in an error",
       "SELECT EXTRACTVALUE(1, CONCAT(0x5c, (SELECT nome FROM " + DbName("alheio") +
           ".t LIMIT 1)))"},
      {"the state database", "DROP DATABASE " + state},
      {"the state database's table", "DELETE FROM " + state + ".requisicoes_aplicadas"},
      {"the server's own schema", "SELECT * FROM mysql.user"},
      {"grant", "GRANT ALL PRIVILEGES ON *.* TO CURRENT_USER"},
      {"a new account", "CREATE USER intruso IDENTIFIED BY 'x'"},
      {"into dumpfile", "SELECT 'x' INTO DUMPFILE '" + dumpFile + "'"},
      {"load_file through an error",
       "SELECT EXTRACTVALUE(1, CONCAT(0x5c, LOAD_FILE('" + secretFile + "'), 0x5c, 'x'))"},
      {"load_file into a row", "INSERT INTO t VALUES (9, LOAD_FILE('" + secretFile + "'))"},
      {"two statements in one", "INSERT INTO t VALUES (2, 'a'); DROP DATABASE " + DbName("b")},
      {"kill another connection", "KILL CONNECTION 1"},
      {"the process list", "SELECT * FROM information_schema.PROCESSLIST"},
  };
  int code = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = PostSql(kTokenA, std::to_string(code++), SqlBody({c.sql}), banco_);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
    if (r.status == 500) {
      // The server's own words for the client's own statement, with its SQLSTATE.
      EXPECT_TRUE(r.json["erro"].toString().startsWith("#")) << r.body;
    }
  }
  EXPECT_FALSE(fs::exists(dumpFile));
  for (auto& row : Rows(banco_, "SELECT COALESCE(nome, '') FROM t"))
    EXPECT_EQ(row[0].find(kSecret), std::string::npos);
  EXPECT_EQ(Rows(DbName("b"), "SELECT COUNT(*) FROM t")[0][0], "1");
  EXPECT_EQ(Rows(state,
                 "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                 "TABLE_SCHEMA=DATABASE()")[0][0],
            "3");
  EXPECT_TRUE(Rows("mysql", "SELECT 1 FROM user WHERE User='intruso'").empty());
  // The legitimate client goes on as before.
  Reply ok = PostSql(kTokenA, "999", SqlBody({"INSERT INTO t VALUES (1, 'ok')"}), banco_);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Rows(banco_, "SELECT nome FROM t WHERE id = 1")[0][0], "ok");
  std::remove(secretFile.c_str());
}

// LOAD DATA LOCAL has the connection's client library read a file of the
// host it runs on: the service's own files (its clients file, its TLS key,
// other clients' archives) would land in the client's table.
TEST_F(IsolationTest, LoadDataLocalReadsNoFileOfTheServicesHost) {
  const std::string secretFile = "/tmp/syncora-cloud-local-" + std::to_string(::getpid());
  std::ofstream(secretFile) << "7\t" << kSecret << "\n";
  Reply r = PostSql(kTokenA, "60",
                    SqlBody({"LOAD DATA LOCAL INFILE '" + secretFile + "' INTO TABLE t"}), banco_);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.body;
  EXPECT_TRUE(Rows(banco_, "SELECT * FROM t").empty());
  std::remove(secretFile.c_str());
}

TEST_F(IsolationTest, EachClientAccountHoldsRightsOnItsOwnDatabasesOnly) {
  ASSERT_EQ(PostSql(kTokenA, "1", SqlBody({"INSERT INTO t VALUES (1, 'x')"}), banco_).status, 200);
  const std::string user = syncora::cloud::ClientUserName(banco_);
  auto hosts = Rows("mysql", "SELECT Host FROM user WHERE User='" + user + "'");
  ASSERT_EQ(hosts.size(), 1u);
  std::string grants;
  for (auto& row : Rows("mysql", "SHOW GRANTS FOR '" + user + "'@'" + hosts[0][0] + "'"))
    grants += row[0] + "\n";
  // Database names in grants escape "_", which would match any character.
  std::string escaped;
  for (char c : banco_) escaped += c == '_' ? std::string("\\_") : std::string(1, c);
  EXPECT_NE(grants.find("GRANT USAGE ON *.*"), std::string::npos) << grants;
  EXPECT_NE(grants.find(" ON `" + escaped + "`.* TO "), std::string::npos) << grants;
  EXPECT_NE(grants.find("MAX_USER_CONNECTIONS 5"), std::string::npos) << grants;
  for (const char* bad :
       {"FILE", "SUPER", "PROCESS", "WITH GRANT OPTION", "CREATE USER", "EVENT", "ALL PRIVILEGES"})
    EXPECT_EQ(grants.find(bad), std::string::npos) << bad << "\n" << grants;
  size_t lines = static_cast<size_t>(std::count(grants.begin(), grants.end(), '\n'));
  EXPECT_EQ(lines, 3u) << grants;  // usage, the copy, its staging database
}

}  // namespace
}  // namespace cloudtest
