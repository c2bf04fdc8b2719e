/*
 * Makes the TLS files for the tests once per program: a self-signed authority, a second
 * self-signed authority that no test is told to trust, and four leaf certificates with their keys,
 * all written as PEM into one temporary folder. Get() builds a function-static Material under
 * std::call_once, so the first accessor call from any thread generates everything and later calls
 * return references into that same object. The folder is removed when that static object is
 * destroyed at program exit.
 */
#include "support/TestCerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/Settings.h"

namespace syncora::test {
namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Seconds in a day; the validity offsets below are all in seconds from now.
constexpr long kDay = 24L * 3600L;

// Every OpenSSL step goes through here, so a failure throws with the step's name, e.g. "test
// certificates: signing failed".
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

KeyPtr NewKey() {
  // P-256 keys are made in microseconds; RSA would slow every test program.
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject because "hash" is computed from the subject's public
// key and "keyid:always" copies the issuer's subject key identifier. The certificate keeps its own
// copy of the extension, so this one is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// For a self-signed certificate the caller passes a null cert and the new certificate's own key.
struct Issuer {
  X509* cert;  // null: self-signed
  EVP_PKEY* key;
};

// notBefore and notAfter are offsets from now in seconds: -kDay and 365 * kDay give a certificate
// valid from a day ago to a year ahead. A null issuer.cert makes an authority whose issuer name is
// its own subject; any other issuer makes a server leaf with altNames as its subjectAltName.
CertPtr MakeCert(EVP_PKEY* key, const char* commonName, Issuer issuer, long notBefore,
                 long notAfter, const char* altNames) {
  CertPtr cert(X509_new(), &X509_free);
  Check(cert != nullptr, "certificate");
  // The version field counts from zero, so 2 is X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16 random bytes a positive DER integer.
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  // The public key is set before the extensions because the subject key identifier "hash" is
  // derived from it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Syncora tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509* issuerCert = issuer.cert ? issuer.cert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  // Every certificate gets a subject key identifier, so the authority's is there for its leaves'
  // authority key identifier to copy.
  AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (!issuer.cert) {
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), issuerCert, NID_subject_alt_name, altNames);
  }
  // Signed with the issuer's key, which for a self-signed certificate is its own.
  Check(X509_sign(cert.get(), issuer.key, EVP_sha256()) > 0, "signing");
  return cert;
}

void WriteCert(const fs::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "writing a certificate");
  bool ok = PEM_write_X509(f, cert) == 1;
  // The file is closed before the result is checked, so a failed write does not leave it open.
  std::fclose(f);
  Check(ok, "writing a certificate");
}

void WriteKey(const fs::path& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Check(f != nullptr, "writing a key");
  // No cipher and no passphrase: the key is written unencrypted.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "writing a key");
}

// A certificate's file name in a hashed folder (as /etc/ssl/certs).
std::string HashedName(X509* cert) {
  // Eight hex digits of the subject-name hash plus ".0", e.g. a hash of 0x1a2b gives "00001a2b.0".
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  return name;
}

struct Material {
  std::string folder, caFile, caHashedName, otherCaFile, otherCaDir;
  CertPair server, expired, wrongHost, unknownAuthority;

  // Runs at program exit; the error_code overload keeps a failed removal from throwing, and an
  // empty folder means Make never made one.
  ~Material() {
    std::error_code ec;
    if (!folder.empty()) fs::remove_all(folder, ec);
  }

  void Make() {
    std::string tmpl = (fs::temp_directory_path() / "syncora-certs-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed; folder is set
    // only once the folder exists.
    Check(mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    folder = tmpl;
    fs::path dir(folder);

    KeyPtr caKey = NewKey();
    CertPtr ca = MakeCert(caKey.get(), "Syncora Test CA", {nullptr, caKey.get()}, -kDay, 365 * kDay,
                          nullptr);
    caFile = (dir / "ca.pem").string();
    WriteCert(caFile, ca.get());
    caHashedName = HashedName(ca.get());

    KeyPtr otherKey = NewKey();
    CertPtr other = MakeCert(otherKey.get(), "Untrusted Test CA", {nullptr, otherKey.get()}, -kDay,
                             365 * kDay, nullptr);
    otherCaFile = (dir / "other-ca.pem").string();
    WriteCert(otherCaFile, other.get());
    fs::path hashed = dir / "other-ca-dir";
    fs::create_directory(hashed);
    WriteCert(hashed / HashedName(other.get()), other.get());
    otherCaDir = hashed.string();

    const char* local = "DNS:localhost,IP:127.0.0.1";
    // Makes one key and one leaf signed by `issuer`, and writes "<name>.pem" and "<name>-key.pem".
    auto leaf = [&](const char* name, Issuer issuer, long from, long to, const char* alt) {
      KeyPtr key = NewKey();
      CertPtr cert = MakeCert(key.get(), name, {issuer.cert, issuer.key}, from, to, alt);
      CertPair pair{(dir / (std::string(name) + ".pem")).string(),
                    (dir / (std::string(name) + "-key.pem")).string()};
      WriteCert(pair.certFile, cert.get());
      WriteKey(pair.keyFile, key.get());
      return pair;
    };
    // Valid from an hour ago to 30 days ahead; expired ran from 30 days ago until one day ago,
    // with the same host names.
    server = leaf("server", {ca.get(), caKey.get()}, -3600, 30 * kDay, local);
    expired = leaf("expired", {ca.get(), caKey.get()}, -30 * kDay, -kDay, local);
    wrongHost =
        leaf("wronghost", {ca.get(), caKey.get()}, -3600, 30 * kDay, "DNS:wrong.host.invalid");
    // Same host names and validity as server, but signed by the second authority.
    unknownAuthority = leaf("unknown", {other.get(), otherKey.get()}, -3600, 30 * kDay, local);
  }
};

// The once_flag makes concurrent first calls wait for a single Make(); an exception from Make
// propagates to the caller.
Material& Get() {
  static Material material;
  static std::once_flag once;
  std::call_once(once, [] { material.Make(); });
  return material;
}

}  // namespace

// Each accessor goes through Get(), so whichever is called first makes all the files.
const std::string& TestCerts::CaFile() {
  return Get().caFile;
}
const std::string& TestCerts::CaHashedName() {
  return Get().caHashedName;
}
const CertPair& TestCerts::Server() {
  return Get().server;
}
const CertPair& TestCerts::Expired() {
  return Get().expired;
}
const CertPair& TestCerts::WrongHost() {
  return Get().wrongHost;
}
const CertPair& TestCerts::UnknownAuthority() {
  return Get().unknownAuthority;
}
const std::string& TestCerts::OtherCaFile() {
  return Get().otherCaFile;
}
const std::string& TestCerts::OtherCaDir() {
  return Get().otherCaDir;
}
const std::string& TestCerts::Folder() {
  return Get().folder;
}

// The variable is set before the reload so that the settings, read again, carry the test
// authority's path.
void TestCerts::TrustTestAuthority() {
  setenv("SYNCORA_CA_FILE", CaFile().c_str(), 1);
  ReloadAppSettings();
}

}  // namespace syncora::test
