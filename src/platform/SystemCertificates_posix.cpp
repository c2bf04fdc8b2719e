/*
 * Linux gives no root list; the TLS library reads /etc/ssl/certs itself.
 */
#include "platform/SystemCertificates.h"

namespace syncora {

std::vector<std::string> SystemRootCertificates() {
  return {};
}

std::string SystemCertificateFolder() {
  return "/etc/ssl/certs";
}

}  // namespace syncora
