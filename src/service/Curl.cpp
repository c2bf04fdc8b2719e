#include "service/Curl.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

#include "platform/Settings.h"
#include "platform/SystemCertificates.h"
#include "service/TrustStore.h"

namespace syncora::service {
namespace {

// curl_global_init sets up the TLS library and is not safe to run while
// another thread uses libcurl; requests start on many worker threads, so the
// first handle made anywhere does it, exactly once. It is never undone: a
// worker may still hold a handle while the program ends.
//
// Where the TLS library's configuration file must not be read, OpenSSL is
// set up first without it: its first set-up decides for the whole process,
// so neither libcurl nor any later use of OpenSSL reads the file (nor
// OPENSSL_CONF), and nothing a file there names (an engine, a provider
// module) is ever loaded.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!AppSettings().tlsLibraryConfiguration &&
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
      throw std::runtime_error("OpenSSL initialisation failed");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl initialisation failed");
  });
}

void Set(CURL* h, CURLoption option, long value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK)
    throw std::runtime_error("libcurl option refused");
}

void Set(CURL* h, CURLoption option, const char* value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK)
    throw std::runtime_error("libcurl option refused");
}

}  // namespace

void CurlDeleter::operator()(CURL* c) const {
  curl_easy_cleanup(c);
}

std::string SystemCaPath() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->age >= CURLVERSION_SEVENTH && info->capath) return info->capath;
  return SystemCertificateFolder();
}

void TrustAuthorities(CURL* handle, const std::string& extraCaFile,
                      const std::string& systemCaPath) {
  if (extraCaFile.empty()) return;
  // CAINFO alone would replace the system bundle; the system's authorities
  // stay trusted through the hashed folder, which OpenSSL consults beside it.
  Set(handle, CURLOPT_CAINFO, extraCaFile.c_str());
  if (!systemCaPath.empty()) Set(handle, CURLOPT_CAPATH, systemCaPath.c_str());
}

void SetUrl(CURL* handle, const std::string& url) {
  Set(handle, CURLOPT_URL, url.c_str());
  const bool https =
      url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      });
  Set(handle, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
}

CurlHandle NewCurlHandle() {
  GlobalInit();
  CurlHandle handle(curl_easy_init());
  if (!handle) throw std::runtime_error("libcurl could not create a handle");
  CURL* h = handle.get();
  // Requests run on worker threads: time-outs must not use SIGALRM.
  Set(h, CURLOPT_NOSIGNAL, 1L);
  Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Windows: the production authorities come from the system's store, which
  // OpenSSL does not read by itself, loaded once for every handshake;
  // SYNCORA_CA_FILE adds to them.
  if (AppSettings().systemCertificateStore) {
    TrustStore::ApplySystem(h);
  } else {
    TrustAuthorities(h, AppSettings().caFile, SystemCaPath());
  }
  return handle;
}

}  // namespace syncora::service
