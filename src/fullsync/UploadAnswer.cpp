#include "fullsync/UploadAnswer.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "fullsync/Upload.h"

namespace syncora::fullsync {
namespace {

// Any JSON text, a bare number or string too (QJsonDocument only takes an
// object or an array at the top). Returns false when the text is not JSON.
bool ParseJson(const std::string& text, QJsonValue* value) {
  const QByteArray wrapped = "[" + QByteArray::fromStdString(text) + "]";
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &error);
  // "[1,2]" would parse too: it came from the two values "1,2", not from one.
  if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
    return false;
  *value = doc.array().at(0);
  return true;
}

}  // namespace

UploadAnswer ReadUploadAnswer(long status, const std::string& body) {
  UploadAnswer out;
  if (status < 200 || status > 299) return out;

  QJsonValue json;
  if (!ParseJson(body, &json)) {
    out.replaceLog = true;
    return out;
  }
  if (!json.isObject()) return out;

  const QJsonValue files = json.toObject().value(QStringLiteral("files"));
  if (!files.isArray()) {
    out.replaceLog = true;
    return out;
  }
  const QJsonArray list = files.toArray();
  if (list.isEmpty()) return out;
  const QJsonValue first = list.at(0);
  if (!first.isObject() || !first.toObject().contains(QStringLiteral("status"))) return out;

  const QJsonValue accepted = first.toObject().value(QStringLiteral("status"));
  out.enableRestoreWatch = accepted.isString() && accepted.toString() == QStringLiteral("ok");
  out.replaceLog = true;
  return out;
}

UploadAnswer ReadUploadAnswer(const UploadResult& result) {
  if (!result.Answered()) return {};
  return ReadUploadAnswer(result.status, result.body);
}

}  // namespace syncora::fullsync
