#pragma once
// One database account per client. The service's administrative account (the
// --db-user) makes, for every registered client, an account that may touch
// that client's cloud database and its restore staging database and nothing
// else: no global privilege (FILE, SUPER, PROCESS, GRANT...), no other
// client's database, not the service's own state. Requisitions and restores
// run on it, one statement per call, in the client's SQL mode and time zone.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/Db.h"
#include "cloud/Registry.h"

namespace syncora::cloud {

// The database a restore replays into before it replaces the client's copy.
std::string StagingName(const std::string& banco);
// The account name of a client's database ("syncora_cli_" + banco).
std::string ClientUserName(const std::string& banco);

class ClientAccounts {
 public:
  explicit ClientAccounts(DbParams admin) : admin_(std::move(admin)) {}

  // The connection parameters of the client's own account. The first call in
  // a process creates the account if needed, gives it a fresh random password
  // and exactly its rights (anything granted to it by hand is taken away).
  // Throws DbError when the server is unreachable or refuses.
  DbParams For(const ClientInfo& client);

  // A connection on the client's account in its character set, with its SQL
  // mode and time zone set for the session.
  std::unique_ptr<DbConnection> Connect(const ClientInfo& client);

 private:
  DbParams admin_;
  std::mutex mutex_;
  std::map<std::string, DbParams> ready_;
};

}  // namespace syncora::cloud
