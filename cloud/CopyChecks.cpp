/*
 * Keeps the service's table of copy-check results in whatever database the connection currently
 * uses. WritesCheckResults spots statements that write into it, EnsureCheckTable creates the table
 * or widens its bound columns, and ReadCheckResults turns its rows into a JSON array. The three
 * share only the name kCheckTable.
 */
#include "cloud/CopyChecks.h"

#include <QByteArray>
#include <QJsonObject>
#include <algorithm>
#include <cctype>
#include <string>

namespace syncora::cloud {
namespace {

// The server's code for a missing table; on reading, it means no results yet rather than a
// failure.
constexpr unsigned kErNoSuchTable = 1146;

}  // namespace

bool WritesCheckResults(const std::vector<std::string>& statements) {
  // Only statements starting with exactly this text count, in this letter case and spacing and
  // with the trailing space. On a shorter statement, compare(0, n, kHead) compares its whole text
  // and returns nonzero.
  static const std::string kHead = std::string("REPLACE INTO ") + kCheckTable + " ";
  return std::any_of(statements.begin(), statements.end(),
                     [](const std::string& s) { return s.compare(0, kHead.size(), kHead) == 0; });
}

void EnsureCheckTable(DbConnection& conn) {
  conn.Exec(std::string("CREATE TABLE IF NOT EXISTS ") + kCheckTable +
            " ("
            " tabela VARCHAR(64) NOT NULL,"
            " de VARCHAR(255) CHARACTER SET ascii NOT NULL,"
            " ate VARCHAR(255) CHARACTER SET ascii NOT NULL,"
            " conferencia BIGINT NOT NULL,"
            " linhas_local BIGINT NOT NULL,"
            " soma_local BIGINT UNSIGNED NOT NULL,"
            " linhas_nuvem BIGINT NOT NULL,"
            " soma_nuvem BIGINT UNSIGNED NOT NULL,"
            " momento DATETIME NOT NULL,"
            " PRIMARY KEY (tabela, de, ate)) ENGINE=InnoDB");
  // A table made when bounds were integers only keeps 40 characters; string
  // keys' bounds need the room.
  const auto width = conn.Scalar(
      std::string("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE "
                  "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") +
      kCheckTable + "' AND COLUMN_NAME = 'de'");
  // width is empty when the column is not found, and stoll throws on text that is not a number.
  // Tracing a 40-wide column: 40 < 255, so both bound columns are widened. At 255 nothing more
  // runs, so later calls cost only the CREATE and this lookup.
  if (width && std::stoll(*width) < 255)
    conn.Exec(std::string("ALTER TABLE ") + kCheckTable +
              " MODIFY de VARCHAR(255) CHARACTER SET ascii NOT NULL,"
              " MODIFY ate VARCHAR(255) CHARACTER SET ascii NOT NULL");
}

QJsonArray ReadCheckResults(DbConnection& conn) {
  std::vector<DbRow> rows;
  try {
    // The table's name as UTF-8 bytes, whatever the column's and this
    // connection's character sets: the answer is JSON.
    rows = conn.Query(
        std::string("SELECT HEX(CONVERT(tabela USING utf8mb4)), de, ate, conferencia,"
                    " linhas_local, soma_local, linhas_nuvem, soma_nuvem, momento FROM ") +
        kCheckTable + " ORDER BY tabela, de, ate");
  } catch (const DbError& e) {
    // Any other database error goes on to the caller. A missing table leaves rows empty, so the
    // answer is an empty array.
    if (e.Code() != kErNoSuchTable) throw;
  }
  static const char* const kNames[] = {"tabela",       "de",           "ate",
                                       "conferencia",  "linhas_local", "soma_local",
                                       "linhas_nuvem", "soma_nuvem",   "momento"};
  QJsonArray out;
  for (const auto& row : rows) {
    QJsonObject o;
    // A short row gives an object with fewer keys, and extra columns are dropped. SQL NULL becomes
    // an empty string.
    for (size_t i = 0; i < row.size() && i < std::size(kNames); ++i) {
      const std::string value = row[i].value_or("");
      o.insert(kNames[i],
               i == 0 ? QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(value)))
                      : QString::fromStdString(value));
    }
    out.append(o);
  }
  return out;
}

}  // namespace syncora::cloud
