#pragma once
// One syncora-cloud per test program, on loopback ports chosen by the system,
// backed by the private test MariaDB. Every database a test makes is named
// with the process id ("nuvem_<pid>_..."), so test programs running side by
// side never meet, and all of them are dropped when the program ends.

#include <httplib.h>

#include <QJsonArray>
#include <QJsonObject>
#include <string>
#include <utility>
#include <vector>

#include "cloud/CloudService.h"
#include "cloud/Db.h"
#include "support/FrontServer.h"

namespace cloudtest {

using syncora::cloud::CloudService;
using syncora::cloud::DbConnection;
using syncora::cloud::DbParams;

constexpr size_t kMaxBody = 64 * 1024;
constexpr uint64_t kMaxUpload = 256 * 1024;

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  QJsonObject json;  // empty unless the body is a JSON object
  std::string header(const std::string& name) const;
  httplib::Headers headers;
};

// The test server as its administrator (test set-up and checks) and as the
// service's own administrative account (what the service runs with).
DbParams TestDb();
DbParams ServiceAdminDb();
// "nuvem_<pid>_<suffix>": a database name private to this test program.
std::string DbName(const std::string& suffix);
// Registered tokens: kTokenA -> DbName("a"), kTokenB -> DbName("b"), both in
// the default session; kTokenC -> DbName("c"), a client whose local server
// runs at -03:00 in strict mode.
inline const char* kTokenA = "TOK-A-q7Zr2KxV9mWb4NcT8pLs";
inline const char* kTokenB = "TOK-B-f3Hn6YdQ1uGe5RkJ0wXa";
inline const char* kTokenC = "TOK-C-m8Tb4LzP2sVc7QxN5hEr";
// The service's time limit for one client statement in these tests.
constexpr int kStatementSeconds = 3;
// The most statements one requisition may carry here.
constexpr int kMaxStatements = 500;
// The service's longest wait for a byte of a request in these tests: far
// above any client time-out used here, so that a stalled port shows.
constexpr int kReadTimeoutSeconds = 120;

// The options the shared service runs with (its own state database, loopback
// ports the system chooses, the shared TLS identity); another service started
// by a test changes what it needs.
syncora::cloud::ServiceOptions BaseOptions(const std::string& dataDir);

CloudService& Cloud();
// A second service, plain HTTP behind the front server (nginx through
// scripts/cloud-front.sh), with kFrontWorkers workers per port, the same
// limits, up to kFrontConnsPerAddress connections per client address and
// one client: kTokenF -> DbName("f").
inline const char* kTokenF = "TOK-F-w2Jd9QpL4xVc6TnB8sHe";
constexpr int kFrontWorkers = 8;
constexpr int kFrontConnsPerAddress = 48;
CloudService& FrontedCloud();
syncora::test::FrontServer& Front();
// How many lines the fronted service has logged so far.
size_t FrontedLogLines();
std::string FrontedLog();
syncora::cloud::Log& CloudLog();
bool LogHas(const std::string& text);

// A fresh (dropped and created) database with the given statements run in it.
void MakeDatabase(const std::string& name, const std::vector<std::string>& statements = {});
void DropDatabase(const std::string& name);
std::vector<std::vector<std::string>> Rows(const std::string& database, const std::string& sql,
                                           const std::string& charset = "utf8mb4");

// Requests over HTTPS to the replication service (or update service).
std::unique_ptr<httplib::SSLClient> ApiClient(bool update = false);
Reply Send(httplib::Result result);
Reply Get(const std::string& path, bool auth = true, bool update = false);
Reply PostSql(const std::string& token, const std::string& codreq, const std::string& body,
              const std::string& banco = "");
// The body the agent sends: {"sqls": [{"SQL":"<base64>"},...]}.
std::string SqlBody(const std::vector<std::string>& statements);
Reply DeleteRequisitions(const std::string& token);
Reply RestoreStatus(const std::string& token, const std::string& banco);
// The agent's multipart upload; contentTypes are the Content-Type lines in
// wire order ("{multipart}" stands for the multipart one with its boundary).
// from: the local address to send from (another loopback address stands for
// another machine); empty for the default.
Reply Upload(const std::string& fileName, const std::string& bytes,
             const std::vector<std::string>& contentTypes = {"{multipart}",
                                                             "application/x-www-form-urlencoded"},
             const std::string& from = "", int port = 0);
// The request bytes as given, over TLS to the replication port (or plain TCP
// to the download port); the answer read until the service closes. port: the
// replication port of another service than the shared one.
Reply RawHttps(const std::string& request, const std::string& from = "", int port = 0);
Reply RawHttp(int port, const std::string& request, const std::string& from = "");
// The same over TLS to any port (the front's); the answer is read until it
// is whole or the peer closes.
Reply RawTls(int port, const std::string& request, const std::string& from = "");

// A zip archive with the given entries, as bytes.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);
std::string Query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace cloudtest
