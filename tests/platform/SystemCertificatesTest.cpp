// The authorities of the system's store: on Windows its server-capable roots,
// handed over whole as DER; on Linux none (the TLS library reads the system's
// folder itself).
#include <gtest/gtest.h>

#include "platform/SystemCertificates.h"

namespace syncora {
namespace {

TEST(SystemCertificates, RootsOfTheSystemStore) {
  const std::vector<std::string> roots = SystemRootCertificates();
#ifdef _WIN32
  ASSERT_FALSE(roots.empty());
  for (const std::string& der : roots) {
    // A DER certificate: one SEQUENCE whose long-form length covers the rest.
    ASSERT_GT(der.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    const auto lengthBytes = static_cast<unsigned char>(der[1]) & 0x7f;
    size_t length = 0;
    for (size_t i = 0; i < lengthBytes; ++i)
      length = length << 8 | static_cast<unsigned char>(der[2 + i]);
    EXPECT_EQ(2 + lengthBytes + length, der.size());
  }
#else
  EXPECT_TRUE(roots.empty());
#endif
}

}  // namespace
}  // namespace syncora
