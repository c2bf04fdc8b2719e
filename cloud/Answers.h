#pragma once
// The service's JSON answers, shared by its routes.

#include <QJsonObject>
#include <string>

namespace httplib {
struct Response;
}  // namespace httplib

namespace syncora::cloud {

// The status and the object as compact UTF-8 JSON.
void SendJson(httplib::Response& res, int status, const QJsonObject& body);
// {"erro": message}.
void SendError(httplib::Response& res, int status, const std::string& message);

}  // namespace syncora::cloud
