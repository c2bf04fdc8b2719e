#pragma once
// The requests of the replication service, each set up as the service expects
// it (headers, credentials, parameters in order, time-out).

#include <cstdint>
#include <string>

#include "service/ServiceRequest.h"

namespace syncora::service {

// GET config/pegardados: the operating parameters of this client.
ServiceRequest ConfigRequest(const std::string& apiUrl, const std::string& token,
                             const std::string& urlBanco);

// POST requisicoes/sql: one requisition's statements.
ServiceRequest ShippingRequest(const std::string& apiUrl, const std::string& token,
                               const std::string& urlBanco, const std::string& bancoCliente,
                               int64_t codreq, std::string body);

// DELETE requisicoes/delete: drop the client's requisitions before a full
// synchronisation.
ServiceRequest DeleteRequisitionsRequest(const std::string& apiUrl, const std::string& token);

// GET sincronismo/restaurar/status: progress of the cloud restore.
ServiceRequest RestoreStatusRequest(const std::string& apiUrl, const std::string& bancoCliente,
                                    const std::string& token);

}  // namespace syncora::service
