#pragma once
// Text forms of the script: identifiers, literals and the writers of column
// values. The value writers fill room the caller has reserved (at most
// WrittenBound(n) bytes for n bytes of value) and return the new end.
//
// The script's text is UTF-8 (SET NAMES utf8mb4). Strings are written between
// single quotes with the escapes MariaDB and MySQL both read. Binary values
// with bytes over 0x7F are written as they are, escaped, behind the _binary
// introducer (the server takes such a literal byte for byte, whatever the
// connection's character set): no UTF-8 lead byte can hide a quote or a
// backslash, so a client reading the script as UTF-8 still finds every
// literal's end. The script is then not valid UTF-8 everywhere; replay it in
// binary mode (mariadb --binary-mode). Values of a character set whose
// multibyte characters may end in a backslash or a quote byte (sjis, big5,
// gbk ...), bits and unknown types stay hexadecimal.

#include <cstddef>
#include <string>
#include <string_view>

namespace syncora::fullsync::dumpformat {

// Most bytes any writer below produces for a value of `n` bytes.
constexpr size_t WrittenBound(size_t n) {
  return 2 * n + 3;
}

// '...' with \0 \n \r \Z \\ \' escaped.
char* WriteQuoted(char* out, const char* value, size_t n);
// 0x followed by two hexadecimal digits per byte; `n` must not be 0.
char* WriteHex(char* out, const char* value, size_t n);

// Whether every byte is below 0x80.
bool IsAscii(const char* value, size_t n);
// Whether the text is a plain number the server wrote (digits, sign, point,
// exponent), safe to write without quotes.
bool IsPlainNumber(const char* value, size_t n);

// For a FLOAT column read as a double (its exact value): the shortest text
// that the server narrows back to the same float, when there is one shorter
// than the double's text; else the text as given. At most n + 1 bytes.
char* WriteFloat(char* out, const char* value, size_t n);

// How the values of a column are written.
enum class Kind {
  Number,      // unquoted, as the server wrote it
  Float,       // read as a double (exact), written as the shortest text of the same float
  Bit,         // hexadecimal
  Binary,      // quoted, with the _binary introducer when not plain ASCII
  Text,        // quoted; the server converts it to and from utf8mb4 losslessly
  LegacyText,  // raw bytes with an introducer of the column's character set
  Quoted,      // quoted ASCII: dates, times, addresses and the like
  Unknown,     // a type this dump does not know: its bytes as they are, in hexadecimal
};

// The kind of a column from its DATA_TYPE (lower case) and CHARACTER_SET_NAME
// in information_schema.COLUMNS.
Kind KindOf(std::string_view type, std::string_view charset);

// `name` with backticks, a backtick inside doubled.
std::string QuoteName(std::string_view name);
// A quoted string literal (as WriteQuoted).
std::string QuoteString(std::string_view text);
// A CREATE statement of a view, trigger or routine as SHOW CREATE gives it,
// without its DEFINER=user@host clause: the copy is made by whoever replays
// the script (naming another user takes a privilege the cloud need not give).
std::string StripDefiner(std::string_view create);
// A delimiter for the client command DELIMITER that `text` does not contain,
// so that a body with semicolons travels as one statement.
std::string DelimiterFor(std::string_view text);
// Text that can stand in a one-line "--" comment: control characters become
// '?', so a name cannot end the comment and smuggle a statement in.
std::string CommentText(std::string_view text);

}  // namespace syncora::fullsync::dumpformat
