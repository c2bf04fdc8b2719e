// Logging in through store::Connection with each authentication plugin that a
// restaurant's database server may require of the agent's account:
// caching_sha2_password (MySQL 8.0's default), sha256_password and
// mysql_native_password (MySQL 5.7's default) against the MySQL protocol peer,
// client_ed25519 against the private MariaDB test server.
//
// With SYNCORA_TEST_DB_PROBE (the Windows build's db_login_probe.exe),
// SYNCORA_TEST_LAUNCHER (Wine) and SYNCORA_TEST_PROGRAM (the Windows program,
// whose folder holds the DLLs) set, the Windows build logs in instead of this
// program; the peer and MariaDB stay Linux servers on loopback.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "store/Connection.h"
#include "support/AgentProgram.h"
#include "support/MySqlPeer.h"
#include "support/TestDb.h"

namespace syncora::store {
namespace {

using test::MySqlPeer;

// Where to log in, as the SYNCORA_DB_* settings name a server.
struct Server {
  std::string host;
  unsigned port = 0;
  std::string socket;
};

struct Attempt {
  std::string user;
  std::string password;
};

// What one login gave: the server's CURRENT_USER(), or the error.
struct Outcome {
  bool ok = false;
  std::string currentUser;
  unsigned code = 0;
  std::string message;
};

std::string WindowsProbe() {
  return qEnvironmentVariable("SYNCORA_TEST_DB_PROBE").toStdString();
}

std::vector<Outcome> LogInHere(const Server& server, const std::vector<Attempt>& attempts) {
  std::vector<Outcome> outcomes;
  for (const Attempt& a : attempts) {
    ConnectionParams params = ConnectionParams::FromSettings();
    params.host = server.host;
    params.port = server.port;
    params.socket = server.socket;
    params.user = a.user;
    params.password = a.password;
    try {
      Connection connection(params);
      Result r = connection.Query("SELECT CURRENT_USER()");
      outcomes.push_back({true, r.Eof() ? "" : std::string(r.View(size_t{0}))});
    } catch (const DbError& e) {
      outcomes.push_back({false, "", e.code(), e.what()});
    }
  }
  return outcomes;
}

// The same logins made by the Windows probe under Wine; it prints one line
// per login: "ok<TAB>user" or "error<TAB>code<TAB>message".
std::vector<Outcome> LogInFromWindows(const Server& server, const std::vector<Attempt>& attempts) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("SYNCORA_DB_HOST", QString::fromStdString(server.host));
  env.insert("SYNCORA_DB_PORT", QString::number(server.port));
  env.insert("SYNCORA_DB_SOCKET", QString::fromStdString(server.socket));
  QStringList args;
  for (const Attempt& a : attempts) {
    args << QString::fromStdString(a.user) << QString::fromStdString(a.password);
  }
  QProcess probe;
  probe.setProcessEnvironment(env);
  test::StartAgent(probe, QString::fromStdString(WindowsProbe()), args);
  if (!probe.waitForFinished(120000)) {
    probe.kill();
    probe.waitForFinished();
    ADD_FAILURE() << "the Windows login probe did not end";
    return {};
  }
  EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  std::vector<Outcome> outcomes;
  for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n')) {
    const QStringList fields = line.trimmed().split('\t');
    if (fields.size() == 2 && fields[0] == "ok") {
      outcomes.push_back({true, fields[1].toStdString()});
    } else if (fields.size() == 3 && fields[0] == "error") {
      outcomes.push_back({false, "", fields[1].toUInt(), fields[2].toStdString()});
    }
  }
  EXPECT_EQ(outcomes.size(), attempts.size());
  return outcomes;
}

std::vector<Outcome> LogIn(const Server& server, const std::vector<Attempt>& attempts) {
  return WindowsProbe().empty() ? LogInHere(server, attempts) : LogInFromWindows(server, attempts);
}

// Whether the client under test can do caching_sha2_password's full
// authentication over TCP without TLS, which encrypts the password under the
// server's RSA key. Connector/C for Windows does it with the system's CNG
// (BCryptEncrypt with OAEP padding, whatever its TLS library), which Windows
// has had since Vista but Wine 8 does not implement ("BCryptEncrypt flags 0x4
// not implemented"): under Wine the client gives up with 2013. Its
// sha256_password encrypts with the older CryptoAPI, which Wine has.
bool CachingSha2FullAuthenticationWorks() {
  return WindowsProbe().empty();
}

// A login that needs the full authentication: made by the client under test
// where it can, else by this program, which fills the server's cache as well.
std::vector<Outcome> LogInFully(const Server& server, const std::vector<Attempt>& attempts) {
  return CachingSha2FullAuthenticationWorks() ? LogIn(server, attempts)
                                              : LogInHere(server, attempts);
}

Server OverTcp(const MySqlPeer& peer) {
  return {"127.0.0.1", peer.Port(), ""};
}

// The private MariaDB server with an account identified via ed25519 (Debian's
// mariadb-server ships the server plugin; INSTALL SONAME loads it once).
Server MariaDbWithEd25519Account(const std::string& user, const std::string& password) {
  test::EnsureTestDb();
  if (test::Scalar("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME='ed25519'") ==
      "0") {
    test::Exec("INSTALL SONAME 'auth_ed25519'");
  }
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const std::string account = "'" + user + "'@'" + host + "'";
    test::Exec("CREATE OR REPLACE USER " + account + " IDENTIFIED VIA ed25519 USING PASSWORD('" +
               password + "');\nGRANT SELECT ON comanda.* TO " + account);
  }
  const Settings& s = AppSettings();
  return {s.dbHost, s.dbPort, s.dbSocket};
}

void ExpectRefused(const Outcome& outcome, const std::string& user) {
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.code, 1045u);
  EXPECT_EQ(outcome.message.rfind("Access denied for user '" + user + "'@", 0), 0u)
      << outcome.message;
}

TEST(DbLogin, CachingSha2AuthenticatesFullyFirstThenFromTheServersCache) {
  MySqlPeer peer({{"norvik", "83069", "caching_sha2_password"}});
  std::vector<Outcome> outcomes = LogInFully(OverTcp(peer), {{"norvik", "83069"}});
  for (Outcome& o : LogIn(OverTcp(peer), {{"norvik", "83069"}})) outcomes.push_back(o);
  // A restart (or FLUSH PRIVILEGES) empties the cache: full authentication again.
  peer.ForgetCachedPasswords();
  for (Outcome& o : LogInFully(OverTcp(peer), {{"norvik", "83069"}})) outcomes.push_back(o);

  ASSERT_EQ(outcomes.size(), 3u);
  for (const Outcome& o : outcomes) {
    EXPECT_TRUE(o.ok) << o.code << " " << o.message;
    EXPECT_EQ(o.currentUser, "norvik@%");
  }
  const std::vector<MySqlPeer::Login> logins = peer.Logins();
  ASSERT_EQ(logins.size(), 3u);
  // Over TCP without TLS the client asks for the server's RSA key and sends
  // the password encrypted with it; then the cached hash suffices.
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_TRUE(logins[i].keyRequested) << i;
    EXPECT_FALSE(logins[i].fastPath) << i;
  }
  EXPECT_TRUE(logins[1].fastPath);
  EXPECT_FALSE(logins[1].keyRequested);
  for (const MySqlPeer::Login& l : logins) {
    EXPECT_TRUE(l.accepted);
    EXPECT_FALSE(l.switched);  // the client answered with the greeting's plugin
  }
}

// The Linux agent reaches "localhost" through the local socket, which MySQL
// counts as secure: the password goes without RSA.
TEST(DbLogin, CachingSha2OverTheLocalSocketNeedsNoKey) {
  if (!WindowsProbe().empty()) GTEST_SKIP() << "Windows reaches the server over TCP only";
  MySqlPeer peer({{"norvik", "83069", "caching_sha2_password"}});
  const std::vector<Outcome> outcomes =
      LogIn({"localhost", 0, peer.SocketPath()}, {{"norvik", "83069"}, {"norvik", "wrong"}});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok) << outcomes[0].message;
  ExpectRefused(outcomes[1], "norvik");
  const std::vector<MySqlPeer::Login> logins = peer.Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[0].localSocket);
  EXPECT_FALSE(logins[0].keyRequested);
  EXPECT_TRUE(logins[0].accepted);
}

struct PluginCase {
  const char* name;
  const char* plugin;               // of the account
  const test::MySqlFlavour* mysql;  // the peer's flavour; nullptr: ed25519 on MariaDB
};

class DbLoginPlugins : public ::testing::TestWithParam<PluginCase> {};

TEST_P(DbLoginPlugins, RightPasswordLogsInWrongOneIsRefused) {
  const std::string plugin = GetParam().plugin;
  const test::MySqlFlavour* mysql = GetParam().mysql;
  // A wrong password takes caching_sha2_password's full authentication too.
  if (plugin == "caching_sha2_password" && !CachingSha2FullAuthenticationWorks()) {
    GTEST_SKIP() << "no RSA-OAEP in the client under test (Wine's CNG)";
  }
  const std::string user = mysql ? "norvik" : "norvik_ed";
  const std::string password = mysql ? "83069" : "ed-83069";
  std::optional<MySqlPeer> peer;
  Server server;
  if (mysql) {
    peer.emplace(std::vector<MySqlPeer::Account>{{user, password, plugin}}, *mysql);
    server = OverTcp(*peer);
  } else {
    server = MariaDbWithEd25519Account(user, password);
  }
  // The wrong password also comes after a success, when caching_sha2_password
  // has the account's hash cached. MySQL takes an unknown user through its
  // default plugin.
  std::vector<Attempt> attempts = {{user, password}, {user, password + "x"}};
  if (!mysql || mysql->defaultPlugin != "caching_sha2_password" ||
      CachingSha2FullAuthenticationWorks()) {
    attempts.push_back({"nobody", password});
  }
  const std::vector<Outcome> outcomes = LogIn(server, attempts);
  ASSERT_EQ(outcomes.size(), attempts.size());
  EXPECT_TRUE(outcomes[0].ok) << outcomes[0].code << " " << outcomes[0].message;
  EXPECT_EQ(outcomes[0].currentUser.rfind(user + "@", 0), 0u) << outcomes[0].currentUser;
  ExpectRefused(outcomes[1], user);
  if (outcomes.size() > 2) ExpectRefused(outcomes[2], "nobody");
  if (peer) {
    const std::vector<MySqlPeer::Login> logins = peer->Logins();
    ASSERT_EQ(logins.size(), attempts.size());
    EXPECT_TRUE(logins[0].accepted);
    // Connector/C answers the greeting with the plugin it names: an account
    // of another plugin takes a switch.
    EXPECT_EQ(logins[0].switched, plugin != mysql->defaultPlugin);
    // Over TCP without TLS the SHA-2 plugins send the password under RSA.
    EXPECT_EQ(logins[0].keyRequested, plugin != "mysql_native_password");
    EXPECT_FALSE(logins[1].accepted);
    EXPECT_FALSE(logins[1].fastPath);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DbLogin, DbLoginPlugins,
    ::testing::Values(PluginCase{"CachingSha2", "caching_sha2_password", &test::kMySql80},
                      PluginCase{"Sha256", "sha256_password", &test::kMySql80},
                      PluginCase{"NativeOnMySql80", "mysql_native_password", &test::kMySql80},
                      PluginCase{"NativeOnMySql57", "mysql_native_password", &test::kMySql57},
                      PluginCase{"Ed25519OnMariaDb", "ed25519", nullptr}),
    [](const ::testing::TestParamInfo<PluginCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
}  // namespace syncora::store
