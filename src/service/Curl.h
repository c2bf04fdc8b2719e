#pragma once
// Shared libcurl set-up: global initialisation once, and the TLS settings every
// HTTPS exchange of the agent uses (the system's authorities plus the PEM file
// of SYNCORA_CA_FILE; certificates and host names are always verified).

#include <memory>
#include <string>

typedef void CURL;

namespace syncora::service {

struct CurlDeleter {
  void operator()(CURL* c) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A new easy handle with the agent's common options (TLS verification and
// authorities, no signals, only http and https, redirects only to https).
// Throws std::runtime_error when libcurl fails.
CurlHandle NewCurlHandle();

// Sets the address of a transfer and where a redirect may lead: a request
// that starts on https never follows to plain http (the credentials and the
// body would go out in clear text); one that starts on http may move to
// https. Throws std::runtime_error when libcurl refuses it.
void SetUrl(CURL* handle, const std::string& url);

// Trusts the authorities of the folder `systemCaPath` (hashed names, as
// /etc/ssl/certs) and, when `extraCaFile` is not empty, also those of that PEM
// file. With no extra file, libcurl's own defaults stay. NewCurlHandle() uses
// it with SYNCORA_CA_FILE and SystemCaPath().
void TrustAuthorities(CURL* handle, const std::string& extraCaFile,
                      const std::string& systemCaPath);

// The system's certificate folder, as libcurl was built to use it, or the
// platform's when libcurl names none (empty on Windows).
std::string SystemCaPath();

}  // namespace syncora::service
