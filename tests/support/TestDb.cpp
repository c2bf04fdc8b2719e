/*
 * Test helpers for the MariaDB server: every statement runs on a fresh connection of the set-up
 * account, whose parameters come from the settings with only database and credentials replaced.
 * EnsureTestDb may start the server through the repository script and export its address into the
 * environment before reloading the settings; ResetAgentTables rebuilds the agent's tables from the
 * schema file. AgentDatabase and AgentGrant give privileges to every agent account when made and
 * take them back when destroyed, reporting a failure rather than throwing.
 */
#include "support/TestDb.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/Settings.h"

#ifndef SYNCORA_SOURCE_DIR
#error "SYNCORA_SOURCE_DIR must name the source tree"
#endif

namespace syncora::test {
namespace {

// Whole file in binary mode; a file that cannot be opened throws with its path.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every "norvik" account of the server, quoted for GRANT and REVOKE.
std::string AgentAccounts() {
  // One entry per host row, e.g. hosts localhost and % give "'norvik'@'localhost', 'norvik'@'%'".
  std::string accounts;
  for (const std::string& host : Column("SELECT Host FROM mysql.user WHERE User = 'norvik'")) {
    if (!accounts.empty()) accounts += ", ";
    accounts += "'norvik'@'" + host + "'";
  }
  if (accounts.empty()) throw std::runtime_error("the server has no account norvik");
  return accounts;
}

}  // namespace

store::ConnectionParams SetupParams(const std::string& database) {
  // Host, port or socket stay as the settings give them.
  store::ConnectionParams p = store::ConnectionParams::FromSettings();
  p.database = database;
  p.user = kSetupUser;
  p.password = kSetupPassword;
  return p;
}

store::ConnectionParams AgentParams(const std::string& database) {
  store::ConnectionParams p = store::ConnectionParams::FromSettings();
  p.database = database;
  return p;
}

AgentDatabase::AgentDatabase(std::string name) : name_(std::move(name)) {
  // Dropping first lets a database left over from an earlier run be replaced instead of making
  // CREATE fail.
  Exec("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ + "`; GRANT " +
       kAgentPrivileges + " ON `" + name_ + "`.* TO " + AgentAccounts());
}

// A throwing destructor would end the program, so an error becomes a non-fatal gtest failure.
AgentDatabase::~AgentDatabase() {
  try {
    Exec("DROP DATABASE IF EXISTS `" + name_ + "`; REVOKE " + std::string(kAgentPrivileges) +
         " ON `" + name_ + "`.* FROM " + AgentAccounts());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "database " << name_ << " not taken back: " << e.what();
  }
}

AgentGrant::AgentGrant(std::string privileges, std::string on)
    : privileges_(std::move(privileges)), on_(std::move(on)) {
  Exec("GRANT " + privileges_ + " ON " + on_ + " TO " + AgentAccounts());
}

AgentGrant::~AgentGrant() {
  try {
    Exec("REVOKE " + privileges_ + " ON " + on_ + " FROM " + AgentAccounts());
  } catch (const std::exception& e) {
    ADD_FAILURE() << privileges_ << " on " << on_ << " not taken back: " << e.what();
  }
}

// Only standard output is captured; a nonzero status from pclose throws even after output was
// read.
std::string Capture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[512];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return out;
}

void EnsureTestDb() {
  // Either variable set means the address is already given, so nothing is started.
  if (std::getenv("SYNCORA_DB_SOCKET") || std::getenv("SYNCORA_DB_PORT")) return;
  const std::string script = std::string(SYNCORA_SOURCE_DIR) + "/scripts/db.sh";
  // The script's output goes to stderr, so it shows in the test log while Capture just waits for
  // the script to finish.
  Capture("bash '" + script + "' start test >&2");
  // Lines of the form: export NAME=VALUE
  std::istringstream lines(Capture("bash '" + script + "' env test"));
  // "export X=1" gives name X and value "1"; the value is taken verbatim, quotes included, and
  // lines without the prefix or an '=' are skipped.
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kExport = "export ";
    if (line.rfind(kExport, 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(kExport.size(), eq - kExport.size());
    setenv(name.c_str(), line.substr(eq + 1).c_str(), 1);
  }
  // Reloaded so that the new SYNCORA_DB_* values reach ConnectionParams::FromSettings.
  ReloadAppSettings();
}

void ResetAgentTables() {
  // Read once per program, on the first call.
  static const std::string schema =
      ReadFile(std::string(SYNCORA_SOURCE_DIR) + "/scripts/sql/agent-tables.sql");
  Exec(
      "DROP TABLE IF EXISTS sqllog, sqllogam, requisicoesapi, requisicoesapiam, "
      "detrequisicoesapi, detrequisicoesapiam, config");
  Exec(schema);
}

void Exec(std::string_view sql) {
  store::Connection connection(SetupParams());
  connection.Execute(sql);
}

// E.g. table t and where "a = 1" give "SELECT COUNT(*) FROM t WHERE a = 1"; when no row comes
// back, Scalar gives "" and std::stoll throws.
int64_t CountRows(std::string_view table, std::string_view where) {
  std::string sql = "SELECT COUNT(*) FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return std::stoll(Scalar(sql));
}

std::vector<std::string> Column(std::string_view sql) {
  store::Connection connection(SetupParams());
  std::vector<std::string> values;
  // Column 0 of each row is copied into its own string.
  for (store::Result r = connection.Query(sql); !r.Eof(); r.Next()) {
    values.emplace_back(r.View(size_t{0}));
  }
  return values;
}

std::string Scalar(std::string_view sql) {
  std::vector<std::string> values = Column(sql);
  // Non-fatal failure: the test goes on with "".
  if (values.empty()) {
    ADD_FAILURE() << "no row from: " << sql;
    return {};
  }
  return values.front();
}

}  // namespace syncora::test
