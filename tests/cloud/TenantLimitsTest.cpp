// One client cannot starve the others: its statements end at the service's
// time limit, it runs one requisition at a time, and a requisition carries a
// bounded number of statements.
#include <gtest/gtest.h>

#include <thread>

#include "CloudFixture.h"
#include "cloud/Accounts.h"

namespace cloudtest {
namespace {

class TenantLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* suffix : {"a", "b"})
      MakeDatabase(DbName(suffix), {"CREATE TABLE t (id INT PRIMARY KEY, nome VARCHAR(40))"});
    ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
    ASSERT_EQ(DeleteRequisitions(kTokenB).status, 200);
  }
};

TEST_F(TenantLimitsTest, ALongStatementEndsAtTheTimeLimitEvenWhenTheSessionLiftsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  } cases[] = {
      {"a plain statement", {"SELECT SLEEP(600)"}},
      // A text the service cannot read as touching the limit lifts it all the
      // same; only the service's own clock ends what follows.
      {"the session's limit lifted",
       {"PREPARE s FROM CONCAT('SET SESSION max_statem', 'ent_time = 0')", "EXECUTE s",
        "SELECT SLEEP(600)"}},
  };
  int code = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = PostSql(kTokenA, std::to_string(code++), SqlBody(c.statements), DbName("a"));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.json["erro"].toString().startsWith("#70100")) << r.body;
    EXPECT_EQ(r.json["instrucao"].toInt(), static_cast<int>(c.statements.size()));
  }
  // The client goes on as before.
  Reply ok = PostSql(kTokenA, "99", SqlBody({"INSERT INTO t VALUES (1, 'ok')"}), DbName("a"));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(TenantLimitsTest, ASecondRequisitionOfTheSameClientIsRefusedWhileAnotherClientIsServed) {
  // The first requisition waits on a lock this test holds, statement after
  // statement, each well within the time limit, until the test lets go.
  const std::string gate = DbName("portao");
  DbConnection holder(TestDb(), "utf8mb4");
  ASSERT_EQ(holder.Scalar("SELECT GET_LOCK('" + gate + "', 0)"), "1");
  const std::vector<std::string> waiting(100, "DO GET_LOCK('" + gate + "', 2)");
  Reply first;
  std::thread running([&] { first = PostSql(kTokenA, "1", SqlBody(waiting), DbName("a")); });
  const std::string user = syncora::cloud::ClientUserName(DbName("a"));
  DbConnection watcher(TestDb(), "utf8mb4");
  while (watcher
             .Query("SELECT 1 FROM information_schema.PROCESSLIST WHERE USER='" + user +
                    "' AND INFO LIKE 'DO GET_LOCK%'")
             .empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Reply second = PostSql(kTokenA, "2", SqlBody({"INSERT INTO t VALUES (2, 'x')"}), DbName("a"));
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_NE(second.json["erro"].toString().indexOf("andamento"), -1) << second.body;
  Reply other = PostSql(kTokenB, "1", SqlBody({"INSERT INTO t VALUES (1, 'b')"}), DbName("b"));
  EXPECT_EQ(other.status, 200) << other.body;

  holder.Exec("DO RELEASE_LOCK('" + gate + "')");
  running.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // Refused means not applied: it goes through when sent again.
  EXPECT_TRUE(Rows(DbName("a"), "SELECT * FROM t").empty());
  EXPECT_EQ(PostSql(kTokenA, "2", SqlBody({"INSERT INTO t VALUES (2, 'x')"}), DbName("a")).status,
            200);
  EXPECT_EQ(Rows(DbName("a"), "SELECT nome FROM t WHERE id = 2")[0][0], "x");
}

TEST_F(TenantLimitsTest, ARequisitionOverTheStatementCapIsRefusedWith413) {
  Reply over = PostSql(kTokenA, "1", SqlBody(std::vector<std::string>(kMaxStatements + 1, "DO 1")),
                       DbName("a"));
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_NE(over.json["erro"].toString().indexOf(QString::number(kMaxStatements)), -1) << over.body;
  EXPECT_FALSE(Cloud().State().Recorded(kTokenA, 1));
  Reply at =
      PostSql(kTokenA, "2", SqlBody(std::vector<std::string>(kMaxStatements, "DO 1")), DbName("a"));
  EXPECT_EQ(at.status, 200) << at.body;
}

}  // namespace
}  // namespace cloudtest
