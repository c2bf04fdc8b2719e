#include "store/SqlText.h"

namespace syncora::store {
namespace {

bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsNameChar(char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9');
}
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

enum class Span { kNone, kLiteral, kComment };

// What starts at `i`, and where it ends (one past its last byte).
Span SpanAt(std::string_view sql, size_t i, size_t& end) {
  const size_t n = sql.size();
  const char c = sql[i];
  if (c == '\'' || c == '"' || c == '`') {
    // A backslash escapes the next byte inside string literals; a doubled
    // quote simply closes and reopens the literal.
    size_t j = i + 1;
    while (j < n && sql[j] != c) {
      if (sql[j] == '\\' && c != '`' && j + 1 < n) ++j;
      ++j;
    }
    end = j < n ? j + 1 : n;
    return Span::kLiteral;
  }
  // "--" opens a comment only when a blank or control character follows
  // (MySQL reads "1--1" as an expression).
  const bool dashComment = sql.compare(i, 2, "--") == 0 && (i + 2 >= n || IsBlank(sql[i + 2]));
  if (c == '#' || dashComment) {
    const size_t eol = sql.find('\n', i);
    end = eol == std::string_view::npos ? n : eol;
    return Span::kComment;
  }
  if (sql.compare(i, 2, "/*") == 0) {
    const size_t close = sql.find("*/", i + 2);
    end = close == std::string_view::npos ? n : close + 2;
    return Span::kComment;
  }
  return Span::kNone;
}

}  // namespace

PreparedText ToPreparedText(std::string_view sql) {
  PreparedText out;
  out.text.reserve(sql.size());
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    size_t end = 0;
    if (SpanAt(sql, i, end) != Span::kNone) {
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (sql[i] == ':' && i + 1 < n && IsNameStart(sql[i + 1])) {
      size_t j = i + 1;
      while (j < n && IsNameChar(sql[j])) ++j;
      out.names.emplace_back(sql.substr(i + 1, j - i - 1));
      out.text.push_back('?');
      i = j;
    } else {
      out.text.push_back(sql[i]);
      ++i;
    }
  }
  return out;
}

bool HoldsSeveralStatements(std::string_view sql) {
  bool ended = false;
  size_t i = 0;
  while (i < sql.size()) {
    size_t end = 0;
    const Span span = SpanAt(sql, i, end);
    if (span == Span::kComment) {
      i = end;
      continue;
    }
    if (ended && (span == Span::kLiteral || (sql[i] != ';' && !IsBlank(sql[i])))) return true;
    if (span == Span::kLiteral) {
      i = end;
      continue;
    }
    if (sql[i] == ';') ended = true;
    ++i;
  }
  return false;
}

}  // namespace syncora::store
