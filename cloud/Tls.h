#pragma once
// The service's TLS identity. On first start a private authority and a server
// certificate for localhost and 127.0.0.1 are made with the openssl command
// line into <data>/tls; the agent trusts the authority's file. The
// authority's private key is dropped once it has signed the server's
// certificate.

#include <stdexcept>
#include <string>

namespace syncora::cloud {

struct TlsFiles {
  std::string caFile;    // what the agent trusts (SYNCORA_CA_FILE)
  std::string certFile;  // the server's chain
  std::string keyFile;
};

class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reuses the files when present; throws TlsError when openssl fails.
TlsFiles EnsureTlsFiles(const std::string& dir);

}  // namespace syncora::cloud
