#pragma once
// An in-process HTTP or HTTPS service on a loopback port for tests. Handlers
// are registered by method and path; every request is recorded exactly as it
// arrived on the wire (request line, header lines in wire order with their
// duplicates, body bytes), which cpp-httplib cannot give.
//
// One request per connection: every answer carries "Connection: close".
//
//   TestHttpServer server;                     // HTTPS with TestCerts::Server()
//   server.setHandler("GET", "/v1/x", {200, {{"Content-Type", "application/json"}}, "{}"});
//   server.start();
//   ... request server.url("/v1/x") ...
//   server.waitForRequests(1);
//   auto r = server.requests().front();

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TestCerts.h"

namespace syncora::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string raw;          // the bytes as they arrived, head and body (body part capped)
  std::string requestLine;  // e.g. "GET /v1/x?a=b HTTP/1.1"
  std::vector<std::string> headerLines;     // wire order, duplicates kept, without the CRLF
  std::string method, target, path, query;  // target = path ["?" query]
  HeaderList headers;                       // headerLines split at the first ":", value trimmed
  std::string body;                         // body bytes, chunked framing removed (capped)
  std::uint64_t bodySize = 0;               // full body size, also beyond the cap
  bool complete = false;                    // false: the client broke off before the end

  // First value of a header, ignoring the name's letter case; "" when absent.
  std::string Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  HeaderList headers;  // sent in this order; Content-Length and Connection are added unless given
  std::string body;
  std::chrono::milliseconds delay{0};  // waited after the request has arrived, before the answer
  // A body made while sending (e.g. a very large one): called until it returns
  // false, each chunk sent as it comes. Without a Content-Length header of the
  // handler's, the end of the connection ends the body.
  std::function<bool(std::string& chunk)> stream;
};

class TestHttpServer {
 public:
  enum class Scheme { Http, Https };
  using Handler = std::function<HttpReply(const RecordedRequest&)>;

  explicit TestHttpServer(Scheme scheme = Scheme::Https, CertPair cert = TestCerts::Server());
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Listens on 127.0.0.1 on a free port. Throws std::runtime_error on failure.
  void start();
  // Ends every connection and waits for the serving threads. Idempotent.
  void stop();

  int port() const;
  // scheme://127.0.0.1:port + path
  std::string url(std::string_view path = "/") const;

  // Method "*" matches every method. The path is matched without the query.
  // Unmatched requests get the fallback, by default 404 "not found".
  void setHandler(std::string method, std::string path, HttpReply reply);
  void setHandler(std::string method, std::string path, Handler handler);
  void setFallback(Handler handler);
  // Keeps at most this many body bytes per recorded request (raw and body).
  void setMaxRecordedBody(std::size_t bytes);
  // Reads requests slowly but steadily, as a slow line would carry them: at
  // most `bytes` at a time, one read every `every`, with a receive buffer of
  // about that size. Applies to connections accepted afterwards.
  void setReadPace(std::size_t bytes, std::chrono::milliseconds every);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  void clearRequests();
  // Waits until at least n requests have been recorded; false after timeout.
  bool waitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace syncora::test
