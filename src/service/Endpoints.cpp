#include "service/Endpoints.h"

namespace syncora::service {
namespace {

ServiceRequest Replication(const std::string& apiUrl, const char* resource,
                           const char* contentType) {
  ServiceRequest r;
  r.SetBaseURL(apiUrl);
  r.SetResource(resource);
  r.SetContentType(contentType);
  r.SetAccept("*/*");
  r.SetAcceptEncoding("gzip, deflate, br");
  r.SetBasicAuth(kServiceUser, kServicePassword);
  return r;
}

constexpr const char* kMultipart = "multipart/form-data";
constexpr const char* kMultipartInsomnia = "multipart/form-data; boundary=X-INSOMNIA-BOUNDARY";

}  // namespace

ServiceRequest ConfigRequest(const std::string& apiUrl, const std::string& token,
                             const std::string& urlBanco) {
  auto r = Replication(apiUrl, "config/pegardados", kMultipart);
  r.AddParameter("token", token);
  r.AddParameter("urlbanco", urlBanco);
  r.SetTimeout(std::chrono::milliseconds(5000));
  return r;
}

ServiceRequest ShippingRequest(const std::string& apiUrl, const std::string& token,
                               const std::string& urlBanco, const std::string& bancoCliente,
                               int64_t codreq, std::string body) {
  auto r = Replication(apiUrl, "requisicoes/sql", kMultipartInsomnia);
  r.AddParameter("token", token);
  r.AddParameter("urlbanco", urlBanco);
  r.AddParameter("bancocliente", bancoCliente);
  r.AddParameter("codreq", std::to_string(codreq));
  r.SetBody(std::move(body), "application/json");
  // 10 s to connect and 10 s of silence at most, but no limit for a
  // requisition that is still moving: on a slow line a large one takes longer
  // than 10 s, and cut off every time it would never get through.
  r.SetTimeout(std::chrono::milliseconds(10000));
  r.BoundSilenceOnly();
  return r;
}

ServiceRequest DeleteRequisitionsRequest(const std::string& apiUrl, const std::string& token) {
  auto r = Replication(apiUrl, "requisicoes/delete", kMultipartInsomnia);
  r.AddParameter("token", token);
  return r;
}

ServiceRequest RestoreStatusRequest(const std::string& apiUrl, const std::string& bancoCliente,
                                    const std::string& token) {
  auto r = Replication(apiUrl, "sincronismo/restaurar/status", kMultipart);
  r.AddParameter("bancocliente", bancoCliente);
  r.AddParameter("token", token);
  return r;
}

}  // namespace syncora::service
