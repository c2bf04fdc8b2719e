#pragma once
// The certificate authorities the operating system trusts for TLS servers, as
// DER blobs. Windows keeps them in its "ROOT" certificate store, which the TLS
// library does not read by itself; on Linux the TLS library reads the
// system's folder directly and this list is empty.

#include <string>
#include <vector>

namespace syncora {

// Root certificates of the system store that are valid now and allowed for
// server authentication (no enhanced key usage, or one that names it).
std::vector<std::string> SystemRootCertificates();

// The system's folder of trusted authorities (files under hashed names) for a
// TLS library that was built without one: /etc/ssl/certs on Linux. None on
// Windows, where such a folder would be one anybody may create (C:\etc\...).
std::string SystemCertificateFolder();

}  // namespace syncora
