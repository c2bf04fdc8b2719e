/*
 * Turns a JSON service answer into rows of text that are looked up by field name. JsonReader is a
 * strict recursive reader that checks the whole text but hands over only the members of top-level
 * objects, each value already rendered as text. Load feeds it either one object or the object
 * elements of an array. The first object fixes the field list, and later objects fill their values
 * into the same slots by case-folded key. Lookups fold the asked name the same way and read the
 * row selected by First and Next. Malformed JSON throws LoadError, naming the offset where reading
 * stopped.
 */
#include "service/MemTable.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>

#include "service/ServiceRequest.h"

namespace syncora::service {
namespace {

// A hostile answer of nested brackets must not exhaust the worker's stack.
constexpr int kMaxDepth = 512;
// Beyond this many digits a number reads in exponent form instead.
constexpr long long kMaxPlainDigits = 400;

// Qt case folding also covers non-ASCII letters. Load builds keys_ with it and IndexOf folds the
// asked name with it, so both sides must go through this one function to match.
std::string Fold(std::string_view name) {
  QByteArray folded =
      QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded().toUtf8();
  return std::string(folded.constData(), static_cast<size_t>(folded.size()));
}

// Works on UTF-16 units and inserts '_' only between a lower-case unit and the upper-case unit
// right after it: "codReq" becomes "cod_Req" and "aBC" becomes "a_BC", while "ABc" stays
// unchanged.
std::string StoredName(const std::string& member) {
  QString name = QString::fromUtf8(member.data(), static_cast<qsizetype>(member.size()));
  QString stored;
  stored.reserve(name.size() + 4);
  for (qsizetype i = 0; i < name.size(); ++i) {
    stored += name[i];
    if (i + 1 < name.size() && name[i].isLower() && name[i + 1].isUpper()) stored += u'_';
  }
  QByteArray utf8 = stored.toUtf8();
  return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

// A JSON number literal (already checked) as decimal text without binary
// rounding: integral values as digits only, others with a point.
std::string NumberText(std::string_view literal) {
  // The point is dropped and each fraction digit lowers the exponent instead. For "12.50e1" the
  // digits are "1250" and the exponent is -2+1 = -1; after trailing zeros are stripped this
  // becomes "125" with exponent 0, which prints as "125".
  bool negative = literal.front() == '-';
  size_t i = negative ? 1 : 0;
  std::string digits;
  long long exponent = 0;
  while (i < literal.size() && std::isdigit(static_cast<unsigned char>(literal[i])))
    digits += literal[i++];
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    while (i < literal.size() && std::isdigit(static_cast<unsigned char>(literal[i]))) {
      digits += literal[i++];
      --exponent;
    }
  }
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool minus = literal[i] == '-';
    if (literal[i] == '+' || literal[i] == '-') ++i;
    long long e = 0;
    // Capping at one billion keeps the accumulation from overflowing; such exponents always end in
    // the exponent-form branch.
    for (; i < literal.size(); ++i) e = std::min(e * 10 + (literal[i] - '0'), 1'000'000'000LL);
    exponent += minus ? -e : e;
  }
  size_t lead = digits.find_first_not_of('0');
  // An all-zero mantissa returns before the sign is written, so "-0.0" also reads "0".
  if (lead == std::string::npos) return "0";
  digits.erase(0, lead);
  // Trailing zeros move into the exponent. This is why "5000" and "5E3" both reduce to digits "5"
  // with exponent 3.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  const long long count = static_cast<long long>(digits.size());
  std::string text = negative ? "-" : "";
  // Worked cases: "0.025" gives digits "25", exponent -3 and count+exponent -1, so the third
  // branch prints "0.025". "15e500" gives count+exponent 502, which exceeds the limit, so it
  // prints "1.5E501".
  if (exponent >= 0 && count + exponent <= kMaxPlainDigits) {
    text += digits;
    text.append(static_cast<size_t>(exponent), '0');
  } else if (exponent < 0 && count + exponent > 0) {
    text += digits.substr(0, static_cast<size_t>(count + exponent));
    text += '.';
    text += digits.substr(static_cast<size_t>(count + exponent));
  } else if (exponent < 0 && -(count + exponent) <= kMaxPlainDigits) {
    text += "0.";
    text.append(static_cast<size_t>(-(count + exponent)), '0');
    text += digits;
  } else {
    text += digits.substr(0, 1);
    if (count > 1) text += "." + digits.substr(1);
    text += "E" + std::to_string(exponent + count - 1);
  }
  return text;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict JSON reader that turns the values of one level into the table's
// texts and checks, but drops, everything nested deeper.
class JsonReader {
 public:
  using Member = std::function<void(std::string name, std::string text)>;

  explicit JsonReader(std::string_view text) : s_(text) {}

  // depth counts the enclosing objects and arrays. Each member value is read at depth+1, so
  // Value's limit check sees every nesting level.
  void Object(const Member& onMember, int depth) {
    Expect('{');
    Space();
    if (Peek() == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      Space();
      if (Peek() != '"') Fail("a member name was expected");
      std::string name = String();
      Space();
      Expect(':');
      std::string text = Value(depth + 1);
      if (onMember) onMember(std::move(name), std::move(text));
      Space();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      Expect('}');
      return;
    }
  }

  // Calls onObject for every element that is an object (positioned on it);
  // skips other elements.
  void Array(const std::function<void()>& onObject, int depth) {
    Expect('[');
    Space();
    if (Peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      Space();
      // onObject must consume the whole object itself, as Load's readObject does through Object.
      // Without a handler, objects are only checked through Value.
      if (onObject && Peek() == '{') {
        onObject();
      } else {
        Value(depth + 1);
      }
      Space();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      Expect(']');
      return;
    }
  }

  // A value as the table's text; nested objects and arrays read "".
  std::string Value(int depth) {
    // Object and Array recurse only through Value. This single check therefore bounds the
    // recursion at kMaxDepth levels.
    if (depth > kMaxDepth) Fail("nested too deeply");
    Space();
    char c = Peek();
    if (c == '"') return String();
    if (c == '{') {
      Object(nullptr, depth);
      return {};
    }
    if (c == '[') {
      Array(nullptr, depth);
      return {};
    }
    // Word matches only a prefix. Text such as "truex" passes here and then fails at the caller's
    // next Expect or at End.
    if (Word("true")) return "True";
    if (Word("false")) return "False";
    if (Word("null")) return {};
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    // Fail never returns, so no value is needed after it.
    Fail("a value was expected");
  }

  void End() {
    Space();
    if (pos_ != s_.size()) Fail("unexpected text after the value");
  }

  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

 private:
  // The offset counts bytes in the text the reader was given, which for Load is the trimmed
  // content.
  [[noreturn]] void Fail(const std::string& what) const {
    throw LoadError("Invalid JSON answer: " + what + " at offset " + std::to_string(pos_));
  }

  void Expect(char c) {
    Space();
    if (Peek() != c) Fail(std::string("'") + c + "' was expected");
    ++pos_;
  }

  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool Digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  std::string Number() {
    size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading 0 stands alone, so in "01" the '1' is left over and fails at the caller's next
    // Expect or End.
    if (Peek() == '0') {
      ++pos_;
    } else if (!Digits()) {
      Fail("a digit was expected");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!Digits()) Fail("a digit was expected");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!Digits()) Fail("a digit was expected");
    }
    return NumberText(s_.substr(start, pos_ - start));
  }

  // Peek yields '\0' past the end, so a truncated escape fails as a non-hex digit instead of
  // reading beyond the text.
  unsigned Hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = Peek();
      ++pos_;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        Fail("a hexadecimal digit was expected");
    }
    return v;
  }

  // Bytes other than escapes are copied unchanged; only raw control characters below 0x20 are
  // refused.
  std::string String() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) Fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = Peek();
      ++pos_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = Hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t back = pos_;
            pos_ += 2;
            char32_t low = Hex4();
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;  // not a pair: the second escape stands alone
            }
          }
          AppendUtf8(out, (cp >= 0xD800 && cp < 0xE000) ? char32_t{0xFFFD} : cp);
          break;
        }
        default:
          // Stepping back makes the reported offset point at the bad escape character.
          --pos_;
          Fail("invalid escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void MemTable::Clear() {
  fields_.clear();
  keys_.clear();
  rows_.clear();
  current_ = 0;
}

// Clear runs first, so a throw during reading leaves an empty table rather than the previous
// answer.
void MemTable::Load(const std::string& content) {
  Clear();
  const std::string text = TrimBlank(content);
  // Content that does not start with a bracket leaves the table without fields and raises no
  // error.
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return;

  std::vector<std::string> fields, keys;
  std::vector<std::vector<std::string>> rows;
  bool firstObject = true;
  JsonReader reader(text);
  auto readObject = [&] {
    // Sized to the fields known so far. For later objects every field is present from the start,
    // and members they lack read "".
    std::vector<std::string> row(fields.size());
    const bool defining = firstObject;
    firstObject = false;
    reader.Object(
        [&](std::string name, std::string value) {
          std::string stored = StoredName(name);
          std::string key = Fold(stored);
          auto at = std::find(keys.begin(), keys.end(), key);
          if (at == keys.end()) {
            // Only the first object may add fields. Unknown members of later objects are checked
            // by the reader but dropped.
            if (!defining) return;  // fields come from the first object only
            fields.push_back(std::move(stored));
            keys.push_back(std::move(key));
            row.push_back(std::move(value));
          } else {
            row[static_cast<size_t>(at - keys.begin())] =
                std::move(value);  // the last duplicate wins
          }
        },
        1);
    rows.push_back(std::move(row));
  };
  if (text.front() == '{') {
    readObject();
  } else {
    reader.Array(readObject, 1);
  }
  // Rejects anything after the top-level value, so the whole text must be one valid JSON value.
  reader.End();
  // The rows are dropped too. RowCount is then 0 and every lookup throws FieldNotFound.
  if (fields.empty()) return;  // {} and [], or objects without members
  for (auto& row : rows) row.resize(fields.size());
  fields_ = std::move(fields);
  keys_ = std::move(keys);
  rows_ = std::move(rows);
}

// With no rows there is no current row to read, so every name is reported as missing.
int MemTable::IndexOf(std::string_view name) const {
  if (rows_.empty()) return -1;
  auto at = std::find(keys_.begin(), keys_.end(), Fold(name));
  return at == keys_.end() ? -1 : static_cast<int>(at - keys_.begin());
}

bool MemTable::HasField(std::string_view name) const {
  return IndexOf(name) >= 0;
}

std::string MemTable::AsString(std::string_view name) const {
  int index = IndexOf(name);
  if (index < 0) throw FieldNotFound(std::string(name));
  return rows_[current_][static_cast<size_t>(index)];
}

// from_chars reads base 10 only and rejects a leading '+', blanks, a point and out-of-range
// values. "0.25" fails because parsing stops at the point, leaving ptr short of end.
long long MemTable::AsInteger(std::string_view name) const {
  const std::string text = AsString(name);
  long long value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return value;
}

// With no rows, current_+1 >= 0 holds, so Next returns false without moving.
bool MemTable::Next() {
  if (current_ + 1 >= rows_.size()) return false;
  ++current_;
  return true;
}

}  // namespace syncora::service
