#include "CloudFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <QJsonDocument>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "cloud/Accounts.h"
#include "cloud/Tls.h"
#include "support/ScratchFolder.h"
#include "support/TestDb.h"

namespace cloudtest {
namespace fs = std::filesystem;
using namespace syncora::cloud;

namespace {

std::string Prefix() {
  return "nuvem_" + std::to_string(::getpid()) + "_";
}

// The TLS identity is made once per build tree and shared: programs that
// start together wait for the first one instead of racing it.
TlsFiles SharedTls() {
  fs::create_directories(SYNCORA_TEST_TLS_DIR);
  std::string lockPath = std::string(SYNCORA_TEST_TLS_DIR) + "/.lock";
  int fd = ::open(lockPath.c_str(), O_CREAT | O_RDWR, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  TlsFiles files = EnsureTlsFiles(SYNCORA_TEST_TLS_DIR);
  if (fd >= 0) ::close(fd);
  return files;
}

struct Env {
  Log log;
  syncora::test::ScratchFolder data;
  const std::string dataDir = data.Path().toStdString();
  std::unique_ptr<CloudService> service;

  Env() {
    log.SetEcho(std::getenv("CLOUD_TEST_ECHO") != nullptr);
    log.SetCapture(true);
    ServiceOptions o = BaseOptions(dataDir);
    Registry r;
    r.AddSpec(std::string(kTokenA) + "=" + Prefix() + "a,pacote=50,tempocriareq=3000");
    r.AddSpec(std::string(kTokenB) + "=" + Prefix() + "b");
    r.AddSpec(std::string(kTokenC) + "=" + Prefix() +
              "c,timezone=-03:00,sqlmode=STRICT_TRANS_TABLES");
    service = std::make_unique<CloudService>(o, r, log);
    service->Start();
  }
  ~Env() { service->Stop(); }
};

// Drops this program's databases, and those of test programs that died
// before they could (their process id is gone).
void DropTestDatabases() {
  try {
    DbConnection conn(TestDb(), "utf8mb4");
    for (auto& r : conn.Query("SHOW DATABASES LIKE 'nuvem\\_%'")) {
      const std::string name = *r[0];
      const long pid = std::strtol(name.c_str() + 6, nullptr, 10);
      bool mine = name.rfind(Prefix(), 0) == 0;
      bool orphan = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
      if (mine || orphan) conn.Exec("DROP DATABASE IF EXISTS " + QuoteName(name));
    }
    // The clients' accounts the service made, and their staging databases.
    for (auto& r : conn.Query("SELECT User, Host FROM mysql.user WHERE User LIKE "
                              "'syncora\\_cli\\_nuvem\\_%'")) {
      const std::string user = *r[0];
      const std::string name = user.substr(std::string("syncora_cli_").size());
      const long pid = std::strtol(name.c_str() + 6, nullptr, 10);
      bool mine = name.rfind(Prefix(), 0) == 0;
      bool orphan = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
      if (!mine && !orphan) continue;
      conn.Exec("DROP USER IF EXISTS " + conn.Quote(user) + "@" + conn.Quote(*r[1]));
      conn.Exec("DROP DATABASE IF EXISTS " + QuoteName(StagingName(name)));
    }
  } catch (const DbError&) {
    // No test server: nothing was made on it either.
  }
}

// The service behind the front server: another state database and client,
// since two services must not serve one client's database.
struct FrontEnv {
  Log log;
  syncora::test::ScratchFolder data;
  const std::string dataDir = data.Path().toStdString();
  std::unique_ptr<CloudService> service;
  std::unique_ptr<syncora::test::FrontServer> front;

  FrontEnv() {
    log.SetEcho(std::getenv("CLOUD_TEST_ECHO") != nullptr);
    log.SetCapture(true);
    TlsFiles tls = SharedTls();
    ServiceOptions o = BaseOptions(dataDir);
    o.stateDb = Prefix() + "estado_f";
    o.workers = kFrontWorkers;
    o.frontAddress = "127.0.0.1";
    Registry r;
    r.AddSpec(std::string(kTokenF) + "=" + Prefix() + "f");
    service = std::make_unique<CloudService>(o, r, log);
    service->Start();
    front = std::make_unique<syncora::test::FrontServer>(
        dataDir + "/front",
        syncora::test::FrontServer::Upstream{service->ApiPort(), service->UpdatePort(),
                                             service->DownloadPort(), tls.certFile, tls.keyFile},
        std::vector<std::string>{"--max-body", std::to_string(kMaxBody / 1024) + "k",
                                 "--max-upload", std::to_string(kMaxUpload / 1024) + "k",
                                 "--conn-per-address", std::to_string(kFrontConnsPerAddress)});
  }
  ~FrontEnv() {
    front.reset();
    service->Stop();
  }
};

Env* g_env = nullptr;
FrontEnv* g_front = nullptr;

class CloudEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_front;
    g_front = nullptr;
    delete g_env;
    g_env = nullptr;
    DropTestDatabases();
  }
};
[[maybe_unused]] auto* const g_registered =
    ::testing::AddGlobalTestEnvironment(new CloudEnvironment);

Env& E() {
  if (!g_env) g_env = new Env();
  return *g_env;
}

FrontEnv& F() {
  if (!g_front) g_front = new FrontEnv();
  return *g_front;
}

std::string Encode(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*')
      out += static_cast<char>(c);
    else
      out += '%', out += hex[c >> 4], out += hex[c & 15];
  }
  return out;
}

}  // namespace

ServiceOptions BaseOptions(const std::string& dataDir) {
  TlsFiles tls = SharedTls();
  ServiceOptions o;
  o.dataDir = dataDir;
  o.apiPort = o.updatePort = o.downloadPort = 0;
  o.db = ServiceAdminDb();
  o.stateDb = Prefix() + "estado";
  o.certFile = tls.certFile;
  o.keyFile = tls.keyFile;
  o.caFile = tls.caFile;
  o.maxRequisitionBody = kMaxBody;
  o.maxUpload = kMaxUpload;
  o.readTimeoutSeconds = kReadTimeoutSeconds;
  o.statementSeconds = kStatementSeconds;
  o.maxStatements = kMaxStatements;
  // The tests here send refused requests in quick runs from one address;
  // the allowance per address is looked at by a service of its own.
  o.refusalsPerSecond = 100000;
  return o;
}

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

DbParams TestDb() {
  DbParams p;
  p.user = syncora::test::kSetupUser;
  p.password = syncora::test::kSetupPassword;
  const char* socket = std::getenv("SYNCORA_DB_SOCKET");
  p.socket = socket ? socket : SYNCORA_SOURCE_DIR "/.run/db-test/mysqld.sock";
  if (const char* port = std::getenv("SYNCORA_DB_PORT"))
    p.port = static_cast<unsigned>(std::atoi(port));
  return p;
}

DbParams ServiceAdminDb() {
  DbParams p = TestDb();
  const ServiceOptions defaults;
  p.user = defaults.db.user;
  p.password = defaults.db.password;
  return p;
}

std::string DbName(const std::string& suffix) {
  return Prefix() + suffix;
}

CloudService& Cloud() {
  return *E().service;
}
Log& CloudLog() {
  return E().log;
}

CloudService& FrontedCloud() {
  return *F().service;
}
syncora::test::FrontServer& Front() {
  return *F().front;
}
size_t FrontedLogLines() {
  return F().log.Captured().size();
}
std::string FrontedLog() {
  std::string all;
  for (const auto& line : F().log.Captured()) all += line + "\n";
  return all;
}

bool LogHas(const std::string& text) {
  for (const auto& line : E().log.Captured())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void MakeDatabase(const std::string& name, const std::vector<std::string>& statements) {
  DbConnection conn(TestDb(), "utf8mb4");
  conn.Exec("DROP DATABASE IF EXISTS " + QuoteName(name));
  conn.Exec("CREATE DATABASE " + QuoteName(name));
  conn.Use(name);
  for (const auto& s : statements) conn.Exec(s);
}

void DropDatabase(const std::string& name) {
  DbConnection conn(TestDb(), "utf8mb4");
  conn.Exec("DROP DATABASE IF EXISTS " + QuoteName(name));
}

std::vector<std::vector<std::string>> Rows(const std::string& database, const std::string& sql,
                                           const std::string& charset) {
  DbConnection conn(TestDb(), charset);
  conn.Use(database);
  std::vector<std::vector<std::string>> out;
  for (auto& r : conn.Query(sql)) {
    std::vector<std::string> row;
    for (auto& v : r) row.push_back(v.value_or("NULL"));
    out.push_back(row);
  }
  return out;
}

std::unique_ptr<httplib::SSLClient> ApiClient(bool update) {
  CloudService& c = Cloud();
  auto cli =
      std::make_unique<httplib::SSLClient>("127.0.0.1", update ? c.UpdatePort() : c.ApiPort());
  cli->set_ca_cert_path(c.Tls().caFile.c_str());
  cli->enable_server_certificate_verification(true);
  cli->set_read_timeout(60, 0);
  cli->set_write_timeout(60, 0);
  return cli;
}

Reply Send(httplib::Result result) {
  Reply r;
  if (!result) return r;
  r.status = result->status;
  r.body = result->body;
  r.headers = result->headers;
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body));
  if (doc.isObject()) r.json = doc.object();
  return r;
}

Reply Get(const std::string& path, bool auth, bool update) {
  auto cli = ApiClient(update);
  if (auth) cli->set_basic_auth("norvik", "kt417093");
  return Send(cli->Get(path.c_str(), {{"Content-Type", "multipart/form-data"}, {"Accept", "*/*"}}));
}

std::string Query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params)
    if (!v.empty()) q += (q.empty() ? "?" : "&") + k + "=" + Encode(v);
  return q;
}

std::string SqlBody(const std::vector<std::string>& statements) {
  std::string body = "{\"sqls\": [";
  for (size_t i = 0; i < statements.size(); ++i) {
    QByteArray b64 = QByteArray::fromStdString(statements[i]).toBase64();
    body += (i ? ",{\"SQL\":\"" : "{\"SQL\":\"") + b64.toStdString() + "\"}";
  }
  return body + "]}";
}

Reply PostSql(const std::string& token, const std::string& codreq, const std::string& body,
              const std::string& banco) {
  auto cli = ApiClient();
  cli->set_basic_auth("norvik", "kt417093");
  std::string path = "/v1/requisicoes/sql" + Query({{"token", token},
                                                    {"urlbanco", "banco.local"},
                                                    {"bancocliente", banco},
                                                    {"codreq", codreq}});
  httplib::Headers h{{"Content-Type", "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY"},
                     {"Accept", "*/*"}};
  return Send(cli->Post(path.c_str(), h, body, ""));
}

Reply DeleteRequisitions(const std::string& token) {
  auto cli = ApiClient();
  cli->set_basic_auth("norvik", "kt417093");
  std::string path = "/v1/requisicoes/delete" + Query({{"token", token}});
  return Send(cli->Delete(path.c_str(),
                          {{"Content-Type", "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY"}}));
}

Reply RestoreStatus(const std::string& token, const std::string& banco) {
  return Get("/v1/sincronismo/restaurar/status" +
             Query({{"bancocliente", banco}, {"token", token}}));
}

namespace {

Reply ParseReply(const std::string& response) {
  Reply r;
  size_t end = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(response.c_str() + 9);
  std::string head = response.substr(0, end);
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string::npos)
      r.headers.emplace(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    pos = next;
  }
  r.body = response.substr(end + 4);
  QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(r.body));
  if (doc.isObject()) r.json = doc.object();
  return r;
}

// A TCP connection to `port` on loopback, sent from the local address `from`
// (empty: the default); -1 when it cannot be made.
int ConnectLoopback(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Reply RawHttp(int port, const std::string& request, const std::string& from) {
  const int fd = ConnectLoopback(port, from);
  if (fd < 0) return {};
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return ParseReply(response);
}

namespace {

// The answer is whole once its head and the body its Content-Length
// announces have arrived (the front server may keep the connection open).
bool Whole(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = response.substr(0, end);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  return response.size() - end - 4 >= std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

Reply RawTls(int port, const std::string& request, const std::string& from) {
  const int fd = ConnectLoopback(port, from);
  if (fd < 0) return {};
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, Cloud().Tls().caFile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  std::string response;
  if (SSL_connect(ssl) == 1) {
    size_t off = 0;
    while (off < request.size()) {
      int n = SSL_write(ssl, request.data() + off,
                        static_cast<int>(std::min<size_t>(request.size() - off, 1 << 16)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    char buf[16384];
    int n;
    while (!Whole(response) && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
      response.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ParseReply(response);
}

// httplib's client does not keep the order of repeated header lines; the
// upload is written byte for byte on a TLS socket instead.
Reply RawHttps(const std::string& request, const std::string& from, int port) {
  return RawTls(port ? port : Cloud().ApiPort(), request, from);
}

Reply Upload(const std::string& fileName, const std::string& bytes,
             const std::vector<std::string>& contentTypes, const std::string& from, int port) {
  const std::string boundary = "--------SyncoraTeste0123456789";
  std::string body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
      fileName +
      "\"\r\nContent-Type: application/x-zip-compressed\r\n"
      "Content-Transfer-Encoding: binary\r\n\r\n" +
      bytes + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"token\"\r\n"
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "580274\r\n--" +
      boundary + "--\r\n";
  std::string request =
      "POST /sync/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n";
  for (const auto& ct : contentTypes)
    request += "Content-Type: " +
               (ct == "{multipart}" ? "multipart/form-data; boundary=" + boundary : ct) + "\r\n";
  return RawHttps(request + "\r\n" + body, from, port);
}

std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  const syncora::test::ScratchFolder scratch;
  const std::string path = scratch.File("made.zip").toStdString();
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries) {
    // zip_source_buffer keeps the pointer until zip_close: the strings live on.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

}  // namespace cloudtest
