// The shared libcurl handle: certificates are always verified, and the extra
// authority file is trusted together with the system's folder, not instead.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/Settings.h"
#include "service/Curl.h"
#include "support/TestCerts.h"
#include "support/TestHttpServer.h"

namespace syncora::service {
namespace {

using test::CertPair;
using test::HttpReply;
using test::TestCerts;
using test::TestHttpServer;

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Fetches url (or the address already set, when empty) with the handle and
// returns libcurl's result.
CURLcode Fetch(CURL* h, const std::string& url) {
  if (!url.empty()) curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  return curl_easy_perform(h);
}

struct Server {
  explicit Server(const CertPair& cert) : http(TestHttpServer::Scheme::Https, cert) {
    http.setHandler("GET", "/", HttpReply{200, {}, "ok"});
    http.start();
  }
  TestHttpServer http;
};

class CurlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("SYNCORA_CA_FILE");
    ReloadAppSettings();
  }
};

TEST_F(CurlTest, TheTestAuthorityIsTrustedOnlyThroughTheExtraFile) {
  Server good(TestCerts::Server());
  unsetenv("SYNCORA_CA_FILE");
  ReloadAppSettings();
  EXPECT_EQ(Fetch(NewCurlHandle().get(), good.http.url()), CURLE_PEER_FAILED_VERIFICATION);

  TestCerts::TrustTestAuthority();
  EXPECT_EQ(Fetch(NewCurlHandle().get(), good.http.url()), CURLE_OK);
}

TEST_F(CurlTest, BadCertificatesFailEvenWithTheAuthorityTrusted) {
  TestCerts::TrustTestAuthority();
  for (const CertPair* cert :
       {&TestCerts::Expired(), &TestCerts::WrongHost(), &TestCerts::UnknownAuthority()}) {
    Server bad(*cert);
    EXPECT_EQ(Fetch(NewCurlHandle().get(), bad.http.url()), CURLE_PEER_FAILED_VERIFICATION)
        << cert->certFile;
  }
}

TEST_F(CurlTest, ExtraFileAndSystemFolderAreTrustedAtOnce) {
  // The "system" folder here holds the other authority under its hashed name,
  // as /etc/ssl/certs holds the real ones.
  Server fromFile(TestCerts::Server());
  Server fromFolder(TestCerts::UnknownAuthority());
  for (Server* s : {&fromFile, &fromFolder}) {
    CurlHandle h = NewCurlHandle();
    TrustAuthorities(h.get(), TestCerts::CaFile(), TestCerts::OtherCaDir());
    EXPECT_EQ(Fetch(h.get(), s->http.url()), CURLE_OK) << s->http.url();
  }
}

TEST_F(CurlTest, AMissingAuthorityFileIsAnError) {
  setenv("SYNCORA_CA_FILE", (TestCerts::Folder() + "/missing.pem").c_str(), 1);
  ReloadAppSettings();
  Server good(TestCerts::Server());
  EXPECT_NE(Fetch(NewCurlHandle().get(), good.http.url()), CURLE_OK);
}

// Redirects may lead from http to https, never from https to http.
TEST_F(CurlTest, RedirectsNeverLeadFromHttpsToHttp) {
  TestCerts::TrustTestAuthority();
  TestHttpServer plain(TestHttpServer::Scheme::Http), secure;
  for (TestHttpServer* s : {&plain, &secure}) {
    s->setHandler("GET", "/end", HttpReply{200, {}, "ok"});
    s->start();
  }
  const struct {
    TestHttpServer* from;
    TestHttpServer* to;
    bool followed;
  } cases[] = {
      {&secure, &plain, false},
      {&secure, &secure, true},
      {&plain, &secure, true},
      {&plain, &plain, true},  // the update download folder is plain http by design
  };
  for (const auto& c : cases) {
    c.from->setHandler("GET", "/moved", HttpReply{302, {{"Location", c.to->url("/end")}}, ""});
    c.to->clearRequests();
    CurlHandle h = NewCurlHandle();
    SetUrl(h.get(), c.from->url("/moved"));
    curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
    const CURLcode rc = Fetch(h.get(), "");
    EXPECT_EQ(rc == CURLE_OK, c.followed) << c.from->url() << " -> " << c.to->url() << ": " << rc;
    const auto requests = c.to->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.path == "/end"; }),
              c.followed ? 1 : 0);
  }
  // A handle whose address was set without SetUrl follows to https only.
  CurlHandle h = NewCurlHandle();
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  plain.setHandler("GET", "/moved", HttpReply{302, {{"Location", plain.url("/end")}}, ""});
  plain.clearRequests();
  EXPECT_NE(Fetch(h.get(), plain.url("/moved")), CURLE_OK);
  EXPECT_EQ(plain.requestCount(), 1u);
}

TEST_F(CurlTest, TheSystemFolderExists) {
  EXPECT_TRUE(std::filesystem::is_directory(SystemCaPath()));
}

}  // namespace
}  // namespace syncora::service
