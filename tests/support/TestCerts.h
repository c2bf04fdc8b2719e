#pragma once
// Throw-away TLS material for tests that talk HTTPS over loopback: a test
// authority, a good server certificate for localhost / 127.0.0.1, and the
// faulty ones the fault tests need. Everything is made once per test program
// (on first use) in a temporary folder that is removed when the program ends.

#include <string>

namespace syncora::test {

struct CertPair {
  std::string certFile;  // PEM, the leaf only
  std::string keyFile;   // PEM, unencrypted
};

class TestCerts {
 public:
  // The test authority (PEM): the one to trust.
  static const std::string& CaFile();
  // Its file name in a hashed certificate folder ("<subject hash>.0").
  static const std::string& CaHashedName();
  // Signed by the test authority, valid now, for localhost and 127.0.0.1.
  static const CertPair& Server();
  // Signed by the test authority for localhost and 127.0.0.1, but expired.
  static const CertPair& Expired();
  // Signed by the test authority, valid now, only for "wrong.host.invalid".
  static const CertPair& WrongHost();
  // Valid now for localhost and 127.0.0.1, signed by an authority nobody trusts.
  static const CertPair& UnknownAuthority();
  // That other authority (PEM), and a folder holding it under its OpenSSL
  // subject-hash name (the layout of a system certificate folder).
  static const std::string& OtherCaFile();
  static const std::string& OtherCaDir();
  // The temporary folder everything lives in.
  static const std::string& Folder();

  // Points SYNCORA_CA_FILE at the test authority and reloads the settings, so
  // that every handle from NewCurlHandle() trusts the test servers.
  static void TrustTestAuthority();
};

}  // namespace syncora::test
