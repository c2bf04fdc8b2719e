// The service behind its front server (nginx, scripts/cloud-front.sh): what
// the agent never sends is refused there, before the service sees a byte; a
// slow client holds a connection of the front, never a worker of the
// service; the client's address reaches the service; and the agent's own
// requisition and upload pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "CloudFixture.h"
#include "fullsync/Upload.h"
#include "service/Endpoints.h"
#include "support/ScopedSetting.h"
#include "support/Wait.h"

namespace cloudtest {
namespace {

const std::string kAuth = "Authorization: Basic bm9ydmlrOmt0NDE3MDkz\r\n";  // norvik:kt417093

// The client's database, fresh, once no upload of another test is being
// restored into it.
void FreshDatabase() {
  ASSERT_TRUE(syncora::test::WaitUntil(
      [] { return !FrontedCloud().Restores().Running(DbName("f")); }, std::chrono::seconds(60)));
  MakeDatabase(DbName("f"));
}

std::string RequisitionHead(const std::string& codreq) {
  return "POST /v1/requisicoes/sql?token=" + std::string(kTokenF) + "&codreq=" + codreq +
         " HTTP/1.1\r\nHost: x\r\n" + kAuth;
}

// A TLS connection to the front that sent `head` and stops there, from the
// given loopback address; an empty optional when it could not connect.
struct Stalled {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool ok = false;
  Stalled(int port, const std::string& from, const std::string& head) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return;
    ctx = SSL_CTX_new(TLS_client_method());
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1 && SSL_write(ssl, head.data(), static_cast<int>(head.size())) ==
                                      static_cast<int>(head.size());
  }
  ~Stalled() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ::close(fd);
  }
  // One more byte of the body; false once the front has closed.
  bool Trickle() { return ok && SSL_write(ssl, "x", 1) == 1; }
};

TEST(FrontTest, WhatTheAgentNeverSendsIsRefusedBeforeTheService) {
  const std::string body = SqlBody({"CREATE TABLE t (a INT)"});
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"requisition without a length", RequisitionHead("1") + "\r\n" + body, 411},
      {"chunked requisition", RequisitionHead("2") + chunked, 411},
      {"compressed requisition",
       RequisitionHead("3") + length + "Content-Encoding: gzip\r\n\r\n" + body, 415},
      {"requisition over its limit",
       RequisitionHead("4") + "Content-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n", 413},
      {"upload without a length",
       "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + multipart + "\r\n", 411},
      {"chunked upload", "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + multipart + chunked, 411},
      {"compressed upload",
       "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + multipart + length +
           "Content-Encoding: gzip\r\n\r\n" + body,
       415},
      {"upload over its limit",
       "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + multipart +
           "Content-Length: " + std::to_string(kMaxUpload + 1) + "\r\n\r\n",
       413},
      {"configuration with a body",
       "GET /v1/config/pegardados?token=" + std::string(kTokenF) + " HTTP/1.1\r\nHost: x\r\n" +
           kAuth + length + "\r\n" + body,
       413},
      {"delete with a chunked body",
       "DELETE /v1/requisicoes/delete?token=" + std::string(kTokenF) + " HTTP/1.1\r\nHost: x\r\n" +
           kAuth + chunked,
       411},
  };
  const size_t logged = FrontedLogLines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RawTls(Front().ApiPort(), c.request).status, c.status);
  }
  EXPECT_EQ(FrontedLogLines(), logged) << FrontedLog();
  // The update port and the download folder take no body either.
  EXPECT_EQ(RawTls(Front().UpdatePort(),
                   "POST /v1/atualizacoes/checar?programa=SYNCORA&versao=20230101 HTTP/1.1\r\n"
                   "Host: x\r\n" +
                       kAuth + length + "\r\n" + body)
                .status,
            413);
  EXPECT_EQ(RawHttp(Front().DownloadPort(),
                    "GET /Arquivos/Update/syncora/2024.01.01/Syncora.zip HTTP/1.1\r\nHost: x\r\n"
                    "Connection: close\r\n" +
                        length + "\r\n" + body)
                .status,
            413);
  EXPECT_EQ(FrontedLogLines(), logged) << FrontedLog();
}

// Far more trickling uploads than the service has workers; the requisition
// after them answers at all only if none of them holds a worker.
TEST(FrontTest, SlowClientsHoldNoWorkerOfTheService) {
  std::vector<std::unique_ptr<Stalled>> slow;
  for (int i = 0; i < 5 * kFrontWorkers; ++i) {
    slow.push_back(std::make_unique<Stalled>(
        Front().ApiPort(), "127.0.0.2",
        RequisitionHead(std::to_string(100 + i)) + "Content-Length: 1000\r\n\r\n{\"sqls\""));
    ASSERT_TRUE(slow.back()->ok) << i;
  }
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      for (auto& s : slow) s->Trickle();
      for (int i = 0; i < 20 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  httplib::SSLClient cli("127.0.0.1", Front().ApiPort());
  cli.set_ca_cert_path(Cloud().Tls().caFile.c_str());
  cli.enable_server_certificate_verification(true);
  cli.set_read_timeout(30, 0);
  cli.set_basic_auth("norvik", "kt417093");
  FreshDatabase();
  Reply r = Send(cli.Post("/v1/requisicoes/sql?token=" + std::string(kTokenF) + "&codreq=1",
                          SqlBody({"CREATE TABLE lento (a INT)"}), "application/json"));
  stop = true;
  trickler.join();
  EXPECT_EQ(r.status, 200) << r.body;
}

// Past its number of connections an address is turned away; another is not.
TEST(FrontTest, ConnectionsPerAddressAreBounded) {
  std::vector<std::unique_ptr<Stalled>> held;
  for (int i = 0; i < kFrontConnsPerAddress; ++i) {
    held.push_back(std::make_unique<Stalled>(
        Front().ApiPort(), "127.0.0.3",
        RequisitionHead(std::to_string(200 + i)) + "Content-Length: 1000\r\n\r\n{"));
    ASSERT_TRUE(held.back()->ok) << i;
  }
  const std::string get = "GET /v1/config/pegardados?token=" + std::string(kTokenF) +
                          " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  EXPECT_EQ(RawTls(Front().ApiPort(), get, "127.0.0.3").status, 503);
  EXPECT_EQ(RawTls(Front().ApiPort(), get, "127.0.0.4").status, 200);
}

// The upload is bound to the address of the delete before it: the client's
// address as the front saw it, which the service takes from the front alone.
TEST(FrontTest, TheServiceSeesTheClientsAddressFromTheFrontOnly) {
  FreshDatabase();
  const std::string zip = MakeZip({{"f.sql", "CREATE TABLE t (a INT);\n"}});
  const std::string del = "DELETE /v1/requisicoes/delete?token=" + std::string(kTokenF) +
                          " HTTP/1.1\r\nHost: x\r\n" + kAuth + "\r\n";
  const std::string boundary = "b0123";
  const std::string part = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           DbName("f") + ".zip\"\r\n\r\n" + zip + "\r\n--" + boundary + "--\r\n";
  auto upload = [&](const std::string& extra) {
    return "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
           "boundary=" +
           boundary + "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n" + extra +
           "\r\n" + part;
  };
  ASSERT_EQ(RawTls(Front().ApiPort(), del, "127.0.0.5").status, 200);
  // Through the front from another address: refused.
  EXPECT_EQ(RawTls(Front().ApiPort(), upload(""), "127.0.0.6").status, 403);
  // Straight to the service from another address, naming the right one:
  // the header is not the front's, and is ignored.
  EXPECT_EQ(RawHttp(FrontedCloud().ApiPort(),
                    upload("Connection: close\r\nX-Forwarded-For: 127.0.0.5\r\n"), "127.0.0.6")
                .status,
            403);
  // Through the front from the address of the delete: taken.
  Reply r = RawTls(Front().ApiPort(), upload(""), "127.0.0.5");
  EXPECT_EQ(r.status, 200) << r.body;
}

// The agent's own HTTP client (libcurl, its TLS checks and its headers):
// a requisition, then a full synchronisation's delete and upload.
TEST(FrontTest, TheAgentsRequisitionAndUploadPass) {
  syncora::test::ScopedSetting caFile("SYNCORA_CA_FILE", Cloud().Tls().caFile);
  FreshDatabase();
  auto shipped = syncora::service::ShippingRequest(
                     Front().ApiUrl(), kTokenF, "banco.local", DbName("f"), 7,
                     SqlBody({"CREATE TABLE agente (a INT)", "INSERT INTO agente VALUES (1)"}))
                     .Execute(syncora::service::Method::Post);
  EXPECT_EQ(shipped.StatusCode, 200) << shipped.Content;
  EXPECT_EQ(Rows(DbName("f"), "SELECT a FROM agente"),
            (std::vector<std::vector<std::string>>{{"1"}}));

  auto deleted = syncora::service::DeleteRequisitionsRequest(Front().ApiUrl(), kTokenF)
                     .Execute(syncora::service::Method::Delete);
  ASSERT_EQ(deleted.StatusCode, 200) << deleted.Content;
  const std::filesystem::path zip =
      std::filesystem::path(FrontedCloud().Options().dataDir) / (DbName("f") + ".zip");
  {
    std::ofstream out(zip, std::ios::binary);
    out << MakeZip({{DbName("f") + ".sql", "CREATE TABLE copia (a INT);\n"}});
  }
  auto uploaded = syncora::fullsync::UploadBackup(zip, Front().SyncUrl() + "v1/upload", {}, {});
  ASSERT_FALSE(uploaded.error) << uploaded.error.message;
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
}

}  // namespace
}  // namespace cloudtest
