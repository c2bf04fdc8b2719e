#pragma once
// Text in a named character set that Qt's own converters (UTF-8/16/32,
// Latin-1) do not cover, decoded by the system: ICU through Qt on Linux,
// Windows' code-page conversion there (Qt for Windows is built without ICU).

#include <QByteArrayView>
#include <QString>
#include <optional>
#include <string_view>

namespace syncora {

// The text of `bytes` in the charset named `charset` (an IANA name such as
// "iso-8859-15" or "windows-1250", any case); nullopt when the system does
// not know the name. Invalid bytes become U+FFFD where the system allows.
std::optional<QString> DecodeCharset(QByteArrayView bytes, std::string_view charset);

}  // namespace syncora
