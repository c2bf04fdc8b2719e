#include "CheckKit.h"

#include <fstream>
#include <sstream>

#include "CloudFixture.h"
#include "check/CloudResults.h"
#include "platform/Settings.h"
#include "service/Endpoints.h"
#include "service/Outbox.h"
#include "store/Archive.h"

namespace syncora::test {
namespace {

constexpr const char* kTables = "produtos, mesas, pedidos, itenspedido, pagamentos";

// The restaurant's tables as scripts/sql/restaurant.sql makes them.
void ResetRestaurantTables() {
  std::ifstream in(SYNCORA_SOURCE_DIR "/scripts/sql/restaurant.sql", std::ios::binary);
  std::ostringstream script;
  script << in.rdbuf();
  Exec(std::string("DROP VIEW IF EXISTS v_abertos; DROP TABLE IF EXISTS semchave, ") + kTables);
  Exec("SET NAMES utf8mb4;\n" + script.str());
}

}  // namespace

std::string CheckApiUrl() {
  return "https://127.0.0.1:" + std::to_string(cloudtest::Cloud().ApiPort()) + "/v1/";
}

std::string CheckTest::Copy() {
  return cloudtest::DbName("a");
}

void CheckTest::InCopy(const std::string& sql) {
  cloudtest::Rows(Copy(), sql);
}

void CheckTest::TearDown() {
  DropRestaurantAndCopy();
}

void CheckTest::SetUp() {
  DbTest::SetUp();
  MakeRestaurantAndCopy();
}

void DropRestaurantAndCopy() {
  ResetRestaurantTables();
  cloudtest::DropDatabase(CheckTest::Copy());
}

void MakeRestaurantAndCopy() {
  ResetRestaurantTables();
  // Orders enough for a few chunks.
  Exec(
      "INSERT INTO pedidos (MESA, ABERTURA, GARCOM, TOTAL, OBS) SELECT seq % 5 + 1,"
      " '2026-12-01 12:00:00' + INTERVAL seq MINUTE, 'Ana', seq * 10, IF(seq % 3, NULL, 'sem sal')"
      " FROM seq_1_to_14");
  // The copy as a full synchronisation leaves it: the same rows, InnoDB.
  std::vector<std::string> copy;
  for (const char* t : {"produtos", "mesas", "pedidos", "itenspedido", "pagamentos"}) {
    copy.push_back(std::string("CREATE TABLE ") + t + " LIKE comanda." + t);
    copy.push_back(std::string("ALTER TABLE ") + t + " ENGINE=InnoDB");
    copy.push_back(std::string("INSERT INTO ") + t + " SELECT * FROM comanda." + t);
  }
  cloudtest::MakeDatabase(CheckTest::Copy(), copy);
  setenv("SYNCORA_CA_FILE", cloudtest::Cloud().Tls().caFile.c_str(), 1);
  ReloadAppSettings();
}

void CheckTest::Ship() {
  store::Connection conn;
  service::Outbox outbox(conn);
  // What sqllog holds now; a writer may add more meanwhile.
  const std::string upTo = "COD <= " + Scalar("SELECT IFNULL(MAX(COD), 0) FROM sqllog");
  while (CountRows("sqllog", upTo) > 0 || outbox.PendingRequisition()) {
    if (!outbox.PendingRequisition()) outbox.PackRequisition(service::ParseBatchSize("50"));
    const auto pending = outbox.PendingRequisition();
    ASSERT_TRUE(pending);
    const auto answer =
        service::ShippingRequest(CheckApiUrl(), cloudtest::kTokenA, "127.0.0.1", Copy(), *pending,
                                 service::BuildRequisitionBody(outbox.Statements(*pending)))
            .Execute(service::Method::Post);
    ASSERT_EQ(answer.StatusCode, 200) << answer.Content;
    store::ArquivarDetRequisicoes({*pending});
    store::ArquivarRequisicoes({*pending});
  }
}

std::vector<check::Chunk> CheckTest::Round(check::CopyCheck& check) {
  check.Step(conn_);
  Ship();
  const auto results = check::ReadCloudResults(CheckApiUrl(), cloudtest::kTokenA);
  EXPECT_TRUE(results);
  return results ? check.Take(*results) : std::vector<check::Chunk>{};
}

std::optional<check::PassVerdict> CheckTest::Pass(check::CopyCheck& check) {
  std::vector<std::string> found;
  return PassFinding(check, found);
}

std::optional<check::PassVerdict> CheckTest::PassFinding(check::CopyCheck& check,
                                                         std::vector<std::string>& found) {
  for (int i = 0; i < 200; ++i) {
    for (const auto& c : Round(check)) found.push_back(c.Describe());
    if (auto v = check.TakeFinishedPass()) return v;
  }
  ADD_FAILURE() << "no pass was judged";
  return std::nullopt;
}

std::string CheckTest::Checksums(const std::string& database) {
  std::string all;
  for (const auto& row : cloudtest::Rows(database, std::string("CHECKSUM TABLE ") + kTables))
    all += row[1] + " ";
  return all;
}

}  // namespace syncora::test
