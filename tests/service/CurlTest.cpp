// The shared libcurl handle: certificates are always verified, and the extra
// authority file is trusted together with the system's folder, not instead.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/Settings.h"
#include "service/Curl.h"
#include "service/TrustStore.h"
#include "support/ScopedSetting.h"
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
  // Every test starts without an extra authority file.
  test::ScopedSetting noCaFile_{"SYNCORA_CA_FILE"};
};

TEST_F(CurlTest, TheTestAuthorityIsTrustedOnlyThroughTheExtraFile) {
  Server good(TestCerts::Server());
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
  test::ScopedSetting missing("SYNCORA_CA_FILE", TestCerts::Folder() + "/missing.pem");
  Server good(TestCerts::Server());
  EXPECT_NE(Fetch(NewCurlHandle().get(), good.http.url()), CURLE_OK);
}

// The first certificate of a PEM file, as DER (the form the system's store
// hands over).
std::string Der(const std::string& pemFile) {
  std::string der;
  if (FILE* f = std::fopen(pemFile.c_str(), "rb")) {
    if (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      unsigned char* out = nullptr;
      const int n = i2d_X509(cert, &out);
      if (n > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
      OPENSSL_free(out);
      X509_free(cert);
    }
    std::fclose(f);
  }
  return der;
}

// The store built once from the system's certificates (here the other test
// authority stands for them) and the extra file: a handshake trusts exactly
// those, and bad certificates fail all the same.
TEST_F(CurlTest, ASharedStoreTrustsTheSystemCertificatesAndTheFileOnly) {
  Server good(TestCerts::Server());
  Server other(TestCerts::UnknownAuthority());
  Server expired(TestCerts::Expired());
  Server wrongHost(TestCerts::WrongHost());
  const std::string otherDer = Der(TestCerts::OtherCaFile());
  ASSERT_FALSE(otherDer.empty());
  struct Case {
    const char* name;
    std::vector<std::string> system;
    std::string file;
    std::vector<std::pair<Server*, CURLcode>> expected;
  };
  const Case cases[] = {
      {"system only",
       {otherDer},
       "",
       {{&other, CURLE_OK}, {&good, CURLE_PEER_FAILED_VERIFICATION}}},
      {"system and file",
       {otherDer},
       TestCerts::CaFile(),
       {{&other, CURLE_OK},
        {&good, CURLE_OK},
        {&expired, CURLE_PEER_FAILED_VERIFICATION},
        {&wrongHost, CURLE_PEER_FAILED_VERIFICATION}}},
      {"nothing", {}, "", {{&good, CURLE_PEER_FAILED_VERIFICATION}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustStore store(c.system, c.file);
    for (const auto& [server, code] : c.expected) {
      CurlHandle h = NewCurlHandle();
      store.Apply(h.get());
      EXPECT_EQ(Fetch(h.get(), server->http.url()), code) << server->http.url();
    }
  }
  // A file that cannot be read, or holds no certificate, is refused.
  const std::string notPem = TestCerts::Folder() + "/not-a-certificate.pem";
  std::ofstream(notPem) << "not a certificate\n";
  for (const std::string& file : {TestCerts::Folder() + "/missing.pem", notPem})
    EXPECT_THROW(TrustStore({}, file), std::runtime_error) << file;
}

// The system's store as every handshake of the agent shares it on Windows:
// SYNCORA_CA_FILE is part of it, and a file that cannot be read fails the
// handshake.
TEST_F(CurlTest, TheSystemStoreTakesTheExtraFile) {
  Server good(TestCerts::Server());
  TestCerts::TrustTestAuthority();
  CurlHandle h = NewCurlHandle();
  TrustStore::ApplySystem(h.get());
  EXPECT_EQ(Fetch(h.get(), good.http.url()), CURLE_OK);

  test::ScopedSetting missing("SYNCORA_CA_FILE", TestCerts::Folder() + "/missing.pem");
  CurlHandle broken = NewCurlHandle();
  TrustStore::ApplySystem(broken.get());
  EXPECT_NE(Fetch(broken.get(), good.http.url()), CURLE_OK);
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
