// The clients' database accounts stay the service's: a client cannot change
// its account's password or limits nor schedule events, and the accounts of
// clients taken out of the registry are dropped when the service starts.
#include <gtest/gtest.h>

#include <filesystem>

#include "CloudFixture.h"
#include "cloud/Accounts.h"
#include "support/ScratchFolder.h"

namespace cloudtest {
namespace {
namespace fs = std::filesystem;
using syncora::cloud::ClientUserName;

TEST(AccountsTest, AClientCannotChangeItsAccountNorScheduleEvents) {
  const std::string banco = DbName("a");
  MakeDatabase(banco, {"CREATE TABLE t (id INT PRIMARY KEY, nome VARCHAR(40))"});
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  const char* cases[] = {
      "SET PASSWORD = PASSWORD('tomada')",
      "SET PASSWORD FOR CURRENT_USER() = PASSWORD('tomada')",
      "ALTER USER CURRENT_USER() IDENTIFIED BY 'tomada'",
      "/*!50000 ALTER USER CURRENT_USER() IDENTIFIED BY 'tomada' */",
      "CREATE EVENT e ON SCHEDULE EVERY 1 SECOND DO INSERT INTO t VALUES (NULL, 'e')",
      "SET SESSION max_statement_time = 0",
      "SET STATEMENT max_statement_time = 0 FOR SELECT 1",
  };
  int code = 1;
  for (const char* sql : cases) {
    SCOPED_TRACE(sql);
    Reply r = PostSql(kTokenA, std::to_string(code++), SqlBody({sql}), banco);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.json["erro"].toString().startsWith("#")) << r.body;
  }
  EXPECT_TRUE(Rows(banco,
                   "SELECT EVENT_NAME FROM information_schema.EVENTS"
                   " WHERE EVENT_SCHEMA=DATABASE()")
                  .empty());
  // The service still reaches the client's database with its own password.
  Reply ok = PostSql(kTokenA, "100", SqlBody({"INSERT INTO t VALUES (1, 'ok')"}), banco);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// Another service on the same server, with its own state database.
struct OtherService {
  syncora::cloud::Log log;
  syncora::test::ScratchFolder data;
  const std::string dataDir = data.Path().toStdString();
  std::unique_ptr<CloudService> service;
  OtherService(const std::string& token, const std::string& banco) {
    log.SetEcho(false);
    syncora::cloud::ServiceOptions o = BaseOptions(dataDir);
    o.stateDb = DbName("contas_estado");
    syncora::cloud::Registry r;
    r.AddSpec(token + "=" + banco);
    service = std::make_unique<CloudService>(o, r, log);
    service->Start();
  }
  ~OtherService() { service->Stop(); }
};

TEST(AccountsTest, AccountsOfClientsNoLongerRegisteredAreDroppedAtStart) {
  auto accounts = [](const std::string& banco) {
    return Rows("mysql", "SELECT Host FROM user WHERE User='" + ClientUserName(banco) + "'").size();
  };
  // An account this service never made, though named like its own.
  DbConnection(TestDb(), "utf8mb4")
      .Exec("CREATE USER IF NOT EXISTS '" + ClientUserName(DbName("alheia")) +
            "'@'localhost' IDENTIFIED BY 'x'");
  { OtherService first("TOK-antigo-hV3kQ9zL2xW7pN4m", DbName("antigo")); }
  ASSERT_EQ(accounts(DbName("antigo")), 1u);
  { OtherService second("TOK-novo-bR6tY1cJ8fS5dK0gX", DbName("novo")); }
  EXPECT_EQ(accounts(DbName("antigo")), 0u);
  EXPECT_EQ(accounts(DbName("novo")), 1u);
  EXPECT_EQ(accounts(DbName("alheia")), 1u);
}

}  // namespace
}  // namespace cloudtest
