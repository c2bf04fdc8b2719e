// The shared test service records requests exactly as they came: other test
// programs rely on it to see headers in wire order and chunked uploads.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "service/Curl.h"
#include "support/TestCerts.h"
#include "support/TestHttpServer.h"

namespace syncora::test {
namespace {

using namespace std::chrono_literals;

struct Upload {
  std::string data;
  size_t pos = 0;
};

size_t ReadUpload(char* out, size_t size, size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t n = std::min(size * count, std::min<size_t>(u->data.size() - u->pos, 1000));
  std::memcpy(out, u->data.data() + u->pos, n);
  u->pos += n;
  return n;
}

size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// POSTs `body` with the given extra header lines; chunked when asked.
std::string Post(const std::string& url, const std::string& body, std::vector<std::string> lines,
                 bool chunked) {
  service::CurlHandle h = service::NewCurlHandle();
  curl_slist* headers = nullptr;
  if (chunked) lines.push_back("Transfer-Encoding: chunked");
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());
  Upload upload{body};
  std::string answer;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  if (chunked) {
    curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(h.get(), CURLOPT_READDATA, &upload);
  } else {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Keep);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(h.get());
  curl_slist_free_all(headers);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  return answer;
}

TEST(TestHttpServer, RecordsRequestsAsTheyArrived) {
  TestCerts::TrustTestAuthority();
  const std::string body(5000, 'b');
  for (auto scheme : {TestHttpServer::Scheme::Https, TestHttpServer::Scheme::Http}) {
    for (bool chunked : {false, true}) {
      TestHttpServer server(scheme);
      server.setHandler("POST", "/up", [](const RecordedRequest& r) {
        return HttpReply{
            201, {{"X-Seen", std::to_string(r.body.size())}}, "size " + std::to_string(r.bodySize)};
      });
      server.start();
      ASSERT_EQ(server.url("/up").rfind(
                    scheme == TestHttpServer::Scheme::Https ? "https://" : "http://", 0),
                0u);
      EXPECT_EQ(Post(server.url("/up?x=1"), body,
                     {"X-B: 1", "X-A: 2", "X-B: 3", "Expect: 100-continue"}, chunked),
                "size 5000");
      ASSERT_TRUE(server.waitForRequests(1));
      const RecordedRequest r = server.requests().front();
      EXPECT_TRUE(r.complete);
      EXPECT_EQ(r.requestLine, "POST /up?x=1 HTTP/1.1");
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.path, "/up");
      EXPECT_EQ(r.query, "x=1");
      EXPECT_EQ(r.body, body);
      EXPECT_EQ(r.HeaderCount("x-b"), 2);
      std::vector<std::string> custom;
      for (const auto& line : r.headerLines)
        if (line.rfind("X-", 0) == 0) custom.push_back(line);
      EXPECT_EQ(custom, (std::vector<std::string>{"X-B: 1", "X-A: 2", "X-B: 3"}));
      // The raw record is the head as sent plus the body bytes with their framing.
      const std::string head = r.raw.substr(0, r.raw.find("\r\n\r\n") + 4);
      EXPECT_EQ(head.rfind(r.requestLine + "\r\n", 0), 0u);
      EXPECT_EQ(r.raw.size() > head.size() + body.size(), chunked);
      EXPECT_EQ(r.Header("Transfer-Encoding"), chunked ? "chunked" : "");
    }
  }
}

TEST(TestHttpServer, CapsRecordedBodiesButCountsThemWhole) {
  TestHttpServer server(TestHttpServer::Scheme::Http);
  server.setMaxRecordedBody(10);
  server.start();
  Post(server.url("/big"), std::string(100000, 'z'), {}, true);
  ASSERT_TRUE(server.waitForRequests(1));
  const RecordedRequest r = server.requests().front();
  EXPECT_EQ(r.body, std::string(10, 'z'));
  EXPECT_EQ(r.bodySize, 100000u);
  EXPECT_EQ(r.raw.size(), r.raw.find("\r\n\r\n") + 4 + 10);
}

TEST(TestHttpServer, StopEndsAnswersThatAreStillWaiting) {
  TestHttpServer server(TestHttpServer::Scheme::Http);
  server.setHandler("GET", "/slow", HttpReply{200, {}, "late", 3600s});
  server.start();
  std::thread client([&] {
    service::CurlHandle h = service::NewCurlHandle();
    curl_easy_setopt(h.get(), CURLOPT_URL, server.url("/slow").c_str());
    std::string answer;
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    EXPECT_NE(curl_easy_perform(h.get()), CURLE_OK);  // the connection ends without an answer
  });
  ASSERT_TRUE(server.waitForRequests(1));
  server.stop();
  client.join();
}

}  // namespace
}  // namespace syncora::test
