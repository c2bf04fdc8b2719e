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
// authorities, no signals). Throws std::runtime_error when libcurl fails.
CurlHandle NewCurlHandle();

}  // namespace syncora::service
