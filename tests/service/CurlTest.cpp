// The shared libcurl handle: certificates are always verified, and the extra
// authority file is trusted together with the system's folder, not instead.
#include <curl/curl.h>
#include <gtest/gtest.h>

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

// Fetches url with the handle and returns libcurl's result.
CURLcode Fetch(CURL* h, const std::string& url) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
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

TEST_F(CurlTest, TheSystemFolderExists) {
  EXPECT_TRUE(std::filesystem::is_directory(SystemCaPath()));
}

}  // namespace
}  // namespace syncora::service
