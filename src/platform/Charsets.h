#pragma once
// Text in a named character set that Qt's own converters (UTF-8/16/32,
// Latin-1) do not cover, decoded by the system: ICU through Qt on Linux,
// Windows' code-page conversion there (Qt for Windows is built without ICU);
// and Windows-1252 by a table of our own, the same on every system.

#include <QByteArrayView>
#include <QString>
#include <optional>
#include <string_view>

namespace syncora {

// The text of `bytes` in the charset named `charset` (an IANA name such as
// "iso-8859-15" or "windows-1250", any case); nullopt when the system does
// not know the name. Invalid bytes become U+FFFD where the system allows.
std::optional<QString> DecodeCharset(QByteArrayView bytes, std::string_view charset);

// The text of `bytes` in Windows-1252, which is also what MariaDB calls
// latin1: Latin-1 but for 0x80..0x9F, which hold the euro sign, typographic
// quotes and dashes and a few letters. The five bytes Windows-1252 leaves
// undefined there (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep their own code points,
// as Windows itself converts them.
QString DecodeWindows1252(QByteArrayView bytes);

}  // namespace syncora
