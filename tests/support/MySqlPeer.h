#pragma once
// A MySQL server (8.0, or 5.7) as far as logging in goes, for tests of the client side
// with MySQL's authentication plugins: Debian 12 packages MariaDB only, which
// has no caching_sha2_password. It listens on a loopback TCP port and on a
// local socket, announces itself as MySQL "8.0.36" with the default plugin
// caching_sha2_password (or as "5.7.44" with mysql_native_password, see
// MySqlFlavour), and authenticates accounts of three plugins as MySQL does (written from MySQL's
// public documentation: "MySQL Source Code Documentation", chapter "Client/Server Protocol", pages
// "Connection Phase", "Protocol::HandshakeV10", "Protocol::HandshakeResponse41",
// "Protocol::AuthSwitchRequest", "Protocol::AuthMoreData", "OK_Packet",
// "ERR_Packet", "COM_QUERY Response"; the reference manual's "Caching SHA-2
// Pluggable Authentication", "SHA-256 Pluggable Authentication" and "Native
// Pluggable Authentication"; the source documentation's page
// "Caching_sha2_password information" with its message exchanges; MariaDB's
// protocol pages "Connecting via caching_sha2_password" and "sha256_password
// plugin"):
//
// - caching_sha2_password: the client first sends the fast-path scramble
//   XOR(SHA256(pw), SHA256(SHA256(SHA256(pw)) + nonce)). When the server's
//   cache holds SHA256(SHA256(pw)) for the account and it matches, the server
//   answers 0x01 0x03 and OK. Otherwise it answers 0x01 0x04 and asks for the
//   full authentication: on the local socket the client sends the password
//   itself; over TCP without TLS it sends 0x02 for the server's RSA public key
//   (sent as 0x01 + PEM), then RSA-OAEP(pw + 0 XOR nonce). A full
//   authentication that succeeds fills the cache.
// - sha256_password: the same full authentication (key request byte 0x01),
//   every time.
// - mysql_native_password (MySQL 5.7's default):
//   XOR(SHA1(pw), SHA1(nonce + SHA1(SHA1(pw)))).
// A client that starts with another plugin than the account's gets an
// AuthSwitchRequest. A wrong password or an unknown user gets ERR 1045
// "Access denied ...".
//
// No TLS is offered (CLIENT_SSL is not announced), as a MySQL 8.0 server
// without certificates would. A real MySQL 8.0 makes itself certificates at
// its first start and announces TLS; a client that asks for it (an
// SSLRequest after the greeting) then sends the password inside TLS instead
// of under RSA. Connector/C 3.3 asks only when told to, which the agent does
// not, so its exchange with such a server is the one tested here. Also left
// out: compression, query attributes, prepared statements. After the login
// the peer answers COM_QUERY for "SET ..." (OK) and "SELECT <one of a few
// variables or functions>" (a one-row result), one statement per request;
// COM_PING, COM_INIT_DB and COM_QUIT.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace syncora::test {

// What the greeting says of the server.
struct MySqlFlavour {
  std::string version;
  std::string defaultPlugin;  // also the plugin of unknown users
  uint8_t collation;          // the server's default
  std::string charset;        // its character set
};
inline const MySqlFlavour kMySql80{"8.0.36", "caching_sha2_password", 255 /* utf8mb4_0900_ai_ci */,
                                   "utf8mb4"};
inline const MySqlFlavour kMySql57{"5.7.44", "mysql_native_password", 8 /* latin1_swedish_ci */,
                                   "latin1"};

class MySqlPeer {
 public:
  struct Account {
    std::string user;
    std::string password;
    std::string plugin;  // caching_sha2_password, sha256_password or mysql_native_password
  };
  // One login as the server saw it.
  struct Login {
    std::string user;
    std::string clientPlugin;   // the plugin the client answered the greeting with
    bool localSocket = false;   // came over the local socket, not TCP
    bool switched = false;      // the server asked the client for the account's plugin
    bool keyRequested = false;  // the client asked for the server's RSA public key
    bool fastPath = false;      // caching_sha2_password: accepted from the cache
    bool accepted = false;
  };

  explicit MySqlPeer(std::vector<Account> accounts, MySqlFlavour flavour = kMySql80);
  ~MySqlPeer();
  MySqlPeer(const MySqlPeer&) = delete;
  MySqlPeer& operator=(const MySqlPeer&) = delete;

  unsigned Port() const;
  std::string SocketPath() const;
  // The logins so far, in the order they ended.
  std::vector<Login> Logins() const;
  // Empties caching_sha2_password's cache, as FLUSH PRIVILEGES or a server
  // restart does.
  void ForgetCachedPasswords();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace syncora::test
