/*
 * Decodes bytes in a named charset on Windows. The name is lowercased and resolved to a code page:
 * first by exact aliases, then by number after a prefix. The bytes are then converted by
 * MultiByteToWideChar in a sizing pass and a filling pass. An unknown name, a page the system
 * lacks or a failed conversion gives nullopt.
 */
#include "platform/Charsets.h"

#include <windows.h>

#include <QByteArray>
#include <QStringDecoder>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace syncora {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Digits at the end of `s` after `prefix`, or -1.
int NumberAfter(const std::string& s, std::string_view prefix) {
  // A bare prefix or any non-digit gives -1. The n > 100000 guard keeps n * 10 from overflowing
  // int.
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
  // Lowercasing first lets "ISO-8859-2" and "iso-8859-2" both reach code page 28592.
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
  for (std::string_view prefix : {"windows-", "cp", "x-cp"}) {
    const int n = NumberAfter(name, prefix);
    if (n >= 1250 && n <= 1258) return static_cast<UINT>(n);
    if (prefix == "cp" && (n == 437 || n == 850 || n == 852 || n == 866 || n == 874 || n == 932 ||
                           n == 936 || n == 949 || n == 950))
      return static_cast<UINT>(n);
  }
  for (std::string_view prefix : {"iso-8859-", "iso8859-", "iso_8859-"}) {
    const int n = NumberAfter(name, prefix);
    // ISO 8859 part n maps to 28590 + n, e.g. part 5 gives 28595; part 12 is excluded.
    if (n >= 1 && n <= 15 && n != 12) return static_cast<UINT>(28590 + n);
  }
  return 0;
}

}  // namespace

std::optional<QString> DecodeCharset(QByteArrayView bytes, std::string_view charset) {
  const UINT page = CodePage(charset);
  if (page == 0 || !IsValidCodePage(page)) return std::nullopt;
  if (bytes.isEmpty()) return QString();
  // The Windows call takes an int length, so larger inputs are refused rather than cut short.
  if (bytes.size() > std::numeric_limits<int>::max()) return std::nullopt;
  const int in = static_cast<int>(bytes.size());
  // The call with a null buffer returns the number of wchar_t needed. The second call must fill
  // exactly that many, or the result is dropped.
  const int n = MultiByteToWideChar(page, 0, bytes.data(), in, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::vector<wchar_t> wide(static_cast<size_t>(n));
  if (MultiByteToWideChar(page, 0, bytes.data(), in, wide.data(), n) != n) return std::nullopt;
  return QString::fromWCharArray(wide.data(), n);
}

}  // namespace syncora
