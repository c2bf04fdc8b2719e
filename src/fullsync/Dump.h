#pragma once
// The dump of the local database into an SQL script that MariaDB and MySQL
// replay to recreate every table with every row: a header that fixes the
// session (character set, time zone, SQL mode, no key checks), then per table a
// DROP TABLE, its CREATE TABLE, its rows in multi-row INSERT statements
// between LOCK TABLES ... WRITE and UNLOCK TABLES (none for tables whose rows
// live elsewhere: MERGE, FEDERATED and the like) and its triggers; then the
// stored procedures and functions, and the views; a footer restores the
// session. Triggers and routines travel between DELIMITER commands; no
// DEFINER clause is kept. No database, users or events.
//
// Rows are streamed from the server (memory does not grow with a table) and the
// script is written, and optionally deflated, on a second thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fullsync/Zip.h"

namespace syncora::store {
class Connection;
}

namespace syncora::fullsync {

// Progress of the dump, called on the dumping thread: the table being dumped,
// its number (from 1) among `objectCount`, and how far that table is, in
// percent. Every table ends with a call at 100.
using DumpProgressFn = std::function<void(const std::string& objectName, int objectNumber,
                                          int objectCount, int percent)>;

// The tables of the connection's database, in the server's order. Views and
// sequences are left out: they are not tables to copy. Throws store::DbError.
std::vector<std::string> ListTables(store::Connection& conn);

// What the dump's moment held of the capture table sqllog.
struct DumpMoment {
  // The COD of every sqllog row in the script, ascending: the statements whose
  // effects the script already holds. Empty when sqllog is not dumped.
  std::vector<std::int64_t> sqllogCodes;
  // What the dump did without a privilege the account lacks, one line each
  // for the agent's log: no global read lock (RELOAD), no wait for open
  // transactions (PROCESS), triggers or routines left out. Empty when the
  // account may do everything the dump asks.
  std::vector<std::string> notes;
};

// Writes the script of `tables` to `script`, replacing the file: every table
// as it stood at one moment, whatever its engine, while writers go on (see
// Dump.cpp). Tables without a snapshot (MyISAM and the like) come first, then
// the InnoDB ones, each group in the given order; progress numbers them in
// that order. When `zip` is given, the script is deflated into it as it is
// written (the stream is finished when this returns). A name in `tables` that
// is a view is skipped. A privilege the account lacks is worked around (see
// DumpMoment::notes), never a failure. Throws store::DbError when the server
// fails (connection lost, table missing, a lock not obtained
// within the backup's lock wait, Settings::backupLockWait: the message then
// starts with "bloqueio não obtido em <n> s") and
// std::runtime_error when the script cannot be created or written (disk
// full); the script may then be incomplete. The session settings the dump
// needs are put back on `conn` afterwards.
DumpMoment DumpTables(store::Connection& conn, const std::vector<std::string>& tables,
                      const std::filesystem::path& script, const DumpProgressFn& progress,
                      ZipStream* zip = nullptr);

// Whether a base name received from the network can name the backup files
// inside the "Backup" folder: not empty (nor only blanks), at most 200 bytes,
// no path separator (/ or \), no "..", no control character, and a name that
// means the same on Windows (IsPortableFileName: no ':', no device name).
bool IsSafeBackupName(const std::string& name);

// One backup of the local database into `<folder>/<base>.sql` and its archive
// `<folder>/<base>.zip` (one entry `<base>.sql`), as two steps that a caller
// reports apart: Dump() ("BACKUP"), then Zip() ("ZIP"). The script is deflated
// while it is dumped, so Zip() only has to pack it. The archive appears or is
// replaced only by a successful Zip() after a successful Dump(); a failure in
// either step leaves an archive of an earlier run untouched.
class ScriptBackup {
 public:
  // Throws std::invalid_argument when `baseName` is not IsSafeBackupName.
  // `level` is the zlib level of the archive's entry.
  ScriptBackup(std::filesystem::path folder, std::string baseName, int level = kZipLevel);
  ~ScriptBackup();
  ScriptBackup(const ScriptBackup&) = delete;
  ScriptBackup& operator=(const ScriptBackup&) = delete;

  std::filesystem::path ScriptPath() const;
  std::filesystem::path ArchivePath() const;
  std::string EntryName() const { return baseName_ + ".sql"; }

  // Creates the folder when missing and dumps `tables` into the script. Throws
  // as DumpTables does.
  DumpMoment Dump(store::Connection& conn, const std::vector<std::string>& tables,
                  const DumpProgressFn& progress);
  // Puts the archive in place. Throws std::logic_error without a successful
  // Dump() before it, and std::runtime_error when the archive cannot be written.
  void Zip();

 private:
  std::filesystem::path folder_;
  std::string baseName_;
  int level_;
  std::unique_ptr<ZipStream> stream_;  // finished after a successful Dump()
};

}  // namespace syncora::fullsync
