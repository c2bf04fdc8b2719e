// An answer's body decoded by the charset its Content-Type names, then loaded
// into the table as every service call does: whatever the header and the
// bytes, the text handed on is valid UTF-8, a clean UTF-8 body passes
// unchanged, a Latin-1 body keeps one character per byte, and the table
// either loads it or raises a load error.
//
// Input: the Content-Type value up to the first line break, then the body.

#include <QString>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "service/MemTable.h"
#include "service/ServiceRequest.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// Qt replaces each of those, so they do not survive a round trip; the "x"
// in front keeps a byte order mark from being taken off as one.
bool ValidUtf8(std::string_view s) {
  const QByteArray bytes = "x" + QByteArray(s.data(), static_cast<qsizetype>(s.size()));
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view contentType = input.substr(0, newline);
  const std::string body(newline == std::string_view::npos ? std::string_view()
                                                           : input.substr(newline + 1));

  const std::string text = syncora::service::DecodeAnswerText(body, contentType);
  FUZZ_CHECK(ValidUtf8(text));
  if (contentType.find(';') == std::string_view::npos && body.substr(0, 3) != "\xEF\xBB\xBF" &&
      ValidUtf8(body))
    FUZZ_CHECK(text == body);
  const std::string lowered =
      QString::fromLatin1(contentType.data(), static_cast<qsizetype>(contentType.size()))
          .toLower()
          .toStdString();
  if (lowered.ends_with("; charset=iso-8859-1") && lowered.find(';') == lowered.size() - 20)
    FUZZ_CHECK(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).size() ==
               static_cast<qsizetype>(body.size()));

  syncora::service::MemTable table;
  try {
    table.Load(text);
  } catch (const syncora::service::LoadError&) {
  }
  return 0;
}
