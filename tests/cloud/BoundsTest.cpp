// Bounds: a body is weighed (credentials, route, announced size) before it
// is read; routes other than the upload and the requisition take no body; a
// few idle or half-sent connections cannot hold a port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "CloudFixture.h"
#include "support/ScratchFolder.h"

namespace cloudtest {
namespace {

const std::string kAuth = "Authorization: Basic bm9ydmlrOmt0NDE3MDkz\r\n";  // norvik:kt417093

// Headers that announce a gigabyte, and no body at all: a service that
// tried to read it would wait for its read time-out and answer otherwise.
TEST(BoundsTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  const std::string big = "Content-Length: 1073741824\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"requisition without credentials",
       "POST /v1/requisicoes/sql?token=" + std::string(kTokenA) +
           "&codreq=1 HTTP/1.1\r\nHost: x\r\n" + big + "Content-Type: application/json\r\n\r\n",
       401},
      {"requisition with an unknown token",
       "POST /v1/requisicoes/sql?token=NADA&codreq=1 HTTP/1.1\r\nHost: x\r\n" + kAuth + big +
           "\r\n",
       403},
      {"requisition over its limit",
       "POST /v1/requisicoes/sql?token=" + std::string(kTokenA) +
           "&codreq=1 HTTP/1.1\r\nHost: x\r\n" + kAuth + big + "\r\n",
       413},
      {"chunked requisition without credentials",
       "POST /v1/requisicoes/sql?token=" + std::string(kTokenA) +
           "&codreq=1 HTTP/1.1\r\nHost: x\r\n"
           "Transfer-Encoding: chunked\r\n\r\n",
       401},
      {"unknown path with credentials",
       "POST /v1/nada HTTP/1.1\r\nHost: x\r\n" + kAuth + big + "\r\n", 413},
      {"configuration with a body",
       "GET /v1/config/pegardados?token=" + std::string(kTokenA) + " HTTP/1.1\r\nHost: x\r\n" +
           kAuth + big + "\r\n",
       413},
      {"delete with a chunked body",
       "DELETE /v1/requisicoes/delete?token=" + std::string(kTokenA) + " HTTP/1.1\r\nHost: x\r\n" +
           kAuth + "Transfer-Encoding: chunked\r\n\r\n",
       413},
      {"another method on the upload's path",
       "PUT /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + big + "\r\n", 413},
      {"compressed requisition",
       "POST /v1/requisicoes/sql?token=" + std::string(kTokenA) +
           "&codreq=1 HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Content-Length: 100\r\nContent-Encoding: gzip\r\n\r\n",
       415},
      {"compressed upload",
       "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
       "Content-Encoding: gzip\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n",
       415},
      {"chunked upload",
       "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
       411},
      {"upload over its limit",
       "POST /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + big +
           "Content-Type: multipart/form-data; boundary=b\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = RawHttps(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The download port takes no body at all, not even on a known path.
  Reply d = RawHttp(
      Cloud().DownloadPort(),
      "GET /Arquivos/Update/syncora/2024.01.01/Syncora.zip HTTP/1.1\r\nHost: x\r\n" + big + "\r\n");
  EXPECT_EQ(d.status, 413) << d.body;
}

// The refusal comes before the body is read: the request announces one and
// waits for the answer without sending it (a client that sends it anyway
// would race the service's close, which resets a connection with unread
// bytes; behind the front server nginx takes such bodies off).
TEST(BoundsTest, TheUpdatePortTakesNoBody) {
  Reply r = RawTls(Cloud().UpdatePort(),
                   "POST /v1/atualizacoes/checar?programa=SYNCORA&versao=20230101 HTTP/1.1\r\n"
                   "Host: x\r\n" +
                       kAuth +
                       "Content-Type: application/octet-stream\r\nContent-Length: 102400\r\n\r\n");
  EXPECT_EQ(r.status, 413) << r.body;
}

// Connections that never finish a request occupy a worker each until the
// read time-out (far longer here than the client's own time-out).
TEST(BoundsTest, IdleAndHalfSentConnectionsDoNotStallAPort) {
  std::vector<int> idle;
  for (int port : {Cloud().ApiPort(), Cloud().UpdatePort(), Cloud().DownloadPort()}) {
    for (int i = 0; i < 16; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      // Half of them start a request (or a TLS hello) and stop.
      if (i % 2) (void)!::send(fd, "GET /v1/con", 11, MSG_NOSIGNAL);
      idle.push_back(fd);
    }
  }
  auto answered = [](std::unique_ptr<httplib::SSLClient> cli, const char* path) {
    cli->set_read_timeout(30, 0);
    cli->set_connection_timeout(30, 0);
    cli->set_basic_auth("norvik", "kt417093");
    return Send(cli->Get(path)).status;
  };
  EXPECT_EQ(answered(ApiClient(), ("/v1/config/pegardados?token=" + std::string(kTokenA)).c_str()),
            200);
  EXPECT_EQ(answered(ApiClient(true), "/v1/atualizacoes/checar?programa=X&versao=20230101"), 200);
  httplib::Client plain("127.0.0.1", Cloud().DownloadPort());
  plain.set_read_timeout(30, 0);
  auto res = plain.Get("/Arquivos/Update/syncora/2024.01.01/Syncora.zip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  for (int fd : idle) ::close(fd);
}

// A service of its own that allows one refusal per address and second.
struct StrictService {
  syncora::cloud::Log log;
  syncora::test::ScratchFolder data;
  const std::string dataDir = data.Path().toStdString();
  std::unique_ptr<CloudService> service;
  StrictService() {
    log.SetEcho(false);
    syncora::cloud::ServiceOptions o = BaseOptions(dataDir);
    o.stateDb = DbName("estrito_estado");
    o.refusalsPerSecond = 1;
    syncora::cloud::Registry r;
    r.AddSpec(std::string(kToken) + "=" + DbName("estrito"));
    service = std::make_unique<CloudService>(o, r, log);
    service->Start();
  }
  ~StrictService() { service->Stop(); }
  static constexpr const char* kToken = "TOK-estrito-hV3kQ9zL2xW7pN4m";
};

// Guessing tokens or database names from one address: after a refusal or
// two, that address is answered 429 for a while; other addresses are not.
TEST(BoundsTest, RefusalsArePacedPerAddress) {
  StrictService strict;
  const int port = strict.service->ApiPort();
  auto config = [&](const std::string& token, const std::string& from) {
    return RawHttps("GET /v1/config/pegardados?token=" + token +
                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kAuth + "\r\n",
                    from, port)
        .status;
  };
  struct Case {
    const char* name;
    std::function<int(int)> attempt;  // one guess, numbered
  } cases[] = {
      {"tokens",
       [&](int i) {
         return config("TOK-palpite-" + std::to_string(i) + "-xxxxxxxxxxxx", "127.0.0.3");
       }},
      {"database names",
       [&](int i) {
         return Upload(DbName("palpite" + std::to_string(i)) + ".zip",
                       MakeZip({{"a.sql", "DO 1;"}}), {"{multipart}"}, "127.0.0.4", port)
             .status;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each guess takes far less than the second that refills the allowance.
    std::vector<int> statuses;
    for (int i = 0; i < 50 && (statuses.empty() || statuses.back() != 429); ++i)
      statuses.push_back(c.attempt(i));
    ASSERT_EQ(statuses.back(), 429);
    EXPECT_NE(statuses.front(), 429);
  }
  // Another address is served as ever.
  EXPECT_EQ(config(StrictService::kToken, "127.0.0.5"), 200);
}

}  // namespace
}  // namespace cloudtest
