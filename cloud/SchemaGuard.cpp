/*
 * Finds the first database a statement names that it may not name. A small lexer turns the text
 * into names, dots and other tokens, dropping quoted strings and plain comments and reading
 * executable comments as code. ForeignSchemaIn pulls tokens one by one. A leading USE with any
 * name other than the own database is reported at once. After that, each name directly followed by
 * a dot is compared against the forbidden list without regard to letter case, and the own database
 * is never reported.
 */
#include "cloud/SchemaGuard.h"

#include <algorithm>
#include <cctype>

namespace syncora::cloud {
namespace {

// Each byte goes through unsigned char before std::tolower, because passing a negative char value
// is undefined behaviour.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes 0x80 and above count as identifier bytes, so a UTF-8 encoded name is read as one word
// instead of being split.
bool IdentChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

struct Token {
  enum class Kind { Name, Dot, Other, End } kind = Kind::End;
  std::string text;  // Name: the identifier, unquoted
};

// Reads the statement as a stream of names, dots and anything else.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // A backquoted name is returned unquoted, with each doubled backquote standing for one: "`a``b`"
  // gives the Name "a`b". An unclosed backquote takes the rest of the text as the name.
  Token Next() {
    SkipBlanksAndComments();
    if (i_ >= s_.size()) return {};
    char c = s_[i_];
    if (c == '`') {
      std::string name;
      ++i_;
      while (i_ < s_.size()) {
        if (s_[i_] == '`') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '`') {
            name += '`';
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        name += s_[i_++];
      }
      return {Token::Kind::Name, name};
    }
    // A literal becomes a single Other token, so text such as 'mysql.user' inside quotes is never
    // reported. A backslash skips the byte after it, so an escaped quote does not end the literal.
    if (c == '\'' || c == '"') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != c) i_ += s_[i_] == '\\' ? 2 : 1;
      ++i_;
      return {Token::Kind::Other, {}};
    }
    if (c == '.') {
      ++i_;
      return {Token::Kind::Dot, {}};
    }
    // A word made only of digits becomes Other, so the dot in "1.5" follows no Name. "1e5"
    // contains a letter and stays a Name.
    if (IdentChar(c)) {
      size_t start = i_;
      while (i_ < s_.size() && IdentChar(s_[i_])) ++i_;
      std::string_view word = s_.substr(start, i_ - start);
      // A number ("1.5") is not a name.
      if (std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return {Token::Kind::Other, {}};
      return {Token::Kind::Name, std::string(word)};
    }
    // Any other byte, such as an operator or a semicolon, is an Other token of its own, so it
    // breaks a name-dot pair.
    ++i_;
    return {Token::Kind::Other, {}};
  }

 private:
  void SkipBlanksAndComments() {
    for (;;) {
      while (i_ < s_.size() && Blank(s_[i_])) ++i_;
      if (i_ >= s_.size()) return;
      std::string_view rest = s_.substr(i_);
      if (rest[0] == '#' || (rest.size() >= 2 && rest[0] == '-' && rest[1] == '-' &&
                             (rest.size() == 2 || Blank(rest[2])))) {
        size_t eol = s_.find('\n', i_);
        i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
      } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '*') {
        if (rest.size() >= 3 &&
            (rest[2] == '!' || (rest[2] == 'M' && rest.size() >= 4 && rest[3] == '!'))) {
          // Executable comment: its content is code; skip the marker and the
          // version number, and later the closing "*/".
          i_ += rest[2] == '!' ? 3 : 4;
          while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
          ++openExecutable_;
        } else {
          size_t end = s_.find("*/", i_ + 2);
          i_ = end == std::string_view::npos ? s_.size() : end + 2;
        }
      } else if (openExecutable_ > 0 && rest.size() >= 2 && rest[0] == '*' && rest[1] == '/') {
        --openExecutable_;
        i_ += 2;
      } else {
        return;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int openExecutable_ = 0;
};

}  // namespace

// Trace for "SELECT * FROM mysql.user": the Name "mysql" is followed by a Dot, so "mysql" is
// returned when the list holds it, compared in lower case.
std::optional<std::string> ForeignSchemaIn(std::string_view sql, const std::string& own,
                                           const std::vector<std::string>& forbidden) {
  const std::string ownLower = Lower(own);
  auto isForbidden = [&](const std::string& name) {
    const std::string l = Lower(name);
    return l != ownLower && std::any_of(forbidden.begin(), forbidden.end(),
                                        [&](const std::string& f) { return Lower(f) == l; });
  };
  Lexer lex(sql);
  Token first = lex.Next();
  if (first.kind == Token::Kind::Name && Lower(first.text) == "use") {
    Token schema = lex.Next();
    if (schema.kind == Token::Kind::Name && Lower(schema.text) != ownLower) return schema.text;
  }
  // previous starts as the first token, so a qualified name at the very start of the statement is
  // also checked.
  Token previous = first;
  // Only a name directly before a dot is checked: "SELECT mysql" passes, while "`mysql`.t" counts
  // the same as the unquoted form.
  for (Token t = lex.Next(); t.kind != Token::Kind::End; t = lex.Next()) {
    if (t.kind == Token::Kind::Dot && previous.kind == Token::Kind::Name &&
        isForbidden(previous.text))
      return previous.text;
    previous = t;
  }
  return std::nullopt;
}

}  // namespace syncora::cloud
