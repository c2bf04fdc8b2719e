#pragma once
// The continuous check of the cloud copy: passes over the local tables one
// chunk at a time, each chunk's check written into sqllog (ChunkStatements.h),
// and the judgement of the results the cloud copy reports (CloudResults.h).
//
// The restaurant writes a statement and its sqllog row separately, so one
// check may land between the two and differ without any drift: a chunk that
// differs is checked again right away, and only two differing checks in a row
// make it drift. A drifting chunk of a table with a primary key is repaired
// (its local rows shipped again) and checked again; a table without one is
// only reported.
//
// One step at a time, on any one thread at a time.

#include <QDateTime>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "check/Chunk.h"
#include "check/CloudResults.h"
#include "check/TableShape.h"

namespace syncora::store {
class Connection;
}

namespace syncora::check {

// What a finished pass found, for people: table names in UTF-8.
struct PassVerdict {
  int tables = 0;                    // tables checked
  std::vector<Chunk> drifting;       // chunks that differ, in table and key order
  std::vector<std::string> unkeyed;  // of those, the tables without a primary key
  int EqualTables() const;
};

class CopyCheck {
 public:
  explicit CopyCheck(int chunkRows = 1000);

  // Judges the cloud's results. Returns the chunks that now drift and did not
  // before (table names in UTF-8, for people).
  std::vector<Chunk> Take(const std::vector<ChunkResult>& results);

  // Writes the next statement into sqllog: a repair that is due, a check
  // that is due again, or the next chunk of the pass (a new pass starts when
  // the last one has been written). Throws store::DbError.
  void Step(store::Connection& conn);

  // The verdict of the last pass whose every chunk has been judged, once: a
  // second call returns nothing until the next pass is judged.
  std::optional<PassVerdict> TakeFinishedPass();

  // Chunks that drift now.
  const std::set<Chunk>& Drifting() const { return drifting_; }
  // Chunks repaired so far (their local rows shipped again).
  int Repairs() const { return repairs_; }

 private:
  // The chunk with its table named in UTF-8 (the pass's tables are spelled in
  // the connection's character set).
  Chunk ForPeople(Chunk chunk) const;
  struct Pass {
    std::vector<TableShape> tables;
    size_t table = 0;
    std::string nextDe;       // the next chunk starts after this bound
    bool tableDone = true;    // the next step starts a table
    bool written = false;     // every chunk of the pass has been written
    std::set<Chunk> waiting;  // written and not judged yet
    std::set<Chunk> chunks;   // every chunk of the pass
  };
  const TableShape* Shape(const std::string& table) const;
  void Check(store::Connection& conn, const TableShape& table, const Chunk& chunk);
  void FinishIfJudged();

  int chunkRows_;
  std::int64_t nextConferencia_;
  std::optional<Pass> pass_;
  std::optional<PassVerdict> finished_;
  // The latest check written of each chunk, awaiting its result.
  std::map<Chunk, std::int64_t> awaited_;
  // Differing checks in a row, per chunk.
  std::map<Chunk, int> misses_;
  std::set<Chunk> drifting_;
  std::deque<Chunk> repairDue_;
  std::deque<Chunk> checkDue_;
  int repairs_ = 0;
};

}  // namespace syncora::check
