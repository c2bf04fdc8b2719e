#include "check/ChunkStatements.h"

#include <stdexcept>

#include "store/Connection.h"

namespace syncora::check {
namespace {

std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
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

}  // namespace

std::string ChunkCondition(const TableShape& table, const Chunk& chunk) {
  if (!table.integerKey || (chunk.de.empty() && chunk.ate.empty())) return "1";
  // Bounds come from the server's own key values; anything else is refused
  // rather than pasted into a statement.
  for (const std::string* b : {&chunk.de, &chunk.ate})
    if (!b->empty() && !Digits(*b)) throw std::invalid_argument("limite de trecho inválido: " + *b);
  const std::string key = QuoteName(table.key.front());
  std::string cond;
  if (!chunk.de.empty()) cond = key + " > " + chunk.de;
  if (!chunk.ate.empty()) cond += (cond.empty() ? "" : " AND ") + key + " <= " + chunk.ate;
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
  if (!table.integerKey) return {};
  const std::string key = QuoteName(table.key.front());
  const Chunk from{table.name, de, {}};
  auto r = conn.Query("SELECT " + key + " AS b FROM " + QuoteName(table.name) + " WHERE " +
                      ChunkCondition(table, from) + " ORDER BY " + key + " LIMIT 1 OFFSET " +
                      std::to_string(rows - 1));
  if (r.Eof()) return {};
  // The first key column may hold NULL in no primary key; this is one row.
  return r.AsString("b");
}

void WriteCheck(store::Connection& conn, const TableShape& table, const Chunk& chunk,
                std::int64_t conferencia) {
  const std::string cond = ChunkCondition(table, chunk);
  const std::string from = " FROM " + QuoteName(table.name) + " WHERE " + cond;
  const std::string checksum = RowChecksum(table);
  const std::string head = std::string("REPLACE INTO ") + kResultsTable +
                           " (tabela, de, ate, conferencia, linhas_local, soma_local,"
                           " linhas_nuvem, soma_nuvem, momento) SELECT " +
                           SqlText(table.name) + ", " + SqlText(chunk.de) + ", " +
                           SqlText(chunk.ate) + ", " + std::to_string(conferencia) + ", ";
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
    values += std::string(values.empty() ? "" : ", ', ', ") + "QUOTE(" + QuoteName(c.name) + ")";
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
