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
  conn.Exec("CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + conn.Quote(password));
  conn.Exec("ALTER USER " + account + " IDENTIFIED BY " + conn.Quote(password));
  conn.Exec("REVOKE ALL PRIVILEGES, GRANT OPTION FROM " + account);
  conn.Exec("GRANT ALL PRIVILEGES ON " + GrantTarget(client.banco) + " TO " + account);
  conn.Exec("GRANT ALL PRIVILEGES ON " + GrantTarget(StagingName(client.banco)) + " TO " + account);

  DbParams p = admin_;
  p.user = ClientUserName(client.banco);
  p.password = password;
  ready_.emplace(client.banco, p);
  return p;
}

std::unique_ptr<DbConnection> ClientAccounts::Connect(const ClientInfo& client) {
  auto conn = std::make_unique<DbConnection>(For(client), client.charset);
  conn->Exec("SET SESSION sql_mode=" + conn->Quote(client.sqlMode) +
             ", time_zone=" + conn->Quote(client.timeZone));
  return conn;
}

}  // namespace syncora::cloud
