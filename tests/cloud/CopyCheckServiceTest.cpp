// GET /v1/conferencia: the check results a client's copy holds, to that
// client only; the table is made by the first requisition that writes into it.
#include <gtest/gtest.h>

#include "CloudFixture.h"

namespace cloudtest {
namespace {

TEST(CopyCheckService, ResultsComeFromTheClientsOwnCopyOnly) {
  MakeDatabase(DbName("a"), {"CREATE TABLE mesas (CODIGO INT PRIMARY KEY)",
                             "INSERT INTO mesas VALUES (1), (2)"});
  MakeDatabase(DbName("b"));
  // A copy that never received a check has no results.
  Reply r = Get("/v1/conferencia" + Query({{"token", kTokenA}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["conferencias"].toArray().size(), 0);

  const std::string check =
      "REPLACE INTO syncora_check (tabela, de, ate, conferencia, linhas_local, soma_local,"
      " linhas_nuvem, soma_nuvem, momento) SELECT 'mesas', '', '', 7, 2, 99, COUNT(*), 0, NOW()"
      " FROM mesas";
  r = PostSql(kTokenA, "1", SqlBody({check}));
  ASSERT_EQ(r.status, 200) << r.body;
  r = Get("/v1/conferencia" + Query({{"token", kTokenA}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const QJsonArray results = r.json["conferencias"].toArray();
  ASSERT_EQ(results.size(), 1);
  const QJsonObject row = results[0].toObject();
  EXPECT_EQ(row["tabela"].toString(), "mesas");
  EXPECT_EQ(row["conferencia"].toString(), "7");
  EXPECT_EQ(row["linhas_local"].toString(), "2");
  EXPECT_EQ(row["linhas_nuvem"].toString(), "2");

  // Another client sees its own copy, which has none.
  r = Get("/v1/conferencia" + Query({{"token", kTokenB}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["conferencias"].toArray().size(), 0);
  EXPECT_EQ(Get("/v1/conferencia" + Query({{"token", "NINGUEM"}})).status, 403);
  EXPECT_EQ(Get("/v1/conferencia" + Query({{"token", kTokenA}}), /*auth=*/false).status, 401);
  DropDatabase(DbName("a"));
  DropDatabase(DbName("b"));
}

}  // namespace
}  // namespace cloudtest
