/*
 * Lists the local tables the copy check covers, built from three information_schema queries run in
 * order. The first gives base tables by name, skipping the bookkeeping ones and recording each
 * table's position in `index`. The second adds columns in ordinal order. The third adds
 * primary-key columns in key order. The later queries find their table through `index` and drop
 * rows of any table it lacks, so the first query must run before the other two.
 */
#include "check/TableShape.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "store/Connection.h"

namespace syncora::check {
namespace {

// Tables whose rows are the replication's own work, not the restaurant's.
bool Bookkeeping(const std::string& name) {
  // Matched against the lowercased name, so every entry must be written in lowercase; "SqlLog" is
  // skipped too.
  static const char* const kOwn[] = {"sqllog",
                                     "sqllogam",
                                     "requisicoesapi",
                                     "requisicoesapiam",
                                     "detrequisicoesapi",
                                     "detrequisicoesapiam",
                                     "config"};
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(kOwn), std::end(kOwn), [&](const char* t) { return lower == t; });
}

bool OneOf(const std::string& type, std::initializer_list<const char*> types) {
  return std::any_of(types.begin(), types.end(), [&](const char* t) { return type == t; });
}

}  // namespace

// A backtick inside the name is doubled: a`b becomes `a``b`.
std::string QuoteName(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::vector<TableShape> CheckedTables(store::Connection& conn) {
  std::vector<TableShape> tables;
  std::map<std::string, size_t> index;
  // HEX of the name converted to utf8mb4 carries the UTF-8 bytes unchanged through any connection
  // character set; they are decoded just below.
  for (auto r = conn.Query("SELECT TABLE_NAME, HEX(CONVERT(TABLE_NAME USING utf8mb4)) AS U, "
                           "ENGINE FROM information_schema.TABLES WHERE "
                           "TABLE_SCHEMA = DATABASE() "
                           "AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
       !r.Eof(); r.Next()) {
    const std::string name = r.AsString("TABLE_NAME");
    if (Bookkeeping(name)) continue;
    // Taken before push_back, so it is the position the new table will hold.
    index[name] = tables.size();
    TableShape t;
    t.name = name;
    const std::string hex = r.AsString("U");
    // Two hex digits per byte: "C3A9" gives the bytes 0xC3 0xA9. A trailing odd digit would be
    // ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      t.utf8Name += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // Only an engine named exactly "InnoDB" counts as transactional; every other engine is treated
    // as table-locked.
    t.transactional = r.AsString("ENGINE") == "InnoDB";
    tables.push_back(t);
  }
  // This query also returns view columns; the index has no views, so those rows are skipped.
  for (auto r = conn.Query(
           "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, COLUMN_KEY FROM information_schema.COLUMNS "
           "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
       !r.Eof(); r.Next()) {
    auto it = index.find(r.AsString("TABLE_NAME"));
    if (it == index.end()) continue;
    const std::string type = r.AsString("DATA_TYPE");
    tables[it->second].columns.push_back(
        {r.AsString("COLUMN_NAME"), type == "timestamp",
         OneOf(type, {"char", "varchar", "tinytext", "text", "mediumtext", "longtext", "binary",
                      "varbinary", "tinyblob", "blob", "mediumblob", "longblob"})});
  }
  for (auto r =
           conn.Query("SELECT k.TABLE_NAME, k.COLUMN_NAME, c.DATA_TYPE, "
                      "IFNULL(c.CHARACTER_SET_NAME, '') AS CS, IFNULL(c.COLLATION_NAME, '') AS CO "
                      "FROM "
                      "information_schema.KEY_COLUMN_USAGE k JOIN information_schema.COLUMNS c ON "
                      "c.TABLE_SCHEMA = k.TABLE_SCHEMA AND c.TABLE_NAME = k.TABLE_NAME AND "
                      "c.COLUMN_NAME = k.COLUMN_NAME WHERE k.TABLE_SCHEMA = DATABASE() AND "
                      "k.CONSTRAINT_NAME = 'PRIMARY' ORDER BY k.TABLE_NAME, k.ORDINAL_POSITION");
       !r.Eof(); r.Next()) {
    auto it = index.find(r.AsString("TABLE_NAME"));
    if (it == index.end()) continue;
    TableShape& t = tables[it->second];
    // Only the first key column's row finds `key` empty, so that column alone sets integerKey,
    // textKey, charset and collation. Later key columns are only appended.
    if (t.key.empty()) {
      const std::string type = r.AsString("DATA_TYPE");
      t.integerKey = OneOf(type, {"tinyint", "smallint", "mediumint", "int", "bigint"});
      t.textKey = OneOf(type, {"char", "varchar", "binary", "varbinary"});
      if (t.textKey) {
        // For binary strings the IFNULL in the query turns the missing character set and collation
        // into "".
        t.keyCharset = r.AsString("CS");
        t.keyCollation = r.AsString("CO");
      }
    }
    t.key.push_back(r.AsString("COLUMN_NAME"));
  }
  return tables;
}

}  // namespace syncora::check
