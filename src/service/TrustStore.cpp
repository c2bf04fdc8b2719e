#include "service/TrustStore.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <stdexcept>

#include "platform/Settings.h"
#include "platform/SystemCertificates.h"

namespace syncora::service {
namespace {

// The store of the system's authorities and SYNCORA_CA_FILE, built on first
// use and again after a while; the handshakes of one moment share one store,
// which OpenSSL reads under its own lock. Throws like the constructor.
std::shared_ptr<const TrustStore> SystemStore() {
  static std::mutex mutex;
  static std::shared_ptr<const TrustStore> current;
  static std::string currentFile;
  static std::chrono::steady_clock::time_point built;
  constexpr auto kRefresh = std::chrono::minutes(10);
  const std::string file = AppSettings().caFile;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  if (!current || file != currentFile || now - built > kRefresh) {
    current = std::make_shared<const TrustStore>(SystemRootCertificates(), file);
    currentFile = file;
    built = now;
  }
  return current;
}

// The handshake's trust: the store handed over as user data, or the shared
// one of the system when there is none.
CURLcode InstallStore(CURL*, void* sslContext, void* userData) {
  if (const auto* store = static_cast<const TrustStore*>(userData)) {
    store->InstallInto(sslContext);
    return CURLE_OK;
  }
  try {
    SystemStore()->InstallInto(sslContext);
  } catch (const std::exception&) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

TrustStore::TrustStore(const std::vector<std::string>& derCertificates, const std::string& pemFile)
    : store_(X509_STORE_new()) {
  if (!store_) throw std::runtime_error("OpenSSL could not create a certificate store");
  for (const std::string& der : derCertificates) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      // A duplicate is refused by OpenSSL and allowed by Windows: not an error.
      if (X509_STORE_add_cert(store_, cert) == 1) ++size_;
      X509_free(cert);
    }
  }
  if (!pemFile.empty()) {
    BIO* bio = BIO_new_file(pemFile.c_str(), "rb");
    std::size_t read = 0;
    if (bio) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++read;
        if (X509_STORE_add_cert(store_, cert) == 1) ++size_;
        X509_free(cert);
      }
      BIO_free(bio);
    }
    ERR_clear_error();
    if (read == 0) {
      X509_STORE_free(store_);
      throw std::runtime_error("no certificate could be read from " + pemFile);
    }
  }
  ERR_clear_error();
  // As libcurl sets up its own store: trusted certificates first, and an
  // intermediate authority in the file is enough.
  X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
}

TrustStore::~TrustStore() {
  X509_STORE_free(store_);
}

void TrustStore::InstallInto(void* sslContext) const {
  // The context takes a reference of its own: the store outlives it.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store_);
}

namespace {

void UseStore(CURL* handle, const TrustStore* store) {
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &InstallStore) != CURLE_OK ||
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<TrustStore*>(store)) != CURLE_OK)
    throw std::runtime_error("libcurl option refused");
}

}  // namespace

void TrustStore::Apply(CURL* handle) const {
  UseStore(handle, this);
}

void TrustStore::ApplySystem(CURL* handle) {
  UseStore(handle, nullptr);
}

}  // namespace syncora::service
