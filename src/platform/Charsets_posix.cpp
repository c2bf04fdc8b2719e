#include "platform/Charsets.h"

#include <QByteArray>
#include <QStringDecoder>
#include <limits>
#include <string>

namespace syncora {

std::optional<QString> DecodeCharset(QByteArrayView bytes, std::string_view charset) {
  const QByteArray name(charset.data(), static_cast<qsizetype>(charset.size()));
  // Stateless: a sequence cut off at the end is replaced, not held back.
  QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
  if (!decoder.isValid()) return std::nullopt;
  return decoder.decode(bytes);
}

}  // namespace syncora
