#include "platform/SystemCertificates.h"

#include <windows.h>
// After windows.h, whose types it builds on.
#include <wincrypt.h>

#include <cstring>

namespace syncora {

namespace {

// Whether the certificate may vouch for a TLS server: usable for every purpose
// (no enhanced key usage at all), or with server authentication among its
// usages, and able to sign certificates when it restricts its key usage.
bool ForServerAuthentication(PCCERT_CONTEXT cert) {
  BYTE keyUsage[2] = {};
  // Both calls tell "no such extension" by a false result with no error (or a
  // particular one): the error is cleared first.
  SetLastError(0);
  if (CertGetIntendedKeyUsage(cert->dwCertEncodingType, cert->pCertInfo, keyUsage,
                              sizeof keyUsage)) {
    if (!(keyUsage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE)) return false;
  } else if (GetLastError() != 0) {
    return false;
  }
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0) return false;
  std::string buffer(size, '\0');
  auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
  SetLastError(0);
  if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0)
    // None listed: good for all uses only when the system says "not found".
    return static_cast<HRESULT>(GetLastError()) == CRYPT_E_NOT_FOUND;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::strcmp(usage->rgpszUsageIdentifier[i], szOID_PKIX_KP_SERVER_AUTH) == 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> SystemRootCertificates() {
  std::vector<std::string> out;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING || !cert->pCertInfo) continue;
    if (CompareFileTime(&now, &cert->pCertInfo->NotBefore) < 0 ||
        CompareFileTime(&now, &cert->pCertInfo->NotAfter) > 0)
      continue;
    if (!ForServerAuthentication(cert)) continue;
    out.emplace_back(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

std::string SystemCertificateFolder() {
  return {};
}

}  // namespace syncora
