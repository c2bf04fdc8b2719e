/*
 * Fetches the cloud copy's check results and turns them into ChunkResult values. ReadCloudResults
 * sends GET "conferencia" with basic auth and the token as a parameter. A 404 becomes nullopt, any
 * other non-200 status a ResultsError, and a 200 body goes to ParseCloudResults. That parser
 * accepts only a JSON object holding a "conferencias" array.
 */
#include "check/CloudResults.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "service/ServiceRequest.h"

namespace syncora::check {

std::vector<ChunkResult> ParseCloudResults(const std::string& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body));
  const QJsonValue list = doc.object().value("conferencias");
  // Reading the member before the checks is harmless: on a non-object document, object() is empty
  // and `list` is undefined, so both failures end here.
  if (!doc.isObject() || !list.isArray())
    throw ResultsError("resposta de conferência inválida: " + body.substr(0, 200));
  std::vector<ChunkResult> out;
  // An item that is not an object reads as an empty object, so its fields come out as empty
  // strings.
  for (const QJsonValue& item : list.toArray()) {
    const QJsonObject o = item.toObject();
    auto text = [&](const char* name) { return o.value(name).toString().toStdString(); };
    ChunkResult r;
    r.chunk = {text("tabela"), text("de"), text("ate")};
    // The number is read from a JSON string. A number or missing value gives "" and so 0, which
    // the judging side then compares against the number it wrote.
    r.conferencia = o.value("conferencia").toString().toLongLong();
    r.linhasLocal = text("linhas_local");
    r.somaLocal = text("soma_local");
    r.linhasNuvem = text("linhas_nuvem");
    r.somaNuvem = text("soma_nuvem");
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<ChunkResult>> ReadCloudResults(const std::string& apiUrl,
                                                         const std::string& token) {
  service::ServiceRequest request;
  request.SetBaseURL(apiUrl);
  request.SetResource("conferencia");
  request.SetBasicAuth(service::kServiceUser, service::kServicePassword);
  request.AddParameter("token", token);
  const auto answer = request.Execute(service::Method::Get);
  if (answer.StatusCode == 404) return std::nullopt;
  if (answer.StatusCode != 200)
    throw ResultsError("conferência: HTTP " + std::to_string(answer.StatusCode) + " " +
                       answer.Content.substr(0, 200));
  return ParseCloudResults(answer.Content);
}

}  // namespace syncora::check
