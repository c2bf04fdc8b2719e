#include "store/NamedParams.h"

namespace syncora::store {
namespace {

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// "--" opens a comment only when followed by a blank or a control character
// (MySQL reads "1--1" as an expression).
bool OpensDashComment(std::string_view sql, size_t i) {
  if (sql.compare(i, 2, "--") != 0) return false;
  return i + 2 >= sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' ';
}

}  // namespace

PreparedText ToPreparedText(std::string_view sql) {
  PreparedText out;
  out.text.reserve(sql.size());
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // Copy the whole literal. A backslash escapes the next byte inside string
      // literals; a doubled quote simply closes and reopens the literal.
      const size_t start = i++;
      while (i < n && sql[i] != c) {
        if (sql[i] == '\\' && c != '`' && i + 1 < n) ++i;
        ++i;
      }
      if (i < n) ++i;  // closing quote
      out.text.append(sql.substr(start, i - start));
    } else if (c == '#' || OpensDashComment(sql, i)) {
      const size_t end = sql.find('\n', i);
      const size_t stop = end == std::string_view::npos ? n : end;
      out.text.append(sql.substr(i, stop - i));
      i = stop;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string_view::npos ? n : end + 2;
      out.text.append(sql.substr(i, stop - i));
      i = stop;
    } else if (c == ':' && i + 1 < n && IsNameStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsNameChar(sql[j])) ++j;
      out.names.emplace_back(sql.substr(i + 1, j - i - 1));
      out.text.push_back('?');
      i = j;
    } else {
      out.text.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace syncora::store
