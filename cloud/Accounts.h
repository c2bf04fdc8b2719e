#pragma once
// One database account per client. The service's administrative account (the
// --db-user) makes, for every registered client, an account that may touch
// that client's cloud database and its restore staging database and nothing
// else: no global privilege (FILE, SUPER, PROCESS, GRANT...), no EVENT, no
// other client's database, not the service's own state, and a bounded number
// of connections. Requisitions and restores run on it, one statement per
// call, in the client's SQL mode and time zone, under a statement time limit.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/Db.h"
#include "cloud/Registry.h"

namespace syncora::cloud {

// The database a restore replays into before it replaces the client's copy.
std::string StagingName(const std::string& banco);
// The account name of a client's database ("syncora_cli_" + banco).
std::string ClientUserName(const std::string& banco);

struct AccountLimits {
  int maxConnections = 5;
  int statementSeconds = 300;
};

class ClientAccounts {
 public:
  // stateDb: the service's own database, where the accounts it made are
  // listed (empty: not listed).
  explicit ClientAccounts(DbParams admin, AccountLimits limits = {}, std::string stateDb = {})
      : admin_(std::move(admin)), limits_(limits), stateDb_(std::move(stateDb)) {}

  // The connection parameters of the client's own account. The first call in
  // a process creates the account if needed, gives it a fresh random password
  // and exactly its rights (anything granted to it by hand is taken away).
  // Throws DbError when the server is unreachable or refuses.
  DbParams For(const ClientInfo& client);

  // A connection on the client's account in its character set, with its SQL
  // mode and time zone set for the session.
  std::unique_ptr<DbConnection> Connect(const ClientInfo& client);

  // Drops the accounts this service made (listed in its state database) for
  // databases no registered client has any more. Throws DbError.
  void DropUnregistered(const std::vector<ClientInfo>& clients);

  const AccountLimits& Limits() const { return limits_; }

 private:
  DbParams admin_;
  AccountLimits limits_;
  std::string stateDb_;
  std::mutex mutex_;
  std::map<std::string, DbParams> ready_;
};

}  // namespace syncora::cloud
