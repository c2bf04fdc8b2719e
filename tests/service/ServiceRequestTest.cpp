// Service requests against a real HTTPS service on loopback: what goes on the
// wire, how answers are read, and which failures are request errors.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <QString>
#include <cstdlib>
#include <memory>

#include "service/Endpoints.h"
#include "service/MemTable.h"
#include "service/ServiceRequest.h"
#include "support/TestCerts.h"
#include "support/TestHttpServer.h"

namespace syncora::service {
namespace {

using test::CertPair;
using test::HttpReply;
using test::TestCerts;
using test::TestHttpServer;
using namespace std::chrono_literals;

constexpr const char* kAuthorization =
    "Authorization: Basic bm9ydmlrOmt0NDE3MDkz";  // norvik:kt417093
constexpr std::size_t kMiB = 1 << 20;

std::string Compress(const std::string& coding, const std::string& data) {
  if (coding == "br") {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }
  // HTTP's "deflate" is the zlib format; gzip adds its own header (window bits + 16).
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, coding == "gzip" ? 15 + 16 : 15, 8,
               Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class ServiceRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCerts::TrustTestAuthority();
    server_.start();
  }

  ServiceRequest Request(const std::string& resource) {
    ServiceRequest r;
    r.SetBaseURL(server_.url("/v1/"));
    r.SetResource(resource);
    r.SetBasicAuth(kServiceUser, kServicePassword);
    return r;
  }

  void Answer(const std::string& path, HttpReply reply) {
    server_.setHandler("*", path, std::move(reply));
  }

  TestHttpServer server_;
};

// ---- forming the URL --------------------------------------------------------

TEST(QueryEncoding, ValuesAreEncodedByTheTable) {
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"x/y=z", "x%2Fy%3Dz"},
      {"a-b.c_d*e", "a-b.c_d*e"},
      {" 7 ", "+7+"},
      {"AZaz09", "AZaz09"},
      {"!\"#$%&'(),:;<>?@[\\]^`{|}~",
       "%21%22%23%24%25%26%27%28%29%2C%3A%3B%3C%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {"\t\x7F\xFF", "%09%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeQueryValue(c.value), c.encoded) << c.value;
}

TEST(UrlJoin, OneSlashBetweenBaseAndResource) {
  struct Case {
    std::string base, resource, url;
  } cases[] = {
      {"https://h/v1/", "config/pegardados", "https://h/v1/config/pegardados"},
      {"https://h/v1", "config/pegardados", "https://h/v1/config/pegardados"},
      {"https://h/v1", "/config", "https://h/v1/config"},
      {"https://h/v1/", "/config", "https://h/v1/config"},
      {"https://h/v1", "?a=1", "https://h/v1?a=1"},
      {"https://h/v1", "#top", "https://h/v1#top"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinUrl(c.base, c.resource), c.url) << c.base << " + " << c.resource;
}

TEST(FullUrl, BlankParametersAreDroppedAndTheRestKeepTheirOrder) {
  struct Case {
    const char* what;
    std::string resource;
    std::vector<std::pair<std::string, std::string>> params;
    std::string url;
  } cases[] = {
      {"token of spaces",
       "config",
       {{"token", "   "}, {"urlbanco", "db.host"}},
       "https://h/v1/config?urlbanco=db.host"},
      {"control characters only",
       "config",
       {{"token", "\t\r\n\x01"}, {"a", "1"}},
       "https://h/v1/config?a=1"},
      {"blank name", "config", {{" ", "x"}, {"a", "1"}}, "https://h/v1/config?a=1"},
      {"values are sent untrimmed",
       "config",
       {{"b", " 7 "}, {"a", "x y"}},
       "https://h/v1/config?b=+7+&a=x+y"},
      {"query already present",
       "config?k=v",
       {{"a", "1"}, {"b", "2"}},
       "https://h/v1/config?k=v&a=1&b=2"},
      {"nothing left", "config", {{"token", ""}}, "https://h/v1/config"},
  };
  for (const auto& c : cases) {
    ServiceRequest r;
    r.SetBaseURL("https://h/v1/");
    r.SetResource(c.resource);
    for (const auto& [n, v] : c.params) r.AddParameter(n, v);
    EXPECT_EQ(r.FullUrl(), c.url) << c.what;
  }
}

// ---- the request on the wire ------------------------------------------------

TEST_F(ServiceRequestTest, HeadersGoOutByteForByte) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port());
  const std::string shipping = R"({"sqls": [{"SQL":"c2VsZWN0IDE="}]})";
  struct Case {
    const char* what;
    Method method;
    std::string resource, contentType, accept, acceptEncoding, body;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> lines;  // request line and header lines, in wire order
  } cases[] = {
      {"configuration poll: Content-Type on a bodiless GET, token of spaces left out",
       Method::Get,
       "config/pegardados",
       "multipart/form-data",
       "*/*",
       "gzip, deflate, br",
       "",
       {{"token", "   "}, {"urlbanco", "banco.example"}},
       {"GET /v1/config/pegardados?urlbanco=banco.example HTTP/1.1", host,
        "Accept-Encoding: gzip, deflate, br", kAuthorization, "Content-Type: multipart/form-data",
        "Accept: */*", "Accept-Charset: utf-8, *;q=0.8"}},
      {"shipping: the multipart Content-Type wins over the JSON body",
       Method::Post,
       "requisicoes/sql",
       "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY",
       "*/*",
       "gzip, deflate, br",
       shipping,
       {{"token", "T1"}, {"urlbanco", "db"}, {"bancocliente", "cli"}, {"codreq", "42"}},
       {"POST /v1/requisicoes/sql?token=T1&urlbanco=db&bancocliente=cli&codreq=42 HTTP/1.1", host,
        "Accept-Encoding: gzip, deflate, br", kAuthorization,
        "Content-Type: multipart/form-data; boundary=X-INSOMNIA-BOUNDARY", "Accept: */*",
        "Accept-Charset: utf-8, *;q=0.8", "Content-Length: " + std::to_string(shipping.size())}},
      {"deletion: Content-Type on a bodiless DELETE",
       Method::Delete,
       "requisicoes/delete",
       "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY",
       "*/*",
       "gzip, deflate, br",
       "",
       {{"token", "T1"}},
       {"DELETE /v1/requisicoes/delete?token=T1 HTTP/1.1", host,
        "Accept-Encoding: gzip, deflate, br", kAuthorization,
        "Content-Type: multipart/form-data; boundary=X-INSOMNIA-BOUNDARY", "Accept: */*",
        "Accept-Charset: utf-8, *;q=0.8"}},
      {"update check: no Accept-Encoding when never set",
       Method::Get,
       "atualizacoes/checar",
       "application/x-www-form-urlencoded",
       "application/json",
       "",
       "",
       {{"programa", "SYNCORA"}, {"razaosocial", "Caf\xC3\xA9 & Bar"}},
       {"GET /v1/atualizacoes/checar?programa=SYNCORA&razaosocial=Caf%C3%A9+%26+Bar HTTP/1.1", host,
        kAuthorization, "Content-Type: application/x-www-form-urlencoded",
        "Accept: application/json", "Accept-Charset: utf-8, *;q=0.8"}},
      {"a body without a content type goes under its own media type; the default Accept",
       Method::Post,
       "x",
       "",
       ServiceRequest::kDefaultAccept,
       "",
       "{\"a\":1}",
       {},
       {"POST /v1/x HTTP/1.1", host, kAuthorization, "Content-Type: application/json",
        "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,",
        "Accept-Charset: utf-8, *;q=0.8", "Content-Length: 7"}},
      {"a blank body is not sent",
       Method::Post,
       "x",
       "",
       "*/*",
       "",
       " \r\n\t",
       {},
       {"POST /v1/x HTTP/1.1", host, kAuthorization, "Accept: */*",
        "Accept-Charset: utf-8, *;q=0.8", "Content-Length: 0"}},
  };
  for (const auto& c : cases) {
    server_.clearRequests();
    ServiceRequest r = Request(c.resource);
    if (!c.contentType.empty()) r.SetContentType(c.contentType);
    if (c.accept != ServiceRequest::kDefaultAccept) r.SetAccept(c.accept);
    if (!c.acceptEncoding.empty()) r.SetAcceptEncoding(c.acceptEncoding);
    if (!c.body.empty()) r.SetBody(c.body);
    for (const auto& [n, v] : c.params) r.AddParameter(n, v);
    EXPECT_EQ(r.Execute(c.method).StatusCode, 404) << c.what;
    ASSERT_EQ(server_.requestCount(), 1u) << c.what;
    const auto sent = server_.requests().front();
    std::vector<std::string> lines{sent.requestLine};
    lines.insert(lines.end(), sent.headerLines.begin(), sent.headerLines.end());
    EXPECT_EQ(lines, c.lines) << c.what;
    const bool bodySent = TrimBlank(c.body).size() > 0;
    EXPECT_EQ(sent.body, bodySent ? c.body : "") << c.what;
  }
}

TEST_F(ServiceRequestTest, BodyTravelsAsItsUtf8Bytes) {
  const std::string body = "{\"nome\":\"A\xC3\xA7\xC3\xA3o \xE2\x82\xAC\"}";  // Ação €
  ServiceRequest r = Request("x");
  r.SetBody(body);
  r.Execute(Method::Post);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests().front().body, body);
}

TEST_F(ServiceRequestTest, HeaderValuesWithLineBreaksAreRefused) {
  ServiceRequest r = Request("x");
  r.SetContentType("text/plain\r\nX-Injected: 1");
  EXPECT_THROW(r.Execute(Method::Get), RequestError);
  EXPECT_EQ(server_.requestCount(), 0u);
}

// ---- reading the answer -----------------------------------------------------

TEST_F(ServiceRequestTest, EveryStatusIsAnAnswerAndJsonIsLoadedAfterAnyStatus) {
  struct Case {
    const char* what;
    int status;
    std::string contentType, body;
    bool hasFields;
  } cases[] = {
      {"404 with an HTML page", 404, "text/html", "<html><body>Not here</body></html>", false},
      {"200 with an empty array", 200, "application/json", "[]", false},
      {"500 with a JSON object", 500, "application/json", "{\"msgretorno\":\"erro\"}", true},
      {"200 with plain text", 200, "text/plain", "OK", false},
      {"204 without a body", 204, "", "", false},
  };
  for (const auto& c : cases) {
    HttpReply reply{c.status, {}, c.body};
    if (!c.contentType.empty()) reply.headers.push_back({"Content-Type", c.contentType});
    Answer("/v1/answer", reply);
    MemTable table;
    ServiceRequest r = Request("answer");
    r.SetTable(&table);
    ServiceResponse resp = r.Execute(Method::Get);
    EXPECT_EQ(resp.StatusCode, c.status) << c.what;
    EXPECT_EQ(resp.Content, c.body) << c.what;
    EXPECT_EQ(table.HasFields(), c.hasFields) << c.what;
    if (!c.hasFields) {
      EXPECT_THROW(table.AsString("banco"), FieldNotFound) << c.what;
    }
  }
}

TEST_F(ServiceRequestTest, ConfigurationMembersReadAsText) {
  Answer(
      "/v1/config/pegardados",
      {200,
       {{"Content-Type", "application/json"}},
       R"({"conectbanco":true,"conectstr":"true","pacote":100,"banco":null,"tempocriareq":"60000","errobanco":""})"});
  MemTable table;
  ServiceRequest r = Request("config/pegardados");
  r.SetTable(&table);
  ASSERT_EQ(r.Execute(Method::Get).StatusCode, 200);
  EXPECT_EQ(table.AsString("conectbanco"), "True");
  EXPECT_EQ(table.AsString("conectstr"), "true");
  EXPECT_EQ(table.AsString("pacote"), "100");
  EXPECT_EQ(table.AsString("banco"), "");
  EXPECT_EQ(table.AsInteger("tempocriareq"), 60000);
  EXPECT_THROW(table.AsString("msgretorno"), FieldNotFound);
}

TEST_F(ServiceRequestTest, InvalidJsonIsALoadErrorNotARequestError) {
  Answer("/v1/answer", {200, {{"Content-Type", "application/json"}}, "{\"banco\": \"x\""});
  MemTable table;
  ServiceRequest r = Request("answer");
  r.SetTable(&table);
  try {
    r.Execute(Method::Get);
    FAIL() << "no load error";
  } catch (const RequestError& e) {
    FAIL() << "a request error: " << e.what();
  } catch (const LoadError&) {
  }
  EXPECT_FALSE(table.HasFields());
  // Without a table the same answer is simply content.
  EXPECT_EQ(Request("answer").Execute(Method::Get).Content, "{\"banco\": \"x\"");
}

TEST_F(ServiceRequestTest, CompressedAnswersAreDecoded) {
  const std::string json = R"({"msgretorno":"OK","banco":"cliente_01"})";
  for (std::string coding : {"gzip", "deflate", "br"}) {
    for (bool asked : {true, false}) {
      Answer("/v1/z", {200,
                       {{"Content-Type", "application/json"}, {"Content-Encoding", coding}},
                       Compress(coding, json)});
      ServiceRequest r = Request("z");
      if (asked) r.SetAcceptEncoding("gzip, deflate, br");
      MemTable table;
      r.SetTable(&table);
      EXPECT_EQ(r.Execute(Method::Get).Content, json)
          << coding << (asked ? " asked" : " not asked");
      EXPECT_EQ(table.AsString("banco"), "cliente_01") << coding;
    }
  }
}

TEST_F(ServiceRequestTest, ContentIsDecodedByTheAnswersCharset) {
  struct Case {
    std::string contentType, bytes, text;
  } cases[] = {
      {"application/json; charset=ISO-8859-1",
       "{\"m\":\"Configura\xE7\xF5"
       "es\"}",
       "{\"m\":\"Configura\xC3\xA7\xC3\xB5"
       "es\"}"},
      {"text/plain;charset=\"latin1\"", "Jo\xE3o", "Jo\xC3\xA3o"},
      {"text/plain; charset=windows-1252", "\x80 \x93x\x94 \xE9",
       "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D \xC3\xA9"},
      {"application/json", "{\"m\":\"A\xC3\xA7\xC3\xA3o\"}", "{\"m\":\"A\xC3\xA7\xC3\xA3o\"}"},
      {"application/json; charset=utf-8", "\xEF\xBB\xBF{}",
       "{}"},  // the byte order mark is not text
      {"text/plain",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // invalid UTF-8 becomes U+FFFD
      {"text/plain; charset=no-such-charset", "\xC3\xA9", "\xC3\xA9"},
      // Beyond Qt's own converters: the system's (the euro sign sits at
      // 0xA4 in ISO-8859-15, the s with caron at 0x9A in windows-1250).
      {"text/plain; charset=ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"text/plain; charset=windows-1250", "\x9A", "\xC5\xA1"},
  };
  for (const auto& c : cases) {
    Answer("/v1/text", {200, {{"Content-Type", c.contentType}}, c.bytes});
    EXPECT_EQ(Request("text").Execute(Method::Get).Content, c.text) << c.contentType;
  }
}

TEST(AnswerText, Utf8IsKeptWhenCleanAndRepairedWhenNot) {
  for (std::string clean : {"", "plain", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xEF\xBF\xBD"})
    EXPECT_EQ(DecodeAnswerText(clean, "application/json"), clean);
  for (std::string broken :
       {"\xC0\xAF", "\xED\xA0\x80", "x\xE2\x82", "\xF4\x90\x80\x80", "\x80", "\xFE"}) {
    std::string text = DecodeAnswerText(broken, "");
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << broken;
    EXPECT_EQ(
        QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8().toStdString(),
        text);
  }
}

TEST(AnswerText, DecodedByTheCharsetOfItsContentType) {
  const struct {
    std::string contentType, bytes, utf8;
  } cases[] = {
      {"application/json", "n\xc3\xa3o", "n\xc3\xa3o"},
      {"", "n\xc3\xa3o", "n\xc3\xa3o"},
      {"application/json; charset=utf-8", "\xef\xbb\xbf{}", "{}"},
      {"application/json; charset=ISO-8859-1", "n\xe3o", "n\xc3\xa3o"},
      {"text/plain;CHARSET=\"latin1\"", "a\xe7\xe3o", "a\xc3\xa7\xc3\xa3o"},
      {"text/plain; format=flowed; charset = windows-1252", "\x80 5", "\xe2\x82\xac 5"},
      {"application/json; charset=no-such-charset", "n\xc3\xa3o", "n\xc3\xa3o"},
      {"application/x-charset-json", "n\xc3\xa3o", "n\xc3\xa3o"},
      {"application/json; charset=utf-8", "bad \xff end", "bad \xef\xbf\xbd end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(DecodeAnswerText(c.bytes, c.contentType), c.utf8);
  }
}

TEST_F(ServiceRequestTest, RedirectsAreFollowedAndOnlyTheLastAnswerCounts) {
  Answer("/v1/old",
         {302, {{"Location", "/v1/new"}, {"Content-Type", "text/html"}}, "<p>moved</p>"});
  Answer("/v1/new", {200, {{"Content-Type", "application/json"}}, "{\"a\":\"1\"}"});
  ServiceResponse resp = Request("old").Execute(Method::Get);
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(resp.Content, "{\"a\":\"1\"}");
  ASSERT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(server_.requests()[1].path, "/v1/new");
  EXPECT_EQ(server_.requests()[1].Header("Authorization"), "Basic bm9ydmlrOmt0NDE3MDkz");
}

TEST_F(ServiceRequestTest, AFailedAnswerIsNotRepeated) {
  Answer("/v1/x", {500, {}, "boom"});
  EXPECT_EQ(Request("x").Execute(Method::Post).StatusCode, 500);
  EXPECT_EQ(server_.requestCount(), 1u);
}

// ---- request errors ---------------------------------------------------------

void ExpectRequestError(ServiceRequest& r, Method m, const std::string& what) {
  try {
    r.Execute(m);
    ADD_FAILURE() << what << ": no request error";
  } catch (const RequestError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("REST request failed: ", 0), 0u) << e.what();
    EXPECT_GT(std::string(e.what()).size(), std::string("REST request failed: ").size()) << what;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": another failure: " << e.what();
  }
}

TEST_F(ServiceRequestTest, TimeOutIsARequestError) {
  Answer("/v1/slow", {200, {}, "late", 60s});
  ServiceRequest r = Request("slow");
  r.SetTimeout(300ms);
  ExpectRequestError(r, Method::Get, "time-out");
  EXPECT_EQ(server_.requestCount(), 1u);  // one attempt
}

// The shipping request gives 10 s to connect and 10 s to any silence, not to
// the whole transfer: a requisition that moves slowly but steadily for longer
// gets through; a service that falls silent fails it.
TEST_F(ServiceRequestTest, ShippingIsBoundedBySilenceNotByLength) {
  Answer("/v1/requisicoes/sql", {200, {{"Content-Type", "application/json"}}, "{\"ok\":1}"});
  // 16 KiB every 25 ms: 8 MiB take at least 12.8 s to arrive.
  server_.setReadPace(16 * 1024, 25ms);
  const std::string body(8 * kMiB, 'A');
  ServiceRequest slow = ShippingRequest(server_.url("/v1/"), "T", "u", "b", 1, body);
  EXPECT_EQ(slow.Execute(Method::Post).StatusCode, 200);
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].bodySize, body.size());

  server_.setReadPace(0, 0ms);
  Answer("/v1/requisicoes/sql", {200, {}, "late", 60s});
  ServiceRequest silent = ShippingRequest(server_.url("/v1/"), "T", "u", "b", 2, "{}");
  ExpectRequestError(silent, Method::Post, "silence");
  EXPECT_EQ(server_.requestCount(), 2u);
}

// A redirect never leads an https request to plain http: the credentials and
// a requisition's statements would travel in clear text. Only a GET follows
// one at all; for the others the redirect is the answer.
TEST_F(ServiceRequestTest, RedirectsNeverLeaveHttps) {
  TestHttpServer plain(TestHttpServer::Scheme::Http);
  plain.setFallback([](const test::RecordedRequest&) { return HttpReply{200, {}, "{}"}; });
  plain.start();
  const struct {
    int status;
    Method method;
  } cases[] = {{301, Method::Get},  {308, Method::Get},  {302, Method::Post},  {303, Method::Post},
               {307, Method::Post}, {308, Method::Post}, {307, Method::Delete}};
  for (const auto& c : cases) {
    Answer("/v1/moved", {c.status, {{"Location", plain.url("/v1/requisicoes/sql")}}, ""});
    ServiceRequest r = Request("moved");
    r.SetBody("{\"sqls\": []}");
    if (c.method == Method::Get) {
      ExpectRequestError(r, c.method, "redirect to http " + std::to_string(c.status));
    } else {
      EXPECT_EQ(r.Execute(c.method).StatusCode, c.status);
    }
  }
  plain.stop();
  EXPECT_EQ(plain.requestCount(), 0u);
}

TEST_F(ServiceRequestTest, ConnectionRefusedIsARequestError) {
  TestHttpServer gone;
  gone.start();
  const std::string url = gone.url("/v1/");
  gone.stop();
  ServiceRequest r;
  r.SetBaseURL(url);
  r.SetResource("config/pegardados");
  ExpectRequestError(r, Method::Get, "connection refused");
}

TEST_F(ServiceRequestTest, CertificatesThatDoNotVerifyAreRequestErrors) {
  struct Case {
    const char* what;
    CertPair cert;
  } cases[] = {
      {"expired", TestCerts::Expired()},
      {"wrong host name", TestCerts::WrongHost()},
      {"unknown authority", TestCerts::UnknownAuthority()},
  };
  for (const auto& c : cases) {
    TestHttpServer bad(TestHttpServer::Scheme::Https, c.cert);
    bad.setHandler("*", "/v1/x", HttpReply{200, {}, "{}"});
    bad.start();
    ServiceRequest r;
    r.SetBaseURL(bad.url("/v1/"));
    r.SetResource("x");
    r.SetBasicAuth(kServiceUser, kServicePassword);
    ExpectRequestError(r, Method::Get, c.what);
    bad.stop();
    EXPECT_EQ(bad.requestCount(), 0u) << c.what << ": the credentials reached an unverified server";
  }
}

TEST_F(ServiceRequestTest, AnswersAreBoundedTo64MiB) {
  constexpr std::uint64_t kStreamed = 1024 * kMiB;  // far more than any answer may hold
  struct Case {
    const char* what;
    bool ok;
    std::function<HttpReply()> reply;
  } cases[] = {
      {"exactly 64 MiB", true,
       [] {
         return HttpReply{200, {{"Content-Type", "text/plain"}}, std::string(64 * kMiB, 'x')};
       }},
      {"64 MiB + 1 with a Content-Length", false,
       [] {
         HttpReply r{200, {{"Content-Length", std::to_string(64 * kMiB + 1)}}, ""};
         r.stream = [left = 64 * kMiB + 1](std::string& chunk) mutable {
           if (left == 0) return false;
           chunk.assign(std::min<std::size_t>(left, kMiB), 'x');
           left -= chunk.size();
           return true;
         };
         return r;
       }},
      {"a gzip answer that inflates past 64 MiB", false,
       [] {
         return HttpReply{200,
                          {{"Content-Encoding", "gzip"}},
                          Compress("gzip", std::string(64 * kMiB + 1, '\0'))};
       }},
  };
  for (const auto& c : cases) {
    Answer("/v1/big", c.reply());
    ServiceRequest r = Request("big");
    if (c.ok) {
      EXPECT_EQ(r.Execute(Method::Get).Content.size(), 64 * kMiB) << c.what;
    } else {
      ExpectRequestError(r, Method::Get, c.what);
    }
  }

  // Without a length the transfer is broken off as soon as the bound is passed.
  auto produced = std::make_shared<std::atomic<std::uint64_t>>(0);
  HttpReply endless{200, {{"Content-Type", "text/plain"}}, ""};
  endless.stream = [produced](std::string& chunk) {
    if (*produced >= kStreamed) return false;
    chunk.assign(kMiB, 'x');
    *produced += kMiB;
    return true;
  };
  Answer("/v1/endless", endless);
  ServiceRequest r = Request("endless");
  ExpectRequestError(r, Method::Get, "an answer without length");
  EXPECT_LT(produced->load(), kStreamed);
}

}  // namespace
}  // namespace syncora::service
