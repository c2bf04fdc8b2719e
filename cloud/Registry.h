#pragma once
// The clients the service knows: each token names one cloud database and the
// operating parameters handed to the agent by the configuration answer.
//
// File format (INI-like; ";" and "#" start comments):
//   [DEMO-TOKEN]
//   banco=comanda_nuvem_demo
//   tempocriareq=5000
//   pacote=100
// On the command line: TOKEN=banco[,key=value...].

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace syncora::cloud {

struct ClientInfo {
  std::string token;
  std::string banco;
  std::string tempocriareq = "5000";
  std::string tempoenviaeq = "5000";
  std::string tempoconsultareq = "5000";
  std::string pacote = "100";
  // Character set of the client's local server: statement bytes and the dump
  // are applied on a connection in this set, so they land unchanged.
  std::string charset = "latin1";
  // Session of every connection that applies the client's statements: the
  // SQL mode and time zone its local server runs them in. By default those
  // the agent's dump replays under (non-strict, explicit zero keys kept, UTC).
  std::string sqlMode = "NO_AUTO_VALUE_ON_ZERO";
  std::string timeZone = "+00:00";
};

// Restore staging databases are named with this prefix (see Accounts.h); no
// client's database may be.
inline constexpr const char* kStagingPrefix = "syncora_restauro_";

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name that is safe to use as a database name without surprises: letters,
// digits and "_", 1 to 64 characters, none of the server's own schemas and
// no restore staging name.
bool IsSafeDatabaseName(std::string_view name);

class Registry {
 public:
  // Throws RegistryError for an unsafe name, an unknown key, a token used twice.
  void Add(ClientInfo client);
  void AddSpec(std::string_view spec);
  void LoadFile(const std::string& path);

  const ClientInfo* Find(std::string_view token) const;
  // The first client (in token order) whose cloud database this is.
  const ClientInfo* FindByBanco(std::string_view banco) const;
  std::vector<ClientInfo> All() const;
  bool Empty() const { return clients_.empty(); }

 private:
  static void Set(ClientInfo& c, std::string_view key, std::string_view value);
  std::map<std::string, ClientInfo, std::less<>> clients_;
};

}  // namespace syncora::cloud
