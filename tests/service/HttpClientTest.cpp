// The HTTP client that the service requests, the backup upload and the update
// download share, against a real HTTPS service on loopback: bodies made of
// text and files, answers handed to a sink, and one error kind per failure.
#include <gtest/gtest.h>

#include <stdexcept>

#include "service/HttpClient.h"
#include "support/ScratchFolder.h"
#include "support/TestCerts.h"
#include "support/TestHttpServer.h"

namespace syncora::service {
namespace {

using test::HttpReply;
using test::TestCerts;
using test::TestHttpServer;
using namespace std::chrono_literals;

// Each test starts with the test authority trusted and a running HTTPS loopback server. dir_ holds
// the files written for request bodies.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trust has to be in place before any request, otherwise the server's certificate fails
    // verification.
    TestCerts::TrustTestAuthority();
    server_.start();
  }

  // Writes the bytes into the scratch folder and returns the path in the form that file parts of a
  // body take.
  std::filesystem::path WriteFile(const QString& name, const std::string& bytes) {
    return dir_.Write(name, QByteArray::fromStdString(bytes)).toStdString();
  }

  TestHttpServer server_;
  test::ScratchFolder dir_;
};

TEST_F(HttpClientTest, BodyOfTextAndFilePartsArrivesWholeAndIsMeasuredFirst) {
  server_.setHandler("POST", "/up", HttpReply{201, {{"Content-Type", "text/plain"}}, "ok"});
  std::string file(300 * 1024, '\0');
  // Multiplying by 7, an odd number, cycles the bytes through all 256 values, zero included. Any
  // truncation or reordering of the file part therefore changes the body the server receives.
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
  HttpRequest request;
  request.method = Method::Post;
  request.url = server_.url("/up");
  request.headers = {"Content-Type: application/octet-stream"};
  // The body is sent in order: a text part, the file's contents, then another text part. Each part
  // gives either text or a path.
  request.body = {{"head|", {}}, {{}, WriteFile("part.bin", file)}, {"|tail", {}}};
  std::uint64_t measured = 0;
  std::int64_t lastSent = 0;
  // onStart reports the total before sending: here 5 + 307200 + 5 = 307210 bytes. That total must
  // match both the last progress count and the body the server stored.
  request.onStart = [&](std::uint64_t size) { measured = size; };
  request.onProgress = [&](const HttpProgress& p) { lastSent = p.sent; };

  const HttpResult r = Perform(request);
  ASSERT_TRUE(r.Answered()) << r.error.message;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.contentType, "text/plain");
  const std::string sent = "head|" + file + "|tail";
  EXPECT_EQ(measured, sent.size());
  EXPECT_EQ(lastSent, static_cast<std::int64_t>(sent.size()));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests().front().body, sent);
}

TEST_F(HttpClientTest, SinkReceivesTheAnswerWithItsStatus) {
  server_.setHandler("GET", "/file", HttpReply{200, {}, std::string(100000, 'z')});
  server_.setHandler("GET", "/missing", HttpReply{404, {}, "not here"});
  for (const auto& [path, status] : {std::pair{"/file", 200L}, std::pair{"/missing", 404L}}) {
    SCOPED_TRACE(path);
    std::string got;
    long seenStatus = 0;
    HttpRequest request;
    request.url = server_.url(path);
    request.sink = [&](long s, std::string_view piece) {
      seenStatus = s;
      got.append(piece);
    };
    const HttpResult r = Perform(request);
    ASSERT_TRUE(r.Answered()) << r.error.message;
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(seenStatus, status);
    // With a sink set, the result keeps no body. The 404's "not here" also goes to the sink, which
    // is why 8 bytes are expected.
    EXPECT_TRUE(r.body.empty());  // the sink had it
    EXPECT_EQ(got.size(), status == 200 ? 100000u : 8u);
  }
}

// Each failure comes back as its kind, whichever caller meets it.
TEST_F(HttpClientTest, EveryFailureHasItsKind) {
  server_.setHandler("GET", "/big", HttpReply{200, {}, std::string(5000, 'x')});
  // This answer comes after 3 seconds, so both the 500 ms silence bound and the 500 ms deadline
  // run out first.
  server_.setHandler("GET", "/slow", HttpReply{200, {}, "late", 3s});
  TestHttpServer untrusted(TestHttpServer::Scheme::Https, TestCerts::UnknownAuthority());
  untrusted.start();
  // The server is started only to get a real address and then stopped, so goneUrl points at a
  // closed port and the connection is refused.
  TestHttpServer gone(TestHttpServer::Scheme::Http);
  gone.start();
  const std::string goneUrl = gone.url("/");
  gone.stop();

  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> shape;
    HttpErrorKind kind;
  };
  const Case cases[] = {
      {"refused connection", [&](HttpRequest& r) { r.url = goneUrl; }, HttpErrorKind::Connect},
      {"unknown authority", [&](HttpRequest& r) { r.url = untrusted.url("/"); },
       HttpErrorKind::Tls},
      {"answer over the bound",
       [&](HttpRequest& r) {
         r.url = server_.url("/big");
         // The 4096-byte bound is below the 5000-byte answer, so reading stops with TooLarge.
         r.maxAnswerBytes = 4096;
       },
       HttpErrorKind::TooLarge},
      {"silence",
       [&](HttpRequest& r) {
         r.url = server_.url("/slow");
         r.silence = 500ms;
       },
       HttpErrorKind::TimedOut},
      {"deadline",
       [&](HttpRequest& r) {
         r.url = server_.url("/slow");
         r.deadline = 500ms;
       },
       HttpErrorKind::TimedOut},
      {"sink stops it",
       [&](HttpRequest& r) {
         r.url = server_.url("/big");
         // The exception thrown by the sink must come back as an Aborted result instead of leaving
         // Perform.
         r.sink = [](long, std::string_view) { throw std::runtime_error("disk full"); };
       },
       HttpErrorKind::Aborted},
      {"missing body file",
       [&](HttpRequest& r) {
         r.method = Method::Post;
         r.url = server_.url("/big");
         r.body = {{{}, dir_.File("absent.bin").toStdString()}};
       },
       HttpErrorKind::BodyMissing},
      {"line break in a header",
       [&](HttpRequest& r) {
         r.url = server_.url("/big");
         r.headers = {"X-Name: a\r\nX-Other: b"};
       },
       HttpErrorKind::Setup},
      {"line break in the user agent",
       [&](HttpRequest& r) {
         r.url = server_.url("/big");
         r.userAgent = "agent\n";
       },
       HttpErrorKind::Setup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    // The connect timeout is set before shape runs, so a case could still override it. It keeps a
    // case that hangs from stalling the loop.
    request.connectTimeout = 5s;
    c.shape(request);
    const HttpResult r = Perform(request);
    EXPECT_EQ(r.error.kind, c.kind) << r.error.message;
    EXPECT_FALSE(r.error.message.empty());
  }
  // Neither the missing file nor the bad header reached the service.
  for (const auto& seen : server_.requests()) EXPECT_NE(seen.method, "POST");
}

}  // namespace
}  // namespace syncora::service
