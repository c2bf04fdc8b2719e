#pragma once
// Certificate authorities loaded once and shared by every TLS handshake that
// uses them. On Windows the production authorities live in the system's
// store: libcurl's own import of it (CURLSSLOPT_NATIVE_CA) reads and parses
// the whole store again for every connection, about 100 ms per request under
// Wine, which bounded shipping to a handful of requisitions per second. The
// agent builds one OpenSSL store from the system's roots and SYNCORA_CA_FILE
// instead, and hands it to each handshake.

#include <memory>
#include <string>
#include <vector>

typedef void CURL;
struct x509_store_st;

namespace syncora::service {

class TrustStore {
 public:
  // The authorities of `derCertificates` (the system's) and of the PEM file
  // `pemFile` (none when empty). Throws std::runtime_error when the file
  // cannot be read or holds no certificate.
  TrustStore(const std::vector<std::string>& derCertificates, const std::string& pemFile);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Makes the handshakes of `handle` verify the server against exactly these
  // authorities; the store must outlive the handle's transfers.
  void Apply(CURL* handle) const;

  // Makes the handshakes of `handle` use the store of the system's
  // authorities and SYNCORA_CA_FILE, built at the first handshake and again
  // when ten minutes have passed or the file setting changed (an authority
  // the system gained is taken up without a restart). A file that cannot be
  // read fails the handshake (CURLE_SSL_CACERT_BADFILE).
  static void ApplySystem(CURL* handle);

  // The number of authorities in the store.
  std::size_t Size() const { return size_; }
  // Hands the store to an OpenSSL context (an SSL_CTX) about to shake hands.
  void InstallInto(void* sslContext) const;

 private:
  x509_store_st* store_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace syncora::service
