#pragma once
// The statements of the cloud-copy check, written into sqllog so that they
// travel in order with the restaurant's own statements.
//
// A check is one INSERT ... SELECT on the local server: it reads the chunk's
// rows, computes their count and checksum and inserts, in the same statement,
// a sqllog row holding a statement for the cloud. While it runs the server
// holds the chunk's rows (InnoDB: shared locks on the rows read; MyISAM: the
// table's read lock) until the sqllog row is in: the local result belongs
// exactly at that place of the stream. Applied in the cloud, the statement
// computes the same count and checksum over the cloud copy's chunk and stores
// both results in the copy's table syncora_check (which the cloud keeps; the
// local database never has it).
//
// The checksum: BIT_XOR over the rows of 64 bits of MD5 over the row's
// columns as bytes (TIMESTAMPs as seconds since the epoch, whatever the
// session's time zone) and the pattern of NULLs. Both servers compute it
// from the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "check/Chunk.h"
#include "check/TableShape.h"

namespace syncora::store {
class Connection;
}

namespace syncora::check {

// The table of the cloud copy that receives the results.
inline constexpr const char* kResultsTable = "syncora_check";
// A string key's chunk bounds are "x" and the key's bytes in hexadecimal;
// the results table keeps bounds of up to kMaxBound characters.
inline constexpr char kTextBound = 'x';
inline constexpr std::size_t kMaxBound = 255;

// The WHERE condition of a chunk ("1" for a whole table).
std::string ChunkCondition(const TableShape& table, const Chunk& chunk);
// The checksum aggregate of a table's rows ("COALESCE(BIT_XOR(...), 0)").
std::string RowChecksum(const TableShape& table);

// The upper bound of the chunk that starts after `de` (exclusive, "" from the
// start) and holds at most `rows` rows; "" when the rest of the table fits.
std::string NextUpperBound(store::Connection& conn, const TableShape& table, const std::string& de,
                           int rows);

// Writes the check of `chunk` into sqllog, numbered `conferencia`.
void WriteCheck(store::Connection& conn, const TableShape& table, const Chunk& chunk,
                std::int64_t conferencia);

// Writes the repair of `chunk` into sqllog: a DELETE of the chunk's rows in
// the cloud, then the local rows as REPLACE statements, read in one
// statement. The table needs a key (a table checked whole is replaced whole).
void WriteRepair(store::Connection& conn, const TableShape& table, const Chunk& chunk);

}  // namespace syncora::check
