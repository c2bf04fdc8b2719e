// The service's own TLS identity: the authority the agents trust signs the
// server's certificate and nothing else ever after.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud/Tls.h"
#include "support/ScratchFolder.h"

namespace {
namespace fs = std::filesystem;

TEST(TlsTest, TheAuthoritysKeyIsGoneOnceTheServerCertificateIsSigned) {
  const syncora::test::ScratchFolder scratch;
  const fs::path dir = scratch.Path().toStdString();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "made" : "reused");
    // A data folder of an earlier version kept the authority's key.
    if (start == 1) std::ofstream(dir / "tls" / "ca.key") << "-----BEGIN PRIVATE KEY-----\n";
    const auto files = syncora::cloud::EnsureTlsFiles((dir / "tls").string());
    for (const auto& entry : fs::directory_iterator(dir / "tls")) {
      if (entry.path() == fs::path(files.keyFile)) continue;
      std::stringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      EXPECT_EQ(text.str().find("PRIVATE KEY"), std::string::npos) << entry.path();
    }
    const std::string verify =
        "openssl verify -CAfile " + files.caFile + " " + files.certFile + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()), 0);
  }
}

}  // namespace
