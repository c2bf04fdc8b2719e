// Bounds: a body is weighed (credentials, route, announced size) before it
// is read; routes other than the upload and the requisition take no body; a
// few idle or half-sent connections cannot hold a port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "CloudFixture.h"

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
       "POST /v1/requisicoes/sql?token=TOK-A&codreq=1 HTTP/1.1\r\nHost: x\r\n" + big +
           "Content-Type: application/json\r\n\r\n",
       401},
      {"requisition with an unknown token",
       "POST /v1/requisicoes/sql?token=NADA&codreq=1 HTTP/1.1\r\nHost: x\r\n" + kAuth + big +
           "\r\n",
       403},
      {"requisition over its limit",
       "POST /v1/requisicoes/sql?token=TOK-A&codreq=1 HTTP/1.1\r\nHost: x\r\n" + kAuth + big +
           "\r\n",
       413},
      {"chunked requisition without credentials",
       "POST /v1/requisicoes/sql?token=TOK-A&codreq=1 HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       401},
      {"unknown path with credentials",
       "POST /v1/nada HTTP/1.1\r\nHost: x\r\n" + kAuth + big + "\r\n", 413},
      {"configuration with a body",
       "GET /v1/config/pegardados?token=TOK-A HTTP/1.1\r\nHost: x\r\n" + kAuth + big + "\r\n", 413},
      {"delete with a chunked body",
       "DELETE /v1/requisicoes/delete?token=TOK-A HTTP/1.1\r\nHost: x\r\n" + kAuth +
           "Transfer-Encoding: chunked\r\n\r\n",
       413},
      {"another method on the upload's path",
       "PUT /sync/v1/upload HTTP/1.1\r\nHost: x\r\n" + big + "\r\n", 413},
      {"compressed requisition",
       "POST /v1/requisicoes/sql?token=TOK-A&codreq=1 HTTP/1.1\r\nHost: x\r\n" + kAuth +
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

TEST(BoundsTest, TheUpdatePortTakesNoBody) {
  auto cli = ApiClient(true);
  cli->set_basic_auth("norvik", "kt417093");
  Reply r = Send(cli->Post("/v1/atualizacoes/checar?programa=SYNCORA&versao=20230101",
                           std::string(100 * 1024, 'x'), "application/octet-stream"));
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
  EXPECT_EQ(answered(ApiClient(), "/v1/config/pegardados?token=TOK-A"), 200);
  EXPECT_EQ(answered(ApiClient(true), "/v1/atualizacoes/checar?programa=X&versao=20230101"), 200);
  httplib::Client plain("127.0.0.1", Cloud().DownloadPort());
  plain.set_read_timeout(30, 0);
  auto res = plain.Get("/Arquivos/Update/syncora/2024.01.01/Syncora.zip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace cloudtest
