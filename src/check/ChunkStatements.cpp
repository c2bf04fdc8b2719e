#include "check/ChunkStatements.h"

#include <stdexcept>

#include "store/Connection.h"

namespace syncora::check {
namespace {

// A text as a hexadecimal literal read in `charset` (the character set the
// text came in): the same characters whatever the SQL mode of the server that
// reads it, and nothing in a name can end the literal.
std::string HexText(const std::string& text, const std::string& charset) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "_" + charset + " X'";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out + "'";
}

// A bound read from the server as digits only (an integer key).
bool Digits(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] >= '0' && s[i] <= '9') && !(i == 0 && s[i] == '-' && s.size() > 1)) return false;
  return true;
}

// Upper-case hexadecimal digits, an even number of them.
bool Hex(const std::string& s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A character set or collation name as information_schema gives it.
bool PlainName(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A bound as SQL. A string key's bound is its bytes in hexadecimal, read as
// the key column's character set and compared in its collation, so that the
// chunk holds what ORDER BY puts between its bounds on either server; as a
// hexadecimal literal it means the same whatever the SQL mode.
std::string BoundLiteral(const TableShape& table, const std::string& bound) {
  // Bounds come from the server's own key values; anything else is refused
  // rather than pasted into a statement.
  if (table.integerKey) {
    if (!Digits(bound)) throw std::invalid_argument("limite de trecho inválido: " + bound);
    return bound;
  }
  const std::string hex = bound.empty() ? std::string() : bound.substr(1);
  if (bound.empty() || bound[0] != kTextBound || !Hex(hex) || !PlainName(table.keyCharset) ||
      !PlainName(table.keyCollation))
    throw std::invalid_argument("limite de trecho inválido: " + bound);
  if (table.keyCharset.empty()) return "X'" + hex + "'";
  return "_" + table.keyCharset + " X'" + hex + "' COLLATE " + table.keyCollation;
}

}  // namespace

std::string ChunkCondition(const TableShape& table, const Chunk& chunk) {
  if (!table.Ranged() || (chunk.de.empty() && chunk.ate.empty())) return "1";
  const std::string key = QuoteName(table.key.front());
  std::string cond;
  if (!chunk.de.empty()) cond = key + " > " + BoundLiteral(table, chunk.de);
  if (!chunk.ate.empty())
    cond += (cond.empty() ? "" : " AND ") + key + " <= " + BoundLiteral(table, chunk.ate);
  return cond;
}

std::string RowChecksum(const TableShape& table) {
  std::string values, nulls;
  for (const auto& c : table.columns) {
    const std::string name = QuoteName(c.name);
    values +=
        ", " + (c.timestamp ? "UNIX_TIMESTAMP(" + name + ")" : "CAST(" + name + " AS BINARY)");
    nulls += (nulls.empty() ? "" : ", ") + ("ISNULL(" + name + ")");
  }
  return "COALESCE(BIT_XOR(CAST(CONV(LEFT(MD5(CONCAT_WS('#'" + values + ", CONCAT(" + nulls +
         "))), 16), 16, 10) AS UNSIGNED)), 0)";
}

std::string NextUpperBound(store::Connection& conn, const TableShape& table, const std::string& de,
                           int rows) {
  if (!table.Ranged()) return {};
  const std::string key = QuoteName(table.key.front());
  const Chunk from{table.name, de, {}};
  auto r = conn.Query("SELECT " + (table.textKey ? "HEX(" + key + ")" : key) + " AS b FROM " +
                      QuoteName(table.name) + " WHERE " + ChunkCondition(table, from) +
                      " ORDER BY " + key + " LIMIT 1 OFFSET " + std::to_string(rows - 1));
  if (r.Eof()) return {};
  // The first key column may hold NULL in no primary key; this is one row.
  if (!table.textKey) return r.AsString("b");
  const std::string bound = kTextBound + r.AsString("b");
  // A bound longer than the results table keeps: the rest of the table is
  // one chunk.
  return bound.size() > kMaxBound ? std::string() : bound;
}

void WriteCheck(store::Connection& conn, const TableShape& table, const Chunk& chunk,
                std::int64_t conferencia) {
  const std::string cond = ChunkCondition(table, chunk);
  const std::string from = " FROM " + QuoteName(table.name) + " WHERE " + cond;
  const std::string checksum = RowChecksum(table);
  // The names come in the connection's character set.
  const std::string charset = conn.CharacterSetName();
  if (!PlainName(charset))
    throw std::invalid_argument("conjunto de caracteres inválido: " + charset);
  const std::string head = std::string("REPLACE INTO ") + kResultsTable +
                           " (tabela, de, ate, conferencia, linhas_local, soma_local,"
                           " linhas_nuvem, soma_nuvem, momento) SELECT " +
                           HexText(table.name, charset) + ", " + HexText(chunk.de, charset) + ", " +
                           HexText(chunk.ate, charset) + ", " + std::to_string(conferencia) + ", ";
  const std::string tail = ", COUNT(*), " + checksum + ", NOW()" + from;
  if (table.transactional) {
    // The chunk's rows stay share-locked from the read until the sqllog row
    // is in. Reading inside INSERT ... SELECT instead would hold sqllog's
    // AUTO-INC lock while it waits for a row, and a restaurant transaction
    // holding that row and inserting its own sqllog row would deadlock.
    conn.Begin();
    try {
      auto r =
          conn.Query("SELECT COUNT(*) AS n, " + checksum + " AS s" + from + " LOCK IN SHARE MODE");
      const std::string text = head + r.AsString("n") + ", " + r.AsString("s") + tail;
      conn.Execute("INSERT INTO sqllog (SQLTEXT) VALUES (:t)", {{"t", text}});
      conn.Commit();
    } catch (...) {
      conn.Rollback();
      throw;
    }
    return;
  }
  // A table lock lasts one statement: the statement that reads the rows
  // inserts the sqllog row, the local count and checksum joined into its text.
  conn.Execute("INSERT INTO sqllog (SQLTEXT) SELECT CONCAT(:head, COUNT(*), ', ', " + checksum +
                   ", :tail)" + from,
               {{"head", head}, {"tail", tail}});
}

void WriteRepair(store::Connection& conn, const TableShape& table, const Chunk& chunk) {
  const std::string cond = ChunkCondition(table, chunk);
  std::string names, values;
  for (const auto& c : table.columns) {
    names += (names.empty() ? "" : ", ") + QuoteName(c.name);
    // Strings as hexadecimal literals: QUOTE escapes with backslashes, which
    // a server in NO_BACKSLASH_ESCAPES mode would store as they are.
    const std::string name = QuoteName(c.name);
    values +=
        std::string(values.empty() ? "" : ", ', ', ") +
        (c.textual ? "IF(" + name + " IS NULL, 'NULL', CONCAT('X''', HEX(" + name + "), ''''))"
                   : "QUOTE(" + name + ")");
  }
  const std::string head = "REPLACE INTO " + QuoteName(table.name) + " (" + names + ") VALUES (";
  const std::string from = " FROM " + QuoteName(table.name) + " WHERE " + cond + " ORDER BY " +
                           QuoteName(table.key.front());
  conn.Begin();
  try {
    conn.Execute("INSERT INTO sqllog (SQLTEXT) VALUES (:t)",
                 {{"t", "DELETE FROM " + QuoteName(table.name) + " WHERE " + cond}});
    if (table.transactional) {
      // As for a check: the rows read under share locks, then written.
      std::vector<std::vector<store::ParamValue>> texts;
      for (auto r = conn.Query("SELECT CONCAT(" + values + ") AS t" + from + " LOCK IN SHARE MODE");
           !r.Eof(); r.Next())
        texts.push_back({head + r.AsString("t") + ")"});
      if (!texts.empty()) conn.ExecuteBatch("INSERT INTO sqllog (SQLTEXT) VALUES (:t)", texts);
    } else {
      conn.Execute("INSERT INTO sqllog (SQLTEXT) SELECT CONCAT(:head, " + values + ", ')')" + from,
                   {{"head", head}});
    }
    conn.Commit();
  } catch (...) {
    conn.Rollback();
    throw;
  }
}

}  // namespace syncora::check
