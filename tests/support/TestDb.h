#pragma once
// Helpers for tests that use the private MariaDB server and its database
// "comanda" (programs marked DB in syncora_add_test, so never two at once).
//
// The agent's account "norvik" has there what a restaurant's server grants
// it, kAgentPrivileges on "comanda" and nothing else (scripts/db.sh). What a
// test arranges beyond that (tables made and dropped, other databases, grants)
// goes through the set-up account, never through the agent's.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/Connection.h"

namespace syncora::test {

// What a restaurant's server grants the agent on its database.
inline constexpr const char* kAgentPrivileges = "SELECT, INSERT, UPDATE, DELETE, SHOW VIEW";
// The set-up account of the tests and scripts, made by scripts/db.sh.
inline constexpr const char* kSetupUser = "syncora_setup";
inline constexpr const char* kSetupPassword = "preparo-5210";

// The set-up account on `database` of the server the settings name.
store::ConnectionParams SetupParams(const std::string& database = "comanda");
// The agent's own account on `database`, as the agent connects.
store::ConnectionParams AgentParams(const std::string& database = "comanda");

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

// Runs a text of one or more statements on a fresh connection of the set-up
// account (so do CountRows, Column and Scalar).
void Exec(std::string_view sql);
// Number of rows of `table`, optionally restricted by a WHERE condition.
int64_t CountRows(std::string_view table, std::string_view where = {});
// First column of every row of `sql`, as the bytes the server returned ("" for NULL).
std::vector<std::string> Column(std::string_view sql);
// First column of the first row of `sql`; fails the test when there is no row.
std::string Scalar(std::string_view sql);

// A database of a test that the agent's account reaches as it reaches
// "comanda": made by the set-up account, with kAgentPrivileges on it for
// every "norvik" account of the server; dropped, and the privileges taken
// back, when it ends.
class AgentDatabase {
 public:
  explicit AgentDatabase(std::string name);
  ~AgentDatabase();
  AgentDatabase(const AgentDatabase&) = delete;
  AgentDatabase& operator=(const AgentDatabase&) = delete;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Privileges given to every "norvik" account of the server for one scope
// (`on`: "*.*" or "db.*"), taken back when it ends.
class AgentGrant {
 public:
  AgentGrant(std::string privileges, std::string on);
  ~AgentGrant();
  AgentGrant(const AgentGrant&) = delete;
  AgentGrant& operator=(const AgentGrant&) = delete;

 private:
  std::string privileges_;
  std::string on_;
};

// Fixture: EnsureTestDb() once, ResetAgentTables() before every test.
class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureTestDb(); }
  void SetUp() override { ResetAgentTables(); }
};

}  // namespace syncora::test
