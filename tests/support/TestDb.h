#pragma once
// Helpers for tests that use the private MariaDB server and its database
// "comanda" (programs marked DB in syncora_add_test, so never two at once).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/Connection.h"

namespace syncora::test {

// Points SYNCORA_DB_* at the private test server. When they are unset (a
// plain `ctest` without scripts/db.sh env), starts the server with
// scripts/db.sh and exports its address. Idempotent.
// Runs a shell command and returns what it printed; throws when it fails.
std::string Capture(const std::string& command);

void EnsureTestDb();

// Drops the agent's tables (sqllog, config, the outbox and the archives) and
// creates them again from scripts/sql/agent-tables.sql: empty tables, counters
// back at 1, and one config row with CNPJ, EMPRESA, RAZAOSOCIAL filled and
// SINCRONIZARWEB 'N'. Comandex's other tables are left alone.
void ResetAgentTables();

// Runs a text of one or more statements on a fresh connection.
void Exec(std::string_view sql);
// Number of rows of `table`, optionally restricted by a WHERE condition.
int64_t CountRows(std::string_view table, std::string_view where = {});
// First column of every row of `sql`, as the bytes the server returned ("" for NULL).
std::vector<std::string> Column(std::string_view sql);
// First column of the first row of `sql`; fails the test when there is no row.
std::string Scalar(std::string_view sql);

// Fixture: EnsureTestDb() once, ResetAgentTables() before every test.
class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureTestDb(); }
  void SetUp() override { ResetAgentTables(); }
};

}  // namespace syncora::test
