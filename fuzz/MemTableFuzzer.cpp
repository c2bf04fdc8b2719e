// The table adapter on any service answer: it either loads or raises a load
// error, never anything else; what it loads reads back; and every text that
// Qt's own JSON reader accepts loads too, with the same strings.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "service/MemTable.h"
#include "service/ServiceRequest.h"

using syncora::service::LoadError;
using syncora::service::MemTable;

namespace {

// Names whose lookup is the same in both readers: our table folds case and
// splits camel case, Qt keeps names as they are.
bool PlainName(const QString& name) {
  for (const QChar c : name)
    if (!(c.isDigit() || (c >= u'a' && c <= u'z') || c == u'_' || c == u' ')) return false;
  return true;
}

bool HasSurrogates(const QString& s) {
  for (const QChar c : s)
    if (c.isSurrogate()) return true;
  return false;
}

// Qt's reader keeps the last of duplicate names, as ours does; values it
// holds as strings, booleans and null must read back the same. Compared only
// when every name is plain: "A" and "a", or "aB" and "a_b", are one field in
// our table and two in Qt's.
void CompareRow(const MemTable& table, const QJsonObject& object) {
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!PlainName(it.key())) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string name = it.key().toStdString();
    FUZZ_CHECK(table.HasField(name));
    const std::string ours = table.AsString(name);
    const QJsonValue v = it.value();
    if (v.isString() && !HasSurrogates(v.toString())) {
      FUZZ_CHECK(QString::fromStdString(ours) == v.toString());
    } else if (v.isBool()) {
      FUZZ_CHECK(ours == (v.toBool() ? "True" : "False"));
    } else if (v.isNull() || v.isObject() || v.isArray()) {
      FUZZ_CHECK(ours.empty());
    }
  }
}

bool Digit(const std::string& t, size_t i) {
  return i < t.size() && t[i] >= '0' && t[i] <= '9';
}

// Skips a number at `i` by JSON's grammar; false when it breaks it.
bool StrictNumber(const std::string& t, size_t& i) {
  if (t[i] == '-') ++i;
  if (!Digit(t, i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (Digit(t, i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    if (!Digit(t, ++i)) return false;
    while (Digit(t, i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    if (++i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!Digit(t, i)) return false;
    while (Digit(t, i)) ++i;
  }
  --i;  // on the number's last character
  return true;
}

// Qt also takes raw control characters inside strings, any character after a
// backslash (a backslash before "i" reads "i") and numbers such as "-.5" or
// "01"; JSON takes none of these, and nor do we.
bool StrictlyLexed(const std::string& text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (!StrictNumber(text, i)) return false;
      } else if (std::isalpha(c)) {
        size_t end = i;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        const std::string_view word(text.data() + i, end - i);
        if (word != "true" && word != "false" && word != "null") return false;
        i = end - 1;
      } else if (c == '.' || c == '+') {
        return false;
      }
      inString = c == '"';
      continue;
    }
    if (c < 0x20) return false;
    if (c == '"') inString = false;
    if (c != '\\') continue;
    if (++i == text.size()) return false;
    if (text[i] == 'u') {
      for (int k = 0; k < 4; ++k)
        if (++i == text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    } else if (std::string_view("\"\\/bfnrt").find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  MemTable table;
  bool loaded = true;
  try {
    table.Load(content);
  } catch (const LoadError&) {
    loaded = false;
  }

  const std::string trimmed = syncora::service::TrimBlank(content);
  const bool jsonLike = !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
  if (!jsonLike) FUZZ_CHECK(loaded && !table.HasFields() && table.RowCount() == 0);
  if (!loaded) {
    FUZZ_CHECK(jsonLike);
    FUZZ_CHECK(!table.HasFields() && table.RowCount() == 0);
  }

  // Whatever loaded reads back, field by field and row by row.
  FUZZ_CHECK(table.HasFields() == (table.RowCount() > 0));
  int rows = 0;
  if (table.HasFields()) {
    table.First();
    do {
      ++rows;
      for (const std::string& name : table.FieldNames()) {
        FUZZ_CHECK(table.HasField(name));
        (void)table.AsString(name);
        try {
          (void)table.AsInteger(name);
        } catch (const std::invalid_argument&) {
        }
      }
    } while (table.Next());
    FUZZ_CHECK(rows == table.RowCount());
  }
  try {
    (void)table.AsString("\x01no such field");
    FUZZ_CHECK(false);
  } catch (const syncora::service::FieldNotFound&) {
  }

  // Qt's reader as the reference: what it accepts must load, within its own
  // nesting limit (twice ours) and where it is not more lenient than JSON.
  if (!StrictlyLexed(trimmed)) return 0;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(trimmed), &error);
  if (error.error != QJsonParseError::NoError) return 0;
  size_t depth = 0, deepest = 0;
  for (const char c : trimmed) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  if (deepest > 400) return 0;  // brackets inside strings count too: a rough bound
  FUZZ_CHECK(loaded);
  if (doc.isObject()) {
    FUZZ_CHECK(table.RowCount() == (doc.object().isEmpty() ? 0 : 1));
    if (table.HasFields()) CompareRow(table, doc.object());
  } else if (doc.isArray() && table.HasFields()) {
    // The first object defines the fields; its values are the first row.
    for (const QJsonValue& element : doc.array()) {
      if (!element.isObject()) continue;
      table.First();
      CompareRow(table, element.toObject());
      break;
    }
  }
  return 0;
}
