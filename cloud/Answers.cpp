/*
 * Writes a status and a QJsonObject as compact UTF-8 JSON; SendError wraps its message as {"erro":
 * message}.
 */
#include "cloud/Answers.h"

#include <httplib.h>

#include <QJsonDocument>
#include <QString>

namespace syncora::cloud {

void SendJson(httplib::Response& res, int status, const QJsonObject& body) {
  res.status = status;
  res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                  "application/json; charset=utf-8");
}

void SendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, {{"erro", QString::fromStdString(message)}});
}

}  // namespace syncora::cloud
