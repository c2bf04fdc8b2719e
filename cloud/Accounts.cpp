#include "cloud/Accounts.h"

#include <QCryptographicHash>
#include <random>

namespace syncora::cloud {
namespace {

// In a database-level grant "_" and "%" are wildcards: `a_b` would also
// cover "aXb". Names here are letters, digits and "_" only.
std::string GrantTarget(const std::string& database) {
  std::string escaped;
  for (char c : database) {
    if (c == '_' || c == '%') escaped += '\\';
    escaped += c;
  }
  return QuoteName(escaped) + ".*";
}

std::string RandomPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (int i = 0; i < 32; ++i) out += kAlphabet[pick(rd)];
  return out;
}

}  // namespace

std::string StagingName(const std::string& banco) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray::fromStdString(banco), QCryptographicHash::Sha256)
          .toHex()
          .left(24);
  return kStagingPrefix + digest.toStdString();
}

std::string ClientUserName(const std::string& banco) {
  return "syncora_cli_" + banco;
}

DbParams ClientAccounts::For(const ClientInfo& client) {
  std::lock_guard lock(mutex_);
  auto it = ready_.find(client.banco);
  if (it != ready_.end()) return it->second;

  DbConnection conn(admin_, "utf8mb4");
  // The account is for connections that come from where the service's own
  // come from, as the server sees them ("localhost" over the socket).
  const std::string host = conn.Scalar("SELECT SUBSTRING_INDEX(USER(), '@', -1)").value_or("");
  const std::string password = RandomPassword();
  const std::string account = conn.Quote(ClientUserName(client.banco)) + "@" + conn.Quote(host);
  // The server's own statement limit for the account; the session may lower
  // or lift it, so StatementTimer enforces it as well.
  const std::string limits = " WITH MAX_USER_CONNECTIONS " +
                             std::to_string(limits_.maxConnections) + " MAX_STATEMENT_TIME " +
                             std::to_string(limits_.statementSeconds);
  if (!stateDb_.empty())
    conn.Exec("INSERT IGNORE INTO " + QuoteName(stateDb_) +
              ".contas_clientes (USUARIO, HOST) VALUES (" +
              conn.Quote(ClientUserName(client.banco)) + "," + conn.Quote(host) + ")");
  conn.Exec("CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + conn.Quote(password) +
            limits);
  conn.Exec("ALTER USER " + account + " IDENTIFIED BY " + conn.Quote(password) + limits);
  conn.Exec("REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + account);
  // What a restaurant's statements and its dump need, and nothing more: no
  // EVENT (an event would run the tenant's statements on the server's own
  // schedule, outside any limit), no GRANT OPTION.
  static constexpr const char* kPrivileges =
      "SELECT, INSERT, UPDATE, DELETE, CREATE, DROP, REFERENCES, INDEX, ALTER,"
      " CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE,"
      " ALTER ROUTINE, TRIGGER, DELETE HISTORY";
  for (const std::string& database : {client.banco, StagingName(client.banco)})
    conn.Exec(std::string("GRANT ") + kPrivileges + " ON " + GrantTarget(database) + " TO " +
              account);

  DbParams p = admin_;
  p.user = ClientUserName(client.banco);
  p.password = password;
  ready_.emplace(client.banco, p);
  return p;
}

std::unique_ptr<DbConnection> ClientAccounts::Connect(const ClientInfo& client) {
  auto conn = std::make_unique<DbConnection>(For(client), client.charset);
  conn->Exec("SET SESSION sql_mode=" + conn->Quote(client.sqlMode) +
             ", time_zone=" + conn->Quote(client.timeZone) +
             ", max_statement_time=" + std::to_string(limits_.statementSeconds));
  return conn;
}

void ClientAccounts::DropUnregistered(const std::vector<ClientInfo>& clients) {
  if (stateDb_.empty()) return;
  std::lock_guard lock(mutex_);
  DbConnection conn(admin_, "utf8mb4");
  const std::string table = QuoteName(stateDb_) + ".contas_clientes";
  for (const auto& row : conn.Query("SELECT USUARIO, HOST FROM " + table)) {
    const std::string user = row[0].value_or(""), host = row[1].value_or("");
    bool registered = false;
    for (const auto& c : clients) registered = registered || ClientUserName(c.banco) == user;
    if (registered) continue;
    conn.Exec("DROP USER IF EXISTS " + conn.Quote(user) + "@" + conn.Quote(host));
    conn.Exec("DELETE FROM " + table + " WHERE USUARIO=" + conn.Quote(user) +
              " AND HOST=" + conn.Quote(host));
    for (auto it = ready_.begin(); it != ready_.end();)
      it = ClientUserName(it->first) == user ? ready_.erase(it) : std::next(it);
  }
}

}  // namespace syncora::cloud
