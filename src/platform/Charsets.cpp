/*
 * Turns bytes in a named charset into a QString. Windows-1252 goes through a fixed table on every
 * platform. On Windows, DecodeCharset maps the IANA name to a code page and converts in two
 * MultiByteToWideChar passes; elsewhere a stateless QStringDecoder is built from the name. nullopt
 * means the name was not recognised or the conversion failed.
 */
#include "platform/Charsets.h"

#include <QByteArray>
#include <QStringDecoder>
#include <limits>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <vector>
#endif

namespace syncora {

QString DecodeWindows1252(QByteArrayView bytes) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // Each byte becomes exactly one UTF-16 unit, so the string is sized once and filled in place
  // without growing.
  QString text(bytes.size(), Qt::Uninitialized);
  QChar* out = text.data();
  for (const char c : bytes) {
    // The unsigned cast makes bytes from 0x80 up count as 128..255, not negative. Only 0x80..0x9F
    // go through the table, at index b - 0x80 (0..31); every other byte is its own code point,
    // e.g. 0xE9 gives U+00E9.
    const auto b = static_cast<unsigned char>(c);
    *out++ = QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t{b});
  }
  return text;
}

#ifdef _WIN32

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Digits at the end of `s` after `prefix`, or -1.
int NumberAfter(const std::string& s, std::string_view prefix) {
  // At least one character must follow the prefix, so "cp" alone gives -1. The n > 100000 check
  // stops before n * 10 could overflow int. Example: "windows-1250" after "windows-" gives 1250.
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return -1;
  int n = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) || n > 100000) return -1;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

// The Windows code page of an IANA charset name; 0 when there is none.
UINT CodePage(std::string_view charset) {
  const std::string name = Lower(charset);
  struct Alias {
    const char* name;
    UINT page;
  };
  static constexpr Alias kAliases[] = {
      {"koi8-r", 20866},    {"koi8-u", 21866},      {"shift_jis", 932}, {"shift-jis", 932},
      {"sjis", 932},        {"euc-jp", 20932},      {"gb2312", 936},    {"gbk", 936},
      {"gb18030", 54936},   {"big5", 950},          {"euc-kr", 949},    {"ks_c_5601-1987", 949},
      {"ibm437", 437},      {"ibm850", 850},        {"ibm852", 852},    {"ibm866", 866},
      {"macintosh", 10000}, {"x-mac-roman", 10000}, {"tis-620", 874},   {"windows-874", 874},
  };
  for (const Alias& a : kAliases)
    if (name == a.name) return a.page;
  // Windows-125x is accepted after any of the three prefixes, e.g. "x-cp1252" gives 1252. The
  // other listed numbers count only after plain "cp".
  for (std::string_view prefix : {"windows-", "cp", "x-cp"}) {
    const int n = NumberAfter(name, prefix);
    if (n >= 1250 && n <= 1258) return static_cast<UINT>(n);
    if (prefix == "cp" && (n == 437 || n == 850 || n == 852 || n == 866 || n == 874 || n == 932 ||
                           n == 936 || n == 949 || n == 950))
      return static_cast<UINT>(n);
  }
  for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-"}) {
    const int n = NumberAfter(name, prefix);
    // Part n becomes code page 28590 + n, e.g. "iso-8859-15" gives 28605; part 12 is refused.
    if (n >= 1 && n <= 15 && n != 12) return static_cast<UINT>(28590 + n);
  }
  return 0;
}

}  // namespace

std::optional<QString> DecodeCharset(QByteArrayView bytes, std::string_view charset) {
  const UINT page = CodePage(charset);
  if (page == 0 || !IsValidCodePage(page)) return std::nullopt;
  // A zero length would make MultiByteToWideChar return 0, which the check below reads as failure,
  // so empty input returns here.
  if (bytes.isEmpty()) return QString();
  if (bytes.size() > std::numeric_limits<int>::max()) return std::nullopt;
  const int in = static_cast<int>(bytes.size());
  const int n = MultiByteToWideChar(page, 0, bytes.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::vector<wchar_t> wide(static_cast<size_t>(n));
  if (MultiByteToWideChar(page, 0, bytes.data(), in, wide.data(), n) != n) return std::nullopt;
  return QString::fromWCharArray(wide.data(), n);
}

#else

std::optional<QString> DecodeCharset(QByteArrayView bytes, std::string_view charset) {
  const QByteArray name(charset.data(), static_cast<qsizetype>(charset.size()));
  // Stateless: a sequence cut off at the end is replaced, not held back.
  QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
  // The decoder is invalid when the system does not know the name, which gives nullopt.
  if (!decoder.isValid()) return std::nullopt;
  return decoder.decode(bytes);
}

#endif

}  // namespace syncora
