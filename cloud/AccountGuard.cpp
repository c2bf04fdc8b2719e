/*
 * Refuses SQL that would change the calling account itself: the first two words, read past blanks,
 * opening parentheses and comments, are matched against SET PASSWORD, ALTER USER and RENAME USER,
 * and the whole text is then searched, ignoring case, for max_statement_time.
 */
#include "cloud/AccountGuard.h"

#include <cctype>
#include <vector>

namespace syncora::cloud {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The statement's words in upper case, past comments; the marker of an
// executable comment ("/*!40101 ...") is read as code.
std::vector<std::string> LeadingWords(std::string_view s, size_t count) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n && words.size() < count) {
    if (Blank(s[i]) || s[i] == '(') {
      ++i;
    } else if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
      if (i + 2 < n && (s[i + 2] == '!' || s[i + 2] == 'M')) {
        i += s[i + 2] == '!' ? 3 : 4;
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      } else {
        const size_t end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
      }
    } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
      i += 2;
    } else if (s[i] == '#' || (s[i] == '-' && i + 2 < n && s[i + 1] == '-' && Blank(s[i + 2]))) {
      const size_t eol = s.find('\n', i);
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == '_') {
      std::string w;
      while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++])));
      words.push_back(w);
    } else {
      // A quote, digit, ";" or any other character ends the scan, so fewer than count words may
      // come back.
      break;
    }
  }
  return words;
}

}  // namespace

std::optional<std::string> AccountStatementIn(std::string_view sql) {
  const auto w = LeadingWords(sql, 2);
  if (w.size() == 2 && w[0] == "SET" && w[1] == "PASSWORD") return "a senha da conta é do serviço";
  if (w.size() == 2 && (w[0] == "ALTER" || w[0] == "RENAME") && w[1] == "USER")
    return "a conta é do serviço";
  std::string lower(sql);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matches anywhere, including inside string literals and comments.
  if (lower.find("max_statement_time") != std::string::npos)
    return "o limite de tempo das instruções é do serviço";
  return std::nullopt;
}

}  // namespace syncora::cloud
