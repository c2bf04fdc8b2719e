#pragma once
// What the cloud-copy check needs to know of a local table: its columns (and
// which of them are TIMESTAMPs, whose text depends on the session's time
// zone, and which hold strings) and its key. Chunks follow the first column
// of the primary key when it is an integer or a (VAR)CHAR/(VAR)BINARY string;
// any other table is checked whole.

#include <string>
#include <vector>

namespace syncora::store {
class Connection;
}

namespace syncora::check {

struct TableColumn {
  std::string name;
  bool timestamp = false;
  // A string or binary type: its values are written as hexadecimal literals,
  // which read the same whatever the SQL mode of the server applying them.
  bool textual = false;
};

struct TableShape {
  // The name in the connection's character set, as statements use it.
  std::string name;
  // The same name in UTF-8, as the cloud reports its results.
  std::string utf8Name;
  std::vector<TableColumn> columns;
  // The primary key's columns, in key order; empty: the table has none.
  std::vector<std::string> key;
  // The first key column is an integer, or a string: the table is checked in
  // key ranges.
  bool integerKey = false;
  bool textKey = false;
  // The string key's character set and collation ("" for a binary string):
  // its bounds compare as the column's own values do.
  std::string keyCharset, keyCollation;
  // Row locks and transactions (InnoDB); otherwise table locks (MyISAM).
  bool transactional = false;

  bool HasKey() const { return !key.empty(); }
  bool Ranged() const { return integerKey || textKey; }
};

// The base tables of the connection's database, by name, except the agent's
// and Comandex's own bookkeeping (sqllog, the outbox, the archives, config).
std::vector<TableShape> CheckedTables(store::Connection& conn);

// `name` as a quoted identifier.
std::string QuoteName(const std::string& name);

}  // namespace syncora::check
