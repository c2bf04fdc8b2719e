#include "fullsync/DumpFormat.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>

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

namespace {

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

Kind KindOf(std::string_view type, std::string_view charset) {
  if (OneOf(type, {"tinyint", "smallint", "mediumint", "int", "integer", "bigint", "decimal",
                   "numeric", "double", "real", "year"})) {
    return Kind::Number;
  }
  // FLOAT columns print only six digits: not enough to get the same value back.
  if (type == "float") return Kind::Float;
  if (type == "bit") return Kind::Bit;
  if (charset == "binary" ||
      OneOf(type, {"binary", "varbinary", "tinyblob", "blob", "mediumblob", "longblob", "geometry",
                   "point", "linestring", "polygon", "multipoint", "multilinestring",
                   "multipolygon", "geometrycollection"})) {
    return Kind::Binary;
  }
  if (OneOf(type, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "enum", "set",
                   "json"})) {
    // Character sets that map every stored byte sequence to Unicode and back.
    if (charset.empty() || OneOf(charset, {"utf8mb4", "utf8mb3", "utf8", "latin1", "ascii", "ucs2",
                                           "utf16", "utf16le", "utf32"})) {
      return Kind::Text;
    }
    return Kind::LegacyText;
  }
  if (OneOf(type, {"date", "datetime", "timestamp", "time", "inet4", "inet6", "uuid"})) {
    return Kind::Quoted;
  }
  return Kind::Unknown;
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

std::string StripDefiner(std::string_view create) {
  constexpr std::string_view kDefiner = "DEFINER=";
  const size_t at = create.find(kDefiner);
  if (at == std::string_view::npos) return std::string(create);
  // Only in the head of the statement: CREATE and its upper-case options.
  for (size_t i = 0; i < at; ++i) {
    const char c = create[i];
    if (!((c >= 'A' && c <= 'Z') || c == '_' || c == '=' || c == ' ')) return std::string(create);
  }
  size_t p = at + kDefiner.size();
  // One part of user@host: quoted (a doubled quote stays inside) or bare.
  auto part = [&](std::string_view stops) {
    if (p < create.size() && (create[p] == '`' || create[p] == '\'' || create[p] == '"')) {
      const char quote = create[p++];
      while (p < create.size()) {
        if (create[p] == quote) {
          if (p + 1 < create.size() && create[p + 1] == quote) {
            p += 2;
            continue;
          }
          ++p;
          return true;
        }
        ++p;
      }
      return false;
    }
    const size_t begin = p;
    while (p < create.size() && stops.find(create[p]) == std::string_view::npos) ++p;
    return p > begin;
  };
  if (!part("@ ")) return std::string(create);
  if (p < create.size() && create[p] == '@') {
    ++p;
    if (!part(" ")) return std::string(create);
  }
  if (p < create.size() && create[p] == ' ') ++p;
  return std::string(create.substr(0, at)) + std::string(create.substr(p));
}

std::string DelimiterFor(std::string_view text) {
  for (std::string delimiter : {";;", "$$", "//", "@@;;@@"}) {
    if (text.find(delimiter) == std::string_view::npos) return delimiter;
  }
  std::string delimiter = "$$";
  while (text.find(delimiter) != std::string_view::npos) delimiter += '$';
  return delimiter;
}

}  // namespace syncora::fullsync::dumpformat
