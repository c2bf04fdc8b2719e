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

DbParams TestDb();
// "nuvem_<pid>_<suffix>": a database name private to this test program.
std::string DbName(const std::string& suffix);
// Registered tokens: "TOK-A" -> DbName("a"), "TOK-B" -> DbName("b").
inline const char* kTokenA = "TOK-A";
inline const char* kTokenB = "TOK-B";

CloudService& Cloud();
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
Reply Upload(const std::string& fileName, const std::string& bytes,
             const std::vector<std::string>& contentTypes = {"{multipart}",
                                                             "application/x-www-form-urlencoded"});

// A zip archive with the given entries, as bytes.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries);
std::string Query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace cloudtest
