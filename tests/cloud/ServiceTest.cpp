// The replication service over real HTTPS on loopback, applying to the real
// test MariaDB: configuration, change shipping, authentication, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "CloudFixture.h"

namespace cloudtest {
namespace {

// A client database with one InnoDB table, the usual target of requisitions.
class RequisitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    banco_ = DbName("a");
    MakeDatabase(banco_,
                 {"CREATE TABLE t (id INT PRIMARY KEY, nome VARCHAR(40), n INT NOT NULL DEFAULT 0)"
                  " ENGINE=InnoDB DEFAULT CHARSET=latin1"});
    ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);  // no history from other tests
  }
  std::vector<std::vector<std::string>> Table() {
    return Rows(banco_, "SELECT id, nome, n FROM t ORDER BY id");
  }
  std::string banco_;
};

TEST(ConfigTest, AnswersStringMembersForKnownAndUnknownClients) {
  DropDatabase(DbName("b"));
  MakeDatabase(DbName("a"));
  struct Case {
    const char* token;
    const char* msgretorno;
    std::string banco, conectbanco, pacote, tempocriareq;
    bool unknownDb;
  } cases[] = {
      {kTokenA, "OK", DbName("a"), "true", "50", "3000", false},
      {kTokenB, "OK", DbName("b"), "false", "100", "5000", true},
      {"NAO-EXISTE", "Token não encontrado", "", "false", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    Reply r =
        Get("/v1/config/pegardados" + Query({{"token", c.token}, {"urlbanco", "banco.local"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    for (const char* m : {"tempocriareq", "tempoenviaeq", "tempoconsultareq", "pacote",
                          "msgretorno", "banco", "conectbanco", "errobanco"})
      EXPECT_TRUE(r.json.value(m).isString()) << m << " in " << r.body;
    EXPECT_EQ(r.json["msgretorno"].toString().toStdString(), c.msgretorno);
    EXPECT_EQ(r.json["banco"].toString().toStdString(), c.banco);
    EXPECT_EQ(r.json["conectbanco"].toString().toStdString(), c.conectbanco);
    EXPECT_EQ(r.json["pacote"].toString().toStdString(), c.pacote);
    EXPECT_EQ(r.json["tempocriareq"].toString().toStdString(), c.tempocriareq);
    std::string erro = r.json["errobanco"].toString().toStdString();
    if (c.unknownDb) {
      EXPECT_NE(erro.find("#42000Unknown database"), std::string::npos) << erro;
    } else {
      EXPECT_EQ(erro, "");
    }
  }
}

TEST(AuthTest, EveryReplicationAndUpdateEndpointWantsTheServiceCredentials) {
  struct Case {
    const char* method;
    const char* path;
    bool update;
  } cases[] = {
      {"GET", "/v1/config/pegardados?token=TOK-A", false},
      {"POST", "/v1/requisicoes/sql?token=TOK-A&codreq=1", false},
      {"DELETE", "/v1/requisicoes/delete?token=TOK-A", false},
      {"GET", "/v1/sincronismo/restaurar/status?token=TOK-A", false},
      {"GET", "/v1/atualizacoes/checar?programa=SYNCORA&versao=20230601", true},
  };
  for (const auto& c : cases) {
    for (const char* password : {"", "errada"}) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + " password=" + password);
      auto cli = ApiClient(c.update);
      if (*password) cli->set_basic_auth("norvik", password);
      httplib::Result res = std::string(c.method) == "GET" ? cli->Get(c.path)
                            : std::string(c.method) == "POST"
                                ? cli->Post(c.path, SqlBody({"DELETE FROM t"}), "application/json")
                                : cli->Delete(c.path);
      Reply r = Send(std::move(res));
      EXPECT_EQ(r.status, 401);
      EXPECT_NE(r.header("WWW-Authenticate").find("Basic"), std::string::npos);
    }
  }
  // The upload has no credentials at all: it reaches its own checks.
  EXPECT_NE(Upload("x.zip", "PK").status, 401);
}

TEST_F(RequisitionTest, AppliesStatementsInOrderOnceAndKeepsLatin1Bytes) {
  // "Pão" in latin1, as the agent reads it from a local server in latin1.
  const std::vector<std::string> statements = {"INSERT INTO t (id, nome) VALUES (1, 'P\xE3o')",
                                               "UPDATE t SET n = n + 1 WHERE id = 1;", "",
                                               "INSERT INTO t (id, nome) VALUES (2, 'x;y')"};
  Reply first = PostSql(kTokenA, "7", SqlBody(statements), banco_);
  ASSERT_EQ(first.status, 200) << first.body;
  // The same requisition again (the agent lost the answer): not applied twice.
  Reply again = PostSql(kTokenA, "7", SqlBody(statements), banco_);
  ASSERT_EQ(again.status, 200) << again.body;
  std::vector<std::vector<std::string>> expected = {{"1", "Pão", "1"}, {"2", "x;y", "0"}};
  EXPECT_EQ(Table(), expected);
  EXPECT_EQ(Rows(banco_, "SELECT HEX(nome) FROM t WHERE id=1")[0][0], "50E36F");
}

TEST_F(RequisitionTest, FailingStatementAnswers500AndLeavesNothingApplied) {
  Reply r = PostSql(kTokenA, "8",
                    SqlBody({"INSERT INTO t (id) VALUES (1)", "UPDATE nao_existe SET a = 1",
                             "INSERT INTO t (id) VALUES (2)"}),
                    banco_);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.json["erro"].toString().indexOf("nao_existe"), -1) << r.body;
  EXPECT_EQ(r.json["instrucao"].toInt(), 2);
  EXPECT_TRUE(Table().empty());
  EXPECT_FALSE(Cloud().State().Recorded(kTokenA, 8));
  // Sent again once it can succeed, it is applied: the failure was not recorded.
  Reply fixed = PostSql(kTokenA, "8", SqlBody({"INSERT INTO t (id) VALUES (1)"}), banco_);
  EXPECT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(RequisitionTest, ReusedCodeWithOtherStatementsIsANewRequisition) {
  ASSERT_EQ(PostSql(kTokenA, "1", SqlBody({"INSERT INTO t (id) VALUES (1)"})).status, 200);
  // The agent's outbox was reset: code 1 comes back with other statements.
  ASSERT_EQ(PostSql(kTokenA, "1", SqlBody({"INSERT INTO t (id) VALUES (2)"})).status, 200);
  EXPECT_EQ(Table().size(), 2u);
  // requisicoes/delete forgets the history: the first list applies again
  // (the restore that follows a delete recreates the database anyway).
  ASSERT_EQ(Rows(banco_, "SELECT COUNT(*) FROM t")[0][0], "2");
  DbConnection(TestDb(), "utf8mb4").Exec("DELETE FROM " + banco_ + ".t");
  ASSERT_EQ(DeleteRequisitions(kTokenA).status, 200);
  ASSERT_EQ(PostSql(kTokenA, "1", SqlBody({"INSERT INTO t (id) VALUES (2)"})).status, 200);
  EXPECT_EQ(Table().size(), 1u);
}

TEST_F(RequisitionTest, TheSameRequisitionSentTwiceAtOnceIsAppliedOnce) {
  const std::string body =
      SqlBody({"INSERT INTO t (id, n) VALUES (1, 0) ON DUPLICATE KEY UPDATE n = n + 1"});
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] { statuses[i] = PostSql(kTokenA, "99", body).status; });
  for (auto& t : threads) t.join();
  // One is applied; one that comes while it runs is refused for now (409,
  // the agent keeps it) and, sent again, answered 200 without a second apply.
  EXPECT_GE(std::count(statuses.begin(), statuses.end(), 200), 1);
  for (int s : statuses) {
    EXPECT_TRUE(s == 200 || s == 409) << s;
    if (s == 409) {
      EXPECT_EQ(PostSql(kTokenA, "99", body).status, 200);
    }
  }
  EXPECT_EQ(Table(), (std::vector<std::vector<std::string>>{{"1", "NULL", "0"}}));
}

TEST_F(RequisitionTest, BadInputGets4xxALogLineAndChangesNothing) {
  const std::string ok = SqlBody({"INSERT INTO t (id) VALUES (1)"});
  struct Case {
    const char* name;
    std::string token, codreq, body, banco;
    int status;
  } cases[] = {
      {"not JSON", kTokenA, "1", "{\"sqls\": [", "", 400},
      {"not an object", kTokenA, "1", "[1,2]", "", 400},
      {"no sqls", kTokenA, "1", "{\"x\": []}", "", 400},
      {"item without SQL", kTokenA, "1", "{\"sqls\": [{\"sql2\":\"AA==\"}]}", "", 400},
      {"SQL not text", kTokenA, "1", "{\"sqls\": [{\"SQL\":5}]}", "", 400},
      {"bad Base64 character", kTokenA, "1", "{\"sqls\": [{\"SQL\":\"SU5T*VJU\"}]}", "", 400},
      {"cut Base64", kTokenA, "1", "{\"sqls\": [{\"SQL\":\"SU5TRVJ\"}]}", "", 400},
      {"no codreq", kTokenA, "", ok, "", 400},
      {"codreq not a number", kTokenA, "1;DROP", ok, "", 400},
      {"unknown token", "NAO-EXISTE", "1", ok, "", 403},
      {"another client's database", kTokenA, "1", ok, DbName("b"), 403},
      {"hostile database name", kTokenA, "1", ok, "x`; DROP DATABASE mysql; --", 403},
      {"body over the limit", kTokenA, "1", SqlBody({std::string(kMaxBody, 'x')}), "", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = CloudLog().Captured().size();
    Reply r = PostSql(c.token, c.codreq, c.body, c.banco);
    // A body refused by its announced size is never read: the service answers
    // and closes, and a client still sending may see the connection cut
    // instead of the answer.
    if (c.status == 413 && r.status == 0) continue;
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_FALSE(r.json["erro"].toString().isEmpty()) << r.body;
    EXPECT_GT(CloudLog().Captured().size(), before + 1);  // the access line and the reason
  }
  EXPECT_TRUE(Table().empty());
  EXPECT_FALSE(Cloud().State().Recorded(kTokenA, 1));
}

TEST_F(RequisitionTest, StreamedBodyOverTheLimitIsRefusedWith413) {
  // No Content-Length: the limit has to hold while the body streams in.
  auto cli = ApiClient();
  cli->set_basic_auth("norvik", "kt417093");
  std::string chunk(16 * 1024, 'A');
  size_t sent = 0;
  Reply r =
      Send(cli->Post(("/v1/requisicoes/sql?token=" + std::string(kTokenA) + "&codreq=5").c_str(),
                     [&](size_t, httplib::DataSink& sink) {
                       if (sent >= 4 * kMaxBody) {
                         sink.done();
                         return true;
                       }
                       sent += chunk.size();
                       return sink.write(chunk.data(), chunk.size());
                     },
                     "application/json"));
  EXPECT_EQ(r.status, 413);
  EXPECT_TRUE(LogHas("maior que o limite"));
  EXPECT_TRUE(Table().empty());
}

TEST_F(RequisitionTest, StatementsLandAsTheLocalServerAppliedThem) {
  // Client A's local server is non-strict and in UTC (the defaults); client
  // C's is strict and three hours behind.
  const std::string c = DbName("c");
  for (const std::string& db : {banco_, c})
    MakeDatabase(db,
                 {"CREATE TABLE h (id INT PRIMARY KEY, nome VARCHAR(5), quando TIMESTAMP NULL)"});
  ASSERT_EQ(DeleteRequisitions(kTokenC).status, 200);
  const std::string insert = "INSERT INTO h VALUES (1, 'abcdefgh', '2024-05-01 12:00:00')";
  // Valid only in non-strict mode: the local server kept the first 5 letters.
  ASSERT_EQ(PostSql(kTokenA, "1", SqlBody({insert}), banco_).status, 200);
  EXPECT_EQ(Rows(banco_, "SELECT nome, UNIX_TIMESTAMP(quando) FROM h"),
            (std::vector<std::vector<std::string>>{{"abcde", "1714564800"}}));
  // In strict mode the same statement fails, as it failed locally.
  EXPECT_EQ(PostSql(kTokenC, "1", SqlBody({insert}), c).status, 500);
  ASSERT_EQ(
      PostSql(kTokenC, "2", SqlBody({"INSERT INTO h VALUES (1, 'abc', '2024-05-01 12:00:00')"}), c)
          .status,
      200);
  EXPECT_EQ(Rows(c, "SELECT UNIX_TIMESTAMP(quando) FROM h")[0][0],
            std::to_string(1714564800 + 3 * 3600));
}

TEST_F(RequisitionTest, ARetryAfterAFailureBehindAnImplicitCommitResumesWhereItStopped) {
  // The DDL in the middle commits what came before it; the last statement
  // fails until its table exists.
  const std::vector<std::string> statements = {
      "INSERT INTO t (id) VALUES (1)", "UPDATE t SET n = n + 1 WHERE id = 1",
      "CREATE TABLE u (a INT)",        "INSERT INTO u VALUES (1)",
      "INSERT INTO v VALUES (1)",      "INSERT INTO t (id) VALUES (2)"};
  Reply first = PostSql(kTokenA, "40", SqlBody(statements), banco_);
  EXPECT_EQ(first.status, 500) << first.body;
  EXPECT_EQ(first.json["instrucao"].toInt(), 5);
  EXPECT_EQ(Table(), (std::vector<std::vector<std::string>>{{"1", "NULL", "1"}}));
  EXPECT_EQ(Rows(banco_, "SELECT COUNT(*) FROM u")[0][0], "0");  // its step rolled back

  DbConnection(TestDb(), "utf8mb4").Exec("CREATE TABLE " + banco_ + ".v (a INT)");
  Reply again = PostSql(kTokenA, "40", SqlBody(statements), banco_);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Table(),
            (std::vector<std::vector<std::string>>{{"1", "NULL", "1"}, {"2", "NULL", "0"}}));
  EXPECT_EQ(Rows(banco_, "SELECT COUNT(*) FROM u")[0][0], "1");
  EXPECT_EQ(Rows(banco_, "SELECT COUNT(*) FROM v")[0][0], "1");
  // Once complete it is not applied a third time.
  EXPECT_EQ(PostSql(kTokenA, "40", SqlBody(statements), banco_).status, 200);
  EXPECT_EQ(Table().size(), 2u);
}

TEST(RestoreStatusTest, UnknownRestoreOrForeignDatabaseAnswers500) {
  struct Case {
    const char* token;
    std::string banco;
  } cases[] = {{kTokenB, DbName("b")}, {kTokenA, DbName("b")}, {"NAO-EXISTE", DbName("a")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.banco);
    EXPECT_EQ(RestoreStatus(c.token, c.banco).status, 500);
  }
}

TEST(DeleteTest, UnknownTokenIsRefusedKnownTokenAnswers200) {
  EXPECT_EQ(DeleteRequisitions("NAO-EXISTE").status, 403);
  Reply r = DeleteRequisitions(kTokenB);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Cloud().State().UploadAllowed(DbName("b"), "127.0.0.1"));
}

}  // namespace
}  // namespace cloudtest
