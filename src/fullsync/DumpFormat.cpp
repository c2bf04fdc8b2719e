#include "fullsync/DumpFormat.h"

#include <array>
#include <charconv>
#include <cstring>

namespace syncora::fullsync::dumpformat {

namespace {

// For each byte, the letter that follows the backslash, or 0 when the byte is
// written as it is. \n and \r are escaped so one INSERT stays on one line, \Z
// (0x1A) because Windows tools read it as the end of a text file.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  table[0] = '0';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table[0x1A] = 'Z';
  table['\\'] = '\\';
  table['\''] = '\'';
  return table;
}();

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

char* WriteQuoted(char* out, const char* value, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  const auto* end = p + n;
  *out++ = '\'';
  while (p < end) {
    const auto* run = p;
    while (p < end && kEscapes[*p] == 0) ++p;
    size_t plain = static_cast<size_t>(p - run);
    std::memcpy(out, run, plain);
    out += plain;
    if (p < end) {
      *out++ = '\\';
      *out++ = kEscapes[*p++];
    }
  }
  *out++ = '\'';
  return out;
}

char* WriteHex(char* out, const char* value, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  *out++ = '0';
  *out++ = 'x';
  for (size_t i = 0; i < n; ++i) {
    *out++ = kHexDigits[p[i] >> 4];
    *out++ = kHexDigits[p[i] & 0x0F];
  }
  return out;
}

bool IsAscii(const char* value, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(value);
  unsigned char any = 0;
  for (size_t i = 0; i < n; ++i) any |= p[i];
  return (any & 0x80) == 0;
}

bool IsPlainNumber(const char* value, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = value[i];
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return true;
}

char* WriteFloat(char* out, const char* value, size_t n) {
  double exact = 0;
  auto parsed = std::from_chars(value, value + n, exact);
  const auto narrow = static_cast<float>(exact);
  char shortest[32];
  auto written = std::to_chars(shortest, shortest + sizeof shortest, narrow);
  double back = 0;
  // The server reads the text as a decimal or a double and then narrows it:
  // keep the short form only when that path gives the same float.
  if (parsed.ec == std::errc() && parsed.ptr == value + n && static_cast<double>(narrow) == exact &&
      written.ec == std::errc() && std::from_chars(shortest, written.ptr, back).ec == std::errc() &&
      static_cast<float>(back) == narrow) {
    size_t size = static_cast<size_t>(written.ptr - shortest);
    if (size < n) {
      std::memcpy(out, shortest, size);
      return out + size;
    }
  }
  std::memcpy(out, value, n);
  return out + n;
}

std::string QuoteName(std::string_view name) {
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '`';
  for (char c : name) {
    if (c == '`') quoted += '`';
    quoted += c;
  }
  quoted += '`';
  return quoted;
}

std::string QuoteString(std::string_view text) {
  std::string quoted(WrittenBound(text.size()), '\0');
  char* end = WriteQuoted(quoted.data(), text.data(), text.size());
  quoted.resize(static_cast<size_t>(end - quoted.data()));
  return quoted;
}

std::string CommentText(std::string_view text) {
  std::string clean(text);
  for (char& c : clean) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return clean;
}

}  // namespace syncora::fullsync::dumpformat
