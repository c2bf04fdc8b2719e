#include "fullsync/Dump.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "fullsync/DumpFormat.h"
#include "fullsync/DumpWriter.h"
#include "fullsync/Zip.h"
#include "platform/FileNames.h"
#include "platform/Files.h"
#include "platform/LocalTime.h"
#include "platform/RawFile.h"
#include "platform/Settings.h"
#include "store/Connection.h"
#include "store/RowStream.h"
#include "store/ServerErrors.h"

namespace syncora::fullsync {

namespace fs = std::filesystem;
using namespace dumpformat;

namespace {

// Largest INSERT statement, so the script loads under a server's default
// max_allowed_packet (16 MB in MariaDB, 64 MB in MySQL 8, 1 MB in old MySQL).
// Only a single row bigger than this makes a bigger statement.
constexpr size_t kStatementLimit = 1000 * 1000;

// ---------------------------------------------------------------------------
// Plain queries on the connection; a failure names what was being read.

using Row = std::vector<std::optional<std::string>>;
using store::Connection;

// Runs `run`; a server error gets `context` in front of its message.
template <typename Run>
auto InContext(std::string_view context, Run&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const store::DbError& e) {
    if (context.empty()) throw;
    throw store::DbError(e.code(), std::string(context) + ": " + e.what());
  }
}

// Runs a text and drops whatever results it gives.
void Exec(Connection& conn, std::string_view sql, std::string_view context = {}) {
  InContext(context, [&] { conn.Execute(sql); });
}

// Runs one query and returns all its rows (small results only).
std::vector<Row> Fetch(Connection& conn, std::string_view sql, std::string_view context = {}) {
  return InContext(context, [&] {
    std::vector<Row> rows;
    for (store::Result r = conn.Query(sql); !r.Eof(); r.Next()) {
      Row& row = rows.emplace_back();
      for (size_t i = 0; i < r.FieldNames().size(); ++i) {
        if (r.IsNull(i)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(r.View(i)));
        }
      }
    }
    return rows;
  });
}

// The names of the columns a query answers with (its rows are dropped).
std::vector<std::string> ColumnNames(Connection& conn, std::string_view sql,
                                     std::string_view context) {
  return InContext(context, [&] { return conn.Query(sql).FieldNames(); });
}

std::string ValueOr(const std::optional<std::string>& value, std::string fallback = {}) {
  return value ? *value : fallback;
}

// ---------------------------------------------------------------------------
// Session of the dump: set for the dump, put back afterwards.

class DumpSession {
 public:
  DumpSession(Connection& conn, std::chrono::seconds lockWait) : conn_(conn) {
    auto rows = Fetch(conn_,
                      "SELECT @@SESSION.character_set_client, @@SESSION.character_set_results, "
                      "@@SESSION.collation_connection, @@SESSION.time_zone, @@SESSION.sql_mode, "
                      "@@SESSION.sql_quote_show_create, @@SESSION.net_write_timeout");
    if (rows.size() != 1 || rows[0].size() != 7) throw store::DbError(0, "no session settings");
    saved_ = rows[0];
    // utf8mb4, the script's character set: reading through the server's
    // default (latin1 on most installations) would turn every character
    // outside it into '?' and could not even spell such a table name; latin1
    // text goes through utf8mb4 and back unchanged.
    Exec(conn_, "SET NAMES utf8mb4");
    // Timestamps travel in UTC, so no clock change can shift them; no SQL
    // mode, so names come back in backticks and string escapes work; a long
    // write time-out, because the server waits while the script is written
    // and compressed.
    Exec(conn_,
         "SET SESSION time_zone = '+00:00', sql_mode = '', sql_quote_show_create = 1, "
         "net_write_timeout = 600");
    // Every lock the dump waits for (the global read lock, a table that
    // Comandex holds with LOCK TABLES ... WRITE, a row) is given up after the
    // backup's own bound: while the global read lock waits, Comandex's writes
    // wait behind it. A server that does not know a variable keeps its value.
    for (const char* name : {"lock_wait_timeout", "innodb_lock_wait_timeout"}) {
      try {
        auto value = Fetch(conn_, std::string("SELECT @@SESSION.") + name);
        if (value.size() != 1 || value[0].size() != 1 || !value[0][0]) continue;
        Exec(conn_, std::string("SET SESSION ") + name + " = " + std::to_string(lockWait.count()));
        savedWaits_.emplace_back(name, *value[0][0]);
      } catch (const store::DbError& e) {
        if (e.code() != store::servererror::kUnknownSystemVariable) throw;
      }
    }
  }

  ~DumpSession() {
    // Best effort: after a lost connection there is nothing to put back.
    try {
      if (!committed_) Exec(conn_, "UNLOCK TABLES; ROLLBACK");
      auto literal = [](const std::optional<std::string>& v) {
        return v ? QuoteString(*v) : std::string("NULL");
      };
      Exec(conn_, "SET SESSION character_set_client = " + literal(saved_[0]) +
                      ", character_set_results = " + literal(saved_[1]) +
                      ", collation_connection = " + literal(saved_[2]) +
                      ", time_zone = " + literal(saved_[3]) + ", sql_mode = " + literal(saved_[4]) +
                      ", sql_quote_show_create = " + ValueOr(saved_[5], "1") +
                      ", net_write_timeout = " + ValueOr(saved_[6], "60"));
      for (const auto& [name, value] : savedWaits_) {
        Exec(conn_, "SET SESSION " + name + " = " + value);
      }
    } catch (...) {
    }
  }

  void Commit() {
    Exec(conn_, "COMMIT");
    committed_ = true;
  }

 private:
  Connection& conn_;
  Row saved_;
  std::vector<std::pair<std::string, std::string>> savedWaits_;  // variable, its value before
  bool committed_ = false;
};

// ---------------------------------------------------------------------------
// The moment the dump describes.
//
// Comandex may go on writing while the dump runs, and each of its statements
// is also captured in sqllog. The script must show every table at one and the
// same moment, and the sqllog rows of that moment are exactly the statements
// whose effects the script already holds (they are archived with the dump,
// never shipped); later rows are shipped as usual.
//
// An InnoDB snapshot alone is not enough: MyISAM (and every other engine
// without one) answers each SELECT with its rows of that instant, so each
// such table would stand at its own moment. Locking every table for the whole
// dump (as mariadb-dump --opt does) would block Comandex for all of it. So:
//   1. FLUSH TABLES WITH READ LOCK: no write anywhere from now on. It waits for
//      running writes and for table-lock units (LOCK TABLES ... WRITE), and
//      every write that comes meanwhile waits behind it: the wait ends after
//      the backup's lock wait (lock_wait_timeout bounds it; on MariaDB
//      running reads do not hold it up) and the dump fails. Commits wait for
//      the lock, so InnoDB units are whole or absent.
//   2. START TRANSACTION WITH CONSISTENT SNAPSHOT at REPEATABLE READ (set
//      explicitly: under READ COMMITTED each statement would read its own
//      moment): InnoDB tables now read as of the lock, however long it takes.
//   3. The sqllog codes of the moment; then the tables without a snapshot are
//      dumped while the lock still holds them.
//   4. UNLOCK TABLES: Comandex writes again (blocked only for the tables that
//      need the lock, usually a few small MyISAM catalogues); the InnoDB
//      tables are dumped from the snapshot.
// A statement of a non-transactional table inside a unit still in flight at
// the lock (a MyISAM write in an open transaction) is in the script while its
// sqllog row may come after the moment: no locking dump can cut such a unit
// whole. When sqllog itself has no snapshot its rows are visible before their
// unit commits; the lock is then taken only at an instant when no InnoDB
// transaction holds uncommitted changes (tried again for a while, else the
// dump fails), so that no row of the moment belongs to work the snapshot
// misses.
//
// What a restaurant's server grants the agent is less: read and write on the
// tables of its database, no global privilege. Each step the account may not
// take is left out, with one line in the agent's log (DumpMoment::notes):
//   - Without RELOAD there is no global read lock, and so no one moment for
//     the tables without a snapshot. The snapshot begins (REPEATABLE READ as
//     above) and at once the tables without a snapshot are dumped one by one,
//     each as it stands when it is read, on a second session (see DumpAll);
//     the InnoDB tables follow from the snapshot. With Comandex closed during
//     the synchronisation, as it is asked to be, nothing writes and this is
//     the very moment the lock gives. While it writes, the sqllog codes are
//     taken where a statement can only be repeated, never lost: with sqllog
//     in InnoDB from the snapshot itself, so InnoDB work is in the script
//     exactly when its statements are among the codes; with sqllog in MyISAM
//     right after the snapshot begins and before those tables are read, and
//     (given PROCESS) at an instant without open InnoDB changes just before
//     and after, as the lock above is taken. A write to a table without a
//     snapshot between the snapshot (or the MyISAM codes) and that table's
//     reading (milliseconds, as those tables go first) is in the script and
//     shipped again; read the other way round, it would be in neither. No
//     write of Comandex waits for the dump (a LOCK TABLES ... WRITE of a table
//     the snapshot's transaction has read waits for its end, as with the lock).
//   - Without PROCESS the open transactions cannot be seen: the moment is
//     taken without waiting for one without open changes.
//   - A trigger the account may not read (TRIGGER) and the procedures and
//     functions of other owners (they take SELECT on mysql.proc; the server
//     does not even list them otherwise) are left out; those it can read go
//     along. The dump never locks a table by name: LOCK TABLES is not needed.

constexpr std::string_view kCaptureTable = "sqllog";

bool HasSnapshot(const std::string& engine) {
  return engine == "InnoDB";
}

// A statement refused for want of a privilege.
bool AccessDenied(const store::DbError& e) {
  return store::servererror::IsAccessDenied(e.code());
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The dump's moment: the global read lock with the snapshot taken under it,
// or, without RELOAD, the snapshot alone (see above). `atTheMoment` reads
// what belongs to the moment (the sqllog codes) right after the snapshot
// began, told whether the lock holds; it may run more than once.
class Moment {
 public:
  // `waitForQuiet`: take the moment only when no other InnoDB transaction
  // holds uncommitted changes.
  Moment(Connection& conn, bool waitForQuiet, const std::function<void(bool locked)>& atTheMoment,
         std::vector<std::string>& notes)
      : conn_(conn), notes_(notes) {
    if (!GlobalReadLock()) {
      notes_.emplace_back(
          "Backup sem o privilégio RELOAD: tabelas InnoDB lidas num instantâneo consistente, "
          "MyISAM uma a uma");
      SnapshotAlone(waitForQuiet, atTheMoment);
      return;
    }
    for (int attempt = 1; waitForQuiet; ++attempt) {
      Pause();
      if (Quiet()) break;
      Release();
      if (attempt == kTries) throw NeverQuiet();
      WaitForQuiet();
      Exec(conn_, "FLUSH TABLES WITH READ LOCK", "FLUSH TABLES WITH READ LOCK");
      locked_ = true;
    }
    StartSnapshot();
    atTheMoment(true);
  }
  ~Moment() {
    try {
      Release();
    } catch (...) {
    }
  }
  Moment(const Moment&) = delete;
  Moment& operator=(const Moment&) = delete;

  void Release() {
    if (!locked_) return;
    locked_ = false;
    Exec(conn_, "UNLOCK TABLES");
  }

 private:
  // About 10 s of waiting in all, without the lock in between: open
  // transactions finish undisturbed. InnoDB refreshes the list of
  // transactions only when it was not read for 0.1 s: every reading waits
  // longer than that, so it is never an old one.
  static constexpr int kTries = 10;
  static constexpr int kWaitsPerTry = 6;

  static void Pause() {
    timespec time{0, 150 * 1000 * 1000};
    nanosleep(&time, nullptr);
  }
  static store::DbError NeverQuiet() {
    return store::DbError(0, "the database never came to rest: transactions kept changes open");
  }

  // Whether the account may take the global read lock (RELOAD); it holds
  // when this returns true.
  bool GlobalReadLock() {
    try {
      Exec(conn_, "FLUSH TABLES WITH READ LOCK", "FLUSH TABLES WITH READ LOCK");
    } catch (const store::DbError& e) {
      if (!AccessDenied(e)) throw;
      return false;
    }
    locked_ = true;
    return true;
  }

  void StartSnapshot() {
    Exec(conn_,
         "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; "
         "START TRANSACTION WITH CONSISTENT SNAPSHOT");
  }

  // Without the global read lock: the snapshot and the reading at its
  // moment, between two instants without open changes when that matters and
  // the account may see the transactions.
  void SnapshotAlone(bool waitForQuiet, const std::function<void(bool locked)>& atTheMoment) {
    for (int attempt = 1;; ++attempt) {
      if (waitForQuiet && !Quiet()) WaitForQuiet();
      StartSnapshot();
      atTheMoment(false);
      if (!waitForQuiet || !seesTransactions_) return;
      Pause();
      if (Quiet()) return;
      Exec(conn_, "ROLLBACK");
      if (attempt == kTries) throw NeverQuiet();
    }
  }

  void WaitForQuiet() {
    for (int wait = 0; wait < kWaitsPerTry; ++wait) {
      Pause();
      if (Quiet()) return;
    }
  }

  // Whether no other InnoDB transaction holds uncommitted changes. Without
  // PROCESS nobody can tell: taken as yes, and said once.
  bool Quiet() {
    if (!seesTransactions_) return true;
    try {
      auto rows = Fetch(conn_,
                        "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE "
                        "trx_mysql_thread_id <> CONNECTION_ID() AND trx_rows_modified > 0",
                        "open transactions");
      return !rows.empty() && rows[0][0] && *rows[0][0] == "0";
    } catch (const store::DbError& e) {
      if (!AccessDenied(e)) throw;
    }
    seesTransactions_ = false;
    notes_.emplace_back(
        "Backup sem o privilégio PROCESS: momento do backup tomado sem esperar pelo fim das "
        "transações abertas");
    return true;
  }

  Connection& conn_;
  std::vector<std::string>& notes_;
  bool locked_ = false;
  bool seesTransactions_ = true;
};

// ---------------------------------------------------------------------------
// Columns and how their values are written.

struct Column {
  std::string name;
  Kind kind = Kind::Quoted;
  std::string introducer;  // "_cp1250" for LegacyText, "_binary" for Binary
  size_t overhead = 0;     // fixed bytes of one value besides WrittenBound
};

bool IsGenerated(std::string_view extra) {
  // MySQL 8 marks expression defaults "DEFAULT_GENERATED": those are stored.
  return extra.find("VIRTUAL") != std::string_view::npos ||
         extra.find("STORED GENERATED") != std::string_view::npos ||
         extra.find("PERSISTENT") != std::string_view::npos;
}

struct TableInfo {
  std::vector<Column> columns;   // the columns that get values, in table order
  bool needsColumnList = false;  // some column is generated or invisible
  uint64_t estimatedRows = 0;
};

TableInfo DescribeTable(Connection& conn, const std::string& table) {
  TableInfo info;
  std::string where = " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " + QuoteString(table);
  auto rows = Fetch(conn,
                    "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME, EXTRA "
                    "FROM information_schema.COLUMNS" +
                        where + " ORDER BY ORDINAL_POSITION",
                    "columns of " + table);
  for (const Row& row : rows) {
    std::string extra = ValueOr(row[3]);
    std::transform(extra.begin(), extra.end(), extra.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (IsGenerated(extra)) {
      info.needsColumnList = true;
      continue;
    }
    if (extra.find("INVISIBLE") != std::string::npos) info.needsColumnList = true;
    std::string type = ValueOr(row[1]);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    Column column;
    column.name = ValueOr(row[0]);
    std::string charset = ValueOr(row[2]);
    column.kind = KindOf(type, charset);
    if (column.kind == Kind::LegacyText) column.introducer = "_" + charset;
    if (column.kind == Kind::Binary) column.introducer = "_binary";
    column.overhead = column.introducer.size() + 2;  // introducer, its space, the comma
    info.columns.push_back(std::move(column));
  }
  auto count =
      Fetch(conn, "SELECT TABLE_ROWS FROM information_schema.TABLES" + where, "size of " + table);
  if (!count.empty() && count[0][0]) {
    info.estimatedRows = std::strtoull(count[0][0]->c_str(), nullptr, 10);
  }
  return info;
}

std::string SelectList(const TableInfo& info) {
  std::string list;
  for (const Column& c : info.columns) {
    if (!list.empty()) list += ',';
    std::string name = QuoteName(c.name);
    switch (c.kind) {
      case Kind::Float:
        list += name + "+0e0";  // a double holds the float exactly
        break;
      case Kind::LegacyText:
        list += "CAST(" + name + " AS BINARY)";  // the stored bytes, unconverted
        break;
      default:
        list += name;
    }
  }
  return list;
}

// Writes one non-NULL value; room for WrittenBound(n) + overhead is reserved.
char* WriteValue(char* out, const Column& c, const char* v, size_t n) {
  switch (c.kind) {
    case Kind::Number:
      if (IsPlainNumber(v, n)) {
        std::memcpy(out, v, n);
        return out + n;
      }
      return WriteQuoted(out, v, n);
    case Kind::Float:
      return IsPlainNumber(v, n) ? WriteFloat(out, v, n) : WriteQuoted(out, v, n);
    case Kind::Bit:
      return n > 0 ? WriteHex(out, v, n) : WriteQuoted(out, v, n);
    case Kind::Binary:
      // The introducer keeps the server from reading the bytes as utf8mb4.
      if (!IsAscii(v, n)) {
        std::memcpy(out, c.introducer.data(), c.introducer.size());
        out += c.introducer.size();
      }
      return WriteQuoted(out, v, n);
    case Kind::LegacyText:
      std::memcpy(out, c.introducer.data(), c.introducer.size());
      out += c.introducer.size();
      if (IsAscii(v, n)) return WriteQuoted(out, v, n);
      *out++ = ' ';
      return WriteHex(out, v, n);
    case Kind::Unknown:
      return n > 0 ? WriteHex(out, v, n) : WriteQuoted(out, v, n);
    case Kind::Text:
    case Kind::Quoted:
      return WriteQuoted(out, v, n);
  }
  return out;
}

std::string Now() {
  std::time_t t = std::time(nullptr);
  const std::tm tm = LocalTime(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

constexpr std::string_view kScriptSqlMode = "NO_AUTO_VALUE_ON_ZERO";

// The script's own session: utf8mb4 like the dump; timestamps in UTC; no
// unique or foreign key checks, so tables load in any order; non-strict and
// without NO_ZERO_DATE, so zero dates load; a 0 in an AUTO_INCREMENT column
// stays 0. The footer puts the replaying session back as it was.
constexpr std::string_view kSessionHeader =
    "SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT, "
    "@OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS, "
    "@OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION;\n"
    "SET NAMES utf8mb4;\n"
    "SET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
    "SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0;\n"
    "SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0;\n"
    "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n";

constexpr std::string_view kSessionFooter =
    "\nSET SQL_MODE=@OLD_SQL_MODE;\n"
    "SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS;\n"
    "SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS;\n"
    "SET TIME_ZONE=@OLD_TIME_ZONE;\n"
    "SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT, "
    "CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS, "
    "COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION;\n";

std::string Header(const std::string& database, const std::string& server) {
  std::string text = "-- Syncora database dump\n--\n";
  text += "-- Database: " + CommentText(QuoteName(database)) + "\n";
  text += "-- Server: " + CommentText(server) + "\n";
  text += "-- Started: " + Now() + "\n";
  text +=
      "-- Tables with their rows and triggers, routines, views. Replay with: mariadb <database> < "
      "script\n--\n\n";
  text += kSessionHeader;
  return text;
}

// A trigger or routine: created under the SQL mode it was made with (it keeps
// that mode), its body's semicolons kept inside by a delimiter of its own,
// then the script's mode again.
std::string CreateWithMode(const std::string& sqlMode, const std::string& create) {
  const std::string delimiter = DelimiterFor(create);
  return "SET SESSION SQL_MODE=" + QuoteString(sqlMode) + ";\nDELIMITER " + delimiter + "\n" +
         StripDefiner(create) + delimiter +
         "\nDELIMITER ;\nSET SESSION SQL_MODE=" + QuoteString(kScriptSqlMode) + ";\n";
}

// Engines whose rows are not the table's own: another table (MERGE), another
// server (FEDERATED, CONNECT, SPIDER, S3), nowhere (BLACKHOLE) or computed
// (OQGRAPH). Their definitions are dumped, their rows are not: loaded into a
// MERGE table they would land in its tables a second time.
bool RowsLiveElsewhere(std::string engine) {
  std::transform(engine.begin(), engine.end(), engine.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return engine == "MRG_MYISAM" || engine == "MERGE" || engine == "FEDERATED" ||
         engine == "CONNECT" || engine == "SPIDER" || engine == "S3" || engine == "BLACKHOLE" ||
         engine == "OQGRAPH";
}

// ---------------------------------------------------------------------------

class TableDumper {
 public:
  // `notes`: where what was left out for want of a privilege is said.
  TableDumper(Connection& conn, DumpWriter& writer, const DumpProgressFn& progress, int count,
              std::vector<std::string>& notes)
      : conn_(&conn), writer_(writer), progress_(progress), count_(count), notes_(notes) {}

  // The session the next tables are read on.
  void Use(Connection& conn) { conn_ = &conn; }

  // `withData` false: the definition only (the rows live elsewhere).
  void Dump(const std::string& table, int number, bool withData = true) {
    auto create = Fetch(*conn_, "SHOW CREATE TABLE " + QuoteName(table), "table " + table);
    if (create.empty() || create[0].size() < 2 || !create[0][1]) {
      throw store::DbError(0, "table " + table + ": no definition");
    }
    // A view answers with four columns (View, Create View, ...): not a table.
    if (create[0].size() != 2) return;

    Report(table, number, 0);
    const std::string name = QuoteName(table);
    const std::string label = CommentText(name);
    Text("\n--\n-- Table structure for table " + label + "\n--\n\nDROP TABLE IF EXISTS " + name +
         ";\n" + *create[0][1] + ";\n");
    if (withData) {
      Text("\n--\n-- Dumping data for table " + label + "\n--\n\nLOCK TABLES " + name +
           " WRITE;\n");
      TableInfo info = DescribeTable(*conn_, table);
      if (!info.columns.empty()) DumpRows(table, number, name, info);
      Text("UNLOCK TABLES;\n");
    } else {
      Text("\n-- No data for table " + label + ": its rows live elsewhere\n");
    }
    // After the rows, so that loading them fires nothing.
    for (const Row& trigger :
         Fetch(*conn_,
               "SELECT CAST(TRIGGER_NAME AS BINARY) FROM "
               "information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = "
               "DATABASE() AND EVENT_OBJECT_TABLE = " +
                   QuoteString(table) + " ORDER BY ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
               "triggers of " + table)) {
      if (trigger.empty() || !trigger[0]) continue;
      std::vector<Row> show;
      try {
        show = Fetch(*conn_, "SHOW CREATE TRIGGER " + QuoteName(*trigger[0]), "trigger");
      } catch (const store::DbError& e) {
        // Listed to whoever may read the table; its text takes TRIGGER.
        if (!AccessDenied(e)) throw;
        unreadableTriggers_.push_back(*trigger[0]);
        continue;
      }
      if (show.empty() || show[0].size() < 3 || !show[0][2]) {
        throw store::DbError(0, "trigger " + *trigger[0] + ": no definition");
      }
      Text("\n" + CreateWithMode(ValueOr(show[0][1]), *show[0][2]));
    }
    Report(table, number, 100);
  }

  // Stored procedures and functions, before the views that may call them.
  void Routines() {
    // The server lists only the routines the account owns or may run, unless
    // it may read mysql.proc (MariaDB's table of them); a server without that
    // table (MySQL 8) lists what the account may read.
    bool seesAll = true;
    try {
      Fetch(*conn_, "SELECT 1 FROM mysql.proc LIMIT 0");
    } catch (const store::DbError& e) {
      if (AccessDenied(e))
        seesAll = false;
      else if (e.code() != store::servererror::kNoSuchTable)
        throw;
    }
    std::vector<std::string> unreadable;
    for (const Row& routine :
         Fetch(*conn_,
               "SELECT ROUTINE_TYPE, CAST(ROUTINE_NAME AS BINARY) FROM information_schema.ROUTINES "
               "WHERE ROUTINE_SCHEMA = DATABASE() AND ROUTINE_TYPE IN ('FUNCTION', 'PROCEDURE') "
               "ORDER BY ROUTINE_TYPE, ROUTINE_NAME",
               "routines")) {
      if (routine.size() < 2 || !routine[0] || !routine[1]) continue;
      const std::string kind = *routine[0];
      const std::string name = QuoteName(*routine[1]);
      std::vector<Row> show;
      try {
        show = Fetch(*conn_, "SHOW CREATE " + kind + " " + name, "routine " + *routine[1]);
      } catch (const store::DbError& e) {
        if (!AccessDenied(e)) throw;
      }
      // Listed, but not the account's to read (it may only run it): no text.
      if (show.empty() || show[0].size() < 3 || !show[0][2]) {
        unreadable.push_back(*routine[1]);
        continue;
      }
      Text("\n--\n-- " + kind + " " + CommentText(name) + "\n--\n\nDROP " + kind + " IF EXISTS " +
           name + ";\n" + CreateWithMode(ValueOr(show[0][1]), *show[0][2]));
    }
    if (!seesAll || !unreadable.empty()) {
      notes_.push_back(
          "Backup sem o privilégio SELECT em mysql.proc: procedimentos e funções de outros donos "
          "deixados de fora" +
          (unreadable.empty() ? std::string() : " (" + JoinNames(unreadable) + ")"));
    }
  }

  // Says which triggers were left out; call after the last table.
  void NoteUnreadableTriggers() {
    if (unreadableTriggers_.empty()) return;
    notes_.push_back(
        "Backup sem o privilégio TRIGGER: " + std::to_string(unreadableTriggers_.size()) +
        " gatilho(s) deixado(s) de fora (" + JoinNames(unreadableTriggers_) + ")");
  }

  // Every view of the database. A view may read another one: first each view
  // gets a stand-in of its columns, then each is replaced by its definition,
  // so the order among them does not matter. A view whose definition no longer
  // resolves (a table or column gone) is left out: replaying it would fail.
  void Views() {
    std::vector<std::string> views;
    std::vector<std::string> unresolvedViews;
    for (const Row& view : Fetch(*conn_,
                                 "SELECT CAST(TABLE_NAME AS BINARY) FROM information_schema.TABLES "
                                 "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'VIEW' "
                                 "ORDER BY TABLE_NAME",
                                 "views")) {
      if (view.empty() || !view[0]) continue;
      const std::string name = QuoteName(*view[0]);
      // The columns as the view answers, not as information_schema lists
      // them: that list is empty when the account may not run a function the
      // view calls, although the view runs it with its definer's rights.
      std::string columns;
      try {
        for (const std::string& column : ColumnNames(*conn_, "SELECT * FROM " + name + " LIMIT 0",
                                                     "columns of view " + *view[0])) {
          columns += (columns.empty() ? "1 AS " : ",1 AS ") + QuoteName(column);
        }
      } catch (const store::DbError& e) {
        if (e.code() != store::servererror::kViewInvalid &&
            e.code() != store::servererror::kNoSuchUser && !AccessDenied(e))
          throw;
      }
      if (columns.empty()) {
        Text("\n-- View " + CommentText(name) + " left out: its definition no longer resolves\n");
        unresolvedViews.push_back(*view[0]);
        continue;
      }
      Text("\n--\n-- Stand-in for view " + CommentText(name) + "\n--\n\nDROP TABLE IF EXISTS " +
           name + ";\nDROP VIEW IF EXISTS " + name + ";\nCREATE VIEW " + name + " AS SELECT " +
           columns + ";\n");
      views.push_back(*view[0]);
    }
    for (const std::string& view : views) {
      const std::string name = QuoteName(view);
      auto show = Fetch(*conn_, "SHOW CREATE VIEW " + name, "view " + view);
      if (show.empty() || show[0].size() < 2 || !show[0][1]) {
        throw store::DbError(0, "view " + view + ": no definition");
      }
      Text("\n--\n-- View " + CommentText(name) + "\n--\n\nDROP VIEW IF EXISTS " + name + ";\n" +
           StripDefiner(*show[0][1]) + ";\n");
    }
    if (!unresolvedViews.empty()) {
      notes_.push_back("Backup sem as views que não se resolvem: " + JoinNames(unresolvedViews));
    }
  }

 private:
  void Text(std::string_view text) {
    writer_.Current().Append(text);
    writer_.SubmitIfFull();
  }

  void Report(const std::string& table, int number, int percent) {
    if (progress_) progress_(table, number, count_, percent);
  }

  void DumpRows(const std::string& table, int number, const std::string& name,
                const TableInfo& info) {
    std::string prefix = "INSERT INTO " + name + " ";
    if (info.needsColumnList) {
      prefix += '(';
      for (size_t i = 0; i < info.columns.size(); ++i) {
        if (i) prefix += ',';
        prefix += QuoteName(info.columns[i].name);
      }
      prefix += ") ";
    }
    prefix += "VALUES ";

    const std::string context = "table " + table;
    // Streamed: one row in memory at a time, whatever the table's size.
    store::RowStream res = InContext(context, [&] {
      return store::RowStream(*conn_, "SELECT " + SelectList(info) + " FROM " + name);
    });
    const size_t columns = info.columns.size();
    if (res.ColumnCount() != columns) {
      throw store::DbError(0, "table " + table + ": unexpected columns");
    }

    size_t rowOverhead = 3 + prefix.size();
    for (const Column& c : info.columns) rowOverhead += c.overhead + WrittenBound(0);
    size_t statementBytes = 0;
    uint64_t statementRows = 0;
    uint64_t rows = 0;
    uint64_t nextReport = 1;
    int percent = 0;
    const uint64_t estimate = info.estimatedRows;

    while (InContext(context, [&] { return res.Next(); })) {
      size_t bound = rowOverhead;
      for (size_t i = 0; i < columns; ++i) bound += 2 * res.Length(i);

      DumpBuffer* out = &writer_.Current();
      if (statementRows > 0 && statementBytes + bound > kStatementLimit) {
        out->Append(";\n");
        statementRows = 0;
        writer_.SubmitIfFull();
        out = &writer_.Current();
      }
      out->Reserve(bound);
      char* const start = out->End();
      char* p = start;
      if (statementRows == 0) {
        std::memcpy(p, prefix.data(), prefix.size());
        p += prefix.size();
        statementBytes = 0;
      } else {
        *p++ = ',';
      }
      *p++ = '(';
      for (size_t i = 0; i < columns; ++i) {
        if (i) *p++ = ',';
        if (const char* value = res.Value(i)) {
          p = WriteValue(p, info.columns[i], value, res.Length(i));
        } else {
          std::memcpy(p, "NULL", 4);
          p += 4;
        }
      }
      *p++ = ')';
      statementBytes += static_cast<size_t>(p - start);
      ++statementRows;
      out->SetEnd(p);
      writer_.SubmitIfFull();

      if (++rows >= nextReport) {
        // Estimates of InnoDB are rough: stay below 100 until the table ends.
        int now = estimate ? static_cast<int>(std::min<uint64_t>(99, rows * 100 / estimate)) : 0;
        if (now > percent) {
          percent = now;
          Report(table, number, percent);
        }
        nextReport = estimate ? rows + std::max<uint64_t>(1, estimate / 200) : UINT64_MAX;
      }
    }
    if (statementRows > 0) Text(";\n");
  }

  Connection* conn_;
  DumpWriter& writer_;
  const DumpProgressFn& progress_;
  int count_;
  std::vector<std::string>& notes_;
  std::vector<std::string> unreadableTriggers_;
};

}  // namespace

std::vector<std::string> ListTables(store::Connection& conn) {
  // The names as stored (UTF-8): through the connection's own character set a
  // name outside it would come back with '?' in place of its letters.
  auto rows = Fetch(conn,
                    "SELECT CAST(TABLE_NAME AS BINARY), TABLE_TYPE FROM information_schema.TABLES "
                    "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME",
                    "table list");
  std::vector<std::string> tables;
  for (const Row& row : rows) {
    if (row.size() < 2 || !row[0]) continue;
    std::string type = ValueOr(row[1]);
    if (type == "VIEW" || type == "SYSTEM VIEW" || type == "SEQUENCE") continue;
    tables.push_back(*row[0]);
  }
  return tables;
}

namespace {

DumpMoment DumpAll(store::Connection& conn, const std::vector<std::string>& tables,
                   const fs::path& script, const DumpProgressFn& progress, ZipStream* zip,
                   std::chrono::seconds lockWait) {
  DumpSession session(conn, lockWait);
  auto database = Fetch(conn, "SELECT DATABASE()");
  std::string dbName = database.empty() ? std::string() : ValueOr(database[0][0]);

  // Tables without a snapshot go first, while the lock holds; a name the
  // server does not know goes with them and fails there.
  std::map<std::string, std::string> engines;
  for (const Row& row : Fetch(conn,
                              "SELECT CAST(TABLE_NAME AS BINARY), ENGINE FROM "
                              "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()",
                              "table engines")) {
    if (row.size() == 2 && row[0]) engines[*row[0]] = ValueOr(row[1]);
  }
  // Tables whose rows live elsewhere need no lock: only their definitions go.
  std::vector<std::string> withoutSnapshot, snapshot;
  for (const std::string& table : tables) {
    auto engine = engines.find(table);
    const bool free = engine != engines.end() &&
                      (HasSnapshot(engine->second) || RowsLiveElsewhere(engine->second));
    (free ? snapshot : withoutSnapshot).push_back(table);
  }
  const auto withData = [&](const std::string& table) {
    auto engine = engines.find(table);
    return engine == engines.end() || !RowsLiveElsewhere(engine->second);
  };
  const bool captured = std::find(tables.begin(), tables.end(), kCaptureTable) != tables.end();
  const auto captureEngine = engines.find(std::string(kCaptureTable));

  DumpWriter writer(script, zip);
  writer.Current().Append(Header(dbName, conn.ServerVersion()));

  DumpMoment moment;
  TableDumper dumper(conn, writer, progress, static_cast<int>(tables.size()), moment.notes);
  int number = 0;
  const auto readCodes = [&](Connection& on) {
    moment.sqllogCodes.clear();
    if (!captured) return;
    for (const Row& row : Fetch(on, "SELECT COD FROM " + QuoteName(kCaptureTable) + " ORDER BY COD",
                                "capture table")) {
      if (row.size() == 1 && row[0]) moment.sqllogCodes.push_back(std::stoll(*row[0]));
    }
  };
  const bool captureWithoutSnapshot =
      captured && captureEngine != engines.end() && !HasSnapshot(captureEngine->second);
  // Without the global read lock, what has no snapshot (those tables, and the
  // codes of a sqllog without one) is read on a second session of its own,
  // one statement at a time. Inside the snapshot's transaction every table
  // read stays locked against LOCK TABLES ... WRITE until the dump ends: a
  // Comandex unit that locks a table read already and then waits for one not
  // yet read would hold the dump up for good (the server gives the dump up as
  // the victim of the deadlock).
  std::unique_ptr<store::Connection> asideConnection;
  std::unique_ptr<DumpSession> asideSession;
  bool locked = false;
  {
    Moment lock(
        conn, captureWithoutSnapshot,
        [&](bool underLock) {
          locked = underLock;
          if (underLock) {
            readCodes(conn);
            return;
          }
          if (!asideConnection) {
            asideConnection = std::make_unique<store::Connection>(conn.Parameters());
            asideSession = std::make_unique<DumpSession>(*asideConnection, lockWait);
          }
          if (captureWithoutSnapshot) readCodes(*asideConnection);
        },
        moment.notes);
    // Under the lock, or without it right after the snapshot began.
    if (asideConnection) dumper.Use(*asideConnection);
    for (const std::string& table : withoutSnapshot) dumper.Dump(table, ++number);
    dumper.Use(conn);
    lock.Release();
  }
  // A sqllog in InnoDB gives the codes of the snapshot whenever it is read.
  if (!locked && captured && !captureWithoutSnapshot) readCodes(conn);
  for (const std::string& table : snapshot) dumper.Dump(table, ++number, withData(table));
  dumper.NoteUnreadableTriggers();
  dumper.Routines();
  dumper.Views();

  writer.Current().Append(kSessionFooter);
  writer.Current().Append("\n-- Dump completed: " + Now() + "\n");
  writer.Finish();
  session.Commit();
  return moment;
}

}  // namespace

DumpMoment DumpTables(store::Connection& conn, const std::vector<std::string>& tables,
                      const fs::path& script, const DumpProgressFn& progress, ZipStream* zip) {
  const std::chrono::seconds lockWait = AppSettings().backupLockWait;
  try {
    return DumpAll(conn, tables, script, progress, zip, lockWait);
  } catch (const store::DbError& e) {
    if (e.code() != store::servererror::kLockWaitTimeout) throw;
    // The log line of the failed backup says what was waited for, and how long.
    throw store::DbError(e.code(), "bloqueio não obtido em " + std::to_string(lockWait.count()) +
                                       " s - " + e.what());
  }
}

// ---------------------------------------------------------------------------

bool IsSafeBackupName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  bool blank = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '/' || c == '\\') return false;
    if (c != ' ') blank = false;
  }
  if (blank) return false;
  // Also a name for Windows: no drive, stream or device.
  return name.find("..") == std::string::npos && IsPortableFileName(name);
}

ScriptBackup::ScriptBackup(fs::path folder, std::string baseName, int level)
    : folder_(std::move(folder)), baseName_(std::move(baseName)), level_(level) {
  if (!IsSafeBackupName(baseName_)) {
    throw std::invalid_argument("unsafe backup name: \"" + CommentText(baseName_) + "\"");
  }
}

ScriptBackup::~ScriptBackup() = default;

fs::path ScriptBackup::ScriptPath() const {
  return folder_ / (baseName_ + ".sql");
}
fs::path ScriptBackup::ArchivePath() const {
  return folder_ / (baseName_ + ".zip");
}

DumpMoment ScriptBackup::Dump(store::Connection& conn, const std::vector<std::string>& tables,
                              const DumpProgressFn& progress) {
  stream_.reset();
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (!fs::is_directory(folder_)) {
    throw std::runtime_error("cannot create the folder " + rawfile::Utf8(folder_) +
                             (ec ? ": " + ec.message() : std::string()));
  }
  // The script and the archive hold the whole database: nobody but the owner
  // may even list them.
  if (!RestrictToOwner(folder_)) {
    throw std::runtime_error("cannot restrict the folder " + rawfile::Utf8(folder_) +
                             " to its owner: " + std::strerror(errno));
  }
  auto stream = std::make_unique<ZipStream>(ArchivePath(), level_);
  DumpMoment moment = DumpTables(conn, tables, ScriptPath(), progress, stream.get());
  stream_ = std::move(stream);
  return moment;
}

void ScriptBackup::Zip() {
  if (!stream_) throw std::logic_error("no finished dump to compress");
  ZipDeflated(*stream_, ArchivePath(), EntryName());
  stream_.reset();
  if (!RestrictToOwner(ArchivePath())) {
    throw std::runtime_error("cannot restrict the archive " + rawfile::Utf8(ArchivePath()) +
                             " to its owner: " + std::strerror(errno));
  }
}

}  // namespace syncora::fullsync
